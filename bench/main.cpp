// Benchmark entry: a Qt application object first, so benchmarks can run coroutines and sockets and build
// widgets (offscreen unless a platform is named).
#include <benchmark/benchmark.h>

#include <QApplication>

#include "mossgate/app.h"

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ::benchmark::Initialize(&argc, argv);
    if (::benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    ::benchmark::RunSpecifiedBenchmarks();
    ::benchmark::Shutdown();
    mossgate::flush_deferred_deletes();
    return 0;
}
