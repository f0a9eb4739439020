// HeldFork: holds the next fork of this process, on whichever thread makes it, inside the kernel until the
// test releases it, as copying a large process holds the thread that forks it; later forks, made while it is
// held or after, pass at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "support/fail_safe.h"

namespace mossgate::testsupport {

class HeldFork {
public:
    // A hold nobody releases ends at the fail-safe, so a failing test ends instead of hanging.
    explicit HeldFork(std::chrono::milliseconds fail_safe = std::chrono::milliseconds(FAIL_SAFE_MS));
    // Releases a fork still held and lets every later one pass.
    ~HeldFork();
    HeldFork(const HeldFork&) = delete;
    HeldFork& operator=(const HeldFork&) = delete;

    // Empty once the hold is in place; else why it cannot be (the system offers no userfaultfd).
    const std::string& unavailable() const { return unavailable_; }

    // Whether a fork is held now or was held.
    bool began() const;
    // Waits up to `bound` for a fork to be held; whether one is.
    bool wait_until_began(std::chrono::milliseconds bound) const;
    void release();
    // Whether a fork was held and then let go by a release, not by the fail-safe.
    bool released_while_held() const;

private:
    void watch();

    const std::chrono::milliseconds fail_safe_;
    std::string unavailable_;
    // A userfaultfd that asks to hear of forks, a page registered with it (every fork copies it, and the
    // kernel holds the fork until its event is read), and what stops the watcher.
    int faults_ = -1;
    void* page_ = nullptr;
    int stop_ = -1;
    std::thread watcher_;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool began_ = false;
    bool released_ = false;
    // The fail-safe passed: the fork went on without a release.
    bool given_up_ = false;
    bool released_while_held_ = false;
};

}  // namespace mossgate::testsupport
