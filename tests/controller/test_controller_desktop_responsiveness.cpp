// The window never waits for the desktop: while a desktop tool holds (the proxy reset, the elevation prompt),
// the loop keeps turning, and the step after the tool still comes only once the tool is done. The tool holds
// until the test has seen the loop handle an event posted after the hold began, so no verdict depends on how
// fast the machine is.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QCoreApplication>
#include <QObject>
#include <QString>
#include <chrono>
#include <functional>

#include "mossgate/controller.h"
#include "support/controller_harness.h"
#include "support/core_bursts.h"
#include "support/loop_handshake.h"
#include "support/signal_recorder.h"
#include "support/stand_in_tool.h"

using namespace mossgate;
using namespace mossgate::testsupport;
using namespace std::chrono_literals;

namespace {

// A desktop tool that holds until the test releases it; it notes its arguments when it starts and "done" when
// it ends.
QByteArray held_tool(const char* ending) {
    return QByteArrayLiteral("echo \"$@\" >> \"$MOSSGATE_TEST_RECORD_FILE\"\n") + StandInTool::HOLD +
           "echo done >> \"$MOSSGATE_TEST_RECORD_FILE\"; " + ending;
}

// A tool that the loop released while it held: the loop turned all along.
LoopHandshake release_when_held(const StandInTool& tool) {
    return LoopHandshake([&tool] { return tool.held(); }, [&tool] { tool.release(); });
}

}  // namespace

TEST(ControllerDesktopResponsiveness, TheProxyResetNeverHoldsTheLoop) {
    const struct {
        const char* name;
        bool connected_first;
        // Makes the controller reset the proxy settings, and returns once it announced `announced`; the
        // running core, if any, is given (looked up before the measuring starts).
        std::function<void(ControllerHarness&, AppController&, qint64 core_pid)> act;
        // The connection state that follows the reset.
        const char* announced;
        ConnectionState final_state;
    } cases[] = {
        {"disconnect", true,
         [](ControllerHarness&, AppController& controller, qint64) {
             run_to_completion(controller.disconnect());
         },
         "disconnected", ConnectionState::DISCONNECTED},
        {"connect in TUN mode", false,
         [](ControllerHarness& harness, AppController& controller, qint64) {
             harness.platform.admin_value = true;
             controller.state.proxy_mode = QStringLiteral("tun");
             run_to_completion(controller.connect_selected());
         },
         "connecting", ConnectionState::CONNECTED},
        {"route mode switch while connected", true,
         [](ControllerHarness&, AppController& controller, qint64) {
             run_to_completion(controller.set_route_mode(QStringLiteral("global")));
         },
         "disconnected", ConnectionState::CONNECTED},
        {"core ends while connected", true,
         [](ControllerHarness&, AppController& controller, qint64 core_pid) {
             ASSERT_TRUE(platform::system_platform().kill_process(core_pid));
             ASSERT_TRUE(ControllerHarness::wait_until(
                 [&] { return controller.connection_state == ConnectionState::ERROR; }));
         },
         "error", ConnectionState::ERROR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ControllerHarness harness;
        CoreBursts core(harness.temp.path());
        AppController& controller = harness.make_loaded_controller();
        qint64 core_pid = 0;
        if (c.connected_first) {
            ASSERT_NO_FATAL_FAILURE(connect(controller));
            const auto cores = harness.running_cores();
            ASSERT_EQ(cores.size(), 1u);
            core_pid = cores[0].pid;
        }
        StandInTool gsettings(held_tool(""), QStringLiteral("gsettings"));
        harness.platform.system_desktop_tools = true;
        SignalRecorder recorder(controller);

        const LoopHandshake handshake = release_when_held(gsettings);
        bool reset_done_when_announced = false;
        QObject context;
        QObject::connect(&controller, &AppController::connection_changed, &context,
                         [&](const QString& state) {
                             if (state != QLatin1String(c.announced) || reset_done_when_announced) return;
                             reset_done_when_announced = gsettings.record().contains("done");
                         });
        ASSERT_NO_FATAL_FAILURE(c.act(harness, controller, core_pid));

        EXPECT_TRUE(reset_done_when_announced) << recorder.events().join(" | ").toStdString();
        EXPECT_EQ(gsettings.record(),
                  QByteArrayLiteral("set org.gnome.system.proxy mode none\nheld\nreleased\ndone\n"));
        EXPECT_EQ(controller.connection_state, c.final_state);
    }
}

TEST(ControllerDesktopResponsiveness, TheElevationPromptNeverHoldsTheLoop) {
    for (const auto& c : ELEVATING_ACTS) {
        SCOPED_TRACE(c.name);
        ControllerHarness harness;
        AppController& controller = harness.make_loaded_controller();
        // The user declines the prompt once the loop has turned while it was open.
        StandInTool pkexec(held_tool("exit 126"));
        harness.platform.system_desktop_tools = true;
        SignalRecorder recorder(controller);

        const LoopHandshake handshake = release_when_held(pkexec);
        run_to_completion(c.act(controller));

        // The answer was awaited: the copy was not started, so the program goes on.
        EXPECT_TRUE(pkexec.record().endsWith("held\nreleased\ndone\n")) << pkexec.record().toStdString();
        EXPECT_EQ(recorder.count(QStringLiteral("request_exit")), 0);
        EXPECT_EQ(controller.connection_state, ConnectionState::DISCONNECTED);
        ASSERT_EQ(harness.platform.elevated_starts.size(), 1u);
    }
}

TEST(ControllerCoreEnd, ADisconnectDuringTheProxyResetHasTheLastWord) {
    ControllerHarness harness;
    CoreBursts core(harness.temp.path());
    AppController& controller = harness.make_loaded_controller();
    ASSERT_NO_FATAL_FAILURE(connect(controller));
    StandInTool gsettings(held_tool(""), QStringLiteral("gsettings"));
    harness.platform.system_desktop_tools = true;
    const auto cores = harness.running_cores();
    ASSERT_EQ(cores.size(), 1u);
    SignalRecorder recorder(controller);

    // The core dies; while its end resets the proxy settings, the user takes the connection down.
    ASSERT_TRUE(platform::system_platform().kill_process(cores[0].pid));
    ASSERT_TRUE(ControllerHarness::wait_until([&] { return gsettings.held(); }));
    auto disconnecting = controller.disconnect();
    gsettings.release();
    run_to_completion(std::move(disconnecting));
    ASSERT_TRUE(ControllerHarness::wait_until([&] { return gsettings.record().count("done") == 2; }));
    QCoreApplication::processEvents();

    // The core's end no longer reports "error" over the disconnect that came after it.
    EXPECT_EQ(joined(recorder.events()), "connection_changed:disconnected");
    EXPECT_EQ(controller.connection_state, ConnectionState::DISCONNECTED);
}
