#include "mossgate/services/latency_service.h"

#include <QDeadlineTimer>
#include <QNetworkProxy>
#include <QTcpSocket>
#include <algorithm>
#include <cmath>
#include <exception>

#include "mossgate/text_utils.h"

namespace mossgate {

namespace {

using std::chrono::milliseconds;

// Whole milliseconds, an exact half going to the even neighbour, never below 1: a success is never 0.
int round_latency(double ms) {
    return std::max(1, static_cast<int>(std::nearbyint(ms)));
}

class QtTcpConnector final : public TcpConnector {
public:
    QCoro::Task<bool> connect_and_close(QString host, int port, milliseconds timeout,
                                        CancelToken token) override {
        token.throw_if_cancelled();
        if (port < 1 || port > 65535) co_return false;
        // One deadline for the name lookup and the connect together.
        const QDeadlineTimer deadline(timeout);
        QTcpSocket socket;
        socket.setProxy(QNetworkProxy::NoProxy);
        socket.connectToHost(host, static_cast<quint16>(port));
        while (socket.state() != QAbstractSocket::ConnectedState) {
            if (socket.state() == QAbstractSocket::UnconnectedState) co_return false;
            const auto remaining = std::chrono::ceil<milliseconds>(deadline.remainingTimeAsDuration());
            if (remaining <= milliseconds::zero()) {
                socket.abort();
                co_return false;
            }
            co_await wait_for_signal(&socket, &QAbstractSocket::stateChanged, token, remaining);
        }
        socket.disconnectFromHost();
        while (socket.state() != QAbstractSocket::UnconnectedState) {
            co_await wait_for_signal(&socket, &QAbstractSocket::stateChanged, token);
        }
        co_return true;
    }
};

}  // namespace

TcpConnector& system_tcp_connector() {
    static QtTcpConnector connector;
    return connector;
}

LatencyService::LatencyService(TcpConnector& connector, Clock& clock, LatencyTimings timings)
    : connector_(connector), clock_(clock), timings_(timings) {}

QCoro::Task<int> LatencyService::test_node(NodeRecord node, std::optional<QString> target_address,
                                           CancelToken token) {
    const QString address = target_address && !target_address->isEmpty() ? *target_address : node.address;
    // The awaited value goes into a local first: g++ 12 mishandles `co_return co_await`.
    const int latency = co_await _measure(address, node.port, token);
    co_return latency;
}

QCoro::Task<int> LatencyService::_measure(QString address, int port, CancelToken token) {
    const QString host = strip(address);
    if (host.isEmpty()) co_return -1;
    const double start = clock_.monotonic();
    const bool connected = co_await connector_.connect_and_close(host, port, timings_.connect_timeout, token);
    if (!connected) co_return -1;
    const double end = clock_.monotonic();
    // Whole nanoseconds first, as a nanosecond clock would give them: the seconds of a double carry noise
    // far below that, which must not tip an exact half.
    const auto elapsed_ns = std::llround((end - start) * 1e9);
    co_return round_latency(static_cast<double>(elapsed_ns) / 1e6);
}

QCoro::Task<int> LatencyService::_retest(QString address, int port, CancelToken token) {
    const int first = co_await _measure(address, port, token);
    co_await sleep_for(timings_.retest_pause, token);
    const int second = co_await _measure(address, port, token);
    double sum = 0;
    int count = 0;
    for (const int value : {first, second}) {
        if (value < 0) continue;
        sum += value;
        ++count;
    }
    co_return count == 0 ? -1 : round_latency(sum / count);
}

QCoro::Task<QHash<QString, int>> LatencyService::test_all(std::vector<NodeRecord> nodes,
                                                          AddressResolver address_resolver,
                                                          CancelToken token) {
    // Every address is settled before the first connect, so a failing resolver starts no test.
    std::vector<QString> addresses;
    addresses.reserve(nodes.size());
    for (const NodeRecord& node : nodes) {
        std::optional<QString> resolved = address_resolver ? address_resolver(node) : std::nullopt;
        addresses.push_back(resolved && !resolved->isEmpty() ? *resolved : node.address);
    }

    // First pass: all connects in flight at once. An error of one test does not stop the others; the first
    // error in node order is raised once all have ended.
    std::vector<QCoro::Task<int>> pending;
    pending.reserve(nodes.size());
    for (std::size_t i = 0; i < nodes.size(); ++i)
        pending.push_back(_measure(addresses[i], nodes[i].port, token));
    std::vector<int> results(nodes.size(), -1);
    std::exception_ptr first_error;
    for (std::size_t i = 0; i < pending.size(); ++i) {
        try {
            results[i] = co_await std::move(pending[i]);
        } catch (...) {
            if (!first_error) first_error = std::current_exception();
        }
    }
    if (first_error) std::rethrow_exception(first_error);

    // Identical successful values from several nodes usually mean the connects were answered by something
    // local (a proxy or a firewall) rather than by the nodes: measure again, one node at a time.
    const bool all_same_success =
        results.size() > 1 && results.front() >= 0 &&
        std::all_of(results.begin(), results.end(), [&](int v) { return v == results.front(); });
    if (all_same_success) {
        for (std::size_t i = 0; i < nodes.size(); ++i) {
            results[i] = co_await _retest(addresses[i], nodes[i].port, token);
            if (i + 1 < nodes.size()) co_await sleep_for(timings_.retest_node_gap, token);
        }
    }

    QHash<QString, int> by_fingerprint;
    for (std::size_t i = 0; i < nodes.size(); ++i) by_fingerprint.insert(nodes[i].fingerprint, results[i]);
    co_return by_fingerprint;
}

QString LatencyService::classify(int latency_ms) {
    if (latency_ms < 0) return QStringLiteral("red");
    if (latency_ms <= LATENCY_GREEN_MAX) return QStringLiteral("green");
    if (latency_ms <= LATENCY_ORANGE_MAX) return QStringLiteral("orange");
    return QStringLiteral("red");
}

}  // namespace mossgate
