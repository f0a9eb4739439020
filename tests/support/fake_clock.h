// FakeClock: a clock that moves only when the test moves it.
#pragma once

#include <chrono>

#include "mossgate/clock.h"

namespace mossgate::testsupport {

class FakeClock : public Clock {
public:
    // Starts at 2026-01-01 00:00:00 UTC unless told otherwise.
    explicit FakeClock(WallTime start = WallTime(std::chrono::seconds(1767225600)));

    WallTime now() const override { return wall_; }
    double monotonic() const override { return monotonic_; }

    void set_now(WallTime time) { wall_ = time; }
    // Moves both the wall clock and the monotonic clock forward.
    void advance(std::chrono::microseconds step);

private:
    WallTime wall_;
    double monotonic_ = 1000.0;
};

}  // namespace mossgate::testsupport
