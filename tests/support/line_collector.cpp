/*
 * Keeps lines under one mutex and wakes the waiters at each addition, so wait_for() finds a line
 * that came before the call as well as during it.
 */
#include "support/line_collector.h"

namespace mossgate::testsupport {

void LineCollector::add(const QString& line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(line);
    added_.notify_all();
}

QStringList LineCollector::all() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

bool LineCollector::wait_for(const QString& line, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return added_.wait_for(lock, timeout, [&] { return lines_.contains(line); });
}

}  // namespace mossgate::testsupport
