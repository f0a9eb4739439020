/*
 * A timer polls until the hold has begun, then queues one event whose handler calls the release,
 * so a release shows that the loop turned after the hold began. ThreadHold is a hold for a worker
 * thread: one mutex guards its flags, and a condition variable wakes the waiter. Both waits are
 * bounded by fail_safe().
 */
#include "support/loop_handshake.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <utility>

#include "support/fail_safe.h"

namespace mossgate::testsupport {

LoopHandshake::LoopHandshake(std::function<bool()> began, std::function<void()> release)
    : began_(std::move(began)), release_(std::move(release)) {
    // Asking often costs nothing and no verdict depends on it: a slow machine only answers later.
    poll_.setInterval(std::chrono::milliseconds(10));
    QObject::connect(&poll_, &QTimer::timeout, &context_, [this] { check(); });
    poll_.start();
}

void LoopHandshake::check() {
    if (posted_ || !began_()) return;
    posted_ = true;
    poll_.stop();
    // Queued although check() already runs on the loop: a direct call would release without a
    // further turn of it.
    QMetaObject::invokeMethod(
        &context_,
        [this] {
            released_ = true;
            release_();
        },
        Qt::QueuedConnection);
}

void LoopHandshake::turn_until_released() const {
    const QDeadlineTimer deadline(fail_safe());
    while (!released_ && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
}

void ThreadHold::hold() {
    std::unique_lock lock(mutex_);
    began_ = true;
    changed_.notify_all();
    // A release() that came first ends the wait at once; the result is false only if released_ is
    // still false at the deadline.
    released_while_held_ = changed_.wait_for(lock, fail_safe(), [this] { return released_; });
    ended_ = true;
}

bool ThreadHold::began() const {
    const std::lock_guard lock(mutex_);
    return began_;
}

bool ThreadHold::holding() const {
    const std::lock_guard lock(mutex_);
    return began_ && !ended_;
}

void ThreadHold::release() {
    const std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
}

bool ThreadHold::released_while_held() const {
    const std::lock_guard lock(mutex_);
    return began_ && released_while_held_;
}

}  // namespace mossgate::testsupport
