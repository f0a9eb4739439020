// Start-to-ready of the stand-in core through SingboxManager (file refresh, pipe, readers, readiness wait),
// against spawning the same program with a plain configuration file and reading its ready line directly.
#include <benchmark/benchmark.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <string>

#include "mossgate/async.h"
#include "mossgate/platform/platform.h"
#include "mossgate/services/runtime_resources.h"
#include "mossgate/services/singbox_manager.h"
#include "support/temp_app_paths.h"

using namespace mossgate;

namespace {

const QString CONFIG = QStringLiteral(
    "{\n  \"log\": {\n    \"level\": \"info\"\n  },\n  \"outbounds\": [\n    {\n      \"type\": \"direct\",\n"
    "      \"tag\": \"direct\"\n    }\n  ]\n}");

// Spawns the core directly and blocks until its ready line arrives; returns the seconds it took.
double direct_start(const QString& program, const QString& config_file, const QString& folder) {
    QElapsedTimer timer;
    timer.start();
    auto child = platform::platform().start_hidden_child(
        {program,
         {QStringLiteral("run"), QStringLiteral("-c"), config_file, QStringLiteral("-D"), folder},
         folder});
    const auto out = child->standard_output();
    std::string seen;
    char buffer[4096];
    // One read can end in the middle of the marker, so the search runs over everything received so
    // far, not just the latest chunk. A count of zero means the output has ended, and the loop
    // stops instead of spinning.
    while (seen.find("sing-box started") == std::string::npos) {
        const std::size_t count = out->read(buffer, sizeof buffer);
        if (count == 0) break;
        seen.append(buffer, count);
    }
    const double elapsed = timer.nsecsElapsed() / 1e9;
    child->kill();
    child->wait_for_exit(std::chrono::seconds(5));
    return elapsed;
}

// Each iteration times a managed start, stops that core, then times a direct one, so the two never
// run side by side. The library's own time column covers both starts and both stops; only the
// counters separate them.
void BM_SingboxStartToReady(benchmark::State& state) {
    QTemporaryDir temp;
    const AppPaths paths = testsupport::temp_app_paths(temp.path());
    QDir().mkpath(paths.source_core_dir);
    QFile::copy(QStringLiteral(FAKE_SINGBOX_PATH), paths.source_core_dir + "/sing-box");
    RuntimeResourceManager resources(paths);
    resources.ensure();
    const QString config_file = temp.filePath("config.json");
    {
        // The inner scope closes the file, which flushes it, before any directly started core
        // reads it.
        QFile file(config_file);
        file.open(QIODevice::WriteOnly);
        file.write(CONFIG.toUtf8());
    }
    SingboxManager::Timings timings;
    // With both pauses at zero, the managed figure holds work rather than configured waiting.
    timings.settle_pause = std::chrono::milliseconds(0);
    timings.ready_settle = std::chrono::milliseconds(0);
    QObject receiver;
    SingboxManager manager(resources, &receiver, [](const QString&) {}, timings);

    double managed = 0;
    double direct = 0;
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        run_to_completion(manager.start(CONFIG));
        managed += timer.nsecsElapsed() / 1e9;
        manager.stop_sync();
        direct += direct_start(resources.singbox_path(), config_file, paths.runtime_core_dir);
    }
    // The sums are in seconds: 0.6 s over 60 iterations gives 10 ms. The ratio divides the two
    // sums directly, since the iteration count cancels out.
    state.counters["manager_ms"] = 1000 * managed / state.iterations();
    state.counters["direct_ms"] = 1000 * direct / state.iterations();
    state.counters["ratio_to_direct"] = managed / direct;
}

}  // namespace

BENCHMARK(BM_SingboxStartToReady)->Iterations(60)->Unit(benchmark::kMillisecond);
