// Latency runs over every node.
#include <QHash>
#include <optional>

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

}  // namespace mossgate
