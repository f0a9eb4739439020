// The elevated restart through the system's own prompt (a stand-in pkexec): a quit while the prompt is open
// ends it, so no copy starts afterwards; a prompt that starts no copy leaves the program as it was and says
// why in the log.
#include <gtest/gtest.h>
#include <signal.h>

#include <QByteArray>
#include <QFile>
#include <QString>
#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "mossgate/controller.h"
#include "support/controller_harness.h"
#include "support/log_capture.h"
#include "support/loop_handshake.h"
#include "support/signal_recorder.h"
#include "support/stand_in_tool.h"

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
