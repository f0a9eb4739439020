// A latency run over 500 and 5,000 nodes on this machine, one in ten of them never answering. The run lasts
// as long as its slowest test: every connect of the first pass is in flight at once (within the open-file
// limit, raised first as the program's start-up does). Reports the run's time against the time of one test
// of a never-answering node, measured in the same run, and what the answering nodes read: a connect and close
// on loopback takes well under a millisecond, so anything above a few milliseconds is the program's own
// delay, not the network's.
#include <benchmark/benchmark.h>

#include <QElapsedTimer>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <algorithm>
#include <vector>

#include "mossgate/platform/platform.h"
#include "mossgate/services/latency_service.h"
#include "support/stalled_listener.h"

using namespace mossgate;

namespace {

constexpr int NEVER_ANSWERING_ONE_IN = 10;

void BM_LatencyTestAllAgainstSlowestSingleTest(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    platform::system_platform().raise_open_file_limit();
    QTcpServer server;
    server.setListenBacklogSize(4096);
    if (!server.listen(QHostAddress::LocalHost, 0)) {
        state.SkipWithError("cannot listen on loopback");
        return;
    }
    QObject::connect(&server, &QTcpServer::newConnection, [&server] {
        while (QTcpSocket* socket = server.nextPendingConnection()) socket->deleteLater();
    });
    testsupport::StalledListener stalled;

    std::vector<NodeRecord> targets;
    for (int i = 0; i < count; ++i) {
        NodeRecord node;
        node.address = QStringLiteral("127.0.0.1");
        node.port = i % NEVER_ANSWERING_ONE_IN != 0 ? server.serverPort() : stalled.port();
        node.fingerprint = QStringLiteral("node-%1").arg(i);
        targets.push_back(node);
    }
    NodeRecord never_answering = targets.front();
    LatencyService service;

    double all = 0;
    double single = 0;
    int failed = 0;
    std::vector<int> answered;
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
        answered.clear();
        for (const int value : result) {
            if (value >= 0) answered.push_back(value);
        }
    }
    std::sort(answered.begin(), answered.end());
    state.counters["test_all_s"] = all / state.iterations();
    state.counters["slowest_single_s"] = single / state.iterations();
    state.counters["ratio_to_slowest_single"] = all / single;
    state.counters["failed_nodes"] = failed;
    state.counters["expected_failed"] = (count + NEVER_ANSWERING_ONE_IN - 1) / NEVER_ANSWERING_ONE_IN;
    if (!answered.empty()) {
        state.counters["answered_median_ms"] = answered[answered.size() / 2];
        state.counters["answered_max_ms"] = answered.back();
    }
}

}  // namespace

BENCHMARK(BM_LatencyTestAllAgainstSlowestSingleTest)
    ->Arg(500)
    ->Arg(5000)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
