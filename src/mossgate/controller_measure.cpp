// Latency runs over every node, and preferred-address runs: the speed-test scan, its progress lines and the
// adoption of its result.
#include <QHash>
#include <QPointer>
#include <optional>
#include <utility>

#include "mossgate/controller.h"

namespace mossgate {

QCoro::Task<> AppController::test_latency() {
    if (nodes.empty()) co_return;
    // The resolver runs before the first connect, while this call still holds the controller.
    auto measuring = latency_service.test_all(
        nodes, [this](const NodeRecord& node) -> std::optional<QString> { return _latency_target(node); });
    const QHash<QString, int> results = co_await std::move(measuring);
    // The node list may have been replaced meanwhile: the results go to the nodes listed now.
    for (NodeRecord& node : nodes) {
        const auto found = results.constFind(node.fingerprint);
        node.latency_ms = found == results.cend() ? std::nullopt : std::optional<qint64>(*found);
    }
    OrderedMap<QString, qint64> cache;
    for (const NodeRecord& node : nodes) {
        if (node.latency_ms) cache.insert_or_assign(node.fingerprint, *node.latency_ms);
    }
    state.node_latency_cache = std::move(cache);
    state_store.save_state(state);
    emit nodes_changed();
}

QCoro::Task<> AppController::run_local_preferred() {
    // Lines may still arrive while the controller goes away at quit; they are then dropped.
    const QPointer<AppController> self(this);
    auto scanning = local_preferred_service.run([self](const QString& line) {
        if (self) emit self->local_preferred_progress(line);
    });
    LocalPreferredResult result = co_await std::move(scanning);

    state.local_preferred_result = std::move(result);
    state.use_local_preferred_ip = true;
    state.sync_with_server_address = false;
    if (!nodes.empty()) state.selected_node_fingerprint = nodes.front().fingerprint;
    for (NodeRecord& node : nodes) node.latency_ms.reset();
    state.node_latency_cache = {};
    state_store.save_state(state);

    const LocalPreferredResult& adopted = state.local_preferred_result;
    qsizetype count = adopted.entries.size();
    if (count == 0) {
        for (const auto& [country, addresses] : adopted.by_country) count += addresses.size();
    }
    emit local_preferred_progress(text(QStringLiteral("status.local_preferred.applied"), {{"count", count}}));
    emit nodes_changed();
    emit state_changed();
    auto restarting = _restart_if_connected();
    co_await std::move(restarting);
}

QCoro::Task<> AppController::cancel_local_preferred() {
    auto cancelling = local_preferred_service.cancel();
    co_await std::move(cancelling);
}

}  // namespace mossgate
