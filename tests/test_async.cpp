#include <gtest/gtest.h>

#include <QCoro/QCoroTask>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "mossgate/app.h"
#include "mossgate/async.h"
#include "mossgate/logging_utils.h"
#include "support/fail_safe.h"
#include "support/fake_platform.h"
#include "support/log_capture.h"
#include "support/loop_handshake.h"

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

// A cancellable wait for blocking work ends at the cancellation while the work still runs; the work then ends
// on its worker, and its value can still be taken. The work holds until the test has seen the loop cancel the
// wait, so a wait that ignored the token would last until the hold's fail-safe.
TEST(Async, ACancelledWaitForBlockingWorkEndsWhileTheWorkRuns) {
    testsupport::ThreadHold hold;
    const BlockingJob<int> job = start_blocking([&hold] {
        hold.hold();
        return 7;
    });
    CancelToken token;
    const testsupport::LoopHandshake handshake([&hold] { return hold.began(); }, [token] { token.cancel(); });
    EXPECT_THROW(run_to_completion(await_blocking(job, token)), OperationCancelled);
    const bool ended_while_held = hold.holding();
    hold.release();
    EXPECT_EQ(run_to_completion(await_blocking(job, CancelToken())), 7);
    EXPECT_TRUE(ended_while_held) << "the cancelled wait lasted until the work ended";
    // A token cancelled already ends the wait before it starts.
    EXPECT_THROW(run_to_completion(run_blocking([] { return 1; }, token)), OperationCancelled);
}

TEST(Async, DrainStopsTheBlockingWorkThatWatchesItAndWaitsForEveryJob) {
    // One job ends only once told to stop; the other does not look and ends when this test lets it.
    std::atomic<bool> release{false};
    auto watching = run_blocking([] {
        const std::shared_ptr<const std::atomic<bool>> stop = blocking_work_stop_flag();
        while (!stop->load()) QThread::msleep(1);
        return true;
    });
    auto deaf = run_blocking([&release] {
        while (!release.load()) QThread::msleep(1);
    });
    EXPECT_FALSE(drain_blocking_work(50ms));
    release = true;
    EXPECT_TRUE(drain_blocking_work(10s));
    EXPECT_TRUE(run_to_completion(std::move(watching)));
    run_to_completion(std::move(deaf));
    // Work started after a drain that saw its work end runs as usual.
    EXPECT_FALSE(run_to_completion(run_blocking([] { return blocking_work_stop_flag()->load(); })));
}

namespace {

// Waits on the loop once more, then gives 7 or fails.
QCoro::Task<int> last_wait(bool fails) {
    co_await sleep_for(1ms);
    if (fails) throw std::runtime_error("work failed");
    co_return 7;
}

// The application's quit comes while the task waits, from the loop that runs it; the task then waits again.
QCoro::Task<int> outlives_a_quit(bool fails) {
    QTimer quitting;
    quitting.setSingleShot(true);
    QObject::connect(&quitting, &QTimer::timeout, [] { QCoreApplication::quit(); });
    quitting.start(0);
    auto waiting = wait_for_signal(&quitting, &QTimer::timeout, CancelToken());
    co_await std::move(waiting);
    auto rest = last_wait(fails);
    co_return co_await std::move(rest);
}

}  // namespace

// The application's quit ends every loop that runs, and each one started after it returns at once, until the
// application's own loop has ended. A nested run still returns only when its task has, with its value or its
// error; and the quit, taken in the nested run, still ends the application's loop after it.
TEST(Async, ANestedRunOutlastsAQuitAndTheQuitStillEndsTheApplication) {
    const struct {
        const char* name;
        bool quit_in_the_wait;  // else the run starts after the quit
        bool fails;
    } cases[] = {
        {"quit while the task waits, a value", true, false},
        {"quit while the task waits, an error", true, true},
        {"run started after the quit, a value", false, false},
        {"run started after the quit, an error", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<int> value;
        std::string error;
        QTimer::singleShot(0, [&c, &value, &error] {
            try {
                if (c.quit_in_the_wait) {
                    value = run_to_completion(outlives_a_quit(c.fails));
                } else {
                    QCoreApplication::quit();
                    value = run_to_completion(last_wait(c.fails));
                }
            } catch (const std::runtime_error& failure) {
                error = failure.what();
            }
        });
        // Only a quit the nested run swallowed leaves the application's loop to this.
        bool stuck = false;
        QTimer fail_safe;
        fail_safe.setSingleShot(true);
        QObject::connect(&fail_safe, &QTimer::timeout, [&stuck] {
            stuck = true;
            QCoreApplication::exit(1);
        });
        fail_safe.start(testsupport::fail_safe());
        EXPECT_EQ(QCoreApplication::exec(), 0);
        EXPECT_FALSE(stuck) << "the quit did not end the application's loop";
        if (c.fails) {
            EXPECT_EQ(error, "work failed");
            EXPECT_FALSE(value.has_value());
        } else {
            EXPECT_EQ(value, 7);
            EXPECT_EQ(error, "");
        }
    }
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

namespace {

enum class Ending { value, error, cancellation };

QCoro::Task<int> ends_with(Ending ending, CancelToken token, std::vector<std::string>* events) {
    events->push_back("work");
    if (ending == Ending::cancellation) co_await sleep_for(60s, token);
    co_await sleep_for(1ms, token);
    if (ending == Ending::error) throw std::runtime_error("work failed");
    co_return 7;
}

// Suspends before it records, so an unawaited clean-up would show as a missing event.
QCoro::Task<> record_cleanup(std::vector<std::string>* events) {
    co_await sleep_for(1ms);
    events->push_back("cleanup");
}

QCoro::Task<> failing_cleanup() {
    co_await sleep_for(1ms);
    throw std::runtime_error("cleanup failed");
}

QCoro::Task<> void_work(std::vector<std::string>* events) {
    co_await sleep_for(1ms);
    events->push_back("work");
}

}  // namespace

TEST(Async, FinallyAwaitsTheCleanUpOnValueErrorAndCancellation) {
    for (const Ending ending : {Ending::value, Ending::error, Ending::cancellation}) {
        SCOPED_TRACE(static_cast<int>(ending));
        std::vector<std::string> events;
        CancelToken token;
        if (ending == Ending::cancellation) QTimer::singleShot(5, [token] { token.cancel(); });
        auto guarded =
            with_finally(ends_with(ending, token, &events), [&events] { return record_cleanup(&events); });
        switch (ending) {
            case Ending::value:
                EXPECT_EQ(run_to_completion(std::move(guarded)), 7);
                break;
            case Ending::error:
                EXPECT_THROW(
                    {
                        try {
                            run_to_completion(std::move(guarded));
                        } catch (const std::runtime_error& e) {
                            EXPECT_STREQ(e.what(), "work failed");
                            throw;
                        }
                    },
                    std::runtime_error);
                break;
            case Ending::cancellation:
                EXPECT_THROW(run_to_completion(std::move(guarded)), OperationCancelled);
                break;
        }
        EXPECT_EQ(events, (std::vector<std::string>{"work", "cleanup"}));
    }
    std::vector<std::string> events;
    run_to_completion(with_finally(void_work(&events), [&events] { return record_cleanup(&events); }));
    EXPECT_EQ(events, (std::vector<std::string>{"work", "cleanup"}));
}

TEST(Async, FinallyKeepsTheWorksErrorOverTheCleanUps) {
    testsupport::LogCapture capture("mossgate.async");
    std::vector<std::string> events;
    CancelToken token;
    auto after_error =
        with_finally(ends_with(Ending::error, token, &events), [] { return failing_cleanup(); });
    try {
        run_to_completion(std::move(after_error));
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "work failed");
    }
    EXPECT_EQ(capture.messages(spdlog::level::warn),
              (std::vector<std::string>{"Clean-up after a failed operation failed too: cleanup failed"}));
    // After a success nothing hides the clean-up's failure.
    auto after_value =
        with_finally(ends_with(Ending::value, token, &events), [] { return failing_cleanup(); });
    EXPECT_THROW(run_to_completion(std::move(after_value)), std::runtime_error);
}

TEST(Async, LinkedTokenFollowsItsParentAndItsDeadline) {
    struct Case {
        const char* name;
        std::optional<std::chrono::milliseconds> timeout;
        bool cancel_parent;
        bool cancelled;
        bool deadline_passed;
    };
    const Case cases[] = {
        {"parent cancelled", 60s, true, true, false},
        {"parent cancelled, no deadline", std::nullopt, true, true, false},
        {"deadline passed", 5ms, false, true, true},
        {"neither", 60s, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CancelToken parent;
        LinkedToken link(parent, c.timeout);
        if (c.cancel_parent) QTimer::singleShot(5, [parent] { parent.cancel(); });
        // Without a cancellation the wait ends by itself, well before the 60 s deadline.
        const auto wait = c.cancelled ? 60s : std::chrono::milliseconds(20ms);
        bool thrown = false;
        try {
            run_to_completion(sleep_for(wait, link.token()));
        } catch (const OperationCancelled&) {
            thrown = true;
        }
        EXPECT_EQ(thrown, c.cancelled);
        EXPECT_EQ(link.token().is_cancelled(), c.cancelled);
        EXPECT_EQ(link.deadline_passed(), c.deadline_passed);
        EXPECT_EQ(parent.is_cancelled(), c.cancel_parent);  // never the other way round
    }
}

TEST(Async, LinkedTokenStartsCancelledAndUnlinksWhenGone) {
    CancelToken cancelled_parent;
    cancelled_parent.cancel();
    EXPECT_TRUE(LinkedToken(cancelled_parent, 60s).token().is_cancelled());
    const LinkedToken expired(CancelToken(), 0ms);
    EXPECT_TRUE(expired.token().is_cancelled());
    EXPECT_TRUE(expired.deadline_passed());

    CancelToken parent;
    CancelToken kept;
    {
        LinkedToken link(parent, 5ms);
        kept = link.token();
    }
    parent.cancel();
    run_to_completion(sleep_for(20ms));  // past the deadline the link had
    EXPECT_FALSE(kept.is_cancelled());
}
