// Logging throughput through the configured console + rotating-file pair, against fwrite of the same lines.
#include <benchmark/benchmark.h>

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <cstdio>

#include "mossgate/logging_utils.h"
#include "mossgate/paths.h"

using namespace mossgate;

namespace {

// Records per iteration for both sides: the logger and the plain file each get this many, so their
// times compare directly.
constexpr int RECORDS = 20000;

// The time covers opening, writing, flushing and closing. Mode "ab" appends, so repeated calls on
// one path keep adding to the same file: three iterations leave 60,000 lines.
double seconds_for_plain_file(const QString& path, const std::vector<std::string>& lines) {
    QElapsedTimer timer;
    timer.start();
    std::FILE* file = std::fopen(path.toLocal8Bit().constData(), "ab");
    for (const auto& line : lines) {
        std::fwrite(line.data(), 1, line.size(), file);
        std::fflush(file);  // the log flushes every record too
    }
    std::fclose(file);
    return timer.nsecsElapsed() / 1e9;
}

void BM_LoggingAgainstPlainFile(benchmark::State& state) {
    QTemporaryDir temp;
    AppPaths paths;
    paths.runtime_root = temp.path();
    paths.runtime_core_dir = temp.path() + "/core";
    paths.ads_cache_dir = temp.path() + "/ads/cache";
    paths.flags_cache_dir = temp.path() + "/flags/cache";
    paths.logs_dir = temp.path() + "/logs";
    // Console output goes nowhere here, as in the windowed program without a console.
    std::FILE* saved = std::freopen("/dev/null", "w", stderr);
    (void)saved;
    // stderr is already redirected here and stays so for the rest of the process, as nothing below
    // restores it.
    reset_logging_for_tests();
    configure_logging(paths);
    const Logger log = get_logger("mossgate.bench.logging");

    std::vector<std::string> lines;
    lines.reserve(RECORDS);
    for (int i = 0; i < RECORDS; ++i) {
        // Same wording as the timed log call. Rendering happens here, outside the clock, so the
        // baseline pays for writing alone while the logger also pays for formatting.
        const std::string text = "Proxy connection to node " + std::to_string(i) + " established";
        spdlog::details::log_msg msg("mossgate.bench.logging", spdlog::level::info, text);
        lines.push_back(format_record(msg));
    }

    double logged = 0;
    double plain = 0;
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        for (int i = 0; i < RECORDS; ++i) log->info("Proxy connection to node {} established", i);
        logged += timer.nsecsElapsed() / 1e9;
        plain += seconds_for_plain_file(temp.path() + "/plain.log", lines);
    }
    // Total records over total seconds: 60,000 records in 1.5 s give 40,000.
    state.counters["records_per_s"] = benchmark::Counter(RECORDS * state.iterations() / logged);
    state.counters["ratio_to_plain_file"] = logged / plain;
    // Must come before the function ends, when temp's destructor removes the folder holding
    // logs_dir.
    reset_logging_for_tests();
}

}  // namespace

BENCHMARK(BM_LoggingAgainstPlainFile)->Iterations(3)->Unit(benchmark::kMillisecond);
