// Preload and shutdown of the controller.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "mossgate/constants.h"
#include "mossgate/controller.h"
#include "mossgate/platform/platform.h"
#include "mossgate/platform/root_programs_posix.h"
#include "mossgate/services/node_parser.h"
#include "mossgate/services/state_store.h"
#include "mossgate/time_utils.h"
#include "support/controller_harness.h"
#include "support/core_bursts.h"
#include "support/fail_safe.h"
#include "support/invoked_by.h"
#include "support/log_capture.h"
#include "support/signal_recorder.h"
#include "support/stand_in_tool.h"
#include "support/user_fixtures.h"

using namespace mossgate;
using namespace mossgate::testsupport;

namespace {

// The harness clock's usage day: a stored state of that day changes nothing at the limit refresh.
const QString TODAY = QStringLiteral("2026-01-01");

std::vector<NodeRecord> parsed_nodes(int count) {
    return parse_node_payload(ControllerHarness::node_items(count));
}

// A running tunnel core, as a connection would have left it.
void start_connected_core(ControllerHarness& harness) {
    ASSERT_NO_FATAL_FAILURE(start_core(harness));
    harness.controller().connection_state = ConnectionState::CONNECTED;
}

}  // namespace

TEST(ControllerPreload, EdgeCases) {
    struct Case {
        const char* name;
        // The state file: absent, unreadable text, or a state with these fields.
        enum { NONE, UNREADABLE, STORED } state_file = STORED;
        const char* language = "en";
        const char* proxy_mode = "proxy";
        const char* usage_day = "2026-01-01";
        const char* selected = "";
        bool stale_cache = false;
        int vault_nodes = 0;
        bool resume = false;
        bool admin = false;
        bool elevation_succeeds = true;
        QStringList system_languages = {};

        bool result = true;
        const char* expected_language = "en";
        QStringList expected_signals = {};
        // Arguments of the elevated start; nothing when none was made.
        std::optional<QStringList> elevated = std::nullopt;
        int proxy_resets = 0;
        const char* connection = "disconnected";
        // The language in the state file afterwards; nullptr: no file.
        const char* saved_language = nullptr;
    };
    const Case cases[] = {
        {.name = "first start",
         .state_file = Case::NONE,
         .usage_day = nullptr,
         .system_languages = {"zh_CN.UTF-8"},
         .expected_language = "zh-CN",
         // The usage day is set and saved by the limit refresh, before the language is chosen.
         .expected_signals = QStringList{"traffic_quota_changed"} + snapshot("disconnected"),
         .saved_language = "en"},
        {.name = "unsupported stored language",
         .language = "de",
         .system_languages = {"fa_IR"},
         .expected_language = "fa",
         .expected_signals = snapshot("disconnected"),
         .saved_language = "de"},
        {.name = "supported stored language",
         .language = "zh-CN",
         .system_languages = {"fa_IR"},
         .expected_language = "zh-CN",
         .expected_signals = snapshot("disconnected"),
         .saved_language = "zh-CN"},
        {.name = "unreadable state file counts as existing",
         .state_file = Case::UNREADABLE,
         .system_languages = {"fa_IR"},
         .expected_language = "en",
         .expected_signals = QStringList{"traffic_quota_changed"} + snapshot("disconnected"),
         .saved_language = "en"},
        {.name = "tun without rights, restart accepted",
         .proxy_mode = "tun",
         .vault_nodes = 2,
         .resume = true,
         .result = false,
         .expected_signals = {"status_message:Tun mode requires administrator; relaunching.", "request_exit"},
         .elevated = QStringList{"--resume-connect"},
         .saved_language = "en"},
        {.name = "tun without rights, restart refused",
         .proxy_mode = "tun",
         .elevation_succeeds = false,
         .expected_signals = QStringList{"status_message:Tun mode requires administrator; relaunching."} +
                             snapshot("disconnected"),
         .elevated = QStringList{},
         .proxy_resets = 1,
         .saved_language = "en"},
        {.name = "tun with rights",
         .proxy_mode = "tun",
         .admin = true,
         .expected_signals = snapshot("disconnected"),
         .proxy_resets = 1,
         .saved_language = "en"},
        {.name = "resume with nodes",
         .language = "fa",
         .vault_nodes = 3,
         .resume = true,
         .expected_language = "fa",
         .expected_signals = snapshot("connecting"),
         .connection = "connecting",
         .saved_language = "fa"},
        {.name = "resume without nodes",
         .resume = true,
         .expected_signals = snapshot("disconnected"),
         .saved_language = "en"},
        {.name = "stale selection and latency cache",
         .selected = "gone",
         .stale_cache = true,
         .vault_nodes = 3,
         .expected_signals = snapshot("disconnected"),
         .saved_language = "en"},
    };

    const std::vector<NodeRecord> nodes = parsed_nodes(3);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ControllerHarness harness;
        harness.platform.admin_value = c.admin;
        harness.platform.elevation_succeeds = c.elevation_succeeds;
        harness.platform.user_interface_languages_value = c.system_languages;
        if (c.state_file == Case::UNREADABLE) {
            harness.write_state_text("{not json");
        } else if (c.state_file == Case::STORED) {
            AppState stored;
            stored.language = QString::fromLatin1(c.language);
            stored.proxy_mode = QString::fromLatin1(c.proxy_mode);
            if (c.usage_day) stored.personal_usage_day = QString::fromLatin1(c.usage_day);
            stored.selected_node_fingerprint = QString::fromLatin1(c.selected);
            if (c.stale_cache) {
                stored.node_latency_cache = {
                    {"gone", 5}, {nodes[2].fingerprint, -1}, {nodes[0].fingerprint, 120}};
            }
            harness.write_state(stored);
        }
        if (c.vault_nodes > 0) {
            harness.write_vault(ControllerHarness::node_items(c.vault_nodes), ControllerHarness::ad_items(2));
        }
        AppController& controller = harness.make_controller(c.resume);
        SignalRecorder recorder(controller);

        EXPECT_EQ(controller.preload(), c.result);

        EXPECT_EQ(recorder.events(), c.expected_signals);
        EXPECT_EQ(controller.state.language, c.expected_language);
        EXPECT_EQ(controller.current_language(), c.expected_language);
        EXPECT_EQ(controller._preloaded, c.result);
        if (c.elevated) {
            ASSERT_EQ(harness.platform.elevated_starts.size(), 1u);
            EXPECT_EQ(harness.platform.elevated_starts[0].arguments, *c.elevated);
            // The elevated copy is told which user's folder to work in.
            EXPECT_EQ(harness.platform.elevated_starts[0].runtime_root, harness.paths.runtime_root);
        } else {
            EXPECT_TRUE(harness.platform.elevated_starts.empty());
        }
        EXPECT_EQ(harness.platform.proxy_reset_calls, c.proxy_resets);
        EXPECT_EQ(text_of(controller.connection_state), c.connection);
        EXPECT_EQ(controller._resume_connect_pending, QString(c.connection) == "connecting");
        EXPECT_EQ(controller.state.proxy_mode, c.proxy_mode);
        if (c.saved_language) {
            EXPECT_EQ(harness.saved_state().language, c.saved_language);
        } else {
            EXPECT_FALSE(harness.state_file_exists());
        }
        // The usage day always holds today's after preload.
        EXPECT_EQ(controller.state.personal_usage_day, TODAY);
        // The core file is in place before anything else.
        EXPECT_TRUE(QFile::exists(controller.resources.singbox_path()));

        const int adopted = c.result ? c.vault_nodes : 0;
        ASSERT_EQ(static_cast<int>(controller.nodes.size()), adopted);
        EXPECT_EQ(controller.ads.size(), adopted > 0 ? 2u : 0u);
        if (adopted == 0) {
            if (c.result) EXPECT_EQ(controller.state.selected_node_fingerprint, "");
            continue;
        }
        // Ads in ascending sort order, each with every ad field.
        EXPECT_EQ(controller.ads[0]["id"], "ad-1");
        EXPECT_EQ(controller.ads[1]["id"], "ad-2");
        EXPECT_TRUE(controller.ads[0].contains("cache_file"));
        EXPECT_EQ(controller.state.selected_node_fingerprint, nodes[0].fingerprint);
        if (c.stale_cache) {
            // Entries of vanished nodes go; the others keep their order and value, -1 included.
            EXPECT_EQ(controller.state.node_latency_cache,
                      (OrderedMap<QString, qint64>{{nodes[2].fingerprint, -1}, {nodes[0].fingerprint, 120}}));
            EXPECT_EQ(controller.state.node_latency_cache.keys().front(), nodes[2].fingerprint);
            EXPECT_EQ(controller.nodes[0].latency_ms, 120);
            EXPECT_EQ(controller.nodes[1].latency_ms, std::nullopt);
            EXPECT_EQ(controller.nodes[2].latency_ms, -1);
            EXPECT_EQ(harness.saved_state().node_latency_cache, controller.state.node_latency_cache);
        }
    }
}

// A state file cut short (a crash, a full disk) gives the defaults; the user's language, modes and selected
// node are not lost with it: its bytes stay beside the new file the preload writes, as the log says.
TEST(ControllerPreload, ATruncatedStateFileIsKeptBesideTheNewOne) {
    ControllerHarness harness;
    AppState stored;
    stored.language = QStringLiteral("fa");
    stored.route_mode = QStringLiteral("global");
    stored.selected_node_fingerprint = parsed_nodes(2).at(1).fingerprint;
    harness.write_state(stored);
    QFile file(harness.paths.state_file);
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    const QByteArray truncated = file.readAll().left(file.size() / 2);
    ASSERT_TRUE(file.resize(truncated.size()));
    file.close();
    // With nodes the preload saves the state at once.
    harness.write_vault(ControllerHarness::node_items(2));
    LogCapture logs("mossgate.services.state_store");

    AppController& controller = harness.make_preloaded_controller();

    EXPECT_EQ(controller.state.route_mode, "rules");
    const QString kept = harness.paths.state_file + QStringLiteral(".unreadable");
    QFile copy(kept);
    ASSERT_TRUE(copy.open(QIODevice::ReadOnly));
    EXPECT_EQ(copy.readAll(), truncated);
    EXPECT_EQ(copy.permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther),
              QFileDevice::Permissions());
    // The preload's save replaced the file itself.
    EXPECT_EQ(harness.saved_state().selected_node_fingerprint, controller.state.selected_node_fingerprint);
    EXPECT_EQ(logs.messages(spdlog::level::warn).back(),
              "Kept the unreadable state file as " + kept.toStdString());
}

TEST(ControllerPreload, ProcessesAnEarlierRunLeftInTheRuntimeFolderAreEndedAndTheProxyReset) {
    using ProcessInfo = platform::Platform::ProcessInfo;
    struct Case {
        const char* name;
        // Image names and folders (below the runtime folder's core folder, or another runtime folder's).
        std::vector<std::pair<QString, bool>> processes;
        bool kills_take_effect = true;
        std::vector<int> ended;  // indexes into `processes`
        int proxy_resets = 0;
    };
    const Case cases[] = {
        {"nothing left", {}, true, {}, 0},
        {"a core and the speed-test tool", {{"sing-box", true}, {"cfst", true}}, true, {0, 1}, 1},
        {"a core of another runtime folder", {{"sing-box", false}}, true, {}, 0},
        {"a core that does not go", {{"sing-box", true}}, false, {0}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ControllerHarness harness;
        harness.write_state(AppState{});  // proxy mode: the proxy settings are left alone otherwise
        const QString own_core = QFileInfo(harness.paths.runtime_core_dir).canonicalFilePath();
        const QString other_core = QFileInfo(harness.temp.path()).canonicalFilePath() + "/other/runtime/core";
        std::vector<qint64> expected_kills;
        qint64 pid = 7000;
        for (std::size_t i = 0; i < c.processes.size(); ++i) {
            const auto& [image, own] = c.processes[i];
            harness.platform.processes.push_back(
                ProcessInfo{++pid, image, (own ? own_core : other_core) + "/" + image, 1, true});
            if (std::find(c.ended.begin(), c.ended.end(), static_cast<int>(i)) != c.ended.end())
                expected_kills.push_back(pid);
        }
        harness.platform.kills_take_effect = c.kills_take_effect;
        LogCapture logs("mossgate.controller");
        AppController& controller = harness.make_controller();

        EXPECT_TRUE(controller.preload());
        EXPECT_EQ(harness.platform.killed_pids, expected_kills);
        EXPECT_EQ(harness.platform.proxy_reset_calls, c.proxy_resets);
        std::vector<std::string> expected_warnings;
        if (!c.ended.empty()) {
            expected_warnings.push_back(
                "Ending " + std::to_string(c.ended.size()) +
                " process(es) left running from this runtime folder by an earlier run");
        }
        EXPECT_EQ(logs.messages(spdlog::level::warn), expected_warnings);
    }
}

TEST(ControllerPreload, LeftoversAreEndedOnlyUnderTheLockAndOnlyOfThisCopysUsers) {
    using ProcessInfo = platform::Platform::ProcessInfo;
    constexpr unsigned USER = 1000;
    constexpr unsigned ROOT = 0;
    constexpr unsigned OTHER = 65534;
    struct Case {
        const char* name;
        bool holds_lock;
        unsigned runs_as;  // the copy's own user: root for a copy elevated for USER
        bool same_user;    // the process is USER's, as the platform reports it
        std::optional<unsigned> owner;
        bool ended;
    };
    const Case cases[] = {
        {"without the lock, the user's own core", false, USER, true, USER, false},
        {"the user's own core", true, USER, true, USER, true},
        {"another user's core", true, USER, false, OTHER, false},
        {"a core of unknown owner", true, USER, false, std::nullopt, false},
        {"elevated: the invoking user's core", true, ROOT, true, USER, true},
        {"elevated: its own root core", true, ROOT, false, ROOT, true},
        {"elevated: a third user's core", true, ROOT, false, OTHER, false},
        {"elevated without the lock, its own root core", false, ROOT, false, ROOT, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ControllerHarness harness;
        harness.write_state(AppState{});  // proxy mode: only the clean-up resets the proxy settings
        harness.platform.user_id_value = c.runs_as;
        harness.platform.admin_value = c.runs_as == ROOT;
        const QString core = QFileInfo(harness.paths.runtime_core_dir).canonicalFilePath() + "/sing-box";
        ProcessInfo process{7001, QStringLiteral("sing-box"), core, 1, c.same_user};
        process.owner_id = c.owner;
        harness.platform.processes.push_back(process);
        AppController::Options options = harness.options();
        options.holds_runtime_folder_lock = c.holds_lock;
        LogCapture logs("mossgate.controller");
        AppController controller(harness.paths, false, options);

        EXPECT_TRUE(controller.preload());
        EXPECT_EQ(harness.platform.killed_pids, c.ended ? std::vector<qint64>{7001} : std::vector<qint64>{});
        EXPECT_EQ(harness.platform.proxy_reset_calls, c.ended ? 1 : 0);
        const std::vector<std::string> infos = logs.messages(spdlog::level::info);
        const std::string skipped =
            "Ending no process left in the runtime folder: this copy runs without its lock";
        EXPECT_EQ(std::count(infos.begin(), infos.end(), skipped), c.holds_lock ? 0 : 1);
    }
}

// An elevated run starts its core and tool from a file only root can change, outside the runtime folder,
// with the runtime folder's core folder as their working folder: that makes them this folder's leftovers.
TEST(ControllerPreload, AnElevatedRunsLeftoversAreKnownByTheirWorkingFolder) {
    using ProcessInfo = platform::Platform::ProcessInfo;
    constexpr unsigned USER = 1000;
    constexpr unsigned ROOT = 0;
    constexpr unsigned OTHER = 65534;
    struct Case {
        const char* name;
        const char* image;
        const char* executable;  // below the test's temporary folder
        bool works_in_own_core_folder;
        unsigned owner;
        bool ended;
    };
    const Case cases[] = {
        {"root's core from a copy of root's", "sing-box", "run/mossgate/4321-abcdef/sing-box", true, ROOT,
         true},
        {"root's core from the install", "sing-box", "opt/mossgate/core/sing-box", true, ROOT, true},
        {"root's speed-test tool from the install", "cfst", "opt/mossgate/core/cfst", true, ROOT, true},
        {"root's core working in another runtime folder", "sing-box", "run/mossgate/4321-abcdef/sing-box",
         false, ROOT, false},
        {"a third user's core in this folder", "sing-box", "opt/mossgate/core/sing-box", true, OTHER, false},
        {"a shell of root's in this folder", "bash", "usr/bin/bash", true, ROOT, false},
        {"the program itself started there", "mossgate", "opt/mossgate/mossgate", true, ROOT, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ControllerHarness harness;
        harness.write_state(AppState{});        // proxy mode: only the clean-up resets the proxy settings
        harness.platform.user_id_value = ROOT;  // the copy elevated for USER
        harness.platform.admin_value = true;
        const QString temp = QFileInfo(harness.temp.path()).canonicalFilePath();
        ProcessInfo process{7001, QString::fromUtf8(c.image), temp + "/" + c.executable, 1, c.owner == USER};
        process.owner_id = c.owner;
        process.working_dir = c.works_in_own_core_folder
                                  ? QFileInfo(harness.paths.runtime_core_dir).canonicalFilePath()
                                  : temp + "/other/runtime/core";
        harness.platform.processes.push_back(process);
        AppController& controller = harness.make_controller();

        EXPECT_TRUE(controller.preload());
        EXPECT_EQ(harness.platform.killed_pids, c.ended ? std::vector<qint64>{7001} : std::vector<qint64>{});
        EXPECT_EQ(harness.platform.proxy_reset_calls, c.ended ? 1 : 0);
    }
}

// The user an elevated copy acts for controls the runtime folder's name: once the copy holds the folder, the
// name may lead anywhere, the root folder included. The clean-up judges real processes by the folder the copy
// holds: a core of root's working elsewhere stays, an earlier run's core working in the held folder's core
// folder ends.
TEST(ControllerPreload, AnElevatedCleanUpJudgesByTheFolderItHoldsWhateverItsNameLeadsToNow) {
    if (::geteuid() != 0) GTEST_SKIP() << "runs the clean-up as the elevated copy: needs root";
    constexpr unsigned NOBODY = 65534;
    ControllerHarness harness;
    harness.write_state(AppState{});  // proxy mode: only the clean-up resets the proxy settings
    const QString sleep = QStandardPaths::findExecutable(QStringLiteral("sleep"));
    ASSERT_FALSE(sleep.isEmpty());
    const QDir elsewhere(harness.temp.filePath(QStringLiteral("elsewhere")));
    ASSERT_TRUE(QDir().mkpath(elsewhere.path()));
    const QString stand_in = elsewhere.filePath(QStringLiteral("sing-box"));
    ASSERT_TRUE(QFile::copy(sleep, stand_in));
    // Both are root's and named like the core; only where they work tells them apart.
    QProcess outside;
    QProcess leftover;
    outside.setWorkingDirectory(elsewhere.path());
    leftover.setWorkingDirectory(harness.paths.runtime_core_dir);
    for (QProcess* started : {&outside, &leftover}) {
        started->start(stand_in, {QStringLiteral("300")});
        ASSERT_TRUE(started->waitForStarted(FAIL_SAFE_MS)) << started->errorString().toStdString();
    }
    const auto stop_stand_ins = [&] {
        for (QProcess* started : {&outside, &leftover}) {
            started->kill();
            started->waitForFinished(FAIL_SAFE_MS);
        }
    };
    // The system's table and judgement, cut down to the two stand-ins: a failure ends nothing else.
    harness.platform.system_processes = [&](const platform::Platform::ProcessInfo& process) {
        return process.pid == outside.processId() || process.pid == leftover.processId();
    };
    // The copy elevated for NOBODY, whose runtime folder it is.
    harness.platform.user_id_value = 0;
    harness.platform.admin_value = true;
    harness.platform.elevated_for_user = true;
    ASSERT_NO_FATAL_FAILURE(hand_tree_to(harness.paths.runtime_root, NOBODY));
    const InvokedBy invoked(NOBODY);
    AppController& controller = harness.make_controller();

    // The folder moves aside and a link to the root folder takes its name.
    const QString root = harness.paths.runtime_root;
    const QString held = root + QStringLiteral(".held");
    ASSERT_TRUE(QDir().rename(root, held));
    ASSERT_TRUE(QFile::link(QStringLiteral("/"), root));
    const bool ended = controller._clean_up_earlier_runs();
    const bool restored = QFile::remove(root) && QDir().rename(held, root);

    EXPECT_TRUE(ended);
    EXPECT_EQ(harness.platform.killed_pids, std::vector<qint64>{leftover.processId()});
    EXPECT_TRUE(leftover.waitForFinished(FAIL_SAFE_MS));
    EXPECT_EQ(outside.state(), QProcess::Running);
    stop_stand_ins();
    ASSERT_TRUE(restored);
}

// A core an elevated run started as root works in a folder of root's that records the runtime folder it
// serves. The next elevated start-up of this runtime folder ends the one left by an earlier run of this
// folder; a core of root's serving another runtime folder, or whose folder records none, stays.
TEST(ControllerPreload, AnElevatedStartUpEndsOnlyTheRootCoreThatServedThisRuntimeFolder) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "runs root's core and the clean-up as the elevated copy: needs root";
    constexpr unsigned NOBODY = 65534;
    ControllerHarness harness;
    harness.write_state(AppState{});
    const QString sleep = QStandardPaths::findExecutable(QStringLiteral("sleep"));
    ASSERT_FALSE(sleep.isEmpty());
    QTemporaryDir roots;
    ASSERT_TRUE(roots.isValid());
    const QString stand_in = roots.filePath(QStringLiteral("sing-box"));
    ASSERT_TRUE(QFile::copy(sleep, stand_in));
    // Folders of root's that nobody else may write: one records another runtime folder, one records none.
    const QString other_core = roots.filePath(QStringLiteral("other-core"));
    const QString unmarked_core = roots.filePath(QStringLiteral("unmarked-core"));
    for (const QString& folder : {other_core, unmarked_core}) {
        ASSERT_TRUE(QDir().mkpath(folder));
        ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 0700), 0);
    }
    {
        QFile marker(other_core + QStringLiteral("/.mossgate-runtime-folder"));
        ASSERT_TRUE(marker.open(QIODevice::WriteOnly));
        struct stat elsewhere{};
        ASSERT_EQ(::stat(QFile::encodeName(roots.path()).constData(), &elsewhere), 0);
        marker.write(QByteArray::number(static_cast<qulonglong>(elsewhere.st_dev)) + ' ' +
                     QByteArray::number(static_cast<qulonglong>(elsewhere.st_ino)) + '\n');
    }
    ASSERT_NO_FATAL_FAILURE(hand_tree_to(harness.paths.runtime_root, NOBODY));
    harness.platform.user_id_value = 0;
    harness.platform.admin_value = true;
    harness.platform.elevated_for_user = true;
    const InvokedBy invoked(NOBODY);
    platform::open_runtime_folder(harness.paths.runtime_root);
    // The folder an earlier elevated run of this runtime folder gave its core, marker and all.
    const QString own_core = platform::posix_root_core_folder({});

    QProcess leftover;
    QProcess other;
    QProcess unmarked;
    leftover.setWorkingDirectory(own_core);
    other.setWorkingDirectory(other_core);
    unmarked.setWorkingDirectory(unmarked_core);
    for (QProcess* started : {&leftover, &other, &unmarked}) {
        started->start(stand_in, {QStringLiteral("300")});
        ASSERT_TRUE(started->waitForStarted(FAIL_SAFE_MS)) << started->errorString().toStdString();
    }
    const auto stop_stand_ins = [&] {
        for (QProcess* started : {&leftover, &other, &unmarked}) {
            started->kill();
            started->waitForFinished(FAIL_SAFE_MS);
        }
    };
    harness.platform.system_processes = [&](const platform::Platform::ProcessInfo& process) {
        return process.pid == leftover.processId() || process.pid == other.processId() ||
               process.pid == unmarked.processId();
    };
    AppController& controller = harness.make_controller();
    const bool ended = controller._clean_up_earlier_runs();

    EXPECT_TRUE(ended);
    EXPECT_EQ(harness.platform.killed_pids, std::vector<qint64>{leftover.processId()});
    EXPECT_TRUE(leftover.waitForFinished(FAIL_SAFE_MS));
    EXPECT_EQ(other.state(), QProcess::Running);
    EXPECT_EQ(unmarked.state(), QProcess::Running);
    stop_stand_ins();
    platform::forget_runtime_folder();
}

TEST(ControllerPreload, NodeRuntimeStateOverwritesLatenciesAndRepairsTheSelection) {
    ControllerHarness harness;
    AppController& controller = harness.make_controller();
    controller.nodes = parsed_nodes(2);
    controller.nodes[0].latency_ms = 33;
    controller.nodes[1].latency_ms = 44;
    controller.state.node_latency_cache = {{controller.nodes[1].fingerprint, 90}};
    controller.state.selected_node_fingerprint = controller.nodes[1].fingerprint;

    controller._apply_node_runtime_state();
    EXPECT_EQ(controller.nodes[0].latency_ms, std::nullopt);
    EXPECT_EQ(controller.nodes[1].latency_ms, 90);
    // A selection that names a node stays.
    EXPECT_EQ(controller.state.selected_node_fingerprint, controller.nodes[1].fingerprint);

    controller.nodes.clear();
    controller._apply_node_runtime_state();
    EXPECT_EQ(controller.state.selected_node_fingerprint, "");
    EXPECT_TRUE(controller.state.node_latency_cache.empty());
    EXPECT_FALSE(harness.state_file_exists());
}

TEST(ControllerShutdown, BlockingStopWithAFailingSaveStillStopsTheCore) {
    ControllerHarness harness;
    AppController& controller = harness.make_controller();
    ASSERT_NO_FATAL_FAILURE(start_connected_core(harness));
    ASSERT_FALSE(harness.running_cores().empty());
    controller._personal_usage_dirty = true;
    harness.make_state_saves_fail();
    LogCapture log("mossgate.controller");
    SignalRecorder recorder(controller);

    EXPECT_NO_THROW(controller.shutdown_sync());

    EXPECT_FALSE(controller.singbox.is_running());
    EXPECT_TRUE(harness.running_cores().empty());
    EXPECT_EQ(harness.platform.proxy_reset_calls, 1);
    ASSERT_EQ(log.messages(spdlog::level::err).size(), 1u);
    EXPECT_TRUE(log.messages(spdlog::level::err)[0].starts_with("Shutdown save failed: "));
    // The blocking form leaves the connection state alone and announces nothing.
    EXPECT_EQ(controller.connection_state, ConnectionState::CONNECTED);
    EXPECT_TRUE(recorder.events().isEmpty());
}

TEST(ControllerShutdown, BlockingStopSavesTheCounterFirstAndCancelsTheTasks) {
    ControllerHarness harness;
    AppController& controller = harness.make_controller();
    ASSERT_NO_FATAL_FAILURE(start_connected_core(harness));
    controller.state.personal_usage_count = 7;
    controller._personal_usage_dirty = true;
    controller._schedule_ruleset_update_task();
    const KeptTask ruleset = controller._ruleset_update_task;
    controller._startup_background_task =
        start_kept([](CancelToken token) { return sleep_for(std::chrono::hours(1), token); });
    const KeptTask startup = controller._startup_background_task;
    bool core_ran_at_signal = false;
    QObject::connect(&controller, &AppController::traffic_quota_changed,
                     [&] { core_ran_at_signal = controller.singbox.is_running(); });
    SignalRecorder recorder(controller);

    controller.shutdown_sync();

    EXPECT_EQ(recorder.events(), QStringList{"traffic_quota_changed"});
    EXPECT_TRUE(core_ran_at_signal);
    EXPECT_EQ(harness.saved_state().personal_usage_count, 7);
    EXPECT_FALSE(controller._ruleset_update_task.exists());
    EXPECT_TRUE(ruleset.token().is_cancelled());
    EXPECT_TRUE(startup.token().is_cancelled());
    EXPECT_TRUE(harness.running_cores().empty());
    EXPECT_TRUE(ControllerHarness::wait_until([&] { return ruleset.is_done() && startup.is_done(); }));
    EXPECT_EQ(harness.service.count("/rules/geosite-cn.srs"), 0);
}

TEST(ControllerShutdown, OrderlyStopDisconnectsAndClosesTheClient) {
    ControllerHarness harness;
    AppController& controller = harness.make_controller();
    ASSERT_NO_FATAL_FAILURE(start_connected_core(harness));
    controller.connection_state = ConnectionState::ERROR;
    controller._personal_usage_dirty = true;
    harness.make_state_saves_fail();
    SignalRecorder recorder(controller);
    LogCapture log("mossgate.controller");

    EXPECT_NO_THROW(run_to_completion(controller.shutdown()));

    EXPECT_EQ(recorder.events(), QStringList{"connection_changed:disconnected"});
    EXPECT_EQ(controller.connection_state, ConnectionState::DISCONNECTED);
    EXPECT_TRUE(harness.running_cores().empty());
    EXPECT_EQ(harness.platform.proxy_reset_calls, 2);
    EXPECT_FALSE(controller.api_client.has_client());
    // Both saves failed (the shutdown's and the disconnect's); each is logged once.
    EXPECT_EQ(log.messages(spdlog::level::err).size(), 2u);
}

TEST(ControllerShutdown, OrderlyStopDuringAConnectEndsItAsCancelledAndLeavesNoCore) {
    ControllerHarness harness;
    // The core holds its readiness until a burst says so, which never comes: the stop finds the connect
    // under way.
    CoreBursts core(harness.temp.path(), false);
    AppController& controller = harness.make_loaded_controller();
    SignalRecorder recorder(controller);
    LogCapture log("mossgate.controller");
    QCoro::Task<> connecting = controller.connect_selected();
    ASSERT_TRUE(ControllerHarness::wait_until([&] { return !core.received_config(1).isEmpty(); }));

    // The disconnect of the shutdown finds the connect under way and does nothing; the core still goes.
    run_to_completion(controller.shutdown());

    // Cancelled, not failed: no error, no message, and the state is left as the cancellation found it.
    EXPECT_THROW(run_to_completion(std::move(connecting)), OperationCancelled);
    EXPECT_EQ(recorder.events(), (QStringList{"connection_changed:connecting"}));
    EXPECT_EQ(controller.connection_state, ConnectionState::CONNECTING);
    EXPECT_TRUE(log.messages(spdlog::level::err).empty());
    const auto infos = log.messages(spdlog::level::info);
    EXPECT_NE(std::find(infos.begin(), infos.end(), "Connection attempt cancelled"), infos.end());
    EXPECT_FALSE(controller.singbox.is_running());
    EXPECT_TRUE(harness.running_cores().empty());
}

TEST(ControllerLifetime, AControllerDestroyedDuringTheProxyResetIsLeftAlone) {
    // The program ends (or a test drops its controller) while the desktop still resets the proxy settings:
    // once the tool is done, the operation that waited on it ends as cancelled and touches nothing of the
    // controller (the sanitizer build catches a touch), nor starts anything.
    const struct {
        const char* name;
        bool connected_first;
        std::function<QCoro::Task<>(ControllerHarness&, AppController&)> act;
    } cases[] = {
        {"disconnect", true,
         [](ControllerHarness&, AppController& controller) { return controller.disconnect(); }},
        {"connect in TUN mode", false,
         [](ControllerHarness& harness, AppController& controller) {
             harness.platform.admin_value = true;
             controller.state.proxy_mode = QStringLiteral("tun");
             return controller.connect_selected();
         }},
        {"route mode switch while connected", true,
         [](ControllerHarness&, AppController& controller) {
             return controller.set_route_mode(QStringLiteral("global"));
         }},
        {"orderly stop", true,
         [](ControllerHarness&, AppController& controller) { return controller.shutdown(); }},
        {"synchronisation that disconnects after the direct road failed", true,
         [](ControllerHarness& harness, AppController& controller) {
             harness.service.queue_response(
                 "/api/nodes/request", json_response(500, {{"detail", "direct refused"}}), SYNC_RETRY_COUNT);
             return controller.sync_now();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ControllerHarness harness;
        AppController& controller = harness.make_loaded_controller();
        if (c.connected_first) ASSERT_NO_FATAL_FAILURE(connect(controller));
        // Notes its arguments, then holds the reset until the test lets it end.
        StandInTool gsettings(
            "echo \"$@\" >> \"$MOSSGATE_TEST_RECORD_FILE\"; "
            "while [ ! -e \"$MOSSGATE_TEST_RECORD_FILE.end\" ]; do sleep 0.02; done; "
            "echo done >> \"$MOSSGATE_TEST_RECORD_FILE\"",
            QStringLiteral("gsettings"));
        harness.platform.system_desktop_tools = true;

        QCoro::Task<> acting = c.act(harness, controller);
        ASSERT_TRUE(ControllerHarness::wait_until([&] { return !gsettings.record().isEmpty(); }));
        harness.drop_controller();
        QFile end(gsettings.record_file() + QStringLiteral(".end"));
        ASSERT_TRUE(end.open(QIODevice::WriteOnly));
        end.close();
        ASSERT_TRUE(ControllerHarness::wait_until([&] { return acting.isReady(); }));

        EXPECT_THROW(run_to_completion(std::move(acting)), OperationCancelled);
        EXPECT_EQ(gsettings.record(), QByteArrayLiteral("set org.gnome.system.proxy mode none\ndone\n"));
        EXPECT_TRUE(harness.running_cores().empty());
    }
}
