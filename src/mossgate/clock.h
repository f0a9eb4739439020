// The program's one source of time, replaced by a fake in tests.
#pragma once

#include <chrono>

namespace mossgate {

class Clock {
public:
    using WallTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;

    virtual ~Clock() = default;
    // Wall time (UTC) with microseconds.
    virtual WallTime now() const = 0;
    // Monotonic seconds; only differences mean anything.
    virtual double monotonic() const = 0;
};

// The real clock, shared by the whole process.
Clock& system_clock();

}  // namespace mossgate
