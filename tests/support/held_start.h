// HeldStart: holds a program that a test starts at its first open of a file once it runs (its dynamic
// loader's first), inside the kernel, until the test lets it go (fanotify permission events): a handshake
// with a process that has taken its program's file, arguments and environment but done nothing of its own.
#pragma once

#include <QByteArray>
#include <QString>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace mossgate::testsupport {

class HeldStart {
public:
    // Watches the opens on the mounts that hold the loader's cache and the system's libraries for the first
    // made by a process that runs `program` with `argument` among its arguments; every other open goes on at
    // once, answered by a thread of its own. The marks see the processes of this mount namespace only, so
    // the test runs in one of its own. Needs root.
    HeldStart(const QString& program, const QString& argument);
    // Lets the held open go on, and every later one.
    ~HeldStart();
    HeldStart(const HeldStart&) = delete;
    HeldStart& operator=(const HeldStart&) = delete;

    // Empty once the watch is in place; else why it cannot be.
    const std::string& unavailable() const { return unavailable_; }

    // Waits up to `bound` for such an open to be held: the id of the process held, or 0.
    qint64 wait_until_held(std::chrono::milliseconds bound);
    // Lets the held open go on, and every later one.
    void release();

private:
    void answer_opens();
    bool is_the_start(qint64 pid) const;

    const QByteArray program_;
    const QByteArray argument_;
    std::string unavailable_;
    int group_ = -1;
    int stop_ = -1;
    std::mutex mutex_;
    std::condition_variable changed_;
    qint64 held_pid_ = 0;
    int held_event_ = -1;
    bool released_ = false;
    std::thread answering_;
};

}  // namespace mossgate::testsupport
