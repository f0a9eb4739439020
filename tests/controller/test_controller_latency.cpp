// Latency runs over the controller's nodes, on real loopback sockets.
#include <gtest/gtest.h>

#include <QHostAddress>
#include <QTcpServer>
#include <chrono>
#include <memory>

#include "mossgate/controller.h"
#include "mossgate/services/node_parser.h"
#include "support/controller_harness.h"
#include "support/port_reservation.h"
#include "support/signal_recorder.h"
#include "support/stalled_listener.h"

using namespace mossgate;
using namespace mossgate::testsupport;
using namespace std::chrono_literals;

namespace {

// A node on 127.0.0.1 at `port`; its own address differs, so the test dials the server address.
nlohmann::ordered_json loopback_item(int number, quint16 port) {
    const std::string n = std::to_string(number);
    return {{"config", "vless://2222222" + n + "-2222-4333-8444-555555555555@203.0.113." + n + ":" +
                           std::to_string(port) + "?type=ws&host=l" + n + ".example&path=%2Fws"},
            {"country_code", "JP"},
            {"server_ip", "127.0.0.1"}};
}

// The harness's controller, with a connect time-out that the silent port takes all of, and that a connect to
// this machine's open port never reaches, however busy the machine.
std::unique_ptr<AppController> make_controller(ControllerHarness& harness) {
    AppController::Options options = harness.options();
    options.latency_timings.connect_timeout = 3s;
    return std::make_unique<AppController>(harness.paths, false, options);
}

}  // namespace

TEST(ControllerLatency, MeasuresEveryNodeAndKeepsTheResults) {
    ControllerHarness harness;
    QTcpServer open;
    ASSERT_TRUE(open.listen(QHostAddress::LocalHost, 0));
    StalledListener silent;
    // Nothing listens on it, and nothing else on the machine is handed it while the test runs.
    const PortReservation closed;
    const auto controller = make_controller(harness);
    controller->nodes = parse_node_payload(
        nlohmann::ordered_json::array({loopback_item(1, open.serverPort()), loopback_item(2, closed.port()),
                                       loopback_item(3, silent.port())}));
    const auto& nodes = controller->nodes;
    controller->state.node_latency_cache = {{nodes[1].fingerprint, 80}, {QStringLiteral("gone"), 12}};
    SignalRecorder recorder(*controller);

    run_to_completion(controller->test_latency());

    // The fake clock stands still: a connect that succeeded takes the least value.
    EXPECT_EQ(nodes[0].latency_ms, 1);
    EXPECT_EQ(nodes[1].latency_ms, -1);
    EXPECT_EQ(nodes[2].latency_ms, -1);
    const OrderedMap<QString, qint64> expected = {
        {nodes[0].fingerprint, 1}, {nodes[1].fingerprint, -1}, {nodes[2].fingerprint, -1}};
    EXPECT_EQ(controller->state.node_latency_cache, expected);
    EXPECT_EQ(harness.saved_state().node_latency_cache, expected);
    EXPECT_EQ(recorder.events(), QStringList{"nodes_changed"});
}

TEST(ControllerLatency, ResultsGoToTheNodesListedWhenTheyArrive) {
    ControllerHarness harness;
    QTcpServer open;
    ASSERT_TRUE(open.listen(QHostAddress::LocalHost, 0));
    StalledListener silent;
    const auto controller = make_controller(harness);
    const std::vector<NodeRecord> tested = parse_node_payload(nlohmann::ordered_json::array(
        {loopback_item(1, open.serverPort()), loopback_item(2, silent.port())}));
    const NodeRecord added = parse_node_payload(nlohmann::ordered_json::array({loopback_item(3, 9)})).front();
    controller->nodes = tested;

    // The run waits for the silent port while a synchronisation replaces the list.
    auto running = controller->test_latency();
    controller->nodes = {tested[1], added};
    run_to_completion(std::move(running));

    EXPECT_EQ(controller->nodes[0].latency_ms, -1);
    EXPECT_EQ(controller->nodes[1].latency_ms, std::nullopt);
    const OrderedMap<QString, qint64> expected = {{tested[1].fingerprint, -1}};
    EXPECT_EQ(controller->state.node_latency_cache, expected);
}

TEST(ControllerLatency, WithoutNodesNothingIsMeasuredOrSaved) {
    ControllerHarness harness;
    const auto controller = make_controller(harness);
    SignalRecorder recorder(*controller);

    run_to_completion(controller->test_latency());

    EXPECT_TRUE(recorder.events().isEmpty());
    EXPECT_FALSE(harness.state_file_exists());
}
