#include "mossgate/base/detached_task.h"

#include <QTimer>
#include <exception>

#include "mossgate/base/logger.h"

namespace mossgate {

namespace {

QCoro::Task<> run_detached(TaskFactory factory, std::shared_ptr<std::atomic<bool>> done) {
    static const Logger log = get_logger("mossgate.async");
    try {
        co_await factory();
    } catch (const OperationCancelled&) {
        log->info("Background task cancelled");
    } catch (...) {
        log->error("Unhandled error in asynchronous task: {}\n{}",
                   log_address(exception_message(std::current_exception())),
                   describe_exception(std::current_exception()));
    }
    if (done) done->store(true);
}

void schedule(TaskFactory factory, std::shared_ptr<std::atomic<bool>> done) {
    // A zero-delay timer runs the task on a later turn of the loop, as a freshly created task would.
    QTimer::singleShot(0, [factory = std::move(factory), done = std::move(done)]() mutable {
        // run_detached catches everything itself, so its Task may be dropped here: QCoro frees the frame
        // when the coroutine ends.
        (void)run_detached(std::move(factory), std::move(done));
    });
}

}  // namespace

void spawn_detached(TaskFactory factory) {
    schedule(std::move(factory), nullptr);
}

KeptTask start_kept(std::function<QCoro::Task<>(CancelToken)> factory) {
    KeptTask handle;
    handle.done_ = std::make_shared<std::atomic<bool>>(false);
    CancelToken token = handle.token_;
    schedule([factory = std::move(factory), token]() { return factory(token); }, handle.done_);
    return handle;
}

}  // namespace mossgate
