// The core manager over real processes and a real FIFO, with the stand-in core in place of sing-box.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "mossgate/async.h"
#include "mossgate/logging_utils.h"
#include "mossgate/services/runtime_resources.h"
#include "mossgate/services/singbox_manager.h"
#include "support/core_bursts.h"
#include "support/fail_safe.h"
#include "support/fake_platform.h"
#include "support/log_capture.h"
#include "support/log_hook.h"
#include "support/port_reservation.h"
#include "support/scoped_env.h"
#include "support/temp_app_paths.h"

using namespace mossgate;
using namespace std::chrono_literals;
using mossgate::testsupport::FakePlatform;
using mossgate::testsupport::LogCapture;
using mossgate::testsupport::PortReservation;
using mossgate::testsupport::ScopedEnv;
using mossgate::testsupport::ScopedPlatform;

namespace {

const QString PROXY_CONFIG = QStringLiteral(
    "{\n  \"log\": {\n    \"level\": \"info\"\n  },\n  \"outbounds\": [\n    {\n      \"type\": \"vless\",\n"
    "      \"tag\": \"proxy\",\n      \"server\": \"节点.example\"\n    }\n  ]\n}");
const QString TUN_CONFIG = QStringLiteral(
    "{\n  \"inbounds\": [\n    {\n      \"type\": \"tun\",\n      \"tag\": \"tun-in\",\n"
    "      \"interface_name\": \"Mossgate\"\n    },\n    {\n      \"type\": \"mixed\",\n      \"tag\": "
    "\"m\"\n    }\n"
    "  ]\n}");
// The taken-interface failure as the core reports it on this system, and as it reads on Windows.
const QString TUN_NAME_TAKEN =
    QStringLiteral("FATAL start service: configure tun interface: Device or Resource BUSY");
const QString WINDOWS_TUN_NAME_TAKEN = QStringLiteral(
    "FATAL start service: configure tun interface: Cannot create a file when that file already exists.");

// Runs the event loop until `done()` holds; false when `limit` passed first.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const QDeadlineTimer deadline(limit);
    QTimer wake;  // ends the wait for events at the deadline
    wake.start(limit);
    while (!done()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

// The core's output lines, as the manager delivers them on the test's thread.
class Lines {
public:
    void add(const QString& line) { lines_.push_back(line); }
    const QStringList& all() const { return lines_; }
    void clear() { lines_.clear(); }
    // Runs the event loop until a line equal to `line` has arrived; false after `timeout`.
    bool wait_for(const QString& line, std::chrono::milliseconds timeout) {
        return pump_until([&] { return lines_.contains(line); }, timeout);
    }

private:
    QStringList lines_;
};

class CoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(temp.isValid());
        paths = testsupport::temp_app_paths(temp.path());
        ASSERT_TRUE(QDir().mkpath(paths.source_core_dir));
        ASSERT_TRUE(QFile::copy(QStringLiteral(FAKE_SINGBOX_PATH), paths.source_core_dir + "/sing-box"));
        record_dir = temp.filePath("record");
        ASSERT_TRUE(QDir().mkpath(record_dir));
        record = std::make_unique<ScopedEnv>("FAKE_SINGBOX_RECORD_DIR", record_dir.toUtf8());
        resources = std::make_unique<RuntimeResourceManager>(paths);
        timings.retry_pause = 0ms;
        timings.settle_pause = 0ms;
        timings.ready_settle = 0ms;
    }

    std::unique_ptr<SingboxManager> make_manager() {
        return std::make_unique<SingboxManager>(
            *resources, &receiver, [this](const QString& line) { output.add(line); }, timings);
    }

    // What the stand-in core recorded of its k-th launch.
    QStringList launch_argv(int k) const {
        QFile file(record_dir + QStringLiteral("/launch-%1.argv").arg(k));
        if (!file.open(QIODevice::ReadOnly)) return {};
        return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }
    QByteArray launch_config(int k) const {
        QFile file(record_dir + QStringLiteral("/launch-%1.config").arg(k));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    int launch_count() const {
        return static_cast<int>(QDir(record_dir).entryList({QStringLiteral("*.argv")}, QDir::Files).size());
    }

    // The error text of a failed start.
    static std::string start_error(SingboxManager& manager, const QString& config) {
        try {
            run_to_completion(manager.start(config));
        } catch (const std::runtime_error& error) {
            return error.what();
        }
        return "(started)";
    }

    QTemporaryDir temp;
    AppPaths paths;
    QString record_dir;
    std::unique_ptr<ScopedEnv> record;
    std::unique_ptr<RuntimeResourceManager> resources;
    SingboxManager::Timings timings;
    Lines output;
    QObject receiver;
};

}  // namespace

TEST_F(CoreTest, HandsTheConfigurationThroughAPrivatePipeAndStopsGracefully) {
    FakePlatform fake;
    ScopedPlatform scope(fake);
    LogCapture capture("mossgate.services.singbox_manager");
    auto manager = make_manager();

    run_to_completion(manager->start(PROXY_CONFIG));
    EXPECT_TRUE(manager->is_running());

    // The exact command line, the configuration bytes as sent, and the line that made it ready.
    const QString runtime_core = paths.runtime_core_dir;
    const QStringList argv = launch_argv(1);
    ASSERT_EQ(argv.size(), 6);
    EXPECT_EQ(argv[0], runtime_core + "/sing-box");
    EXPECT_EQ(argv.mid(1, 2), (QStringList{"run", "-c"}));
    EXPECT_EQ(argv.mid(4), (QStringList{"-D", runtime_core}));
    const QFileInfo pipe(argv[3]);
    EXPECT_EQ(pipe.fileName(), fake.served_pipe_names.at(0));
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^mossgate-config-%1-\\d{13}$").arg(fake.current_pid()))
                    .match(pipe.fileName())
                    .hasMatch())
        << pipe.fileName().toStdString();
    EXPECT_EQ(launch_config(1), PROXY_CONFIG.toUtf8());
    EXPECT_EQ(fake.started_children.at(0).working_dir, runtime_core);
    EXPECT_TRUE(output.all().contains(QStringLiteral("INFO[0000] sing-box started (0.001s)")));
    // Served once and gone, with its private folder.
    EXPECT_FALSE(pipe.exists());
    EXPECT_FALSE(QFileInfo::exists(pipe.absolutePath()));
    // The ready line may be logged just after the start returns: readiness is signalled before the log.
    manager->stop_sync();
    const auto infos = capture.messages(spdlog::level::info);
    EXPECT_NE(std::find(infos.begin(), infos.end(), "sing-box: INFO[0000] sing-box started (0.001s)"),
              infos.end());
    EXPECT_NE(
        std::find(infos.begin(), infos.end(), "Started sing-box with pipe config: " + argv[3].toStdString()),
        infos.end());
    EXPECT_FALSE(manager->is_running());
    // SIGTERM came first, and the core's last words were queued for the callback before the stop returned.
    QCoreApplication::processEvents();
    EXPECT_TRUE(output.all().last().endsWith(QStringLiteral("sing-box stopping on SIGTERM")));
    manager->stop_sync();  // nothing left to stop
}

TEST_F(CoreTest, ReadinessIsTheMarkerWhateverItsCaseAndColours) {
    const struct {
        const char* script;
        bool ready;
    } cases[] = {{"ready", true}, {"ready-mixed", true}, {"split-marker", false}};
    for (const auto& c : cases) {
        // Only a start that never becomes ready waits for the whole time-out; a slow machine must not fail
        // the others.
        timings.proxy_startup = c.ready ? 30s : 200ms;
        auto manager = make_manager();
        ScopedEnv script("FAKE_SINGBOX_SCRIPT", c.script);
        EXPECT_EQ(start_error(*manager, PROXY_CONFIG) == "(started)", c.ready) << c.script;
        manager->stop_sync();
    }
}

TEST_F(CoreTest, SilentCoreTimesOutAndIsStopped) {
    ScopedEnv script("FAKE_SINGBOX_SCRIPT", "hang");
    FakePlatform fake;
    ScopedPlatform scope(fake);
    timings.proxy_startup = 300ms;
    timings.tun_startup = 500ms;
    auto manager = make_manager();

    EXPECT_EQ(start_error(*manager, PROXY_CONFIG), "sing-box did not report ready within 0.3s.");
    EXPECT_FALSE(manager->is_running());
    EXPECT_EQ(start_error(*manager, TUN_CONFIG), "sing-box did not report ready within 0.5s.");
    // Counted at the launch: a loaded machine may stop a core before it got to record its configuration.
    EXPECT_EQ(fake.started_children.size(), 2u);

    // The real waits: 12 s for a proxy configuration, 40 s for one that creates a TUN interface.
    SingboxManager defaults(*resources);
    EXPECT_EQ(defaults._startup_timeout_for(PROXY_CONFIG), 12s);
    EXPECT_EQ(defaults._startup_timeout_for(TUN_CONFIG), 40s);
    EXPECT_EQ(defaults._startup_timeout_for(QStringLiteral("{\"type\":\"tun\"}")), 12s);
}

TEST_F(CoreTest, EarlyExitReportsTheLastLinesTheCorePrinted) {
    QStringList last_lines;
    for (int i = 231; i <= 250; ++i) last_lines << QStringLiteral("line %1").arg(i);
    const struct {
        const char* script;
        std::string message;
    } cases[] = {
        {"error:FATAL start service: bad config", "FATAL start service: bad config"},
        {"lines:0", "sing-box exited unexpectedly"},
        {"lines:250", last_lines.join('\n').toStdString()},
    };
    auto manager = make_manager();
    for (const auto& c : cases) {
        ScopedEnv script("FAKE_SINGBOX_SCRIPT", c.script);
        EXPECT_EQ(start_error(*manager, PROXY_CONFIG), c.message) << c.script;
        EXPECT_FALSE(manager->is_running());
    }
    // Every line still reached the callback.
    EXPECT_EQ(output.all().filter(QRegularExpression(QStringLiteral("^line \\d+$"))).size(), 250);
}

TEST_F(CoreTest, ExitRightAfterReadinessIsAFailedStart) {
    ScopedEnv script("FAKE_SINGBOX_SCRIPT", "ready-exit");
    timings.ready_settle = 30s;  // the exit ends the wait
    auto manager = make_manager();

    // The core's last lines, from both streams in no fixed order.
    QStringList lines = QString::fromStdString(start_error(*manager, PROXY_CONFIG)).split('\n');
    lines.sort();
    EXPECT_EQ(lines, (QStringList{
                         "FATAL[0000] start service: set system proxy: unsupported desktop "
                         "environment",
                         "INFO[0000] sing-box started (0.001s)",
                     }));
    EXPECT_FALSE(manager->is_running());
    EXPECT_EQ(launch_count(), 1);
}

TEST_F(CoreTest, OutputHeldOpenPastTheExitIsATimeOutThatIsNotRetried) {
    ScopedEnv script("FAKE_SINGBOX_SCRIPT", "leave-output:3000");
    timings.output_drain_wait = 100ms;
    auto manager = make_manager();

    EXPECT_EQ(start_error(*manager, TUN_CONFIG), "sing-box output did not end within 0.1s of its exit");
    // The line was passed on all the same (and its reader, still waiting for the end, is done with us).
    EXPECT_TRUE(output.wait_for(QStringLiteral("configure tun interface: device or resource busy"), 10s));
    EXPECT_EQ(launch_count(), 1);
    EXPECT_FALSE(manager->is_running());
    manager->stop_sync();  // the exited core's record goes without a wait
}

TEST_F(CoreTest, LinesNeverReachADestroyedReceiver) {
    ScopedEnv script("FAKE_SINGBOX_SCRIPT", "chatty");
    LogCapture capture("mossgate.services.singbox_manager");
    auto gone = std::make_unique<QObject>();
    struct {
        int delivered = 0;
        int after_destruction = 0;
        bool destroyed = false;
    } tally;
    SingboxManager manager(
        *resources, gone.get(),
        [&tally, target = gone.get()](const QString& line) {
            if (tally.destroyed) ++tally.after_destruction;
            ++tally.delivered;
            target->setObjectName(line);  // after the receiver's end, a use after free
        },
        timings);
    run_to_completion(manager.start(PROXY_CONFIG));
    ASSERT_TRUE(pump_until([&] { return tally.delivered >= 200; }, 10s));

    gone.reset();  // with lines still queued for it, while the core goes on writing
    tally.destroyed = true;
    manager.stop_sync();
    QCoreApplication::processEvents();

    EXPECT_EQ(tally.after_destruction, 0);
    // The readers went on after the receiver's end: the core's goodbye came only with the stop.
    const auto infos = capture.messages(spdlog::level::info);
    EXPECT_TRUE(std::any_of(infos.begin(), infos.end(), [](const std::string& m) {
        return m.ends_with("sing-box stopping on SIGTERM");
    }));
}

TEST_F(CoreTest, ACallbackNeedsAContext) {
    EXPECT_THROW(SingboxManager(*resources, nullptr, [](const QString&) {}), std::invalid_argument);
    SingboxManager silent(*resources, nullptr, {});  // no callback, nothing to deliver
    EXPECT_FALSE(silent.is_running());
}

TEST_F(CoreTest, OutputIsSplitAtEveryLineEndDecodedAndLoggedAtItsLevel) {
    ScopedEnv script("FAKE_SINGBOX_SCRIPT", "raw-output");
    LogCapture capture("mossgate.services.singbox_manager");
    auto manager = make_manager();
    const QStringList expected = {"first", "second", "third", QStringLiteral("\uFFFD bad"),
                                  "router: DEBUG lookup"};

    EXPECT_EQ(start_error(*manager, PROXY_CONFIG), expected.join('\n').toStdString());

    EXPECT_EQ(output.all(), expected);  // blank lines neither passed on nor kept
    const auto warnings = capture.messages(spdlog::level::warn);
    EXPECT_EQ(std::count_if(warnings.begin(), warnings.end(),
                            [](const std::string& m) { return m.starts_with("sing-box: "); }),
              4);
    EXPECT_EQ(capture.messages(spdlog::level::debug),
              std::vector<std::string>{"sing-box: router: DEBUG lookup"});
}

TEST_F(CoreTest, TerminalControlsLeaveEveryLineBeforeItIsKeptPassedOnOrLogged) {
    // The core colours its level tags; the log, the controller and a failed start's message get the plain
    // text. Other control characters stay in the line, and the log escapes them as any text from outside.
    const struct {
        const char* name;
        QString printed;
        QString line;
        std::string logged;
    } cases[] = {
        {"coloured level tag", "\x1b[36mINFO\x1b[0m[0002] router: updated", "INFO[0002] router: updated",
         "sing-box: INFO[0002] router: updated"},
        {"bold words inside the line", "inbound/mixed[in]: \x1b[1mTCP Server\x1b[0m listening",
         "inbound/mixed[in]: TCP Server listening", "sing-box: inbound/mixed[in]: TCP Server listening"},
        {"erase, cursor move and a title",
         "\x1b[2K\x1b[1A\x1b]0;core\x07"
         "dns: ready",
         "dns: ready", "sing-box: dns: ready"},
        {"a sequence cut off at the end", "cut \x1b[3", "cut", "sing-box: cut"},
        {"other control characters", "\x1b[31mERROR\x1b[0m tab\there bell\x07 back\x08 esc",
         "ERROR tab\there bell\x07 back\x08 esc", "sing-box: ERROR tab\\there bell\\x07 back\\x08 esc"},
        {"a line of colours only", "\x1b[36m\x1b[0m", "", ""},
    };
    testsupport::CoreBursts core(temp.path(), false);
    LogCapture capture("mossgate.services.singbox_manager");
    auto manager = make_manager();
    QCoro::Task<> start = manager->start(PROXY_CONFIG);
    QStringList printed;
    QStringList lines;
    for (const auto& c : cases) {
        printed << c.printed;
        if (!c.line.isEmpty()) lines << c.line;
    }
    core.burst(printed + QStringList{testsupport::CoreBursts::EXIT});

    std::string message;
    try {
        run_to_completion(std::move(start));
    } catch (const std::runtime_error& error) {
        message = error.what();
    }
    QCoreApplication::processEvents();

    EXPECT_EQ(QString::fromStdString(message), lines.join('\n'));  // the kept lines
    EXPECT_EQ(output.all(), lines);                                // the lines passed on
    const auto infos = capture.messages(spdlog::level::info);
    for (const auto& c : cases) {
        if (c.logged.empty()) continue;
        EXPECT_NE(std::find(infos.begin(), infos.end(), c.logged), infos.end()) << c.name;
    }
    for (const auto& record : capture.records()) {
        EXPECT_EQ(record.message.find('\x1b'), std::string::npos) << log_safe(record.message);
    }
}

TEST_F(CoreTest, TakenTunInterfaceIsRetriedOnceUnderAFreshName) {
    ScopedEnv script("FAKE_SINGBOX_SCRIPT", "tun-exists");
    LogCapture capture("mossgate.services.singbox_manager");
    auto manager = make_manager();

    run_to_completion(manager->start(TUN_CONFIG));
    EXPECT_TRUE(manager->is_running());
    ASSERT_EQ(launch_count(), 2);
    EXPECT_NE(launch_argv(1)[3], launch_argv(2)[3]);  // a new pipe for the second launch
    const auto retried = nlohmann::ordered_json::parse(launch_config(2).toStdString());
    const std::string name = retried["inbounds"][0]["interface_name"];
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^Mossgate-\\d{6}$"))
                    .match(QString::fromStdString(name))
                    .hasMatch())
        << name;
    EXPECT_FALSE(retried["inbounds"][1].contains("interface_name"));
    const auto warnings = capture.messages(spdlog::level::warn);
    EXPECT_EQ(std::count(warnings.begin(), warnings.end(),
                         "Tun interface name conflict detected; retrying with a fresh interface name"),
              1);
}

TEST_F(CoreTest, RetryNeedsATunConfigurationAndATakenNameTextAndHappensOnce) {
    const struct {
        const char* what;
        QString config;
        QString failure;
        int launches;
        QByteArray second_config = {};
        // The platform's text for a taken name; the system's own when absent.
        std::optional<QString> platform_text = std::nullopt;
    } cases[] = {
        {"proxy configuration", PROXY_CONFIG, TUN_NAME_TAKEN, 1},
        {"other failure text", TUN_CONFIG, QStringLiteral("configure tun interface: file exists"), 1},
        {"the core's own text counts on this system too", TUN_CONFIG, WINDOWS_TUN_NAME_TAKEN, 2},
        {"the platform names a text of its own",
         TUN_CONFIG,
         QStringLiteral("FATAL tun: name in use"),
         2,
         {},
         QStringLiteral("name in use")},
        {"a platform without a text: the core's own text still counts",
         TUN_CONFIG,
         WINDOWS_TUN_NAME_TAKEN,
         2,
         {},
         QString()},
        {"a platform without a text: the system's text does not",
         TUN_CONFIG,
         TUN_NAME_TAKEN,
         1,
         {},
         QString()},
        {"second failure is final", TUN_CONFIG, TUN_NAME_TAKEN, 2},
        {"not JSON is relaunched unchanged", QStringLiteral("\"type\": \"tun\" {"), TUN_NAME_TAKEN, 2,
         QByteArrayLiteral("\"type\": \"tun\" {")},
    };
    auto manager = make_manager();
    for (const auto& c : cases) {
        QDir(record_dir).removeRecursively();
        QDir().mkpath(record_dir);
        FakePlatform fake;
        fake.tun_name_taken_text_value = c.platform_text;
        ScopedPlatform scope(fake);
        ScopedEnv script("FAKE_SINGBOX_SCRIPT", "error:" + c.failure.toUtf8());
        EXPECT_EQ(start_error(*manager, c.config), c.failure.toStdString()) << c.what;
        EXPECT_EQ(launch_count(), c.launches) << c.what;
        if (!c.second_config.isEmpty()) {
            EXPECT_EQ(launch_config(2), c.second_config) << c.what;
        }
    }
}

TEST_F(CoreTest, DestroyingTheManagerFirstEndsAStartStillOnItsWorker) {
    // A quit: its blocking stop comes while a TUN start waits on its worker before the retry, then the owner
    // of the manager is destroyed.
    ScopedEnv script("FAKE_SINGBOX_SCRIPT", "tun-exists");
    timings.retry_pause = 5s;
    std::promise<void> pausing;
    std::atomic<bool> told{false};
    const testsupport::LogHook before_retry("mossgate.services.singbox_manager",
                                            "Tun interface name conflict detected", [&] {
                                                if (!told.exchange(true)) pausing.set_value();
                                            });
    auto manager = make_manager();
    QCoro::Task<> start = manager->start(TUN_CONFIG);
    ASSERT_EQ(pausing.get_future().wait_for(10s), std::future_status::ready);

    manager->stop_sync();
    manager.reset();

    // The worker left the manager before it was gone: it made no further launch once the pause was over,
    // and the start ends as cancelled without touching the manager again.
    ASSERT_TRUE(detail::blocking_pool().waitForDone(30000));
    EXPECT_EQ(launch_count(), 1);
    EXPECT_THROW(run_to_completion(std::move(start)), OperationCancelled);
}

TEST_F(CoreTest, StopKillsACoreThatIgnoresTheRequestToEnd) {
    ScopedEnv ignore("FAKE_SINGBOX_IGNORE_TERM", "1");
    timings.terminate_wait = 100ms;
    LogCapture capture("mossgate.services.singbox_manager");
    auto manager = make_manager();
    run_to_completion(manager->start(PROXY_CONFIG));

    run_to_completion(manager->stop());

    EXPECT_FALSE(manager->is_running());
    EXPECT_FALSE(output.all().last().contains(QStringLiteral("SIGTERM")));
    EXPECT_TRUE(capture.messages(spdlog::level::warn).empty());
}

TEST_F(CoreTest, AStopDuringAStartEndsItAsCancelled) {
    // A quit while the core starts: the core it ends is no failed start, whenever the stop comes.
    enum class Moment { WaitingForAWorker, HoldingReadiness, Settling, BeforeTheCallerResumes };
    const struct {
        const char* name;
        Moment moment;
        const char* script;
        int launches;
    } cases[] = {
        {"while it waits for a worker", Moment::WaitingForAWorker, "ready", 0},
        {"while the core holds its readiness", Moment::HoldingReadiness, "split-marker", 1},
        {"while the core settles after its readiness", Moment::Settling, "ready", 1},
        {"after its work, before its caller resumes", Moment::BeforeTheCallerResumes, "ready", 1},
    };
    QThreadPool& pool = detail::blocking_pool();
    const int threads = pool.maxThreadCount();
    for (const auto& c : cases) {
        for (const bool blocking : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (blocking ? ", blocking stop" : ", awaited stop"));
            QDir(record_dir).removeRecursively();
            QDir().mkpath(record_dir);
            output.clear();
            ScopedEnv script("FAKE_SINGBOX_SCRIPT", c.script);
            // Only a stop ends these waits.
            timings.proxy_startup = 300s;
            timings.ready_settle = c.moment == Moment::Settling ? 300s : 0ms;
            auto manager = make_manager();
            LogCapture capture("mossgate.services.singbox_manager");
            std::promise<void> release;
            if (c.moment == Moment::WaitingForAWorker) {
                // One busy worker, so the start waits in the queue while the stop comes.
                pool.setMaxThreadCount(1);
                pool.start([released = release.get_future().share()] { released.wait(); });
            }
            QCoro::Task<> start = manager->start(PROXY_CONFIG);
            if (c.moment == Moment::HoldingReadiness) {
                ASSERT_TRUE(output.wait_for(QStringLiteral("rted"), 10s));
            } else if (c.moment == Moment::Settling) {
                ASSERT_TRUE(output.wait_for(QStringLiteral("INFO[0000] sing-box started (0.001s)"), 10s));
            } else if (c.moment == Moment::BeforeTheCallerResumes) {
                // The loop does not turn meanwhile, so the start's caller has not resumed yet.
                ASSERT_TRUE(pool.waitForDone(30000));
            }

            // Either stop reaches the start as it is called; the awaited one's work may queue behind it.
            std::optional<QCoro::Task<>> stopping;
            if (blocking) {
                manager->stop_sync();
            } else {
                stopping.emplace(manager->stop());
            }
            if (c.moment == Moment::WaitingForAWorker) release.set_value();
            if (stopping) run_to_completion(std::move(*stopping));

            EXPECT_THROW(run_to_completion(std::move(start)), OperationCancelled);
            pool.setMaxThreadCount(threads);
            EXPECT_FALSE(manager->is_running());
            EXPECT_EQ(launch_count(), c.launches);
            const auto infos = capture.messages(spdlog::level::info);
            EXPECT_NE(std::find(infos.begin(), infos.end(), "sing-box start cancelled"), infos.end());
            for (const auto& record : capture.records()) {
                EXPECT_EQ(record.message.find("unexpectedly"), std::string::npos) << record.message;
                EXPECT_LT(record.level, spdlog::level::warn) << record.message;
            }
        }
    }
}

TEST_F(CoreTest, CancellingAStartThroughItsTokenLeavesNoCore) {
    const QString ready_line = QStringLiteral("INFO[0000] sing-box started (0.001s)");
    const QString name_taken = QStringLiteral(
        "FATAL[0000] start service: start inbound/tun[tun-in]: configure tun interface: "
        "device or "
        "resource busy");
    const struct {
        const char* moment;
        const char* script;
        QString config;
        // Cancelled once this line arrived; empty: while the start waits for a worker.
        QString cancel_after;
        int launches;
        // Whether the core was asked to end; none where it may be ending by itself already.
        std::optional<bool> asked_to_end;
    } cases[] = {
        {"waiting for a worker", "ready", PROXY_CONFIG, {}, 0, false},
        {"before readiness", "split-marker", PROXY_CONFIG, QStringLiteral("rted"), 1, true},
        {"after readiness", "ready", PROXY_CONFIG, ready_line, 1, true},
        {"before the retry", "tun-exists", TUN_CONFIG, name_taken, 1, std::nullopt},
    };
    // Any wait a cancellation failed to end would outlast the test's time limit.
    timings.proxy_startup = timings.tun_startup = timings.ready_settle = timings.retry_pause = 300s;
    auto manager = make_manager();
    QThreadPool& pool = detail::blocking_pool();
    const int threads = pool.maxThreadCount();
    for (const auto& c : cases) {
        QDir(record_dir).removeRecursively();
        QDir().mkpath(record_dir);
        output.clear();
        ScopedEnv script("FAKE_SINGBOX_SCRIPT", c.script);
        CancelToken token;
        if (c.cancel_after.isEmpty()) {
            // One busy worker, so the start waits in the queue while it is cancelled.
            pool.setMaxThreadCount(1);
            std::promise<void> release;
            pool.start([released = release.get_future().share()] { released.wait(); });
            QCoro::Task<> start = manager->start(c.config, token);
            token.cancel();
            release.set_value();
            EXPECT_THROW(run_to_completion(std::move(start)), OperationCancelled) << c.moment;
            pool.setMaxThreadCount(threads);
        } else {
            QCoro::Task<> start = manager->start(c.config, token);
            ASSERT_TRUE(output.wait_for(c.cancel_after, 10s)) << c.moment;
            token.cancel();
            EXPECT_THROW(run_to_completion(std::move(start)), OperationCancelled) << c.moment;
        }
        EXPECT_FALSE(manager->is_running()) << c.moment;
        EXPECT_EQ(launch_count(), c.launches) << c.moment;
        if (c.asked_to_end) {
            EXPECT_EQ(output.all().filter(QStringLiteral("stopping on SIGTERM")).size(),
                      *c.asked_to_end ? 1 : 0)
                << c.moment;
        }
    }
    // A token cancelled beforehand ends the start before anything happens.
    QDir(record_dir).removeRecursively();
    QDir().mkpath(record_dir);
    CancelToken cancelled;
    cancelled.cancel();
    EXPECT_THROW(run_to_completion(manager->start(PROXY_CONFIG, cancelled)), OperationCancelled);
    EXPECT_EQ(launch_count(), 0);
}

TEST_F(CoreTest, NewStartReplacesTheRunningCore) {
    auto manager = make_manager();
    run_to_completion(manager->start(PROXY_CONFIG));
    run_to_completion(manager->start(PROXY_CONFIG));

    EXPECT_TRUE(manager->is_running());
    EXPECT_EQ(launch_count(), 2);
    EXPECT_EQ(output.all().filter(QStringLiteral("stopping on SIGTERM")).size(), 1);
}

TEST_F(CoreTest, LaunchErrorsPassUnchangedWithoutRetry) {
    QFile::remove(paths.source_core_dir + "/sing-box");
    auto manager = make_manager();
    const std::string error = start_error(*manager, TUN_CONFIG);
    EXPECT_NE(error.find("Failed to start " + (paths.runtime_core_dir + "/sing-box").toStdString()),
              std::string::npos)
        << error;
    EXPECT_FALSE(manager->is_running());
}

namespace {

// Awaits `start` and notes how it ended: "(started)", "(cancelled)" or its error text.
QCoro::Task<> note_outcome(QCoro::Task<> start, std::optional<std::string>* outcome) {
    try {
        co_await std::move(start);
        *outcome = "(started)";
    } catch (const OperationCancelled&) {
        *outcome = "(cancelled)";
    } catch (const std::runtime_error& error) {
        *outcome = error.what();
    }
}

}  // namespace

// Another run's start-up may take the pipe's folder for abandoned while the pipe waits for its core (a run in
// another process-id namespace sees no maker): the core then cannot read its configuration and fails, which
// fails the start as any early exit does, and a quit while such a core lingers ends the start at once.
// Neither waits on the pipe.
TEST_F(CoreTest, APipeWhoseNameIsGoneHoldsNeitherTheStartNorTheQuit) {
    const QString pipes = temp.filePath(QStringLiteral("pipes"));
    ASSERT_TRUE(QDir().mkpath(pipes));
    const ScopedEnv runtime_dir("XDG_RUNTIME_DIR", QFile::encodeName(pipes));
    // The name moves there rather than going for good, so that a failed case can still free the pipe.
    const QString moved = temp.filePath(QStringLiteral("moved-config"));
    const ScopedEnv moved_config("FAKE_SINGBOX_MOVED_CONFIG", QFile::encodeName(moved));
    timings.proxy_startup = 300s;  // only the core's end or the quit ends these starts
    const struct {
        const char* name;
        const char* script;
        bool quit;
    } cases[] = {
        {"the core fails", "config-gone", false},
        {"a quit while the core lingers", "config-gone-hang", true},
    };
    const auto core_failed = [this] {
        return !output.all().filter(QStringLiteral("read config at")).isEmpty();
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(moved);
        output.clear();
        const ScopedEnv script("FAKE_SINGBOX_SCRIPT", c.script);
        auto manager = make_manager();
        CancelToken token;
        std::optional<std::string> outcome;
        QCoro::Task<> noting = note_outcome(manager->start(PROXY_CONFIG, token), &outcome);
        if (c.quit) {
            ASSERT_TRUE(pump_until(core_failed, std::chrono::milliseconds(testsupport::FAIL_SAFE_MS)));
            token.cancel();
        }
        const bool ended = pump_until([&] { return outcome.has_value(); },
                                      std::chrono::milliseconds(testsupport::FAIL_SAFE_MS));
        EXPECT_TRUE(ended) << "the start still waits on a pipe whose name is gone";
        if (!ended) {
            // Frees the server through the name it moved to, so that the test can end.
            const int release =
                ::open(QFile::encodeName(moved).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            ASSERT_TRUE(pump_until([&] { return outcome.has_value(); },
                                   std::chrono::milliseconds(testsupport::FAIL_SAFE_MS)));
            if (release >= 0) ::close(release);
        }
        if (c.quit) {
            EXPECT_EQ(*outcome, "(cancelled)");
        } else {
            // The core's own words, as for any core that ends during its start.
            EXPECT_TRUE(outcome->starts_with("FATAL[0000] read config at ")) << *outcome;
            EXPECT_NE(outcome->find("No such file or directory"), std::string::npos) << *outcome;
        }
        EXPECT_FALSE(manager->is_running());
        // Nothing of the pipe is left in its place.
        EXPECT_TRUE(
            QDir(pipes).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot));
    }
}

TEST(SingboxTunInterfaceName, RewritesEveryTunInboundAndKeepsTheRest) {
    const QString config = QStringLiteral(
        "{\"log\":{\"level\":\"warn\"},\"inbounds\":[{\"type\":\"tun\",\"tag\":\"tun-in\"},"
        "{\"type\":\"tun\",\"interface_name\":\"Mossgate\"},{\"type\":\"TUN\"},{\"type\":\"mixed\"}],"
        "\"note\":\"节点\"}");
    EXPECT_EQ(SingboxManager::_with_tun_interface_name(config, QStringLiteral("Mossgate-123456")),
              QStringLiteral(
                  "{\n"
                  "  \"log\": {\n    \"level\": \"warn\"\n  },\n"
                  "  \"inbounds\": [\n"
                  "    {\n      \"type\": \"tun\",\n      \"tag\": \"tun-in\",\n"
                  "      \"interface_name\": \"Mossgate-123456\"\n    },\n"
                  "    {\n      \"type\": \"tun\",\n      \"interface_name\": \"Mossgate-123456\"\n    },\n"
                  "    {\n      \"type\": \"TUN\"\n    },\n"
                  "    {\n      \"type\": \"mixed\"\n    }\n"
                  "  ],\n"
                  "  \"note\": \"节点\"\n"
                  "}"));
    EXPECT_EQ(SingboxManager::_with_tun_interface_name(QStringLiteral("not json"), QStringLiteral("x")),
              QStringLiteral("not json"));
}

namespace {

// Answers every request with "hello" and closes.
class HelloServer : public QTcpServer {
public:
    HelloServer() {
        connect(this, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = nextPendingConnection()) {
                connect(socket, &QTcpSocket::readyRead, socket, [socket] {
                    if (!socket->peek(65536).contains("\r\n\r\n")) return;
                    socket->readAll();
                    socket->write("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello");
                    socket->disconnectFromHost();
                });
            }
        });
    }
};

QCoro::Task<QByteArray> fetch_through_proxy(quint16 proxy_port, quint16 server_port) {
    QNetworkAccessManager network;
    network.setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), proxy_port));
    QNetworkReply* reply =
        network.get(QNetworkRequest(QUrl(QStringLiteral("http://127.0.0.1:%1/plain").arg(server_port))));
    co_await wait_for_signal(reply, &QNetworkReply::finished, CancelToken(), 10s);
    const QByteArray body = reply->readAll();
    reply->deleteLater();
    co_return body;
}

QCoro::Task<QByteArray> tunnel_through_proxy(quint16 proxy_port, quint16 server_port) {
    // A socket behind an HTTP proxy opens its connection with CONNECT.
    QTcpSocket socket;
    socket.setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), proxy_port));
    socket.connectToHost(QStringLiteral("127.0.0.1"), server_port);
    const bool connected = co_await wait_for_signal(&socket, &QTcpSocket::connected, CancelToken(), 10s);
    if (!connected) co_return QByteArray();
    socket.write("GET /tunnel HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    QByteArray received;
    while (!received.endsWith("hello")) {
        const bool more = co_await wait_for_signal(&socket, &QTcpSocket::readyRead, CancelToken(), 10s);
        if (!more) break;
        received += socket.readAll();
    }
    co_return received;
}

}  // namespace

TEST_F(CoreTest, StandInCoreServesAnHttpProxyOnItsMixedInbound) {
    // Held until the core listens on it, so nothing else on the machine takes it first.
    const PortReservation reservation;
    const quint16 proxy_port = reservation.port();
    HelloServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    auto manager = make_manager();
    const QString config = QStringLiteral(
                               "{\"inbounds\": [{\"type\": \"mixed\", \"listen\": \"127.0.0.1\", "
                               "\"listen_port\": %1, \"tag\": \"sync-proxy-in\"}]}")
                               .arg(proxy_port);
    const QString shared_copy = config;
    run_to_completion(manager->start(config));
    // The start released exactly the references it took to the text it was given.
    EXPECT_FALSE(config.isDetached());

    EXPECT_TRUE(run_to_completion(fetch_through_proxy(proxy_port, server.serverPort())) == "hello");
    EXPECT_TRUE(run_to_completion(tunnel_through_proxy(proxy_port, server.serverPort())).endsWith("hello"));
    manager->stop_sync();  // every log line of the core is queued once it returns
    QCoreApplication::processEvents();
    EXPECT_EQ(
        output.all().filter(QStringLiteral("outbound/vless[proxy]: outbound connection to 127.0.0.1")).size(),
        2);
}
