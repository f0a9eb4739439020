// The elevated restart through the system's own prompt (a stand-in pkexec): a quit while the prompt is open
// ends it, so no copy starts afterwards; a prompt that starts no copy leaves the program as it was and says
// why in the log.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <QByteArray>
#include <QByteArrayList>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "mossgate/controller.h"
#include "mossgate/logging_utils.h"
#include "support/controller_harness.h"
#include "support/log_capture.h"
#include "support/loop_handshake.h"
#include "support/scoped_env.h"
#include "support/signal_recorder.h"
#include "support/stand_in_tool.h"
#include "support/test_files.h"

using namespace mossgate;
using namespace mossgate::testsupport;

namespace {

// A prompt that waits until the test answers it (a file appears), notes the answer and then starts the
// copy as pkexec does.
const QByteArray WAITING_PROMPT = QByteArrayLiteral(
    "echo \"prompt $$\" >> \"$MOSSGATE_TEST_RECORD_FILE\"\n"
    "while [ ! -e \"$MOSSGATE_TEST_RECORD_FILE.answer\" ]; do sleep 0.02; done\n"
    "echo answered >> \"$MOSSGATE_TEST_RECORD_FILE\"\n"
    "exec \"$@\"");

bool process_gone(qint64 pid) {
    return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

}  // namespace

TEST(ControllerElevation, AQuitEndsAnOpenPromptAndNoCopyStartsAfterIt) {
    for (const bool awaited_shutdown : {false, true}) {
        for (const auto& c : ELEVATING_ACTS) {
            SCOPED_TRACE(std::string(c.name) +
                         (awaited_shutdown ? ", awaited shutdown" : ", blocking shutdown"));
            ControllerHarness harness;
            AppController& controller = harness.make_loaded_controller();
            StandInTool pkexec(WAITING_PROMPT);
            harness.platform.system_desktop_tools = true;
            SignalRecorder recorder(controller);

            auto acting = c.act(controller);
            ASSERT_TRUE(ControllerHarness::wait_until([&] { return pkexec.record().startsWith("prompt "); }));
            const qint64 prompt_pid = pkexec.record().mid(7).trimmed().toLongLong();
            ASSERT_GT(prompt_pid, 0);

            // The user quits while the prompt is open.
            if (awaited_shutdown) {
                run_to_completion(controller.shutdown());
            } else {
                controller.shutdown_sync();
            }
            // The prompt is gone by the time the shutdown returns: a password typed afterwards has nowhere
            // to go.
            EXPECT_TRUE(process_gone(prompt_pid));
            QFile answer(pkexec.record_file() + QStringLiteral(".answer"));
            ASSERT_TRUE(answer.open(QIODevice::WriteOnly));
            answer.close();
            run_to_completion(std::move(acting));

            EXPECT_FALSE(pkexec.record().contains("answered")) << pkexec.record().toStdString();
            EXPECT_EQ(recorder.count(QStringLiteral("request_exit")), 0);
            ASSERT_EQ(harness.platform.elevated_starts.size(), 1u);
        }
    }
}

// The awaited shutdown ends the prompt on a worker: the stop holds the thread that asks for it until the test
// has seen the loop turn meanwhile, and a prompt that holds out against SIGTERM is still waited for.
TEST(ControllerElevation, TheAwaitedShutdownWaitsForThePromptOffTheLoop) {
    ControllerHarness harness;
    AppController& controller = harness.make_loaded_controller();
    StandInTool pkexec("trap '' TERM\n" + WAITING_PROMPT);
    harness.platform.system_desktop_tools = true;
    ThreadHold stopping;
    harness.platform.elevation_stop_hold = &stopping;
    controller.state.proxy_mode = QStringLiteral("tun");
    auto acting = controller.connect_selected();
    ASSERT_TRUE(ControllerHarness::wait_until([&] { return pkexec.record().startsWith("prompt "); }));
    const qint64 prompt_pid = pkexec.record().mid(7).trimmed().toLongLong();

    const LoopHandshake handshake([&] { return stopping.began(); }, [&] { stopping.release(); });
    run_to_completion(controller.shutdown());

    EXPECT_TRUE(stopping.released_while_held());
    EXPECT_TRUE(process_gone(prompt_pid));
    // A prompt left open would answer now, so the connect ends either way.
    QFile answer(pkexec.record_file() + QStringLiteral(".answer"));
    ASSERT_TRUE(answer.open(QIODevice::WriteOnly));
    answer.close();
    run_to_completion(std::move(acting));
}

TEST(ControllerElevation, APromptThatStartsNoCopyLeavesOnlyAWarning) {
    const struct {
        const char* name;
        QByteArray pkexec;  // empty: no pkexec on PATH at all
        const char* warning;
    } cases[] = {
        {"declined", QByteArrayLiteral("exit 126"),
         "Elevated restart not started: pkexec exited with status 126"},
        {"pkexec missing", QByteArray(), "Elevated restart not started: pkexec not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ControllerHarness harness;
        AppController& controller = harness.make_loaded_controller();
        controller.state.proxy_mode = QStringLiteral("tun");
        StandInTool pkexec(c.pkexec, QStringLiteral("pkexec"), c.pkexec.isEmpty());
        harness.platform.system_desktop_tools = true;
        SignalRecorder recorder(controller);
        LogCapture log("mossgate.services.windows_utils");

        run_to_completion(controller.connect_selected());

        // No error state and nothing in the window: the program goes on as before.
        EXPECT_EQ(joined(recorder.events()), "");
        EXPECT_EQ(controller.connection_state, ConnectionState::DISCONNECTED);
        EXPECT_EQ(log.messages(spdlog::level::warn), std::vector<std::string>{c.warning});
    }
}

// A service override that carries a password goes to the elevated copy in a file of this user's that only the
// user may read, named by an argument: no argument of the elevation tool and no log line holds the password.
// The file is made afresh for each start (a stale one from before is removed as the program starts, and a
// link planted at its name is neither followed nor handed on), and goes again when no copy starts; a started
// copy reads it (its own start then removes it).
TEST(ControllerElevation, AServerOverrideWithAPasswordGoesToTheCopyInAFileOnlyTheUserReads) {
    const QByteArray secret = QByteArrayLiteral("s3cret-Pa55");
    const QString address = QStringLiteral("http://user:") + secret + QStringLiteral("@127.0.0.1:8787/");
    // Notes every argument it is given and what the file it is named holds, then declines or hands over to
    // a stand-in copy that only waits.
    const QByteArray noting = QByteArrayLiteral(
        "printf 'argument %s\\n' \"$@\" >> \"$MOSSGATE_TEST_RECORD_FILE\"\n"
        "for a in \"$@\"; do case \"$a\" in --elevated-server-override-file=*) f=\"${a#*=}\"\n"
        "  echo \"file $(stat -c '%a %u' \"$f\") $(cat \"$f\")\" >> \"$MOSSGATE_TEST_RECORD_FILE\";; esac; "
        "done\n");
    const struct {
        const char* name;
        QByteArray answer;
        bool started;
    } cases[] = {
        {"declined", "exit 126\n", false},
        {"authorised", "echo \"copy $$\" >> \"$MOSSGATE_TEST_RECORD_FILE\"\nexec sleep 30\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Set for this process, as in a user's session, and as the program reads it.
        const ScopedEnv variable("MOSSGATE_SERVER_OVERRIDE", address.toLocal8Bit());
        ControllerHarness harness;
        harness.platform.environment_values.insert(QStringLiteral("MOSSGATE_SERVER_OVERRIDE"), address);
        const QString handover = QDir(harness.paths.runtime_root).filePath("elevated-server-override");
        // What an earlier hand-over left, for another service.
        harness.paths.ensure();
        QFile stale(handover);
        ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
        stale.write("https://stale.example/");
        stale.close();
        reset_logging_for_tests();
        configure_logging(harness.paths);
        AppController& controller = harness.make_loaded_controller();
        EXPECT_FALSE(QFileInfo::exists(handover)) << "a stale hand-over outlived the start";
        // A link planted at the name since, by another process of the user's: neither followed nor taken.
        const QString elsewhere = harness.temp.filePath(QStringLiteral("elsewhere"));
        write_file(elsewhere, "https://planted.example/");
        ASSERT_TRUE(QFile::link(elsewhere, handover));
        controller.state.proxy_mode = QStringLiteral("tun");
        StandInTool pkexec(noting + c.answer);
        harness.platform.system_desktop_tools = true;

        run_to_completion(controller.connect_selected());
        const QByteArray record = pkexec.record();
        if (c.started) {
            const qint64 copy = record.mid(record.indexOf("copy ") + 5).trimmed().toLongLong();
            ASSERT_GT(copy, 0) << record.toStdString();
            ::kill(static_cast<pid_t>(copy), SIGKILL);
        }
        reset_logging_for_tests();

        QByteArrayList arguments;
        QByteArray file;
        for (const QByteArray& line : record.split('\n')) {
            if (line.startsWith("argument ")) arguments.append(line.mid(9));
            if (line.startsWith("file ")) file = line.mid(5);
        }
        EXPECT_TRUE(arguments.contains("--elevated-server-override-file=" + QFile::encodeName(handover)))
            << record.toStdString();
        EXPECT_FALSE(arguments.join('\n').contains(secret)) << record.toStdString();
        EXPECT_EQ(file.toStdString(),
                  QStringLiteral("600 %1 %2").arg(::geteuid()).arg(address).toStdString());
        EXPECT_EQ(QFileInfo::exists(handover), c.started);
        EXPECT_EQ(read_file(elsewhere).toStdString(), "https://planted.example/");
        const QByteArray logged = read_file(harness.paths.logs_dir + QStringLiteral("/mossgate.log"));
        EXPECT_FALSE(logged.contains(secret)) << logged.toStdString();
    }
}

// An override that cannot be handed over starts no copy, which would go to another service or take a
// hand-over left from before; the log says why, and the program goes on as it was.
TEST(ControllerElevation, AServerOverrideThatCannotBeHandedOverStartsNoCopy) {
    ControllerHarness harness;
    harness.platform.environment_values.insert(QStringLiteral("MOSSGATE_SERVER_OVERRIDE"),
                                               QStringLiteral("https://127.0.0.1:8787/"));
    AppController& controller = harness.make_loaded_controller();
    controller.state.proxy_mode = QStringLiteral("tun");
    // A folder of the user's at the name, with something in it, which nothing removes.
    const QString handover = QDir(harness.paths.runtime_root).filePath("elevated-server-override");
    ASSERT_TRUE(QDir().mkpath(handover + QStringLiteral("/kept")));
    LogCapture log("mossgate.services.windows_utils");

    run_to_completion(controller.connect_selected());

    EXPECT_TRUE(harness.platform.elevated_starts.empty());
    EXPECT_EQ(controller.connection_state, ConnectionState::DISCONNECTED);
    const std::vector<std::string> warnings = log.messages(spdlog::level::warn);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(warnings[0].starts_with("Elevated restart not started: Cannot ")) << warnings[0];
    EXPECT_TRUE(QFileInfo::exists(handover + QStringLiteral("/kept")));
}
