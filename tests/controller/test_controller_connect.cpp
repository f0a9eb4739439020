// The connect sequence, and a core that goes away while connected.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>

#include "mossgate/controller.h"
#include "mossgate/logging_utils.h"
#include "mossgate/platform/root_programs_posix.h"
#include "mossgate/time_utils.h"
#include "support/controller_harness.h"
#include "support/core_bursts.h"
#include "support/fail_safe.h"
#include "support/invoked_by.h"
#include "support/log_hook.h"
#include "support/scoped_env.h"
#include "support/signal_recorder.h"

using namespace mossgate;
using namespace mossgate::testsupport;
using namespace std::chrono_literals;

namespace {

// Sets the end of the limit 30 seconds ahead of the harness clock, so it is still running when the
// connect looks at it. The time is taken from that clock and not from the system's, and is stored
// as text, as the state keeps it.
void block_by_rate_limit(ControllerHarness& harness, AppState& state) {
    state.traffic_rate_limited_until = format_cst_timestamp(harness.clock.now() + 30s);
}

// The day comes from the controller itself, so that the count belongs to its current usage day and
// not to another one. The quota counts as exceeded at this very moment of the harness clock, which
// is why the tables below expect the full wait of "10:00" in the alert.
void block_by_quota(ControllerHarness& harness, AppController& controller) {
    controller.state.personal_usage_day = controller._current_personal_usage_day();
    controller.state.personal_usage_count = 8001;
    controller.state.personal_quota_exceeded_at = format_cst_timestamp(harness.clock.now());
}

}  // namespace

TEST(ControllerConnect, ReachesConnectedWithTheConfigurationForTheEffectiveAddress) {
    // The harness comes first because the core's helper works in its temporary folder; locals are
    // destroyed in reverse order, so the helper is gone before the harness. The other tests keep
    // the same order.
    ControllerHarness harness;
    CoreBursts core(harness.temp.path());
    AppController& controller = harness.make_loaded_controller();
    // The second node, dialled at a manual address: the configuration follows the address mode.
    const NodeRecord node = controller.nodes[1];
    controller.select_node(node.fingerprint);
    // Three things make the manual address the effective one here: syncing with the server address
    // is off, manual editing is allowed, and an override is stored under this node's key. The key
    // is asked of the controller, so the test does not depend on its format.
    controller.state.sync_with_server_address = false;
    controller.state.allow_manual_address_edit = true;
    controller.state.manual_address_overrides.insert_or_assign(controller._manual_override_key(node),
                                                               QStringLiteral("192.0.2.77"));
    // Set by hand so that the check after the connect can show that a successful attempt clears
    // it.
    controller._resume_connect_pending = true;
    // Created after the node was selected and the state arranged, so that the list holds nothing
    // but what the attempt itself emits.
    SignalRecorder recorder(controller);
    harness.platform.list_calls = 0;  // the start-up looked for processes of an earlier run

    run_to_completion(controller.connect_selected());

    EXPECT_EQ(recorder.events(),
              (QStringList{"connection_changed:connecting", "connection_changed:connected"}));
    EXPECT_EQ(controller.connection_state, ConnectionState::CONNECTED);
    // Built with the controller's own builder, so the test pins what goes into the configuration
    // (node, modes, address) and not how it is laid out.
    const QString expected =
        controller.config_builder.build(node, QStringLiteral("rules"), QStringLiteral("proxy"), "192.0.2.77");
    // Guards the comparison that follows: if the builder ignored the address, both sides would
    // still be equal without containing it.
    EXPECT_TRUE(expected.contains(QStringLiteral("192.0.2.77")));
    EXPECT_EQ(core.received_config(1), expected.toUtf8());
    // Traffic is watched under the node's own host name, even though the core dials 192.0.2.77.
    EXPECT_EQ(controller._monitored_node_host, QStringLiteral("n2.example"));
    EXPECT_FALSE(controller._resume_connect_pending);
    EXPECT_TRUE(controller.singbox.is_running());
    EXPECT_TRUE(controller._ruleset_update_task.exists());
    EXPECT_EQ(harness.saved_state().selected_node_fingerprint, node.fingerprint);
    // Proxy mode neither asks for rights nor looks for conflicting programs.
    EXPECT_EQ(harness.platform.list_calls, 0);
    EXPECT_EQ(harness.platform.proxy_reset_calls, 0);

    // A call while connected is a new attempt with a fresh core.
    recorder.clear();
    // No disconnect comes in between. Configurations are numbered from 1 by start, so number 2
    // belongs to this attempt, and a single running core afterwards shows that the first one was
    // ended and not left beside it.
    run_to_completion(controller.connect_selected());
    EXPECT_EQ(recorder.events(),
              (QStringList{"connection_changed:connecting", "connection_changed:connected"}));
    EXPECT_EQ(core.received_config(2), expected.toUtf8());
    EXPECT_EQ(harness.running_cores().size(), 1u);
}

TEST(ControllerConnect, ACoreThatDoesNotStartEndsInErrorWithItsLastLines) {
    ControllerHarness harness;
    CoreBursts core(harness.temp.path());
    // Has to be set before the connect, since the fake core takes its script from the environment.
    // It prints three lines and fails to come up; the variable goes back when the test's scope
    // ends.
    ScopedEnv failing("FAKE_SINGBOX_SCRIPT", "lines:3");
    AppController& controller = harness.make_loaded_controller();
    SignalRecorder recorder(controller);

    run_to_completion(controller.connect_selected());

    // The output has to be reported before the state turns to error. The three lines arrive as one
    // message joined by line breaks, not as three messages.
    EXPECT_EQ(recorder.events(),
              (QStringList{"connection_changed:connecting", "status_message:line 1\nline 2\nline 3",
                           "connection_changed:error"}));
    EXPECT_EQ(controller.connection_state, ConnectionState::ERROR);
    EXPECT_FALSE(controller.singbox.is_running());
    EXPECT_TRUE(harness.running_cores().empty());
    EXPECT_FALSE(controller._ruleset_update_task.exists());
    // Kept until the next disconnect; nothing is counted meanwhile, the state being "error".
    EXPECT_EQ(controller._monitored_node_host, QStringLiteral("n1.example"));
}

TEST(ControllerConnect, AFailedSaveAfterTheStartStopsTheCoreAgain) {
    ControllerHarness harness;
    CoreBursts core(harness.temp.path());
    AppController& controller = harness.make_loaded_controller();
    // Done after the controller has loaded, so the start-up runs normally and the failure hits the
    // save that belongs to the connect.
    harness.make_state_saves_fail();
    SignalRecorder recorder(controller);

    run_to_completion(controller.connect_selected());

    const QStringList events = recorder.events();
    // An ASSERT, because the lines below index the list and must not run on a shorter one.
    ASSERT_EQ(events.size(), 4);
    EXPECT_EQ(events[0], "connection_changed:connecting");
    // "connected" is announced before the save fails, so listeners see it taken back by the error.
    // A core left running at that point would carry on behind a state of "error", hence the check
    // for running cores below.
    EXPECT_EQ(events[1], "connection_changed:connected");
    EXPECT_TRUE(events[2].startsWith("status_message:")) << events[2].toStdString();
    EXPECT_EQ(events[3], "connection_changed:error");
    EXPECT_EQ(controller.connection_state, ConnectionState::ERROR);
    EXPECT_TRUE(harness.running_cores().empty());
    EXPECT_FALSE(controller._ruleset_update_task.exists());
}

// Each row prepares one reason to refuse and names the signals, state and resume flag expected
// afterwards. The flag splits the rows in two: rate limit, personal quota and a running attempt
// leave it set, while a missing node and both TUN rows clear it.
TEST(ControllerConnect, RefusalsChangeNothingButTheirSignal) {
    const struct {
        const char* name;
        std::function<void(ControllerHarness&, AppController&)> arrange;
        // May contain "@wait", which is filled in inside the loop, because the waiting text needs
        // a controller and none exists yet when the table is built.
        QStringList expected;
        ConnectionState state_after;
        bool pending_after;
    } cases[] = {
        {"rate limit",
         [](ControllerHarness& harness, AppController& controller) {
             block_by_rate_limit(harness, controller.state);
         },
         {"traffic_quota_changed"},
         ConnectionState::DISCONNECTED,
         true},
        {"personal quota",
         [](ControllerHarness& harness, AppController& controller) { block_by_quota(harness, controller); },
         {"personal_quota_alert:@wait"},
         ConnectionState::DISCONNECTED,
         true},
        {"already connecting",
         [](ControllerHarness&, AppController& controller) {
             // The state is set directly, without a core or a running attempt behind it. A plain
             // call then returns without any signal; a resume gets past the same state, as
             // AResumeGoesThroughWhileConnecting shows.
             controller.connection_state = ConnectionState::CONNECTING;
         },
         {},
         ConnectionState::CONNECTING,
         true},
        {"no node",
         [](ControllerHarness&, AppController& controller) { controller.nodes.clear(); },
         {},
         ConnectionState::DISCONNECTED,
         false},
        {"TUN without rights, no elevated copy",
         [](ControllerHarness& harness, AppController& controller) {
             controller.state.proxy_mode = QStringLiteral("tun");
             // The elevated copy is still asked for and recorded by the fake platform, but the
             // request fails. So no exit is requested and this process stays as it is.
             harness.platform.elevation_succeeds = false;
         },
         {},
         ConnectionState::DISCONNECTED,
         false},
        {"TUN without rights, elevated copy started",
         [](ControllerHarness&, AppController& controller) {
             // Here the request for an elevated copy succeeds, so the one signal is the request to
             // exit: the copy takes over and this process does not connect itself.
             controller.state.proxy_mode = QStringLiteral("tun");
         },
         {"request_exit"},
         ConnectionState::DISCONNECTED,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ControllerHarness harness;
        CoreBursts core(harness.temp.path());
        AppController& controller = harness.make_loaded_controller();
        // Set in every row, before the row's own preparation, so that both outcomes can be told
        // apart: a flag that was false from the start would prove nothing about clearing it.
        controller._resume_connect_pending = true;
        c.arrange(harness, controller);
        // Emptied right before the attempt, so the count of one checked below can come from this
        // connect alone.
        harness.platform.elevated_starts.clear();
        SignalRecorder recorder(controller);

        run_to_completion(controller.connect_selected());

        QStringList expected = c.expected;
        // For the quota row this turns "personal_quota_alert:@wait" into the alert with the text
        // for a wait of 10:00. Lists without the marker pass through unchanged.
        expected.replaceInStrings("@wait", wait_text(controller, "10:00"));
        EXPECT_EQ(recorder.events(), expected);
        EXPECT_EQ(controller.connection_state, c.state_after);
        EXPECT_EQ(controller._resume_connect_pending, c.pending_after);
        EXPECT_TRUE(harness.running_cores().empty());
        const bool tun = controller.state.proxy_mode == QStringLiteral("tun");
        // Read from the state and not from a column of the table; it is true for the last two
        // rows, whose preparation sets the mode. Both must have asked for exactly one elevated
        // copy, whether or not it started.
        if (tun) {
            // The state is written before the elevated copy is asked for; the copy always resumes.
            ASSERT_EQ(harness.platform.elevated_starts.size(), 1u);
            EXPECT_EQ(harness.platform.elevated_starts[0].arguments, QStringList{"--resume-connect"});
            EXPECT_EQ(harness.platform.elevated_starts[0].runtime_root, harness.paths.runtime_root);
            EXPECT_EQ(harness.saved_state().proxy_mode, QStringLiteral("tun"));
        } else {
            EXPECT_TRUE(harness.platform.elevated_starts.empty());
        }
    }
}

// A resume that the start-up showed as "connecting" and that ends without an attempt goes back to
// "disconnected", since the power button ignores presses while connecting.
TEST(ControllerConnect, ARefusedResumeDoesNotStayConnecting) {
    // No column for state or flag is needed, since all rows must end in the same place:
    // disconnected, with nothing pending. Where a refusal has a signal of its own, that one comes
    // first.
    const struct {
        const char* name;
        std::function<void(ControllerHarness&, AppController&)> arrange;
        QStringList expected;
    } cases[] = {
        {"rate limit",
         [](ControllerHarness& harness, AppController& controller) {
             block_by_rate_limit(harness, controller.state);
         },
         {"traffic_quota_changed", "connection_changed:disconnected"}},
        {"personal quota",
         [](ControllerHarness& harness, AppController& controller) { block_by_quota(harness, controller); },
         {"personal_quota_alert:@wait", "connection_changed:disconnected"}},
        {"no node",
         [](ControllerHarness&, AppController& controller) { controller.nodes.clear(); },
         {"connection_changed:disconnected"}},
        {"TUN without rights, no elevated copy",
         [](ControllerHarness& harness, AppController& controller) {
             controller.state.proxy_mode = QStringLiteral("tun");
             harness.platform.elevation_succeeds = false;
         },
         {"connection_changed:disconnected"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ControllerHarness harness;
        CoreBursts core(harness.temp.path());
        // The argument loads the controller as for a resume: already "connecting" and with the
        // resume pending, before any attempt was made. The two ASSERTs make sure of that, or the
        // test would not start from the state it is about.
        AppController& controller = harness.make_loaded_controller(true);
        ASSERT_EQ(controller.connection_state, ConnectionState::CONNECTING);
        ASSERT_TRUE(controller._resume_connect_pending);
        c.arrange(harness, controller);
        SignalRecorder recorder(controller);

        // The argument marks the call as the resume itself. Without it the call would be turned
        // away because the state is "connecting", and the reasons in the table would not be
        // reached.
        run_to_completion(controller.connect_selected(true));

        QStringList expected = c.expected;
        expected.replaceInStrings("@wait", wait_text(controller, "10:00"));
        EXPECT_EQ(recorder.events(), expected);
        EXPECT_EQ(controller.connection_state, ConnectionState::DISCONNECTED);
        // Differs from a plain call: there a rate limit or the personal quota leaves the flag set,
        // while a refused resume uses it up.
        EXPECT_FALSE(controller._resume_connect_pending);
    }
}

TEST(ControllerConnect, AResumeGoesThroughWhileConnecting) {
    ControllerHarness harness;
    CoreBursts core(harness.temp.path());
    AppController& controller = harness.make_loaded_controller(true);
    ASSERT_EQ(controller.connection_state, ConnectionState::CONNECTING);
    SignalRecorder recorder(controller);

    run_to_completion(controller.connect_selected(true));

    // "connecting" is emitted again although the state already had that value, so a resume gives
    // listeners the same sequence as an ordinary connect.
    EXPECT_EQ(recorder.events(),
              (QStringList{"connection_changed:connecting", "connection_changed:connected"}));
    EXPECT_FALSE(controller._resume_connect_pending);
}

TEST(ControllerConnect, TunModeEndsConflictingProgramsFirst) {
    using Process = platform::Platform::ProcessInfo;
    const Process v2rayn{501, "v2rayN", "/opt/v2rayN/v2rayN", 1, true};
    const Process other_core{502, "sing-box", "/opt/other/sing-box", 1, true};
    // Texts for the row where one program stays: the first names what was ended, the second what
    // the user has to close. A sing-box is listed with its path, v2rayN without.
    const QString killed = "status_message:Closed conflicting VPN programs: v2rayN (PID 501)";
    const QString left =
        "status_message:Close these VPN programs before using TUN mode: sing-box (PID 502) from "
        "/opt/other/sing-box";
    const struct {
        const char* name;
        std::vector<Process> conflicts;
        // Process IDs the fake platform will not end. The loop also uses this list to decide the
        // outcome: if it is empty the connect must succeed, otherwise it must be given up.
        std::vector<qint64> refused;
        QStringList expected;
    } cases[] = {
        {"none", {}, {}, {"connection_changed:connecting", "connection_changed:connected"}},
        {"all ended",
         {v2rayn, other_core},
         {},
         {"status_message:Closed conflicting VPN programs: v2rayN (PID 501); sing-box (PID 502) from "
          "/opt/other/sing-box",
          "connection_changed:connecting", "connection_changed:connected"}},
        {"one left running", {v2rayn, other_core}, {502}, {killed, left, "connection_changed:disconnected"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ControllerHarness harness;
        CoreBursts core(harness.temp.path());
        // With the rights in place the attempt goes on to look for conflicting programs; without
        // them it would stop at asking for an elevated copy, as in the refusal table.
        harness.platform.admin_value = true;
        // The table also holds this program under its own process ID. The row "none" has nothing
        // but this entry and must connect without a message, so the program does not take itself
        // for a conflict.
        harness.platform.processes = {
            Process{harness.platform.pid_value, "mossgate", "/opt/mossgate/mossgate"}};
        for (const Process& process : c.conflicts) harness.platform.processes.push_back(process);
        harness.platform.refused_kills = c.refused;
        AppController& controller = harness.make_loaded_controller();
        controller.state.proxy_mode = QStringLiteral("tun");
        // Taken after loading, so the check below measures the attempt alone. A TUN connect resets
        // the proxy once, even when it is then given up; in proxy mode the count stays at zero.
        const int resets_before = harness.platform.proxy_reset_calls;
        SignalRecorder recorder(controller);

        run_to_completion(controller.connect_selected());

        // In the last row 501 is ended and 502 refuses: first the closed program is reported, then
        // the one still open, then "disconnected". "connecting" does not appear at all, since the
        // conflicts are dealt with before the attempt is announced.
        EXPECT_EQ(recorder.events(), c.expected);
        EXPECT_EQ(harness.platform.proxy_reset_calls, resets_before + 1);
        EXPECT_TRUE(harness.platform.elevated_starts.empty());
        const bool connected = c.refused.empty();
        EXPECT_EQ(controller.connection_state,
                  connected ? ConnectionState::CONNECTED : ConnectionState::DISCONNECTED);
        if (connected) {
            // Shows that the mode reached the core's configuration. It is checked just for the
            // rows that connect, because otherwise no core received one.
            EXPECT_TRUE(QString::fromUtf8(core.received_config(1)).contains(QStringLiteral("\"tun\"")));
        } else {
            EXPECT_TRUE(harness.running_cores().empty());
        }
    }
}

// The user an elevated copy acts for controls the names below the runtime folder: core/sing-box, or core/
// itself, may be a link into a folder where another user's core and a core of root's run. Neither is this
// copy's to end; the core an earlier elevated run of this runtime folder left as root is, wherever it runs
// from.
TEST(ControllerConnect, AnElevatedTunConnectEndsNoCoreThatTheUsersLinksLeadTo) {
    if (::geteuid() != 0)
        GTEST_SKIP()
            << "runs cores as root and as another user, and connects as the elevated copy: needs root";
    constexpr unsigned USER = 4321;  // whom the copy is elevated for
    constexpr unsigned OTHER = 65534;
    // A copy of this program under the name sing-box serves as the core: it runs for a long time,
    // does nothing and can be started for any user.
    const QString sleep = QStandardPaths::findExecutable(QStringLiteral("sleep"));
    ASSERT_FALSE(sleep.isEmpty());
    // Both rows make core/sing-box below the runtime folder lead to the same file, bin/sing-box in
    // the other folder. In the first the link is the last part of the path, in the second it is
    // the folder above, so a check of the last part alone would miss it.
    const struct {
        const char* name;
        const char* link;    // below the runtime folder
        const char* target;  // below the folder the link leads into
    } cases[] = {
        {"core/sing-box a link", "core/sing-box", "bin/sing-box"},
        {"core/ a link", "core", "bin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ControllerHarness harness;
        AppController& controller = harness.make_loaded_controller();
        controller.state.proxy_mode = QStringLiteral("tun");
        // The folder the links lead into, where every user may run what it holds.
        QTemporaryDir zone;
        ASSERT_TRUE(zone.isValid());
        const QString bin = zone.filePath(QStringLiteral("bin"));
        const QString stand_in = bin + QStringLiteral("/sing-box");
        ASSERT_TRUE(QDir().mkpath(bin));
        ASSERT_TRUE(QFile::copy(sleep, stand_in));
        // QTemporaryDir creates its folder for the owner only. Without these rights the process
        // that has become OTHER could not reach the copy to run it.
        for (const QString& folder : {zone.path(), bin})
            ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 0755), 0);
        ASSERT_EQ(::chmod(QFile::encodeName(stand_in).constData(), 0755), 0);
        // The folder an earlier elevated run of this runtime folder gave its core, marker and all.
        const QString root_core_folder = platform::posix_root_core_folder({});

        // Declared after the folder, so if an ASSERT leaves the test early, the destructors of
        // these objects end the processes before the folder is removed.
        QProcess others;
        QProcess roots;
        QProcess earlier;
        // Runs in the child between fork and exec. The order matters: groups and group ID have to
        // go first, because after setuid the process no longer has the right to change them. If a
        // step fails, the child ends at once and does not run as root.
        others.setChildProcessModifier([] {
            if (::setgroups(0, nullptr) != 0 || ::setgid(OTHER) != 0 || ::setuid(OTHER) != 0) ::_exit(127);
        });
        others.setWorkingDirectory(zone.path());
        roots.setWorkingDirectory(zone.path());
        // All three processes run the same file, and two of them as root. What sets this one apart
        // is its working folder, so the path of the program cannot be what decides which core may
        // be ended.
        earlier.setWorkingDirectory(root_core_folder);
        QProcess* const stand_ins[] = {&others, &roots, &earlier};
        for (QProcess* started : stand_ins) {
            started->start(stand_in, {QStringLiteral("300")});
            ASSERT_TRUE(started->waitForStarted(FAIL_SAFE_MS)) << started->errorString().toStdString();
        }
        // Kept now, because QProcess reports 0 once the process has ended, and the ID is needed
        // for the checks after the connect.
        const qint64 earlier_pid = earlier.processId();
        // The system's table and judgement, cut down to the stand-ins: a failure ends nothing else.
        harness.platform.system_processes = [&](const platform::Platform::ProcessInfo& process) {
            return std::any_of(std::begin(stand_ins), std::end(stand_ins),
                               [&](QProcess* started) { return process.pid == started->processId(); });
        };
        {
            // Seen as cores of their owners, or the case proves nothing.
            const auto table = harness.platform.list_processes();
            ASSERT_EQ(table.size(), 3u);
            for (const auto& process : table) {
                EXPECT_EQ(process.image_name, QStringLiteral("sing-box"));
                EXPECT_EQ(process.owner_id, process.pid == others.processId() ? OTHER : 0u);
            }
        }

        // The copy elevated for USER, whose runtime folder it is and who has put the link in place.
        ASSERT_EQ(::lchown(QFile::encodeName(harness.paths.runtime_root).constData(), USER, USER), 0);
        // Hidden and System bring in dot files and broken links too, and leaving out "." and ".."
        // keeps the walk below the runtime folder. Links are not followed, and lchown changes a
        // link itself and not its target.
        QDirIterator below(harness.paths.runtime_root,
                           QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                           QDirIterator::Subdirectories);
        while (below.hasNext())
            ASSERT_EQ(::lchown(QFile::encodeName(below.next()).constData(), USER, USER), 0);
        // Together these make the fake platform a copy that runs as root on behalf of a user; the
        // object below supplies which user, for as long as it lives.
        harness.platform.user_id_value = 0;
        harness.platform.admin_value = true;
        harness.platform.elevated_for_user = true;
        const InvokedBy invoked(USER);
        const QString link = QDir(harness.paths.runtime_root).filePath(QString::fromUtf8(c.link));
        const QString aside = link + QStringLiteral(".aside");
        // The real entry is moved aside and not deleted, so that it can be put back. In the second
        // row that is the whole core folder.
        ASSERT_TRUE(QFile::rename(link, aside));
        ASSERT_TRUE(QFile::link(zone.filePath(QString::fromUtf8(c.target)), link));
        SignalRecorder recorder(controller);

        run_to_completion(controller.connect_selected());
        const bool restored = QFile::remove(link) && QFile::rename(aside, link);

        EXPECT_EQ(harness.platform.killed_pids, std::vector<qint64>{earlier_pid});
        // waitForFinished returns false for a process already known to have ended, so the state is
        // asked first.
        EXPECT_TRUE(earlier.state() == QProcess::NotRunning || earlier.waitForFinished(FAIL_SAFE_MS));
        EXPECT_EQ(others.state(), QProcess::Running);
        EXPECT_EQ(roots.state(), QProcess::Running);
        // The two cores left alone still count as conflicts, so the attempt is given up just as in
        // the row "one left running" of the test above.
        EXPECT_EQ(controller.connection_state, ConnectionState::DISCONNECTED);
        const QStringList events = recorder.events();
        ASSERT_EQ(events.size(), 3) << joined(events);
        EXPECT_EQ(events[0].toStdString(),
                  QStringLiteral("status_message:Closed conflicting VPN programs: sing-box (PID %1) from %2")
                      .arg(earlier_pid)
                      .arg(stand_in)
                      .toStdString());
        // Both survivors have to be named, in whichever order, and with the path of the real file
        // and not that of the link.
        for (QProcess* left : {&others, &roots}) {
            EXPECT_TRUE(events[1].contains(
                QStringLiteral("sing-box (PID %1) from %2").arg(left->processId()).arg(stand_in)))
                << events[1].toStdString();
        }
        EXPECT_EQ(events[2], QStringLiteral("connection_changed:disconnected"));
        for (QProcess* started : stand_ins) {
            started->kill();
            started->waitForFinished(FAIL_SAFE_MS);
        }
        ASSERT_TRUE(restored);
    }
}

TEST(ControllerConnect, ACoreThatDiesWhileConnectedIsNoticed) {
    const QString trouble = QStringLiteral("FATAL[0005] router: lost the outbound");
    enum class Death { KilledFromOutside, EndsOnItsOwn, ClosesItsOutput };
    // All three ways must lead to the same report and clean-up. In the third the process itself
    // lives on, so its closed output is the sign that it is lost.
    for (const Death death : {Death::KilledFromOutside, Death::EndsOnItsOwn, Death::ClosesItsOutput}) {
        SCOPED_TRACE(death == Death::KilledFromOutside ? "killed from outside"
                     : death == Death::EndsOnItsOwn    ? "ends on its own"
                                                       : "closes its output and runs on");
        ControllerHarness harness;
        CoreBursts core(harness.temp.path());
        AppController& controller = harness.make_loaded_controller();
        run_to_completion(controller.connect_selected());
        ASSERT_EQ(controller.connection_state, ConnectionState::CONNECTED);
        // The process ID is taken while the core is up; the kill from outside needs it.
        const auto cores = harness.running_cores();
        ASSERT_EQ(cores.size(), 1u);
        const int resets_before = harness.platform.proxy_reset_calls;
        SignalRecorder recorder(controller);

        // The core reports trouble and a last request; then it dies.
        if (death == Death::KilledFromOutside) {
            // Waits until the request has been counted, because a kill could otherwise come before
            // the core has written its lines. The other two ways need no wait: their end is part
            // of the same burst and follows the lines.
            core.burst({trouble, CoreBursts::proxy_line(1)});
            ASSERT_TRUE(
                ControllerHarness::wait_until([&] { return controller.state.personal_usage_count == 1; }));
            ASSERT_TRUE(platform::system_platform().kill_process(cores[0].pid));
        } else {
            core.burst({trouble, CoreBursts::proxy_line(1),
                        death == Death::EndsOnItsOwn ? CoreBursts::EXIT : CoreBursts::CLOSE_OUTPUT});
        }
        ASSERT_TRUE(ControllerHarness::wait_until(
            [&] { return controller.connection_state == ConnectionState::ERROR; }));

        // Its lines were all counted before its end was handled.
        EXPECT_EQ(controller.state.personal_usage_count, 1);
        QStringList events = recorder.events();
        events.removeAll("traffic_quota_changed");  // the counter's first save
        ASSERT_EQ(events.size(), 2);
        EXPECT_TRUE(events[0].startsWith("status_message:")) << events[0].toStdString();
        // The message goes back to the line the core wrote at its start, so it holds its recent
        // output and not just the final error.
        EXPECT_TRUE(events[0].contains("sing-box started")) << events[0].toStdString();
        // The core's colours are gone from its last words.
        EXPECT_TRUE(events[0].endsWith(trouble + "\nINFO[0002] [1 0ms] outbound/vless[proxy]: outbound "
                                                 "connection to site1.example:443"))
            << events[0].toStdString();
        EXPECT_EQ(events[1], "connection_changed:error");
        EXPECT_EQ(harness.platform.proxy_reset_calls, resets_before + 1);
        // Unlike a core that fails to start, where the host is kept until the next disconnect, a
        // core lost while connected clears it at once.
        EXPECT_TRUE(controller._monitored_node_host.isEmpty());
        EXPECT_FALSE(controller._ruleset_update_task.exists());
        // The report follows the process's end, which a core that outlived its output was brought to: not
        // even a zombie of the core is left (looked at before is_running, which would reap it).
        EXPECT_TRUE(harness.running_cores().empty());
        EXPECT_FALSE(controller.singbox.is_running());

        // The power button then takes the failed connection down as usual, and connecting works again.
        recorder.clear();
        // A failed connection is already without a core, yet the disconnect still has to move the
        // state from "error" to "disconnected", and with that one signal.
        run_to_completion(controller.disconnect());
        EXPECT_EQ(recorder.take(), QStringList{"connection_changed:disconnected"});
        run_to_completion(controller.connect_selected());
        EXPECT_EQ(controller.connection_state, ConnectionState::CONNECTED);
    }
}

TEST(ControllerConnect, ACoreThatEndsBeforeTheConnectResumesIsAFailedConnect) {
    ControllerHarness harness;
    CoreBursts core(harness.temp.path());
    AppController& controller = harness.make_loaded_controller();
    // The core passes its start, then ends while the worker is still on its way back: its exit report can
    // reach the loop before the connect resumes.
    const LogHook ended_on_the_way("mossgate.services.singbox_manager", "Started sing-box", [&] {
        // Runs at the moment the start is logged and holds the start up there until the core has
        // ended, so the order of events does not depend on luck.
        const auto cores = harness.running_cores();
        core.burst({QStringLiteral("FATAL[0001] router: gone at once"), CoreBursts::EXIT});
        // Limits the wait to ten seconds: if the core does not end, the test goes on to fail in
        // its checks and does not hang.
        QDeadlineTimer deadline(10000);
        while (!cores.empty() && !child_has_ended(cores[0].pid) && !deadline.hasExpired()) QThread::msleep(5);
    });
    SignalRecorder recorder(controller);

    run_to_completion(controller.connect_selected());
    // Delivers what is still queued, so that a late second report or a belated "connected" would
    // show up in the list and break the count of three.
    QCoreApplication::processEvents();

    // Never "connected" with a dead core: the attempt fails with the core's last words.
    const QStringList events = recorder.events();
    ASSERT_EQ(events.size(), 3) << events.join(QStringLiteral(" | ")).toStdString();
    EXPECT_EQ(events[0], "connection_changed:connecting");
    EXPECT_TRUE(events[1].startsWith("status_message:")) << events[1].toStdString();
    EXPECT_TRUE(events[1].endsWith("FATAL[0001] router: gone at once")) << events[1].toStdString();
    EXPECT_EQ(events[2], "connection_changed:error");
    EXPECT_EQ(controller.connection_state, ConnectionState::ERROR);
    EXPECT_FALSE(controller.singbox.is_running());
    EXPECT_TRUE(harness.running_cores().empty());
}

TEST(ControllerConnect, AStoppedCoreIsNoSurprise) {
    ControllerHarness harness;
    CoreBursts core(harness.temp.path());
    AppController& controller = harness.make_loaded_controller();
    run_to_completion(controller.connect_selected());
    ASSERT_EQ(controller.connection_state, ConnectionState::CONNECTED);
    // Starts after the first connect, so the list expected below holds one pair of "connecting"
    // and "connected", that of the second attempt.
    SignalRecorder recorder(controller);

    // Replacing the core by a new attempt, then taking it down: each core's end is expected.
    run_to_completion(controller.connect_selected());
    run_to_completion(controller.disconnect());
    // Gives a late exit report from either core the chance to arrive. If a deliberate stop were
    // taken for a death, a status message and "error" would join the list.
    QCoreApplication::processEvents();

    EXPECT_EQ(recorder.events(), (QStringList{"connection_changed:connecting", "connection_changed:connected",
                                              "connection_changed:disconnected"}));
    EXPECT_TRUE(harness.running_cores().empty());
}
