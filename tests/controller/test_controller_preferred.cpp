// Preferred-address runs through the controller with the stand-in speed-test tool.
#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>
#include <string>

#include "mossgate/controller.h"
#include "mossgate/paths.h"
#include "mossgate/platform/platform.h"
#include "support/controller_harness.h"
#include "support/signal_recorder.h"
#include "support/test_files.h"

using namespace mossgate;
using namespace mossgate::testsupport;

namespace {

// Two addresses in two countries, as the tool writes them (escapes of the stand-in's script).
const QByteArray RESULT_CSV =
    "IP \\xE5\\x9C\\xB0\\xE5\\x9D\\x80,sent,received,loss,latency,speed,colo\\r\\n"
    "104.16.1.1,4,4,0.00,150.00,12.50,SJC\\r\\n104.16.2.2,4,4,0.00,160.00,11.00,FRA\\r\\n";

// A controller after preload with two nodes, the second selected and both measured, and the stand-in tool
// installed as the speed-test tool.
AppController& scan_controller(ControllerHarness& harness) {
    if (!QFile::copy(QStringLiteral(FAKE_CFST_PATH), join_path(harness.paths.source_core_dir, "cfst"))) {
        throw std::runtime_error("Cannot install the stand-in tool");
    }
    harness.write_vault(ControllerHarness::node_items(2));
    AppController& controller = harness.make_preloaded_controller();
    controller.select_node(controller.nodes.at(1).fingerprint);
    for (NodeRecord& node : controller.nodes) {
        node.latency_ms = 120;
        controller.state.node_latency_cache.insert_or_assign(node.fingerprint, 120);
    }
    return controller;
}

void script(ControllerHarness& harness, const QByteArray& lines) {
    write_file(join_path(harness.paths.runtime_core_dir, "fake_cfst_script.txt"), lines);
}

bool tool_running(const ControllerHarness& harness) {
    const QString tool = QFileInfo(join_path(harness.paths.runtime_core_dir, "cfst")).canonicalFilePath();
    for (const auto& process : platform::system_platform().list_processes()) {
        if (!tool.isEmpty() && process.executable_path == tool) return true;
    }
    return false;
}

QCoro::Task<> run_scan(AppController* controller, QString* outcome) {
    try {
        auto scanning = controller->run_local_preferred();
        co_await std::move(scanning);
        *outcome = QStringLiteral("done");
    } catch (const OperationCancelled&) {
        *outcome = QStringLiteral("cancelled");
    } catch (const std::exception& error) {
        *outcome = QString::fromUtf8(error.what());
    }
}

// Starts a scan whose tool reports once and then hangs; true once the report arrived with the tool running.
bool start_hanging_scan(ControllerHarness& harness, AppController& controller, const SignalRecorder& recorded,
                        QString* outcome) {
    script(harness, "line waiting\nhang\n");
    AppController* scanned = &controller;
    spawn_detached([scanned, outcome] { return run_scan(scanned, outcome); });
    return ControllerHarness::wait_until(
               [&] { return recorded.count("local_preferred_progress:waiting") > 0; }) &&
           tool_running(harness);
}

}  // namespace

TEST(ControllerPreferredRun, AdoptsTheScanAndRestartsTheConnection) {
    for (const bool connected : {false, true}) {
        SCOPED_TRACE(connected ? "connected" : "disconnected");
        ControllerHarness harness;
        AppController& controller = scan_controller(harness);
        controller.state.allow_manual_address_edit = true;
        if (connected) run_to_completion(controller.connect_selected());
        ASSERT_EQ(controller.connection_state == ConnectionState::CONNECTED, connected);
        script(harness,
               "line CloudflareSpeedTest\nresult " + RESULT_CSV + "\nline written to result.csv\nhang\n");
        SignalRecorder recorded(controller);

        run_to_completion(controller.run_local_preferred());

        QStringList expected = {
            "local_preferred_progress:CloudflareSpeedTest", "local_preferred_progress:written to result.csv",
            "local_preferred_progress:Applied 2 preferred IPs.", "nodes_changed", "state_changed"};
        if (connected) {
            expected += {"connection_changed:disconnected", "connection_changed:connecting",
                         "connection_changed:connected"};
        }
        EXPECT_EQ(joined(recorded.events()), joined(expected));
        const AppState saved = harness.saved_state();
        EXPECT_EQ(saved.local_preferred_result.entries.size(), 2);
        EXPECT_TRUE(saved.use_local_preferred_ip);
        EXPECT_FALSE(saved.sync_with_server_address);
        EXPECT_TRUE(saved.allow_manual_address_edit);
        EXPECT_EQ(saved.selected_node_fingerprint, controller.nodes.front().fingerprint);
        EXPECT_TRUE(saved.node_latency_cache.empty());
        for (const NodeRecord& node : controller.nodes) EXPECT_FALSE(node.latency_ms.has_value());
        // Nodes are dialled at the preferred addresses now.
        EXPECT_TRUE(
            controller.effective_address(controller.nodes.front()).startsWith(QStringLiteral("104.16.")));
        EXPECT_FALSE(tool_running(harness));
    }
}

TEST(ControllerPreferredRun, ACancelledScanChangesNothingAndLeavesNoTool) {
    ControllerHarness harness;
    AppController& controller = scan_controller(harness);
    const AppState before = controller.state;
    SignalRecorder recorded(controller);
    QString outcome;
    ASSERT_TRUE(start_hanging_scan(harness, controller, recorded, &outcome));
    run_to_completion(controller.cancel_local_preferred());
    ASSERT_TRUE(ControllerHarness::wait_until([&] { return !outcome.isEmpty(); }));

    EXPECT_EQ(outcome, QStringLiteral("cancelled"));
    EXPECT_FALSE(tool_running(harness));
    EXPECT_EQ(joined(recorded.events()), joined({"local_preferred_progress:waiting"}));
    EXPECT_EQ(controller.state.local_preferred_result, before.local_preferred_result);
    EXPECT_EQ(controller.state.use_local_preferred_ip, before.use_local_preferred_ip);
    EXPECT_EQ(controller.state.sync_with_server_address, before.sync_with_server_address);
    EXPECT_EQ(controller.state.selected_node_fingerprint, before.selected_node_fingerprint);
    EXPECT_EQ(controller.state.node_latency_cache, before.node_latency_cache);

    // With no scan running a cancel changes nothing.
    run_to_completion(controller.cancel_local_preferred());
    EXPECT_EQ(recorded.events().size(), 1);
}

// The program may quit in the middle of a scan: the tool must be gone by the time either shutdown returns,
// since the blocking one runs while the loop ends and nothing would ever resume the scan to stop it.
TEST(ControllerPreferredRun, QuitDuringAScanLeavesNoTool) {
    for (const bool blocking : {true, false}) {
        SCOPED_TRACE(blocking ? "shutdown_sync" : "shutdown");
        ControllerHarness harness;
        AppController& controller = scan_controller(harness);
        const AppState before = controller.state;
        SignalRecorder recorded(controller);
        QString outcome;
        ASSERT_TRUE(start_hanging_scan(harness, controller, recorded, &outcome));

        if (blocking) {
            controller.shutdown_sync();
        } else {
            run_to_completion(controller.shutdown());
        }

        const bool left_running = tool_running(harness);
        EXPECT_FALSE(left_running);
        // Ends the scan a failing shutdown left behind, so the harness does not go while it still runs.
        if (left_running) run_to_completion(controller.cancel_local_preferred());
        ASSERT_TRUE(ControllerHarness::wait_until([&] { return !outcome.isEmpty(); }));
        EXPECT_EQ(outcome, QStringLiteral("cancelled"));
        EXPECT_EQ(controller.state.local_preferred_result, before.local_preferred_result);
        EXPECT_EQ(controller.state.use_local_preferred_ip, before.use_local_preferred_ip);
    }
}
