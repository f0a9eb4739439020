/*
 * Notes the time at each tick of a repeating timer and keeps the longest distance between two
 * notes: a blocked event loop delays the tick, which shows as a gap.
 */
#include "support/loop_gap_probe.h"

#include <algorithm>

namespace mossgate::testsupport {

LoopGapProbe::LoopGapProbe() : last_(std::chrono::steady_clock::now()) {
    timer_.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer_, &QTimer::timeout, [this] { note_tick(); });
    timer_.start(INTERVAL);
}

void LoopGapProbe::stop() {
    if (!timer_.isActive()) return;
    note_tick();
    timer_.stop();
}

std::chrono::milliseconds LoopGapProbe::longest_gap() const {
    auto longest = longest_;
    // A gap still open counts too: with 8 ms stored and the last tick 40 ms ago, the result is 40.
    if (timer_.isActive()) longest = std::max(longest, std::chrono::steady_clock::now() - last_);
    return std::chrono::duration_cast<std::chrono::milliseconds>(longest);
}

void LoopGapProbe::note_tick() {
    const auto now = std::chrono::steady_clock::now();
    longest_ = std::max(longest_, now - last_);
    last_ = now;
}

}  // namespace mossgate::testsupport
