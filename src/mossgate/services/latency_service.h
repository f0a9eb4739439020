// LatencyService: times a bare TCP connect and close to nodes and classes a latency into a colour band.
#pragma once

#include <QCoro/QCoroTask>
#include <QHash>
#include <QString>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "mossgate/async.h"
#include "mossgate/clock.h"
#include "mossgate/constants.h"
#include "mossgate/models.h"

namespace mossgate {

// What one connect-and-close came to.
struct ConnectOutcome {
    enum class Result {
        Connected,
        // Refused, unreachable, not resolved or out of time.
        Failed,
        // No descriptor was left for the socket: says nothing about the node.
        NoDescriptor,
    };
    Result result = Result::Failed;
    // Connected only: the clock's monotonic readings as the connect began (before any name lookup) and once
    // the close had completed, both taken where the socket's work is done, so they hold no wait for a busy
    // caller.
    double started = 0;
    double finished = 0;
};

// Opens a TCP connection and closes it again: the latency service's one contact with the network.
class TcpConnector {
public:
    virtual ~TcpConnector() = default;
    // Connects to `host` (a name or an IP literal) and `port`, the name lookup counting against `timeout`,
    // closes a connection again at once and waits until the close has completed. A connection's times are
    // read from `clock`, perhaps on another thread, which must stay valid until the result arrives. An error
    // of the close is thrown. A cancelled `token` throws OperationCancelled.
    virtual QCoro::Task<ConnectOutcome> connect_and_close(QString host, int port,
                                                          std::chrono::milliseconds timeout,
                                                          const Clock& clock, CancelToken token) = 0;
    // How many more connections may be opened at once now; nothing when no limit is known.
    virtual std::optional<std::size_t> connections_available() const { return std::nullopt; }
};

// The connector over QTcpSocket (no proxy), shared by the whole process. Its sockets live on a thread of
// their own, where each connect's times are read as it completes; it leaves room under the open-file limit
// for the rest of the program.
TcpConnector& system_tcp_connector();

// The waits of one measurement; tests shorten them.
struct LatencyTimings {
    std::chrono::milliseconds connect_timeout{std::chrono::seconds(LATENCY_TIMEOUT_SECONDS)};
    // Between the two tries of one node in a re-test, and between neighbouring nodes.
    std::chrono::milliseconds retest_pause{50};
    std::chrono::milliseconds retest_node_gap{30};
    // Before a connect that found no descriptor is tried again.
    std::chrono::milliseconds descriptor_retry{20};
};

class LatencyService {
public:
    // Gives the address to measure for a node; an absent or empty result means the node's own address.
    using AddressResolver = std::function<std::optional<QString>(const NodeRecord&)>;

    explicit LatencyService(TcpConnector& connector = system_tcp_connector(), Clock& clock = system_clock(),
                            LatencyTimings timings = {});

    // One test: milliseconds (at least 1), or -1 when the connect failed or ran out of time. A present,
    // non-empty `target_address` replaces the node's address; one of blanks only gives -1 without a connect.
    QCoro::Task<int> test_node(NodeRecord node, std::optional<QString> target_address = std::nullopt,
                               CancelToken token = {});

    // Tests every node at once (as many at a time as the connector has room for) and, when all of several
    // agree on one successful value, re-tests them one by one. Maps each fingerprint to its value (the later
    // of equal fingerprints stands).
    QCoro::Task<QHash<QString, int>> test_all(std::vector<NodeRecord> nodes,
                                              AddressResolver address_resolver = {}, CancelToken token = {});

    // "red" below 0 and above LATENCY_ORANGE_MAX, "green" up to LATENCY_GREEN_MAX, "orange" up to
    // LATENCY_ORANGE_MAX.
    static QString classify(int latency_ms);

private:
    struct FirstPass;

    QCoro::Task<int> _measure(QString address, int port, CancelToken token);
    QCoro::Task<int> _retest(QString address, int port, CancelToken token);
    QCoro::Task<> _first_pass_lane(std::shared_ptr<FirstPass> pass, CancelToken token);

    TcpConnector& connector_;
    Clock& clock_;
    LatencyTimings timings_;
};

}  // namespace mossgate
