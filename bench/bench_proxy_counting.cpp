// A burst of 100,000 core output lines through the controller's reader-thread path (the stand-in core prints
// them, the core manager's reader tests each line on its thread and queues one call per matching line, the
// controller's thread counts it), against only testing the same lines on one thread.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QStringList>
#include <chrono>
#include <stdexcept>

#include "mossgate/controller.h"
#include "mossgate/time_utils.h"
#include "support/controller_harness.h"
#include "support/core_bursts.h"

using namespace mossgate;
using testsupport::ControllerHarness;
using testsupport::CoreBursts;

namespace {

constexpr int BURST_LINES = 100'000;

QStringList burst() {
    QStringList lines;
    lines.reserve(BURST_LINES);
    for (int i = 0; i < BURST_LINES; ++i) {
        lines.append(QStringLiteral("\x1b[36mINFO\x1b[0m[0042] [%1 0ms] outbound/vless[proxy]: outbound "
                                    "connection to site%2.example:443")
                         .arg(1'000'000 + i)
                         .arg(i % 977));
    }
    return lines;
}

void BM_ProxyRequestCounting(benchmark::State& state) {
    const QStringList lines = burst();
    QStringList lines_then_exit = lines;
    lines_then_exit.append(CoreBursts::EXIT);
    ControllerHarness harness;
    CoreBursts core(harness.temp.path());
    harness.write_vault(ControllerHarness::node_items(1));
    AppController& controller = harness.make_controller();
    if (!controller.preload()) throw std::runtime_error("preload ended the program");

    double path_seconds = 0;
    double match_seconds = 0;
    for (auto _ : state) {
        run_to_completion(controller.connect_selected());
        if (controller.connection_state != ConnectionState::CONNECTED)
            throw std::runtime_error("not connected");
        // A burst this size starts the cool-down at its 107th line, and the disconnect that follows would cut
        // it short. With the cool-down in force from the start, every line takes the same path: tested,
        // queued, and refused by the counting step after its refresh and limit tests; nothing is saved. The
        // core's end is reported after its last line was counted.
        controller.state.traffic_rate_limited_until =
            format_cst_timestamp(harness.clock.now() + std::chrono::hours(1));
        QElapsedTimer timer;
        timer.start();
        core.burst(lines_then_exit);
        while (controller.connection_state != ConnectionState::ERROR) {
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
        }
        path_seconds += timer.nsecsElapsed() / 1e9;
        run_to_completion(controller.disconnect());
        controller.state.traffic_rate_limited_until.reset();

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

BENCHMARK(BM_ProxyRequestCounting)->Unit(benchmark::kMillisecond)->Iterations(3);
