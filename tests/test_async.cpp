#include <gtest/gtest.h>

#include <QCoro/QCoroTask>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <stdexcept>

#include "mossgate/app.h"
#include "mossgate/async.h"
#include "mossgate/logging_utils.h"
#include "support/fake_platform.h"

using namespace mossgate;
using namespace std::chrono_literals;

namespace {

QCoro::Task<int> sleep_then(CancelToken token, int value) {
    co_await sleep_for(60s, token);
    co_return value;
}

QCoro::Task<> failing_task() {
    co_await sleep_for(1ms);
    throw std::runtime_error("detached failure");
}

QCoro::Task<> marking_task(bool* ran) {
    *ran = true;
    co_return;
}

QCoro::Task<> waits_for_cancel(CancelToken token) {
    co_await sleep_for(60s, token);
}

// Runs the loop until `done` or a generous bound, so a broken test fails instead of hanging.
void spin_until(const std::function<bool()>& done) {
    for (int i = 0; i < 2000 && !done(); ++i) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(1);
    }
}

}  // namespace

TEST(Async, CancellationIsNotAStdException) {
    static_assert(!std::is_base_of_v<std::exception, OperationCancelled>);
    bool swallowed = false;
    try {
        try {
            throw OperationCancelled();
        } catch (const std::exception&) {
            swallowed = true;
        }
    } catch (const OperationCancelled&) {
    }
    EXPECT_FALSE(swallowed);
}

TEST(Async, CancelReachesASleepingCoroutine) {
    CancelToken token;
    QTimer::singleShot(10, [token] { token.cancel(); });
    EXPECT_THROW(run_to_completion(sleep_then(token, 1)), OperationCancelled);
    EXPECT_TRUE(token.is_cancelled());
    // A token that is already cancelled stops the next wait before it starts.
    EXPECT_THROW(run_to_completion(sleep_then(token, 2)), OperationCancelled);
}

TEST(Async, SleepEndsNormally) {
    CancelToken token;
    run_to_completion(sleep_for(5ms, token));
    EXPECT_FALSE(token.is_cancelled());
}

TEST(Async, WaitForSignalTimesOutOrSignals) {
    QTimer never;
    EXPECT_FALSE(run_to_completion(wait_for_signal(&never, &QTimer::timeout, CancelToken(), 5ms)));
    QTimer soon;
    soon.setSingleShot(true);
    soon.start(1);
    EXPECT_TRUE(run_to_completion(wait_for_signal(&soon, &QTimer::timeout, CancelToken(), 10s)));
}

TEST(Async, RunBlockingReturnsAndRethrowsOnTheLoopThread) {
    QThread* loop_thread = QThread::currentThread();
    const auto worker = run_to_completion(run_blocking([] { return QThread::currentThread(); }));
    EXPECT_NE(worker, loop_thread);
    EXPECT_THROW(run_to_completion(run_blocking([]() -> int { throw std::runtime_error("boom"); })),
                 std::runtime_error);
    EXPECT_THROW(run_to_completion(run_blocking([] { throw OperationCancelled(); })), OperationCancelled);
}

namespace {

// The process's logging configured into a fresh runtime folder for one test, so lines are checked as written.
class FileLogging {
public:
    FileLogging() {
        fake_.environment_values.insert(QStringLiteral("MOSSGATE_RUNTIME_ROOT"), temp_.path());
        paths_ = build_paths();
        reset_logging_for_tests();
        configure_logging(paths_);
    }
    ~FileLogging() { reset_logging_for_tests(); }

    QByteArray text() const {
        QFile file(paths_.logs_dir + QStringLiteral("/mossgate.log"));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

private:
    QTemporaryDir temp_;
    testsupport::FakePlatform fake_;
    testsupport::ScopedPlatform scope_{fake_};
    AppPaths paths_;
};

}  // namespace

TEST(Async, DetachedTaskStartsLaterAndItsErrorIsLogged) {
    FileLogging logging;
    bool ran = false;
    spawn_detached([&ran] { return marking_task(&ran); });
    EXPECT_FALSE(ran);  // not before the loop turns
    spawn_detached([] { return failing_task(); });
    spin_until([&] { return ran && logging.text().contains("detached failure"); });
    EXPECT_TRUE(ran);
    EXPECT_TRUE(logging.text().contains(
        "[ERROR] mossgate.async: Unhandled error in asynchronous task: detached failure"));
}

TEST(Async, KeptTaskReportsDoneAfterCancel) {
    KeptTask task = start_kept([](CancelToken token) { return waits_for_cancel(token); });
    EXPECT_TRUE(task.exists());
    EXPECT_FALSE(task.is_done());
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();  // let it start
    EXPECT_FALSE(task.is_done());
    task.cancel();
    spin_until([&] { return task.is_done(); });
    EXPECT_TRUE(task.is_done());
    EXPECT_TRUE(KeptTask().is_done());
}

namespace {
class Thrower : public QObject {
public:
    bool event(QEvent* e) override {
        if (e->type() == QEvent::User) throw std::runtime_error("slot failure");
        if (e->type() == QEvent::User + 1) throw OperationCancelled();
        return QObject::event(e);
    }
};
}  // namespace

TEST(Async, ApplicationNotifyLogsAndCarriesOn) {
    FileLogging logging;
    Thrower thrower;
    QEvent event(QEvent::User);
    EXPECT_FALSE(QCoreApplication::sendEvent(&thrower, &event));
    QEvent cancel_event(static_cast<QEvent::Type>(QEvent::User + 1));
    EXPECT_FALSE(QCoreApplication::sendEvent(&thrower, &cancel_event));
    get_logger("mossgate.unhandled")->flush();
    const QByteArray log = logging.text();
    EXPECT_TRUE(log.contains("[CRITICAL] mossgate.unhandled: Unhandled exception"));
    EXPECT_TRUE(log.contains("std::runtime_error: slot failure"));
    // A cancellation is no exception to the rule: it is logged as well.
    EXPECT_EQ(log.count("Unhandled exception"), 2);
    EXPECT_TRUE(log.contains("mossgate::OperationCancelled"));
}
