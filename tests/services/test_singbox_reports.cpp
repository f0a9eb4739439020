// What the core manager reports besides starting and stopping: the lines its filter lets through, and a core
// that ends on its own after a successful start.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QThread>
#include <mutex>
#include <set>

#include "mossgate/async.h"
#include "mossgate/services/runtime_resources.h"
#include "mossgate/services/singbox_manager.h"
#include "support/core_bursts.h"
#include "support/fail_safe.h"
#include "support/log_hook.h"
#include "support/scoped_env.h"
#include "support/temp_app_paths.h"

using namespace mossgate;
using namespace std::chrono_literals;
using mossgate::testsupport::CoreBursts;
using mossgate::testsupport::LogHook;
using mossgate::testsupport::ScopedEnv;

namespace {

const QString CONFIG = QStringLiteral("{\"log\": {\"level\": \"info\"}}");

class CoreReportTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(temp.isValid());
        paths = testsupport::temp_app_paths(temp.path());
        ASSERT_TRUE(QDir().mkpath(paths.source_core_dir));
        ASSERT_TRUE(QFile::copy(QStringLiteral(FAKE_SINGBOX_PATH), paths.source_core_dir + "/sing-box"));
        resources = std::make_unique<RuntimeResourceManager>(paths);
        timings.retry_pause = 0ms;
        timings.settle_pause = 0ms;
        // Counted as started at its readiness line, so that an end right after it is this manager's business.
        timings.ready_settle = 0ms;
        manager =
            std::make_unique<SingboxManager>(*resources, nullptr, SingboxManager::OutputCallback(), timings);
        manager->set_exit_handler(&context, [this](const QString& last_lines) {
            reports.append(last_lines);
            report_threads.append(QThread::currentThread());
        });
    }

    // The running stand-in core of this test.
    qint64 core_pid() const {
        const QString executable = QFileInfo(resources->singbox_path()).absoluteFilePath();
        for (const auto& process : platform::system_platform().list_processes()) {
            if (process.executable_path == executable) return process.pid;
        }
        return 0;
    }

    static bool wait_until(const std::function<bool()>& done) {
        QDeadlineTimer deadline(mossgate::testsupport::FAIL_SAFE_MS);
        while (!done() && !deadline.hasExpired()) {
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
        }
        return done();
    }

    QTemporaryDir temp;
    SingboxManager::Timings timings;
    AppPaths paths;
    std::unique_ptr<RuntimeResourceManager> resources;
    QObject context;
    std::unique_ptr<SingboxManager> manager;
    QStringList reports;
    QList<QThread*> report_threads;
};

}  // namespace

TEST_F(CoreReportTest, ACoreKilledFromOutsideIsReportedOnceOnTheContextThread) {
    run_to_completion(manager->start(CONFIG));
    const qint64 pid = core_pid();
    ASSERT_GT(pid, 0);

    ASSERT_TRUE(platform::system_platform().kill_process(pid));
    ASSERT_TRUE(wait_until([this] { return !reports.isEmpty(); }));
    QCoreApplication::processEvents();

    ASSERT_EQ(reports.size(), 1);
    EXPECT_TRUE(reports[0].endsWith(QStringLiteral("sing-box started (0.001s)"))) << reports[0].toStdString();
    EXPECT_EQ(report_threads[0], context.thread());
    // The report follows the process's end: it is reaped already, not left a zombie until the next stop.
    EXPECT_FALSE(QFileInfo::exists(QStringLiteral("/proc/%1").arg(pid)));
    EXPECT_FALSE(manager->is_running());

    // The manager works on as before: a new start, then a stop that reports nothing.
    run_to_completion(manager->start(CONFIG));
    run_to_completion(manager->stop());
    QCoreApplication::processEvents();
    EXPECT_EQ(reports.size(), 1);
}

TEST_F(CoreReportTest, ACoreThatClosesItsOutputButRunsOnIsEndedAndReportedOnce) {
    CoreBursts core(temp.path());
    timings.output_drain_wait = 100ms;
    SingboxManager watched(*resources, nullptr, SingboxManager::OutputCallback(), timings);
    watched.set_exit_handler(&context, [this](const QString& last_lines) { reports.append(last_lines); });
    run_to_completion(watched.start(CONFIG));
    const qint64 pid = core_pid();
    ASSERT_GT(pid, 0);

    core.burst({QStringLiteral("FATAL[0003] log: writer gone"), CoreBursts::CLOSE_OUTPUT});
    ASSERT_TRUE(wait_until([this] { return !reports.isEmpty(); }));
    QCoreApplication::processEvents();

    ASSERT_EQ(reports.size(), 1);
    EXPECT_TRUE(reports[0].endsWith(QStringLiteral("FATAL[0003] log: writer gone")))
        << reports[0].toStdString();
    // What is reported as ended has ended, and is reaped.
    EXPECT_FALSE(QFileInfo::exists(QStringLiteral("/proc/%1").arg(pid)));
    EXPECT_FALSE(watched.is_running());
}

TEST_F(CoreReportTest, StopsAndReplacementsAreNotReported) {
    run_to_completion(manager->start(CONFIG));
    // A second start ends the first core; a stop ends the second; a blocking stop finds nothing.
    run_to_completion(manager->start(CONFIG));
    run_to_completion(manager->stop());
    run_to_completion(manager->start(CONFIG));
    manager->stop_sync();
    QCoreApplication::processEvents();
    EXPECT_TRUE(reports.isEmpty());
}

TEST_F(CoreReportTest, ACoreThatEndsRightAfterItsReadinessLineIsNeverLeftUnnoticed) {
    ScopedEnv script("FAKE_SINGBOX_SCRIPT", "error:INFO[0000] sing-box started (0.001s)");
    bool started = true;
    try {
        run_to_completion(manager->start(CONFIG));
    } catch (const std::runtime_error&) {
        started = false;
    }
    // Either the start fails, or it succeeded and the end is reported; never a silent dead core.
    if (started) {
        ASSERT_TRUE(wait_until([this] { return !reports.isEmpty(); }));
    } else {
        QCoreApplication::processEvents();
        EXPECT_TRUE(reports.isEmpty());
    }
    // Either way the process is gone by now: a failed start reaps it, and the report follows the reap.
    EXPECT_FALSE(manager->is_running());
}

TEST_F(CoreReportTest, ACoreThatEndsBeforeItsStartResumesIsAFailedStartAndNoExit) {
    CoreBursts core(temp.path());
    // The core passes its start on the worker, then ends before the start's caller resumes.
    const LogHook ended_on_the_way("mossgate.services.singbox_manager", "Started sing-box", [&] {
        const qint64 pid = core_pid();
        core.burst({QStringLiteral("FATAL[0001] router: gone at once"), CoreBursts::EXIT});
        QDeadlineTimer deadline(mossgate::testsupport::FAIL_SAFE_MS);
        while (pid > 0 && !testsupport::child_has_ended(pid) && !deadline.hasExpired()) QThread::msleep(5);
    });

    try {
        run_to_completion(manager->start(CONFIG));
        ADD_FAILURE() << "a start whose core is gone succeeded";
    } catch (const std::runtime_error& error) {
        EXPECT_TRUE(
            QString::fromUtf8(error.what()).endsWith(QStringLiteral("FATAL[0001] router: gone at once")))
            << error.what();
    }
    // A report of this core would have been queued before the start's failure came back: one outcome only.
    QCoreApplication::processEvents();
    EXPECT_TRUE(reports.isEmpty()) << reports.join(QStringLiteral(" | ")).toStdString();
    EXPECT_FALSE(manager->is_running());
}

TEST_F(CoreReportTest, AFailedStartIsNoExit) {
    ScopedEnv script("FAKE_SINGBOX_SCRIPT", "lines:2");
    EXPECT_THROW(run_to_completion(manager->start(CONFIG)), std::runtime_error);
    QCoreApplication::processEvents();
    EXPECT_TRUE(reports.isEmpty());
}

TEST_F(CoreReportTest, TheFilterPicksLinesOnTheReaderThreadAndOnlyThoseAreQueued) {
    CoreBursts core(temp.path());
    std::mutex mutex;
    std::set<QThread*> filter_threads;
    QStringList received;
    QList<QThread*> receive_threads;
    const auto filter = [&](const QString& line) {
        std::lock_guard lock(mutex);
        filter_threads.insert(QThread::currentThread());
        return line.contains(QStringLiteral("keep"));
    };
    const auto callback = [&](const QString& line) {
        received.append(line);
        receive_threads.append(QThread::currentThread());
    };
    SingboxManager filtered(*resources, &context, callback, timings, filter);

    run_to_completion(filtered.start(CONFIG));
    core.burst({"drop 1", "keep 1", "drop 2", "keep 2", "drop 3", "keep 3"});
    ASSERT_TRUE(wait_until([&] { return received.size() == 3; }));
    filtered.stop_sync();
    QCoreApplication::processEvents();

    EXPECT_EQ(received, (QStringList{"keep 1", "keep 2", "keep 3"}));
    for (QThread* thread : receive_threads) EXPECT_EQ(thread, context.thread());
    std::lock_guard lock(mutex);
    EXPECT_FALSE(filter_threads.empty());
    EXPECT_EQ(filter_threads.count(context.thread()), 0u);
}
