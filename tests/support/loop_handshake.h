// LoopHandshake: proves that this thread's event loop turns while something holds, whatever the machine's
// speed. Once the hold has begun, an event is posted to the loop, and only handling it releases the hold.
// Work that keeps the loop to itself meanwhile leaves the hold to its holder's fail-safe, which says so.
#pragma once

#include <QObject>
#include <QTimer>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace mossgate::testsupport {

class LoopHandshake {
public:
    // `began` is asked between the loop's other events until it holds; then an event is posted, and
    // handling it calls `release`. Both run on the loop of the thread that makes the handshake.
    LoopHandshake(std::function<bool()> began, std::function<void()> release);
    LoopHandshake(const LoopHandshake&) = delete;
    LoopHandshake& operator=(const LoopHandshake&) = delete;

    // Whether the loop handled the posted event and released the hold.
    bool released() const { return released_; }
    // Turns this thread's loop until the hold is released, or the fail-safe passed: for a start that is
    // handed over at once, so that nothing else turns the loop while it holds.
    void turn_until_released() const;

private:
    void check();

    std::function<bool()> began_;
    std::function<void()> release_;
    QObject context_;
    QTimer poll_;
    bool posted_ = false;
    bool released_ = false;
};

// A hold that a worker thread keeps until the test releases it. A hold nobody releases ends at the fail-safe
// (the loop that should have released it never turned), so a failing test ends instead of hanging.
class ThreadHold {
public:
    ThreadHold() = default;
    ThreadHold(const ThreadHold&) = delete;
    ThreadHold& operator=(const ThreadHold&) = delete;

    // Blocks the calling thread until released, or until the fail-safe passed.
    void hold();
    bool began() const;
    // Whether a thread waits in hold() now.
    bool holding() const;
    void release();
    // Whether the hold began and then ended by a release, not by the fail-safe.
    bool released_while_held() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool began_ = false;
    bool ended_ = false;
    bool released_ = false;
    bool released_while_held_ = false;
};

}  // namespace mossgate::testsupport
