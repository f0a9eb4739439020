// A burst of 100,000 core output lines through the controller's reader-thread path (each line tested on the
// reader thread, one queued call per matching line, run on the controller's thread), against only testing the
// same lines on one thread.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QStringList>
#include <QThread>
#include <chrono>
#include <thread>

#include "mossgate/controller.h"
#include "mossgate/time_utils.h"
#include "support/controller_harness.h"

using namespace mossgate;

namespace {

constexpr int BURST_LINES = 100'000;

QStringList burst() {
    QStringList lines;
    lines.reserve(BURST_LINES);
    for (int i = 0; i < BURST_LINES; ++i) {
        lines.append(
            QStringLiteral("\x1b[36mINFO\x1b[0m[0042] [%1 0ms] outbound/vless[proxy]: outbound connection "
                           "to site%2.example:443")
                .arg(1'000'000 + i)
                .arg(i % 977));
    }
    return lines;
}

void BM_ProxyRequestCounting(benchmark::State& state) {
    const QStringList lines = burst();
    testsupport::ControllerHarness harness;
    AppController& controller = harness.make_controller();
    controller.connection_state = ConnectionState::CONNECTED;
    controller._monitored_node_host = QStringLiteral("n1.example");
    controller._event_loop = QThread::currentThread();
    // A burst this size starts the cool-down at its 107th line; the cool-down is in force from the start
    // here, so every line takes the same path: tested, posted, and refused by the counting step after its
    // refresh and limit tests. Nothing is saved, so the file system does not blur the measure.
    controller.state.personal_usage_day = controller._current_personal_usage_day();
    controller.state.traffic_rate_limited_until =
        format_cst_timestamp(harness.clock.now() + std::chrono::hours(1));

    double path_seconds = 0;
    double match_seconds = 0;
    for (auto _ : state) {
        bool drained = false;
        QElapsedTimer timer;
        timer.start();
        std::thread reader([&] {
            for (const QString& line : lines) controller._handle_singbox_output(line);
            // Calls posted to one object run in their order: this one runs after every count.
            QMetaObject::invokeMethod(&controller, [&drained] { drained = true; }, Qt::QueuedConnection);
        });
        while (!drained)
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
        path_seconds += timer.nsecsElapsed() / 1e9;
        reader.join();

        timer.restart();
        int matching = 0;
        for (const QString& line : lines) matching += AppController::_is_proxy_request_log(line) ? 1 : 0;
        benchmark::DoNotOptimize(matching);
        match_seconds += timer.nsecsElapsed() / 1e9;
    }
    state.counters["reader_path_ms"] = 1000 * path_seconds / state.iterations();
    state.counters["match_only_ms"] = 1000 * match_seconds / state.iterations();
    state.counters["ratio_to_match_only"] = path_seconds / match_seconds;
    state.counters["lines"] = BURST_LINES;
}

}  // namespace

BENCHMARK(BM_ProxyRequestCounting)->Unit(benchmark::kMillisecond)->Iterations(5);
