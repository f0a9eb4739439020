// Synchronisation with its fallbacks (a direct retry after a disconnect, or a temporary local proxy through
// the selected node), the synchronisation on demand and the node-only synchronisation.
#include <QHostAddress>
#include <QPointer>
#include <QTcpSocket>
#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>

#include "mossgate/base/logger.h"
#include "mossgate/controller.h"

namespace mossgate {

namespace {

// Fetches fresh nodes and puts them into use, changing the network path when the first request
// fails. If the state was anything but disconnected, the fallback disconnects and tries again;
// otherwise it starts a second core as a local proxy through the selected node. One fallback run
// at a time holds sync_fallback_turn_, and later ones wait for it. Around this, the two public
// synchronisations take down the old connection, adopt the outcome, save, emit their signals and
// reconnect if a connection was up at the start.
const Logger& logger() {
    static const Logger logger = get_logger("mossgate.controller");
    return logger;
}

// Holds the fallback's turn for one run and hands it on when the run ends, however it ends. A waiter is
// resumed on a later turn of the loop (the wake-up is a queued signal), never inside this destructor. A run
// that outlives its controller leaves the slot alone (it went with the controller) but still ends its turn.
class FallbackTurn {
public:
    FallbackTurn(const QObject& owner, std::optional<CancelToken>& slot) : owner_(&owner), slot_(slot) {
        slot_ = turn_;
    }
    ~FallbackTurn() {
        // slot_ refers into the controller, so owner_ has to be tested before it is read.
        // Comparing the notifiers makes sure that a turn clears only its own entry.
        if (owner_ && slot_ && slot_->notifier() == turn_.notifier()) slot_.reset();
        // This wakes the waiters. The slot is emptied first, so that they find it free.
        turn_.cancel();
    }
    FallbackTurn(const FallbackTurn&) = delete;
    FallbackTurn& operator=(const FallbackTurn&) = delete;

private:
    const QPointer<const QObject> owner_;
    std::optional<CancelToken>& slot_;
    // Serves as an end-of-run signal and stops no work: waiting runs listen to its notifier.
    CancelToken turn_;
};

}  // namespace

// The operation is a factory, not a task, because a second attempt needs a fresh task. The direct
// attempt is followed by at most one fallback, and an error from that fallback reaches the caller.
template <typename Result>
QCoro::Task<Result> AppController::_run_sync_with_fallback(SyncOperation<Result> operation,
                                                           CancelToken token) {
    const QPointer<AppController> self(this);
    // Two runs at once would share the second core and the API client's proxy setting: the later one waits.
    while (sync_fallback_turn_) {
        // A copy, since the slot is emptied when the running turn ends. Several waiters can wake
        // for the same end: the first to resume takes the turn, and the loop sends the others back
        // to waiting.
        const CancelToken running = *sync_fallback_turn_;
        auto waiting = wait_for_signal(running.notifier(), &CancelNotifier::cancelled, token);
        co_await std::move(waiting);
        _end_if_gone(self);
    }
    // Nothing suspends between the loop's last test and this line, so two runs on the controller's
    // thread cannot both find the slot empty. The turn then lasts until this coroutine's frame is
    // left, by return or by exception.
    const FallbackTurn turn(*this, sync_fallback_turn_);

    // Read before the first attempt, so a connection change during that attempt does not alter the
    // choice of fallback. CONNECTING and ERROR count as active too.
    const bool vpn_active = connection_state != ConnectionState::DISCONNECTED;
    std::exception_ptr first_error;
    std::optional<Result> result;
    try {
        auto direct = operation();
        result.emplace(co_await std::move(direct));
    } catch (const std::exception& error) {
        logger()->warn("Sync failed on direct path: {}", log_address(error.what()));
        // C++ does not allow co_await inside a catch handler, so the error is only kept here and
        // the fallback runs after the block.
        first_error = std::current_exception();
    }
    _end_if_gone(self);
    if (result) co_return std::move(*result);

    // On this branch the first error is only logged; if the retry fails, its own error is thrown.
    if (vpn_active) {
        auto disconnecting = _disconnect_for_sync(token);
        co_await std::move(disconnecting);
        auto retry = operation();
        Result second = co_await std::move(retry);
        co_return second;
    }
    auto proxied = _run_sync_via_temporary_proxy(std::move(operation), first_error, token);
    Result through_proxy = co_await std::move(proxied);
    co_return through_proxy;
}

template <typename Result>
QCoro::Task<Result> AppController::_run_sync_via_temporary_proxy(SyncOperation<Result> operation,
                                                                 std::exception_ptr first_error,
                                                                 CancelToken token) {
    const QPointer<AppController> self(this);
    const std::optional<NodeRecord> node = get_selected_node();
    // Without a node there is no way round, and the caller gets the error of the direct attempt.
    if (!node) std::rethrow_exception(first_error);
    const int port = _find_free_local_port();
    // The node is given its effective address, so a preferred or typed address applies to the
    // temporary proxy too.
    const QString config = config_builder.build_temporary_sync_proxy(*node, effective_address(*node), port);
    const QString proxy_url = QStringLiteral("http://127.0.0.1:") + QString::number(port);

    std::exception_ptr error;
    std::optional<Result> result;
    try {
        auto starting = sync_proxy_singbox.start(config, token);
        co_await std::move(starting);
        // The core is ready before the client is switched over, and the client is back before it stops.
        auto scoped = api_client.temporary_proxy(proxy_url, operation);
        result.emplace(co_await std::move(scoped));
    } catch (...) {
        // Not handled here: the second core is stopped below, then the error goes on unchanged.
        error = std::current_exception();
    }
    // The core stopped below is a member of the controller, so the check has to come before it is
    // used.
    _end_if_gone(self);
    // Runs after success and failure alike. A failed stop is only logged, so it neither hides the
    // operation's error nor throws away a result already fetched.
    try {
        auto stopping = sync_proxy_singbox.stop();
        co_await std::move(stopping);
    } catch (const std::exception& stop_error) {
        logger()->warn("Failed to stop temporary sync proxy: {}", log_safe(stop_error.what()));
    }
    if (error) std::rethrow_exception(error);
    // Without an error the emplace above has run, so the result holds a value here.
    co_return std::move(*result);
}

// The template bodies are in this source file, so other sources can link only against the result
// types instantiated here. Another outcome type used from elsewhere needs its own pair of lines.
template QCoro::Task<SyncOutcome> AppController::_run_sync_with_fallback(SyncOperation<SyncOutcome>,
                                                                         CancelToken);
template QCoro::Task<NodeSyncOutcome> AppController::_run_sync_with_fallback(SyncOperation<NodeSyncOutcome>,
                                                                             CancelToken);
template QCoro::Task<SyncOutcome> AppController::_run_sync_via_temporary_proxy(SyncOperation<SyncOutcome>,
                                                                               std::exception_ptr,
                                                                               CancelToken);
template QCoro::Task<NodeSyncOutcome> AppController::_run_sync_via_temporary_proxy(
    SyncOperation<NodeSyncOutcome>, std::exception_ptr, CancelToken);

int AppController::_find_free_local_port() {
    // Bound, never listening, and released at once: the second core binds the port itself.
    QTcpSocket probe;
    // Port 0 makes the system pick a free port, which localPort() then reports. Only the loopback
    // address is bound.
    if (!probe.bind(QHostAddress(QHostAddress::LocalHost), 0)) {
        throw std::runtime_error("No free local port: " + probe.errorString().toStdString());
    }
    const int port = probe.localPort();
    probe.close();
    return port;
}

QCoro::Task<> AppController::_disconnect_for_sync(CancelToken token) {
    const QPointer<AppController> self(this);
    // A connect under way would otherwise come up on the node list from before the synchronisation and stay.
    while (connection_change_running_) {
        // Copied because the slot can change while this call waits. The loop tests again after
        // each wake-up, as another connection change may have begun by then.
        const CancelToken running = *connection_change_running_;
        auto waiting = wait_for_signal(running.notifier(), &CancelNotifier::cancelled, token);
        co_await std::move(waiting);
        _end_if_gone(self);
    }
    auto disconnecting = disconnect();
    co_await std::move(disconnecting);
}

// The overload is chosen by the outcome type: a node-only outcome replaces the nodes and leaves
// the ads as they are.
void AppController::_adopt_sync_outcome(NodeSyncOutcome outcome) {
    nodes = std::move(outcome.nodes);
}

void AppController::_adopt_sync_outcome(SyncOutcome outcome) {
    nodes = std::move(outcome.nodes);
    _adopt_ads(outcome.ads);
}

void AppController::_adopt_ads(const std::vector<AdItem>& items) {
    ads.clear();
    for (const AdItem& ad : items) ads.push_back(ad.to_dict());
}

QCoro::Task<> AppController::sync_now(bool force, CancelToken token) {
    _event_loop = QThread::currentThread();
    emit sync_status_changed(QStringLiteral("syncing"));
    // Noted before the fallback runs, since that may disconnect; this value decides about the
    // reconnect at the end. An attempt still under way does not count as connected.
    const bool was_connected = connection_state == ConnectionState::CONNECTED;
    std::exception_ptr failure;
    try {
        // Kept from before the run, to be compared with the vault's value afterwards.
        const OptionalText previous_generated_at = vault.generated_at;
        // The lambda is no coroutine: it returns the service's task, so its captures are needed
        // only during the call. That lets the fallback call it again for a second attempt.
        const SyncOperation<SyncOutcome> operation = [this, force, token] {
            return sync_service.sync(state, vault, force, token);
        };
        auto syncing = _run_sync_with_fallback(operation, token);
        SyncOutcome outcome = co_await std::move(syncing);
        // Cancellation is tested after each await up to the save, so a run cancelled by then
        // neither saves the state nor reports success.
        token.throw_if_cancelled();
        const bool nodes_refreshed = !vault.nodes.empty() && vault.generated_at != previous_generated_at;
        // The fallback may have disconnected already; then there is nothing to take down.
        if (was_connected && connection_state == ConnectionState::CONNECTED) {
            auto disconnecting = disconnect();
            co_await std::move(disconnecting);
            token.throw_if_cancelled();
        }
        // The nodes are replaced only after the old connection has been taken down.
        _adopt_sync_outcome(std::move(outcome));
        _apply_node_runtime_state();
        auto caching = cache_ad_images();
        co_await std::move(caching);
        token.throw_if_cancelled();
        state_store.save_state(state);
        emit nodes_changed();
        emit ads_changed();
        emit state_changed();
        // Success covers the synchronisation itself. The reconnect, the latency run and the usage
        // check follow inside the same try block, so an exception from them still leads to
        // "failed" after this signal.
        emit sync_status_changed(QStringLiteral("success"));
        emit sync_finished();
        if (was_connected) {
            auto connecting = connect_selected();
            co_await std::move(connecting);
        }
        if (state.auto_test_latency_after_sync && !nodes.empty()) {
            auto measuring = test_latency();
            co_await std::move(measuring);
        }
        // The usage check needs a vault that holds nodes and a generated_at that moved during this
        // run; an unchanged value skips it.
        if (nodes_refreshed) {
            auto checking = fetch_account_usage(true, true);
            co_await std::move(checking);
        }
    } catch (const std::exception&) {
        failure = std::current_exception();
    }
    // The status is emitted first, then the caller receives the original exception.
    if (failure) {
        emit sync_status_changed(QStringLiteral("failed"));
        std::rethrow_exception(failure);
    }
}

// Follows the order of sync_now, but takes no cancel token, leaves the ads alone, measures no
// latency and does not emit sync_finished.
QCoro::Task<> AppController::sync_nodes_only(bool fetch_usage_after) {
    emit sync_status_changed(QStringLiteral("syncing"));
    const bool was_connected = connection_state == ConnectionState::CONNECTED;
    std::exception_ptr failure;
    try {
        const OptionalText previous_generated_at = vault.generated_at;
        // An attempt under way is ended before the request is made. As was_connected is false in
        // that case, no reconnect follows at the end.
        if (connection_state == ConnectionState::CONNECTING) {
            auto disconnecting = _disconnect_for_sync();
            co_await std::move(disconnecting);
        }
        const SyncOperation<NodeSyncOutcome> operation = [this] {
            return sync_service.sync_nodes_only(state, vault, true);
        };
        auto syncing = _run_sync_with_fallback(operation);
        NodeSyncOutcome outcome = co_await std::move(syncing);
        const bool nodes_refreshed = !vault.nodes.empty() && vault.generated_at != previous_generated_at;
        // The state is read again because the fallback may already have disconnected.
        if (was_connected && connection_state == ConnectionState::CONNECTED) {
            auto disconnecting = disconnect();
            co_await std::move(disconnecting);
        }
        _adopt_sync_outcome(std::move(outcome));
        _apply_node_runtime_state();
        state_store.save_state(state);
        emit nodes_changed();
        emit state_changed();
        emit sync_status_changed(QStringLiteral("success"));
        if (was_connected) {
            auto connecting = connect_selected();
            co_await std::move(connecting);
        }
        // Both conditions must hold: the caller asked for the check, and the run brought a vault
        // with nodes and a new generated_at.
        if (fetch_usage_after && nodes_refreshed) {
            auto checking = fetch_account_usage(true, false);
            co_await std::move(checking);
        }
    } catch (const std::exception&) {
        failure = std::current_exception();
    }
    if (failure) {
        emit sync_status_changed(QStringLiteral("failed"));
        std::rethrow_exception(failure);
    }
}

}  // namespace mossgate
