// A latency run over many nodes lasts as long as its slowest test: every connect of the first pass is in
// flight at once. Reports the run's time against the time of one test of a never-answering node, measured in
// the same run.
#include <benchmark/benchmark.h>

#include <QElapsedTimer>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>

#include "mossgate/services/latency_service.h"
#include "support/stalled_listener.h"

using namespace mossgate;

namespace {

constexpr int NODES = 500;
constexpr int NEVER_ANSWERING = 50;

void BM_LatencyTestAllAgainstSlowestSingleTest(benchmark::State& state) {
    QTcpServer server;
    server.setListenBacklogSize(1024);
    if (!server.listen(QHostAddress::LocalHost, 0)) {
        state.SkipWithError("cannot listen on loopback");
        return;
    }
    QObject::connect(&server, &QTcpServer::newConnection, [&server] {
        while (QTcpSocket* socket = server.nextPendingConnection()) socket->deleteLater();
    });
    testsupport::StalledListener stalled;

    std::vector<NodeRecord> targets;
    for (int i = 0; i < NODES; ++i) {
        NodeRecord node;
        node.address = QStringLiteral("127.0.0.1");
        node.port = i % (NODES / NEVER_ANSWERING) != 0 ? server.serverPort() : stalled.port();
        node.fingerprint = QStringLiteral("node-%1").arg(i);
        targets.push_back(node);
    }
    NodeRecord never_answering = targets.front();
    LatencyService service;

    double all = 0;
    double single = 0;
    int failed = 0;
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        const int one = run_to_completion(service.test_node(never_answering));
        single += timer.nsecsElapsed() / 1e9;
        benchmark::DoNotOptimize(one);

        timer.restart();
        const auto result = run_to_completion(service.test_all(targets));
        all += timer.nsecsElapsed() / 1e9;
        failed = static_cast<int>(std::count_if(result.begin(), result.end(), [](int v) { return v < 0; }));
    }
    state.counters["test_all_s"] = all / state.iterations();
    state.counters["slowest_single_s"] = single / state.iterations();
    state.counters["ratio_to_slowest_single"] = all / single;
    state.counters["failed_nodes"] = failed;
}

}  // namespace

BENCHMARK(BM_LatencyTestAllAgainstSlowestSingleTest)->Iterations(1)->Unit(benchmark::kSecond);
