#include "mossgate/async.h"

#include <mutex>

#include "mossgate/base/logger.h"

namespace mossgate {

LinkedToken::LinkedToken(const CancelToken& parent, std::optional<std::chrono::milliseconds> timeout)
    : link_(std::make_unique<QObject>()) {
    const CancelToken child = token_;
    QObject::connect(parent.notifier(), &CancelNotifier::cancelled, link_.get(), [child] { child.cancel(); });
    // Checked after connecting, so a cancellation from another thread in between is not missed.
    if (parent.is_cancelled()) {
        token_.cancel();
        return;
    }
    if (!timeout) return;
    if (*timeout <= std::chrono::milliseconds::zero()) {
        deadline_passed_ = true;
        token_.cancel();
        return;
    }
    auto* deadline = new QTimer(link_.get());
    deadline->setSingleShot(true);
    QObject::connect(deadline, &QTimer::timeout, link_.get(), [this] {
        if (token_.is_cancelled()) return;
        deadline_passed_ = true;
        token_.cancel();
    });
    deadline->start(*timeout);
}

LinkedToken::~LinkedToken() = default;

QCoro::Task<> sleep_for(std::chrono::milliseconds duration, CancelToken token) {
    token.throw_if_cancelled();
    QTimer timer;
    timer.setSingleShot(true);
    timer.setTimerType(Qt::PreciseTimer);
    // The timer cannot fire before the wait below has connected to it: both happen before the loop turns.
    timer.start(duration);
    co_await wait_for_signal(&timer, &QTimer::timeout, token);
}

namespace {

// The flag that the blocking work of now watches; a drain that saw its work end puts a fresh one in place.
struct StopFlag {
    std::mutex mutex;
    std::shared_ptr<std::atomic<bool>> current = std::make_shared<std::atomic<bool>>(false);
};

StopFlag& stop_flag() {
    // Never destroyed: pool threads may still ask for it while the program's statics go.
    static auto* flag = new StopFlag();
    return *flag;
}

}  // namespace

namespace detail {

QThreadPool& blocking_pool() {
    // Core starts and stops can block for tens of seconds: keep them off the global pool that parallel
    // computations use.
    static QThreadPool* pool = [] {
        auto* p = new QThreadPool();
        p->setMaxThreadCount(16);
        p->setExpiryTimeout(30000);
        return p;
    }();
    return *pool;
}

void turn_until_done(QEventLoop& loop, const bool& done) {
    while (!done) {
        loop.exec();
        // Ended by the application's quit, not by the task: from now on exec returns at once.
        if (!done) loop.processEvents(QEventLoop::WaitForMoreEvents);
    }
}

void log_cleanup_failure(std::exception_ptr error) {
    static const Logger log = get_logger("mossgate.async");
    log->warn("Clean-up after a failed operation failed too: {}", log_address(exception_message(error)));
}

}  // namespace detail

std::shared_ptr<const std::atomic<bool>> blocking_work_stop_flag() {
    StopFlag& flag = stop_flag();
    const std::lock_guard lock(flag.mutex);
    return flag.current;
}

bool drain_blocking_work(std::chrono::milliseconds bound) {
    StopFlag& flag = stop_flag();
    std::shared_ptr<std::atomic<bool>> stopping;
    {
        const std::lock_guard lock(flag.mutex);
        stopping = flag.current;
    }
    // Counted before they are told to stop: a job that stops at once is still one the end waited for.
    static const Logger log = get_logger("mossgate.async");
    const int running = detail::blocking_pool().activeThreadCount();
    stopping->store(true);
    if (running > 0) log->info("Waiting for {} job(s) still running on a worker", running);
    // Jobs still queued start meanwhile and find the flag set.
    const bool ended = detail::blocking_pool().waitForDone(static_cast<int>(bound.count()));
    if (ended && running > 0) log->info("The jobs on workers have ended");
    if (ended) {
        const std::lock_guard lock(flag.mutex);
        if (flag.current == stopping) flag.current = std::make_shared<std::atomic<bool>>(false);
    }
    return ended;
}

}  // namespace mossgate
