#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QHostAddress>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QThread>
#include <atomic>
#include <deque>
#include <map>
#include <stdexcept>

#include "mossgate/services/latency_service.h"
#include "support/fail_safe.h"
#include "support/fake_clock.h"
#include "support/port_reservation.h"
#include "support/stalled_listener.h"

using namespace mossgate;
using namespace std::chrono_literals;
using testsupport::FakeClock;

namespace {

// One scripted connect: how long it takes on the fake clock and how it ends.
struct Outcome {
    double ms = 1;
    enum Kind { Connected, Failed, CloseError, NoDescriptor } kind = Connected;
};

Outcome ok(double ms) {
    return {ms, Outcome::Connected};
}
Outcome failed() {
    return {0, Outcome::Failed};
}
Outcome no_descriptor() {
    return {0, Outcome::NoDescriptor};
}

// Plays scripted outcomes per host, in call order, moving the fake clock by each one's duration.
class ScriptedConnector final : public TcpConnector {
public:
    explicit ScriptedConnector(FakeClock& clock) : clock_(clock) {}

    std::map<QString, std::deque<Outcome>> script;
    std::vector<QString> calls;
    bool suspend = false;
    int in_flight = 0;
    int max_in_flight = 0;
    std::optional<std::size_t> available;

    QCoro::Task<ConnectOutcome> connect_and_close(QString host, int, std::chrono::milliseconds,
                                                  const Clock& clock, CancelToken token) override {
        calls.push_back(host);
        max_in_flight = std::max(max_in_flight, ++in_flight);
        if (suspend) co_await sleep_for(0ms, token);
        --in_flight;
        auto& queue = script[host];
        if (queue.empty()) throw std::logic_error("no outcome scripted for " + host.toStdString());
        const Outcome next = queue.front();
        queue.pop_front();
        const double started = clock.monotonic();
        clock_.advance(std::chrono::microseconds(static_cast<long long>(next.ms * 1000)));
        switch (next.kind) {
            case Outcome::Connected:
                co_return ConnectOutcome{ConnectOutcome::Result::Connected, started, clock.monotonic()};
            case Outcome::Failed:
                co_return ConnectOutcome{ConnectOutcome::Result::Failed};
            case Outcome::NoDescriptor:
                co_return ConnectOutcome{ConnectOutcome::Result::NoDescriptor};
            case Outcome::CloseError:
                throw std::runtime_error("close failed");
        }
        co_return ConnectOutcome{};
    }

    std::optional<std::size_t> connections_available() const override { return available; }

private:
    FakeClock& clock_;
};

NodeRecord loopback_node(const QString& address, int port, const QString& fingerprint) {
    NodeRecord node;
    node.address = address;
    node.port = port;
    node.fingerprint = fingerprint;
    return node;
}

constexpr LatencyTimings NO_PAUSES{5000ms, 0ms, 0ms, 0ms};

class LatencyServiceScripted : public ::testing::Test {
protected:
    FakeClock clock;
    ScriptedConnector connector{clock};
    LatencyService service{connector, clock, NO_PAUSES};

    static NodeRecord node(const QString& address, const QString& fingerprint = {}) {
        return loopback_node(address, 443, fingerprint.isEmpty() ? address : fingerprint);
    }
    QHash<QString, int> run_all(std::vector<NodeRecord> targets,
                                LatencyService::AddressResolver resolver = {}) {
        return run_to_completion(service.test_all(std::move(targets), std::move(resolver)));
    }
};

TEST_F(LatencyServiceScripted, RoundsHalvesToEvenAndNeverBelowOne) {
    const std::vector<std::pair<double, int>> table = {{0.3, 1}, {0.5, 1}, {1.5, 2},     {2.5, 2},
                                                       {3.5, 4}, {4.4, 4}, {999.5, 1000}};
    for (const auto& [measured, expected] : table) {
        connector.script["a"] = {ok(measured)};
        EXPECT_EQ(run_to_completion(service.test_node(node("a"))), expected) << measured;
    }
    connector.script["a"] = {failed()};
    EXPECT_EQ(run_to_completion(service.test_node(node("a"))), -1);
}

TEST_F(LatencyServiceScripted, TargetAddressChoice) {
    connector.script["own"] = {ok(5)};
    connector.script["other"] = {ok(7)};
    // An empty target falls back to the node's address; a given one replaces it and is trimmed.
    EXPECT_EQ(run_to_completion(service.test_node(node("own"), QString())), 5);
    EXPECT_EQ(run_to_completion(service.test_node(node("own"), QStringLiteral("  other\t"))), 7);
    // Blanks only: -1 at once, without a connect and without falling back.
    const double before = clock.monotonic();
    EXPECT_EQ(run_to_completion(service.test_node(node("own"), QStringLiteral("   "))), -1);
    EXPECT_EQ(run_to_completion(service.test_node(node("  "))), -1);
    EXPECT_EQ(connector.calls, (std::vector<QString>{"own", "other"}));
    EXPECT_EQ(clock.monotonic(), before);
}

TEST_F(LatencyServiceScripted, ReTestRule) {
    struct Case {
        const char* name;
        std::vector<std::deque<Outcome>> scripts;  // per node: first pass, then re-test tries
        std::vector<int> expected;
    };
    const std::vector<Case> table = {
        {"equal successes are re-tested",
         {{ok(1), ok(3), ok(4)}, {ok(1), ok(4), ok(5)}, {ok(1), failed(), ok(7)}},
         {4, 4, 7}},
        {"both re-test tries failing gives -1",
         {{ok(2), failed(), failed()}, {ok(2), ok(2), ok(2)}},
         {-1, 2}},
        {"a failure in the first pass stands", {{ok(5)}, {ok(5)}, {failed()}}, {5, 5, -1}},
        {"different values stand", {{ok(5)}, {ok(6)}, {ok(5)}}, {5, 6, 5}},
        {"a single node is never re-tested", {{ok(1)}}, {1}},
        {"equal failures stand", {{failed()}, {failed()}}, {-1, -1}},
    };
    for (const auto& c : table) {
        std::vector<NodeRecord> targets;
        for (std::size_t i = 0; i < c.scripts.size(); ++i) {
            const QString host = QStringLiteral("n%1").arg(i);
            connector.script[host] = c.scripts[i];
            targets.push_back(node(host));
        }
        const auto result = run_all(targets);
        for (std::size_t i = 0; i < c.expected.size(); ++i) {
            EXPECT_EQ(result.value(targets[i].address), c.expected[i]) << c.name << " node " << i;
            EXPECT_TRUE(connector.script[targets[i].address].empty()) << c.name << ": unplayed outcomes";
        }
    }
}

TEST_F(LatencyServiceScripted, ResolverAndResultKeys) {
    connector.script["resolved"] = {ok(10)};
    connector.script["own-b"] = {ok(20)};
    connector.script["own-c"] = {ok(30)};
    std::vector<QString> asked;
    auto resolver = [&](const NodeRecord& t) -> std::optional<QString> {
        asked.push_back(t.fingerprint);
        if (t.fingerprint == "a") return QStringLiteral("resolved");
        if (t.fingerprint == "b") return QString();
        return std::nullopt;
    };
    // "c" appears twice: the later value stands.
    connector.script["own-c2"] = {ok(40)};
    const auto result =
        run_all({node("own-a", "a"), node("own-b", "b"), node("own-c", "c"), node("own-c2", "c")}, resolver);
    EXPECT_EQ(asked, (std::vector<QString>{"a", "b", "c", "c"}));
    EXPECT_EQ(result, (QHash<QString, int>{{"a", 10}, {"b", 20}, {"c", 40}}));
    EXPECT_TRUE(run_all({}).isEmpty());
}

TEST_F(LatencyServiceScripted, FirstPassRunsAllConnectsAtOnce) {
    connector.suspend = true;
    std::vector<NodeRecord> targets;
    for (int i = 0; i < 20; ++i) {
        const QString host = QStringLiteral("h%1").arg(i);
        connector.script[host] = {ok(i + 1)};
        targets.push_back(node(host));
    }
    EXPECT_EQ(run_all(targets).size(), 20);
    EXPECT_EQ(connector.max_in_flight, 20);
}

TEST_F(LatencyServiceScripted, ConnectsInFlightStayWithinTheRoomTheConnectorHas) {
    connector.suspend = true;
    const struct {
        std::optional<std::size_t> available;
        int expected_in_flight;
    } cases[] = {{std::nullopt, 20}, {100, 20}, {5, 5}, {1, 1}, {0, 1}};
    for (const auto& c : cases) {
        connector.available = c.available;
        connector.max_in_flight = 0;
        std::vector<NodeRecord> targets;
        for (int i = 0; i < 20; ++i) {
            const QString host = QStringLiteral("h%1").arg(i);
            connector.script[host] = {ok(i + 1)};
            targets.push_back(node(host));
        }
        const auto result = run_all(targets);
        EXPECT_EQ(connector.max_in_flight, c.expected_in_flight) << c.available.value_or(-1);
        // Every node is measured all the same, in its own time.
        for (int i = 0; i < 20; ++i) EXPECT_EQ(result.value(targets[i].address), i + 1) << i;
    }
}

TEST_F(LatencyServiceScripted, AConnectWithoutADescriptorIsTriedAgainNotFailed) {
    const struct {
        const char* name;
        std::deque<Outcome> script;
        int expected;
    } cases[] = {
        {"a descriptor came free", {no_descriptor(), no_descriptor(), ok(7)}, 7},
        {"then the node failed", {no_descriptor(), failed()}, -1},
    };
    for (const auto& c : cases) {
        connector.script["a"] = c.script;
        EXPECT_EQ(run_to_completion(service.test_node(node("a"))), c.expected) << c.name;
        EXPECT_TRUE(connector.script["a"].empty()) << c.name;
    }
    // None ever comes: the node gives up once a connect's time has passed.
    LatencyService patient(connector, clock, {10ms, 0ms, 0ms, 0ms});
    connector.script["a"] = std::deque<Outcome>(20, no_descriptor());
    EXPECT_EQ(run_to_completion(patient.test_node(node("a"))), -1);
    EXPECT_EQ(connector.script["a"].size(), 9u);
}

TEST_F(LatencyServiceScripted, ErrorsEndTheRun) {
    // A close error ends the run with it after the other tests ran.
    connector.script["a"] = {ok(3)};
    connector.script["b"] = {{1, Outcome::CloseError}};
    connector.script["c"] = {ok(4)};
    EXPECT_THROW(run_all({node("a"), node("b"), node("c")}), std::runtime_error);
    EXPECT_TRUE(connector.script["c"].empty());
    // A failing resolver starts no test.
    connector.calls.clear();
    EXPECT_THROW(
        run_all({node("a")},
                [](const NodeRecord&) -> std::optional<QString> { throw std::invalid_argument("bad"); }),
        std::invalid_argument);
    EXPECT_TRUE(connector.calls.empty());
    // A cancelled run ends with the cancellation.
    connector.script["a"] = {ok(3)};
    CancelToken token;
    token.cancel();
    connector.suspend = true;
    EXPECT_THROW(run_to_completion(service.test_all({node("a")}, {}, token)), OperationCancelled);
}

TEST(LatencyService, Classify) {
    const std::vector<std::pair<int, const char*>> table = {{-1, "red"},     {0, "green"},     {200, "green"},
                                                            {201, "orange"}, {1000, "orange"}, {1001, "red"}};
    for (const auto& [ms, colour] : table) EXPECT_EQ(LatencyService::classify(ms), QString(colour)) << ms;
}

// Over real loopback sockets with the real clock.
TEST(LatencyServiceLoopback, MeasuresOpenClosedAndStalledPorts) {
    QTcpServer open_server;
    ASSERT_TRUE(open_server.listen(QHostAddress::LocalHost, 0));
    QObject::connect(&open_server, &QTcpServer::newConnection, [&] {
        while (QTcpSocket* s = open_server.nextPendingConnection()) s->deleteLater();
    });
    // Refuses every connect, and no other socket on the machine is handed it meanwhile.
    const testsupport::PortReservation closed_reservation;
    const quint16 closed_port = closed_reservation.port();
    testsupport::StalledListener stalled;

    LatencyService service(system_tcp_connector(), system_clock(), {300ms, 0ms, 0ms});
    const auto result = run_to_completion(service.test_all(
        {loopback_node("127.0.0.1", open_server.serverPort(), "open"),
         loopback_node("localhost", open_server.serverPort(), "by-name"),
         loopback_node("127.0.0.1", closed_port, "closed"),
         loopback_node("127.0.0.1", stalled.port(), "stalled"), loopback_node("127.0.0.1", 0, "no-port")}));
    EXPECT_GE(result.value("open"), 1);
    EXPECT_LT(result.value("open"), 300);
    EXPECT_GE(result.value("by-name"), 1);
    EXPECT_EQ(result.value("closed"), -1);
    EXPECT_EQ(result.value("stalled"), -1);
    EXPECT_EQ(result.value("no-port"), -1);
}

// Real sockets with a clock that never moves: every success measures 1 ms, so equal results are certain.
TEST(LatencyServiceLoopback, ReTestsEqualResultsOverRealSockets) {
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    int accepted = 0;
    QObject::connect(&server, &QTcpServer::newConnection, [&] {
        while (QTcpSocket* s = server.nextPendingConnection()) {
            ++accepted;
            s->deleteLater();
        }
    });
    // Refuses every connect, and no other socket on the machine is handed it meanwhile.
    const testsupport::PortReservation closed_reservation;
    const quint16 closed_port = closed_reservation.port();
    FakeClock still;
    LatencyService service(system_tcp_connector(), still, {2000ms, 0ms, 0ms});
    const auto open_node = [&](const char* fingerprint) {
        return loopback_node("127.0.0.1", server.serverPort(), fingerprint);
    };

    // Two equal successes: one pass plus two tries each.
    auto result = run_to_completion(service.test_all({open_node("a"), open_node("b")}));
    EXPECT_EQ(result, (QHash<QString, int>{{"a", 1}, {"b", 1}}));
    EXPECT_TRUE(QTest::qWaitFor([&] { return accepted >= 6; }, testsupport::FAIL_SAFE_MS));
    QCoreApplication::processEvents();
    EXPECT_EQ(accepted, 6);

    // A closed port among them: no re-test.
    accepted = 0;
    result = run_to_completion(
        service.test_all({open_node("a"), open_node("b"), loopback_node("127.0.0.1", closed_port, "c")}));
    EXPECT_EQ(result, (QHash<QString, int>{{"a", 1}, {"b", 1}, {"c", -1}}));
    EXPECT_TRUE(QTest::qWaitFor([&] { return accepted >= 2; }, testsupport::FAIL_SAFE_MS));
    QCoreApplication::processEvents();
    EXPECT_EQ(accepted, 2);
}

// A clock that the GUI thread finds a second later each time it looks, as a GUI thread kept busy elsewhere
// would; on any other thread it reads what the GUI thread saw last.
class BusyGuiClock final : public Clock {
public:
    WallTime now() const override { return {}; }
    double monotonic() const override {
        if (QThread::currentThread() == QCoreApplication::instance()->thread()) return seconds_ += 1.0;
        return seconds_.load();
    }

private:
    mutable std::atomic<double> seconds_{1000.0};
};

TEST(LatencyServiceLoopback, FiguresHoldTheNetworksTimeNotTheWaitForABusyWindow) {
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    QObject::connect(&server, &QTcpServer::newConnection, [&] {
        while (QTcpSocket* s = server.nextPendingConnection()) s->deleteLater();
    });
    // Refuses every connect, and no other socket on the machine is handed it meanwhile.
    const testsupport::PortReservation closed_reservation;
    const quint16 closed_port = closed_reservation.port();
    BusyGuiClock clock;
    LatencyService service(system_tcp_connector(), clock, {2000ms, 0ms, 0ms});

    std::vector<NodeRecord> targets;
    for (int i = 0; i < 8; ++i) {
        targets.push_back(loopback_node("127.0.0.1", server.serverPort(), QStringLiteral("open-%1").arg(i)));
    }
    targets.push_back(loopback_node("127.0.0.1", closed_port, "closed"));
    const auto result = run_to_completion(service.test_all(targets));
    for (int i = 0; i < 8; ++i) EXPECT_EQ(result.value(QStringLiteral("open-%1").arg(i)), 1) << i;
    EXPECT_EQ(result.value("closed"), -1);
    EXPECT_EQ(run_to_completion(service.test_node(targets.front())), 1);
}

// The run in a child of its own under a low open-file limit (the limit is the child's): the program's
// start-up raises the soft limit to the hard one, and the run keeps its connections within what is left.
// Nodes that never answer hold their descriptors for the whole time-out, more of them than the limit leaves
// room for.
TEST(LatencyServiceLoopback, EveryReachableNodeIsReportedUnderALowOpenFileLimit) {
    QTcpServer server;
    server.setListenBacklogSize(1024);
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    QObject::connect(&server, &QTcpServer::newConnection, [&] {
        while (QTcpSocket* s = server.nextPendingConnection()) s->deleteLater();
    });
    // Refuses every connect, and no other socket on the machine is handed it meanwhile.
    const testsupport::PortReservation closed_reservation;
    const quint16 closed_port = closed_reservation.port();
    testsupport::StalledListener stalled;
    const QString open = QString::number(server.serverPort());
    const QString closed = QString::number(closed_port);
    const QString silent = QString::number(stalled.port());

    QProcess child;
    child.start(
        QStringLiteral("/bin/sh"),
        {QStringLiteral("-c"), QStringLiteral("ulimit -Sn 40 && ulimit -Hn 160 && exec \"$0\" \"$@\""),
         QStringLiteral(LATENCY_RUN_PATH), QStringLiteral("1000"), silent + QStringLiteral(":200"),
         open + QStringLiteral(":400"), closed + QStringLiteral(":10")});
    ASSERT_TRUE(child.waitForStarted(5000));
    // The loop serves the child's connections meanwhile.
    const bool ended =
        QTest::qWaitFor([&] { return child.state() == QProcess::NotRunning; }, testsupport::FAIL_SAFE_MS);
    if (!ended) {
        child.kill();
        child.waitForFinished(5000);
    }
    ASSERT_TRUE(ended);
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(child.exitCode(), 0) << child.readAllStandardError().toStdString();
    const QStringList lines =
        QString::fromUtf8(child.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
    EXPECT_EQ(lines, QStringList({"limit 40 160", silent + " 0 200", open + " 400 0", closed + " 0 10"}));
}

}  // namespace
