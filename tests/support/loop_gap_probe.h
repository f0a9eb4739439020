// LoopGapProbe: how long the calling thread's event loop goes without turning, seen by a 5 ms timer.
#pragma once

#include <QTimer>
#include <chrono>

namespace mossgate::testsupport {

class LoopGapProbe {
public:
    // Starts measuring at once; the loop must run for the timer to tick.
    LoopGapProbe();
    LoopGapProbe(const LoopGapProbe&) = delete;
    LoopGapProbe& operator=(const LoopGapProbe&) = delete;

    // Ends the measurement; the time since the last tick counts as a gap too. Later calls do nothing.
    void stop();
    // The longest time between two ticks, or between the start or the stop and the nearest tick.
    std::chrono::milliseconds longest_gap() const;

    static constexpr std::chrono::milliseconds INTERVAL{5};

private:
    void note_tick();

    QTimer timer_;
    std::chrono::steady_clock::time_point last_;
    std::chrono::steady_clock::duration longest_{};
};

}  // namespace mossgate::testsupport
