/*
 * Advances a wall time and a monotonic count of seconds by one step.
 */
#include "support/fake_clock.h"

namespace mossgate::testsupport {

FakeClock::FakeClock(WallTime start) : wall_(start) {}

void FakeClock::advance(std::chrono::microseconds step) {
    wall_ += step;
    // 1,500,000 microseconds add 1.5.
    monotonic_ += std::chrono::duration<double>(step).count();
}

}  // namespace mossgate::testsupport
