// The work an owner (a service) has on worker threads, which its end waits for. Beside the cancellation
// primitives, since a job that comes too late ends as cancelled.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>

#include "mossgate/base/cancellation.h"

namespace mossgate {

// Counts the owner's jobs from the moment one begins on its worker until it has ended; the owner's end
// (close) waits until none is under way. A job counts only once it runs: one whose start threw, or that a
// pool never took up, is never waited for. A job that begins after the end does not run and ends with
// OperationCancelled instead, touching nothing of the owner. Held through a std::shared_ptr that the owner
// shares with its jobs and its coroutines, which may outlive it.
class CountedJobs : public std::enable_shared_from_this<CountedJobs> {
public:
    CountedJobs() = default;
    CountedJobs(const CountedJobs&) = delete;
    CountedJobs& operator=(const CountedJobs&) = delete;

    // `fn` as a job of these: a callable for run_blocking or start_blocking that runs `fn` counted, or throws
    // OperationCancelled without running it once the owner has ended.
    template <typename Fn>
    auto counted(Fn fn) {
        return [jobs = shared_from_this(), fn = std::move(fn)]() mutable {
            const Turn turn(*jobs);
            return fn();
        };
    }

    // For the owner's end: no job begins from now on; waits until those under way have ended.
    void close();
    // Whether the owner has ended: a coroutine of the owner looks after each wait before it touches it.
    bool is_closed() const;
    // Throws OperationCancelled once the owner has ended.
    void throw_if_closed() const;

private:
    // One running job, counted out whatever it does.
    class Turn {
    public:
        explicit Turn(CountedJobs& jobs);
        ~Turn();
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;

    private:
        CountedJobs& jobs_;
    };

    mutable std::mutex mutex_;
    std::condition_variable idle_;
    int running_ = 0;
    bool closed_ = false;
};

}  // namespace mossgate
