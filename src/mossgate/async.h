// Cooperative cancellation and the task helpers that every asynchronous operation uses.
#pragma once

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroSignal>
#include <QCoro/QCoroTask>
#include <QEventLoop>
#include <QFuture>
#include <QFutureWatcher>
#include <QObject>
#include <QPointer>
#include <QPromise>
#include <QThreadPool>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include "mossgate/base/cancellation.h"
#include "mossgate/base/detached_task.h"

namespace mossgate {

// Internal: collects the first of several events a coroutine waits for.
class WaitGate : public QObject {
    Q_OBJECT
public:
    enum class Outcome { Signalled, TimedOut, Cancelled, SenderGone };
    void finish(Outcome outcome) {
        if (done_) return;
        done_ = true;
        outcome_ = outcome;
        emit finished();
    }
    bool done() const { return done_; }
    Outcome outcome() const { return outcome_; }
signals:
    void finished();

private:
    bool done_ = false;
    Outcome outcome_ = Outcome::Signalled;
};

// A token of its own, cancelled when `parent` is cancelled or when `timeout` has passed, whichever comes
// first (without a timeout it follows the parent only); cancelling it never cancels the parent. Keep it in
// the frame of the operation it bounds and pass token() down: destroying it stops the deadline and unlinks it
// from the parent. Made and destroyed on the thread whose loop runs the deadline.
class LinkedToken {
public:
    explicit LinkedToken(const CancelToken& parent,
                         std::optional<std::chrono::milliseconds> timeout = std::nullopt);
    ~LinkedToken();
    LinkedToken(const LinkedToken&) = delete;
    LinkedToken& operator=(const LinkedToken&) = delete;

    const CancelToken& token() const { return token_; }
    // True when the deadline, not the parent, cancelled the token (a timeout of zero or less has passed at
    // once).
    bool deadline_passed() const { return deadline_passed_; }

private:
    CancelToken token_;
    bool deadline_passed_ = false;
    // Context of the parent connection and parent of the deadline timer.
    std::unique_ptr<QObject> link_;
};

// Sleeps for `duration`; a cancellation of `token` ends the sleep at once with OperationCancelled.
QCoro::Task<> sleep_for(std::chrono::milliseconds duration, CancelToken token = {});

// The injectable pause of retries and polls: waits `duration` unless `token` is cancelled first. Production
// passes sleep_for; tests pass one that returns at once or records what it was asked.
using PauseFn = std::function<QCoro::Task<>(std::chrono::milliseconds, CancelToken)>;

// Waits until `sender` emits `signal`, racing against `token` and an optional time-out.
// Returns true when the signal came, false on time-out (or when the sender is destroyed first);
// throws OperationCancelled when the token is cancelled first. The signal's arguments are not kept.
template <typename Sender, typename Signal>
QCoro::Task<bool> wait_for_signal(Sender* sender, Signal signal, CancelToken token,
                                  std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
    token.throw_if_cancelled();
    WaitGate gate;
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(sender, signal, &gate, [&gate] { gate.finish(WaitGate::Outcome::Signalled); });
    QObject::connect(sender, &QObject::destroyed, &gate,
                     [&gate] { gate.finish(WaitGate::Outcome::SenderGone); });
    QObject::connect(token.notifier(), &CancelNotifier::cancelled, &gate,
                     [&gate] { gate.finish(WaitGate::Outcome::Cancelled); });
    QObject::connect(&timer, &QTimer::timeout, &gate, [&gate] { gate.finish(WaitGate::Outcome::TimedOut); });
    if (timeout) timer.start(*timeout);
    co_await qCoro(&gate, &WaitGate::finished);
    if (gate.outcome() == WaitGate::Outcome::Cancelled) throw OperationCancelled();
    co_return gate.outcome() == WaitGate::Outcome::Signalled;
}

namespace detail {

template <typename T>
struct BlockingOutcome {
    std::optional<T> value;
    std::exception_ptr error;
};
template <>
struct BlockingOutcome<void> {
    std::exception_ptr error;
};

QThreadPool& blocking_pool();

}  // namespace detail

// The flag that blocking work able to stop early (an image fetch) watches, set by drain_blocking_work. Take
// it when the work starts, on its worker thread.
std::shared_ptr<const std::atomic<bool>> blocking_work_stop_flag();

// For the program's end, where nothing started on a worker may outlive `main`: sets the flag above for the
// work that runs or waits now, then waits up to `bound` for every job of run_blocking and start_blocking to
// end. True when none is left; work started after a drain that ended so runs as usual.
bool drain_blocking_work(std::chrono::milliseconds bound);

// Work started on a worker thread at once and awaited later (await_blocking), so that a coroutine can start
// it ahead of the step that needs it. A job that is dropped unawaited (its coroutine failed or was cancelled
// first) still ends on its worker, and its result or error is discarded there; the program's end drains it
// like any other (drain_blocking_work).
template <typename T>
struct BlockingJob {
    std::shared_ptr<detail::BlockingOutcome<T>> outcome;
    QFuture<void> finished;
};

// Starts `fn` on a worker thread of the blocking pool and returns its job.
template <typename Fn>
auto start_blocking(Fn fn) -> BlockingJob<std::invoke_result_t<Fn>> {
    using Result = std::invoke_result_t<Fn>;
    BlockingJob<Result> job{std::make_shared<detail::BlockingOutcome<Result>>(), {}};
    auto promise = std::make_shared<QPromise<void>>();
    job.finished = promise->future();
    promise->start();
    detail::blocking_pool().start([outcome = job.outcome, promise, fn = std::move(fn)]() mutable {
        try {
            if constexpr (std::is_void_v<Result>) {
                fn();
            } else {
                outcome->value.emplace(fn());
            }
        } catch (...) {
            outcome->error = std::current_exception();
        }
        promise->finish();
    });
    return job;
}

namespace detail {

// The value of a finished job, or its error rethrown.
template <typename T>
T take_blocking_outcome(BlockingOutcome<T>& outcome) {
    if (outcome.error) std::rethrow_exception(outcome.error);
    if constexpr (std::is_void_v<T>) {
        return;
    } else {
        return std::move(*outcome.value);
    }
}

}  // namespace detail

// Awaits the end of `job` on the loop, racing against `token`: a cancellation ends the wait at once with
// OperationCancelled while the work ends on its worker. What the work threw is rethrown.
template <typename T>
QCoro::Task<T> await_blocking(BlockingJob<T> job, CancelToken token) {
    token.throw_if_cancelled();
    if (!job.finished.isFinished()) {
        QFutureWatcher<void> watcher;
        watcher.setFuture(job.finished);
        auto waiting = wait_for_signal(&watcher, &QFutureWatcherBase::finished, token);
        co_await std::move(waiting);
    }
    if constexpr (std::is_void_v<T>) {
        detail::take_blocking_outcome(*job.outcome);
    } else {
        co_return detail::take_blocking_outcome(*job.outcome);
    }
}

// Runs `fn` on a worker thread and awaits it on the loop. Create the task before awaiting it
// (`auto work = run_blocking(...); co_await std::move(work);`): g++ 12 destroys a lambda temporary that
// stands inside a co_await expression twice. What `fn` throws is rethrown to the awaiting coroutine. The work
// itself cannot be interrupted: a cancelled caller still waits for it to end (only the program's end asks it
// to stop, through blocking_work_stop_flag).
template <typename Fn>
auto run_blocking(Fn fn) -> QCoro::Task<std::invoke_result_t<Fn>> {
    using Result = std::invoke_result_t<Fn>;
    BlockingJob<Result> job = start_blocking(std::move(fn));
    co_await qCoro(job.finished).waitForFinished();
    if constexpr (std::is_void_v<Result>) {
        detail::take_blocking_outcome(*job.outcome);
    } else {
        co_return detail::take_blocking_outcome(*job.outcome);
    }
}

// As above, but the wait races against `token` (see await_blocking): for work whose result a cancelled caller
// no longer needs, which then ends on its worker unawaited. A token cancelled already starts no work.
template <typename Fn>
auto run_blocking(Fn fn, CancelToken token) -> QCoro::Task<std::invoke_result_t<Fn>> {
    using Result = std::invoke_result_t<Fn>;
    token.throw_if_cancelled();
    auto waiting = await_blocking(start_blocking(std::move(fn)), token);
    if constexpr (std::is_void_v<Result>) {
        co_await std::move(waiting);
    } else {
        Result result = co_await std::move(waiting);
        co_return result;
    }
}

namespace detail {

// Logs at warning level an error of a clean-up that ran after the operation had failed already.
void log_cleanup_failure(std::exception_ptr error);

}  // namespace detail

// A coroutine's "finally": awaits `work`, then awaits `cleanup()` however the work ended (a value, an error
// or a cancellation), then returns the work's value or rethrows its error unchanged. `cleanup` is a callable
// that returns QCoro::Task<>; it is called only once the work has ended. It runs after a cancellation too, so
// it should not wait on the token that was cancelled. When both fail, the work's error reaches the caller and
// the clean-up's is logged; after a success the clean-up's error reaches the caller.
//   auto guarded = with_finally(_transfer(token), [this] { return _release(); });
//   co_await std::move(guarded);
template <typename T, typename Cleanup>
QCoro::Task<T> with_finally(QCoro::Task<T> work, Cleanup cleanup) {
    std::exception_ptr error;
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> result;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(work);
        } else {
            result.emplace(co_await std::move(work));
        }
    } catch (...) {
        // co_await is not allowed in a handler: leave it, clean up, then rethrow.
        error = std::current_exception();
    }
    if (error) {
        std::exception_ptr cleanup_error;
        try {
            auto finishing = cleanup();
            co_await std::move(finishing);
        } catch (...) {
            cleanup_error = std::current_exception();
        }
        if (cleanup_error) detail::log_cleanup_failure(cleanup_error);
        std::rethrow_exception(error);
    }
    auto finishing = cleanup();
    co_await std::move(finishing);
    if constexpr (!std::is_void_v<T>) co_return std::move(*result);
}

namespace detail {

// Turns `loop` until `done`. A quit of the application ends every loop that runs, and each one started
// after it at once, until the application's own loop has ended; the task still runs then, so its events are
// taken here one turn at a time until it has ended. The quit still ends the outer loops afterwards.
void turn_until_done(QEventLoop& loop, const bool& done);

template <typename T>
QCoro::Task<> capture_outcome(QCoro::Task<T> task, std::optional<T>* value, std::exception_ptr* error,
                              bool* done, QEventLoop* loop) {
    try {
        value->emplace(co_await std::move(task));
    } catch (...) {
        *error = std::current_exception();
    }
    *done = true;
    loop->quit();
}

inline QCoro::Task<> capture_outcome(QCoro::Task<> task, std::exception_ptr* error, bool* done,
                                     QEventLoop* loop) {
    try {
        co_await std::move(task);
    } catch (...) {
        *error = std::current_exception();
    }
    *done = true;
    loop->quit();
}

}  // namespace detail

// Runs a nested event loop until `task` ends and returns its result or rethrows its error (a cancellation
// included); never earlier, so nothing resumes into a frame that has returned. For tests, benchmarks and the
// few places that must block on the loop thread.
template <typename T>
T run_to_completion(QCoro::Task<T> task) {
    QEventLoop loop;
    std::exception_ptr error;
    bool done = false;
    if constexpr (std::is_void_v<T>) {
        auto runner = detail::capture_outcome(std::move(task), &error, &done, &loop);
        detail::turn_until_done(loop, done);
        if (error) std::rethrow_exception(error);
    } else {
        std::optional<T> value;
        auto runner = detail::capture_outcome(std::move(task), &value, &error, &done, &loop);
        detail::turn_until_done(loop, done);
        if (error) std::rethrow_exception(error);
        return std::move(*value);
    }
}

}  // namespace mossgate
