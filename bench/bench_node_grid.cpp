// The node grid with 500, 5,000 and 10,000 nodes (flags from the cache, latencies, the selected card): the
// first fill of the empty grid, a rebuild after the list came in another order (as a synchronisation may
// bring it) and an in-place refresh, each against building the same number of plain frames of three labels,
// measured in the same run. Every count includes showing, laying out and painting what was built, so the
// cards' style sheets and shadows are paid for. A rebuild in proportion to the nodes keeps its ratio to the
// frames, and its time per node, about the same at every size; one that lays the grid out again for every
// card grows tenfold from 500 to 5,000.
//
// The pointer rests on the grid, as it does when a user clicks there: a widget shown under it makes the
// toolkit look for the widget under the pointer among all of the window's children. The bench runs offscreen
// unless QT_QPA_PLATFORM names a platform; on a real X server (for example
// `xvfb-run -a env QT_QPA_PLATFORM=xcb build/bench/mossgate_bench --benchmark_filter=NodeGrid`) each look-up
// also asks the server where the pointer is.
#include <benchmark/benchmark.h>

#include <QBuffer>
#include <QCoreApplication>
#include <QCursor>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QScrollArea>
#include <memory>
#include <vector>

#include "mossgate/ui/node_grid.h"
#include "mossgate/ui/widgets/flag_icons.h"
#include "support/controller_harness.h"

using namespace mossgate;

namespace {

const char* const COUNTRIES[] = {"US", "JP", "DE", "SG", "HK", "GB", "FR", "NL"};

void settle() {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
}

std::vector<NodeRecord> bench_nodes(int count) {
    std::vector<NodeRecord> nodes;
    for (int n = 1; n <= count; ++n) {
        NodeRecord node;
        node.index = n;
        node.uuid = QStringLiteral("uuid-%1").arg(n);
        node.address = QStringLiteral("10.%1.%2.%3").arg(n / 65536).arg((n / 256) % 256).arg(n % 256);
        node.port = 443;
        node.host = QStringLiteral("n%1.example").arg(n);
        node.path = QStringLiteral("/ws");
        node.country_code = QString::fromLatin1(COUNTRIES[n % 8]);
        node.fingerprint = QStringLiteral("fp-%1").arg(n);
        node.latency_ms = (n * 37) % 1400 - 20;
        nodes.push_back(node);
    }
    return nodes;
}

// Moves the pointer onto `widget`'s middle and waits, within a bound, until the window has taken it in.
bool rest_pointer_on(QWidget& widget) {
    QCursor::setPos(widget.mapToGlobal(widget.rect().center()));
    QElapsedTimer waited;
    waited.start();
    while (!widget.underMouse() && waited.elapsed() < 5000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    return widget.underMouse();
}

void cache_flags(const QString& folder) {
    QDir().mkpath(folder);
    QImage flag(80, 53, QImage::Format_ARGB32);
    flag.fill(Qt::darkBlue);
    for (const char* code : COUNTRIES) {
        QFile file(folder + QLatin1Char('/') + QString::fromLatin1(code).toLower() + QStringLiteral(".png"));
        if (file.open(QIODevice::WriteOnly)) flag.save(&file, "PNG");
    }
}

// The baseline: the same number of frames of three plain labels in a two-column grid, built before the area
// is shown and then shown, laid out and painted at once.
double build_plain_frames(const std::vector<NodeRecord>& nodes) {
    QElapsedTimer timer;
    timer.start();
    {
        QScrollArea area;
        area.setWidgetResizable(true);
        auto* container = new QWidget(&area);
        auto* grid = new QGridLayout(container);
        int index = 0;
        for (const NodeRecord& node : nodes) {
            auto* frame = new QFrame(container);
            frame->setFixedWidth(246);
            auto* layout = new QHBoxLayout(frame);
            layout->addWidget(new QLabel(node.country_code, frame));
            layout->addWidget(new QLabel(node.address, frame));
            layout->addWidget(new QLabel(QString::number(node.latency_ms.value_or(0)), frame));
            grid->addWidget(frame, index / 2, index % 2, 1, 1, Qt::AlignHCenter);
            ++index;
        }
        area.setWidget(container);
        area.resize(602, 498);
        area.show();
        settle();
    }
    settle();
    return timer.nsecsElapsed() / 1e9;
}

void BM_NodeGridAgainstPlainFrames(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    testsupport::ControllerHarness harness;
    harness.platform.image_fetch_error = QStringLiteral("offline");
    cache_flags(harness.paths.flags_cache_dir);
    AppController& controller = harness.make_controller();
    // Every flag is cached; a download could not leave this machine anyway.
    FlagIconProvider::Options flags;
    flags.url_template = QStringLiteral("https://127.0.0.1:1/w80/{code}.png");
    FlagIconProvider provider(harness.paths, flags);
    const std::vector<NodeRecord> nodes = bench_nodes(count);
    // The same nodes in another order: every card is built anew.
    std::vector<NodeRecord> reordered(nodes.rbegin(), nodes.rend());

    double plain = 0;
    double first = 0;
    double rebuild = 0;
    double in_place = 0;
    for (auto _ : state) {
        plain += build_plain_frames(nodes);

        NodeGrid grid(controller, provider);
        grid.resize(602, 498);
        grid.show();
        if (!rest_pointer_on(grid)) state.SkipWithError("the pointer did not reach the grid");
        // The first fill of the empty grid, as the window's first paint after start-up has it.
        controller.nodes = nodes;
        controller.state.selected_node_fingerprint = QStringLiteral("fp-7");
        QElapsedTimer timer;
        timer.start();
        grid.refresh_nodes();
        settle();
        first += timer.nsecsElapsed() / 1e9;

        controller.nodes = reordered;
        timer.restart();
        grid.refresh_nodes();
        settle();
        rebuild += timer.nsecsElapsed() / 1e9;

        // A latency run's end: the same nodes with new numbers and another selection.
        for (NodeRecord& node : controller.nodes) node.latency_ms = node.latency_ms.value_or(0) + 1;
        controller.state.selected_node_fingerprint = QStringLiteral("fp-8");
        timer.restart();
        grid.refresh_nodes();
        settle();
        in_place += timer.nsecsElapsed() / 1e9;
        if (grid.node_cards().size() != count) state.SkipWithError("the grid lost cards");
    }
    state.SetLabel(QGuiApplication::platformName().toStdString());
    const double runs = static_cast<double>(state.iterations());
    state.counters["plain_s"] = plain / runs;
    state.counters["first_s"] = first / runs;
    state.counters["rebuild_s"] = rebuild / runs;
    state.counters["in_place_s"] = in_place / runs;
    state.counters["plain_us_per_node"] = plain / runs / count * 1e6;
    state.counters["rebuild_us_per_node"] = rebuild / runs / count * 1e6;
    state.counters["in_place_us_per_node"] = in_place / runs / count * 1e6;
    state.counters["first_vs_plain"] = first / plain;
    state.counters["rebuild_vs_plain"] = rebuild / plain;
    state.counters["in_place_vs_plain"] = in_place / plain;
}

}  // namespace

BENCHMARK(BM_NodeGridAgainstPlainFrames)->Arg(500)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_NodeGridAgainstPlainFrames)->Arg(5000)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_NodeGridAgainstPlainFrames)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(1);
