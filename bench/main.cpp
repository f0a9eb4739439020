// Benchmark entry: a Qt application object first, so benchmarks can run coroutines and sockets.
#include <benchmark/benchmark.h>

#include <QCoreApplication>

#include "mossgate/app.h"

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::benchmark::Initialize(&argc, argv);
    if (::benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    ::benchmark::RunSpecifiedBenchmarks();
    ::benchmark::Shutdown();
    mossgate::flush_deferred_deletes();
    return 0;
}
