// latency_run TIMEOUT_MS PORT:COUNT...
// Raises its open-file limit as the program does at start-up, then measures, in one latency run with a
// connect time-out of TIMEOUT_MS, COUNT nodes on 127.0.0.1:PORT for each group in the order given, and
// prints:
//   limit BEFORE AFTER
//   PORT MEASURED FAILED     (one line a group: its nodes measured at 1 ms or more, and those measured -1)
// It ends with 0 once the run is over, 2 on bad arguments.
#include <QCoreApplication>
#include <QStringList>
#include <chrono>
#include <cstdio>
#include <utility>
#include <vector>

#include "mossgate/async.h"
#include "mossgate/platform/platform.h"
#include "mossgate/services/latency_service.h"

using namespace mossgate;

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    if (arguments.size() < 3) return 2;
    LatencyTimings timings;
    timings.connect_timeout = std::chrono::milliseconds(arguments[1].toInt());
    std::vector<std::pair<int, int>> groups;
    for (qsizetype i = 2; i < arguments.size(); ++i) {
        const QStringList group = arguments[i].split(QLatin1Char(':'));
        if (group.size() != 2) return 2;
        groups.emplace_back(group[0].toInt(), group[1].toInt());
    }

    const auto limit = platform::system_platform().raise_open_file_limit();
    std::printf("limit %zu %zu\n", limit ? limit->before : 0, limit ? limit->after : 0);

    std::vector<NodeRecord> nodes;
    for (std::size_t g = 0; g < groups.size(); ++g) {
        for (int i = 0; i < groups[g].second; ++i) {
            NodeRecord node;
            node.address = QStringLiteral("127.0.0.1");
            node.port = groups[g].first;
            node.fingerprint = QStringLiteral("%1-%2").arg(g).arg(i);
            nodes.push_back(node);
        }
    }
    LatencyService service(system_tcp_connector(), system_clock(), timings);
    const auto results = run_to_completion(service.test_all(nodes));
    for (std::size_t g = 0; g < groups.size(); ++g) {
        int measured = 0;
        int failed = 0;
        for (int i = 0; i < groups[g].second; ++i) {
            const int value = results.value(QStringLiteral("%1-%2").arg(g).arg(i));
            if (value >= 1) ++measured;
            if (value == -1) ++failed;
        }
        std::printf("%d %d %d\n", groups[g].first, measured, failed);
    }
    return 0;
}
