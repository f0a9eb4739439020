#include "mossgate/services/latency_service.h"

#include <QCoreApplication>
#include <QFutureWatcher>
#include <QHash>
#include <QMutex>
#include <QMutexLocker>
#include <QNetworkProxy>
#include <QPromise>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <cmath>
#include <deque>
#include <exception>
#include <utility>

#include "mossgate/platform/platform.h"
#include "mossgate/text_utils.h"

namespace mossgate {

namespace {

using std::chrono::milliseconds;

// Descriptors kept free for the rest of the program (its own connections, files and pipes) while a latency
// run uses the others: this many, or a quarter of what is left when that is less.
constexpr std::size_t DESCRIPTORS_KEPT_FREE = 64;
// Connects the prober thread starts before it looks at the ones already under way again: it reads each
// one's times as it completes, and a run of starts holds the completions back (a start costs a good part of
// a loopback connect). Each look goes over every connect in flight, so one start a look costs more in all.
constexpr int PROBE_STARTS_PER_TURN = 4;

// Whole milliseconds, an exact half going to the even neighbour, never below 1: a success is never 0.
int round_latency(double ms) {
    return std::max(1, static_cast<int>(std::nearbyint(ms)));
}

// One connect, shared by the coroutine that awaits it and the prober thread that makes it.
class ProbeState {
public:
    explicit ProbeState(const Clock* clock) : clock_(clock) { done_.start(); }

    QFuture<void> future() { return done_.future(); }
    // The caller's clock, unless the caller has given up (its clock may be gone by then).
    double now() {
        const QMutexLocker lock(&mutex_);
        return clock_ != nullptr ? clock_->monotonic() : 0;
    }
    bool abandoned() {
        const QMutexLocker lock(&mutex_);
        return clock_ == nullptr;
    }
    void abandon() {
        const QMutexLocker lock(&mutex_);
        clock_ = nullptr;
    }
    ConnectOutcome outcome() {
        const QMutexLocker lock(&mutex_);
        return outcome_;
    }
    // Once the outcome is out, the caller may drop its clock at any moment: it is not read again.
    void finish(const ConnectOutcome& outcome) {
        {
            const QMutexLocker lock(&mutex_);
            outcome_ = outcome;
            clock_ = nullptr;
        }
        done_.finish();
    }

private:
    QMutex mutex_;
    const Clock* clock_;
    ConnectOutcome outcome_;
    QPromise<void> done_;
};

struct ProbeRequest {
    QString host;
    quint16 port = 0;
    milliseconds timeout{};
    std::shared_ptr<ProbeState> state;
};

// One connect and close on the prober thread, timed there: the start just before the connect (so the name
// lookup counts), the end once the close has completed.
class Probe final : public QObject {
public:
    Probe(const ProbeRequest& request, std::function<void(ProbeState*)> on_finished, QObject* parent)
        : QObject(parent),
          state_(request.state),
          on_finished_(std::move(on_finished)),
          socket_(new QTcpSocket(this)),
          deadline_(new QTimer(this)) {
        socket_->setProxy(QNetworkProxy::NoProxy);
        connect(socket_, &QAbstractSocket::connected, this, [this] { _close(); });
        connect(socket_, &QAbstractSocket::disconnected, this, [this] {
            if (closing_) _closed();
        });
        connect(socket_, &QAbstractSocket::errorOccurred, this, [this](QAbstractSocket::SocketError error) {
            if (closing_) return;
            _finish({error == QAbstractSocket::SocketResourceError ? ConnectOutcome::Result::NoDescriptor
                                                                   : ConnectOutcome::Result::Failed});
        });
        // One deadline for the name lookup and the connect together.
        deadline_->setSingleShot(true);
        connect(deadline_, &QTimer::timeout, this, [this] { abort(); });
        started_ = state_->now();
        deadline_->start(request.timeout);
        socket_->connectToHost(request.host, request.port);
    }

    bool finished() const { return finished_; }

    // Gives the connect up: its time ran out, or its caller has gone.
    void abort() {
        if (finished_ || closing_) return;
        socket_->abort();
        _finish({ConnectOutcome::Result::Failed});
    }

private:
    void _close() {
        closing_ = true;
        deadline_->stop();
        socket_->disconnectFromHost();
        if (socket_->state() == QAbstractSocket::UnconnectedState) _closed();
    }
    void _closed() {
        if (!finished_) _finish({ConnectOutcome::Result::Connected, started_, state_->now()});
    }
    void _finish(const ConnectOutcome& outcome) {
        if (finished_) return;
        finished_ = true;
        state_->finish(outcome);
        on_finished_(state_.get());
        deleteLater();
    }

    std::shared_ptr<ProbeState> state_;
    std::function<void(ProbeState*)> on_finished_;
    QTcpSocket* socket_;
    QTimer* deadline_;
    double started_ = 0;
    bool closing_ = false;
    bool finished_ = false;
};

// Runs the probes on its own thread. Requests come from any thread and start in the order they came, a few
// per turn of the thread's loop.
class Prober final : public QObject {
public:
    void submit(ProbeRequest request) {
        const QMutexLocker lock(&queue_mutex_);
        queue_.push_back(std::move(request));
        if (drain_scheduled_) return;
        drain_scheduled_ = true;
        QMetaObject::invokeMethod(this, [this] { _drain(); }, Qt::QueuedConnection);
    }

    void abandon(const std::shared_ptr<ProbeState>& state) {
        state->abandon();
        QMetaObject::invokeMethod(
            this,
            [this, state] {
                if (Probe* probe = probes_.value(state.get())) probe->abort();
            },
            Qt::QueuedConnection);
    }

private:
    void _drain() {
        for (int started = 0; started < PROBE_STARTS_PER_TURN; ++started) {
            ProbeRequest request;
            {
                const QMutexLocker lock(&queue_mutex_);
                if (queue_.empty()) {
                    drain_scheduled_ = false;
                    return;
                }
                request = std::move(queue_.front());
                queue_.pop_front();
            }
            if (request.state->abandoned()) {
                request.state->finish({ConnectOutcome::Result::Failed});
                continue;
            }
            auto* probe = new Probe(request, [this](ProbeState* done) { probes_.remove(done); }, this);
            // One that failed at once (no descriptor, say) has finished already.
            if (!probe->finished()) probes_.insert(request.state.get(), probe);
        }
        // More wait: they start on the next turn, after the completions that came meanwhile.
        QMetaObject::invokeMethod(this, [this] { _drain(); }, Qt::QueuedConnection);
    }

    QMutex queue_mutex_;
    std::deque<ProbeRequest> queue_;
    bool drain_scheduled_ = false;
    // Prober thread only.
    QHash<ProbeState*, Probe*> probes_;
};

// The prober's thread; what is still under way when it stops is dropped on that thread.
class ProberThread final : public QThread {
public:
    ProberThread() : prober_(new Prober) { prober_->moveToThread(this); }
    ~ProberThread() override {
        quit();
        wait();
    }
    Prober& prober() { return *prober_; }

protected:
    void run() override {
        exec();
        delete prober_;
    }

private:
    Prober* prober_;
};

// GUI thread only. Started on first use and stopped with the application.
std::unique_ptr<ProberThread>& prober_thread() {
    static std::unique_ptr<ProberThread> thread;
    return thread;
}

void stop_prober() {
    prober_thread().reset();
}

Prober& running_prober() {
    std::unique_ptr<ProberThread>& thread = prober_thread();
    if (!thread) {
        thread = std::make_unique<ProberThread>();
        thread->setObjectName(QStringLiteral("mossgate-latency"));
        thread->start();
        qAddPostRoutine(stop_prober);
    }
    return thread->prober();
}

class QtTcpConnector final : public TcpConnector {
public:
    QCoro::Task<ConnectOutcome> connect_and_close(QString host, int port, milliseconds timeout,
                                                  const Clock& clock, CancelToken token) override {
        token.throw_if_cancelled();
        if (port < 1 || port > 65535) co_return ConnectOutcome{};
        auto state = std::make_shared<ProbeState>(&clock);
        QFutureWatcher<void> watcher;
        watcher.setFuture(state->future());
        Prober& prober = running_prober();
        prober.submit({host, static_cast<quint16>(port), timeout, state});
        try {
            auto waiting = wait_for_signal(&watcher, &QFutureWatcherBase::finished, token);
            co_await std::move(waiting);
        } catch (const OperationCancelled&) {
            prober.abandon(state);
            throw;
        }
        co_return state->outcome();
    }

    std::optional<std::size_t> connections_available() const override {
        const std::optional<std::size_t> room = platform::platform().open_file_room();
        if (!room) return std::nullopt;
        return *room - std::min(DESCRIPTORS_KEPT_FREE, *room / 4);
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
    // A connect that found no descriptor never reached the node: it is tried again once others may have
    // closed, for as long as a connect may take.
    const milliseconds retry = std::max(timings_.descriptor_retry, milliseconds(1));
    for (milliseconds waited{0};; waited += retry) {
        auto connecting = connector_.connect_and_close(host, port, timings_.connect_timeout, clock_, token);
        const ConnectOutcome outcome = co_await std::move(connecting);
        if (outcome.result == ConnectOutcome::Result::Connected) {
            // Whole nanoseconds first, as a nanosecond clock would give them: the seconds of a double carry
            // noise far below that, which must not tip an exact half.
            const auto elapsed_ns = std::llround((outcome.finished - outcome.started) * 1e9);
            co_return round_latency(static_cast<double>(elapsed_ns) / 1e6);
        }
        if (outcome.result == ConnectOutcome::Result::Failed || waited >= timings_.connect_timeout)
            co_return -1;
        auto pausing = sleep_for(timings_.descriptor_retry, token);
        co_await std::move(pausing);
    }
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

struct LatencyService::FirstPass {
    std::vector<QString> addresses;
    std::vector<int> ports;
    std::vector<int> results;
    std::vector<std::exception_ptr> errors;
    // The next node a lane takes.
    std::size_t next = 0;
};

QCoro::Task<> LatencyService::_first_pass_lane(std::shared_ptr<FirstPass> pass, CancelToken token) {
    while (pass->next < pass->results.size()) {
        const std::size_t index = pass->next++;
        try {
            auto measuring = _measure(pass->addresses[index], pass->ports[index], token);
            pass->results[index] = co_await std::move(measuring);
        } catch (...) {
            // Kept for the end of the pass, which raises the first in node order.
            pass->errors[index] = std::current_exception();
        }
    }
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

    // First pass: every node at once, or as many at a time as there are descriptors for; a node waits for a
    // free lane, not for a descriptor it cannot get. An error of one test does not stop the others; the first
    // error in node order is raised once all have ended.
    auto pass = std::make_shared<FirstPass>();
    pass->addresses = addresses;
    for (const NodeRecord& node : nodes) pass->ports.push_back(node.port);
    pass->results.assign(nodes.size(), -1);
    pass->errors.resize(nodes.size());
    const std::size_t lanes = std::min(
        nodes.size(), std::max<std::size_t>(1, connector_.connections_available().value_or(nodes.size())));
    std::vector<QCoro::Task<>> running;
    running.reserve(lanes);
    for (std::size_t lane = 0; lane < lanes; ++lane) running.push_back(_first_pass_lane(pass, token));
    for (QCoro::Task<>& lane : running) co_await std::move(lane);
    for (const std::exception_ptr& error : pass->errors) {
        if (error) std::rethrow_exception(error);
    }
    std::vector<int> results = pass->results;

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
