// Node selection, the effective address and country of a node, and what a node card shows.
#include <QStringList>
#include <algorithm>

#include "mossgate/controller.h"
#include "mossgate/country_names.h"
#include "mossgate/services/node_parser.h"
#include "mossgate/text_utils.h"

namespace mossgate {

namespace {

// Settles which node is selected and which address and country stand for it, and derives the
// latency target and the card label from that. The order of precedence is fixed: synchronised mode
// gives the node's own address, otherwise a preferred entry wins over a typed override, and the
// node's own address is the last resort. The country lookup walks the same order. These functions
// work on the controller's shared state, and resolving an address can also write to it, when an
// old override moves to its new key.
const QString ADDRESS = QStringLiteral("address");
const QString COUNTRY_CODE = QStringLiteral("country_code");
const QString COLO = QStringLiteral("colo");

}  // namespace

// A fingerprint that matches no listed node falls back to the first one, so the result is empty
// only for an empty list. The stored selection stays as it is, and the caller gets a copy that
// outlives a replaced list.
std::optional<NodeRecord> AppController::get_selected_node() const {
    if (nodes.empty()) return std::nullopt;
    const auto selected = std::find_if(nodes.begin(), nodes.end(), [this](const NodeRecord& node) {
        return node.fingerprint == state.selected_node_fingerprint;
    });
    return selected != nodes.end() ? *selected : nodes.front();
}

void AppController::select_node(const QString& fingerprint) {
    state.selected_node_fingerprint = fingerprint;
    state_store.save_state(state);
    emit nodes_changed();
}

// Address and fingerprint are left out, so the key survives an address change. The separator keeps
// neighbouring fields apart: without it, index 1 with UUID "2a" and index 12 with UUID "a" would
// both start "12a".
QString AppController::_manual_override_key(const NodeRecord& node) const {
    const QStringList parts = {
        QString::number(node.index), node.uuid, QString::number(node.port), node.host, node.path,
        node.country_code.toUpper()};
    return parts.join(QChar(0x1F));
}

// A lookup that can write: when only a legacy entry is found, the state is changed and saved. An
// empty stored string counts as no override.
std::optional<QString> AppController::_manual_override_value(const NodeRecord& node) {
    const QString key = _manual_override_key(node);
    const QString stored = state.manual_address_overrides.value(key);
    if (!stored.isEmpty()) return stored;
    const QString legacy = state.manual_address_overrides.value(node.fingerprint);
    if (legacy.isEmpty()) return std::nullopt;
    // Entries of older versions are keyed by the fingerprint, which changes with the address: move the value
    // to the stable key once. The legacy entry stays until the user sets a new address.
    state.manual_address_overrides.insert_or_assign(key, legacy);
    state_store.save_state(state);
    return legacy;
}

std::optional<TextMap> AppController::_preferred_entry_for_node(const NodeRecord& node) const {
    if (!state.use_local_preferred_ip) return std::nullopt;
    const LocalPreferredResult& result = state.local_preferred_result;
    QList<TextMap> candidates = result.entries;
    if (candidates.isEmpty()) {
        // Stands in for an empty entry list. Blank addresses are left out, so that they take no
        // place in the round below.
        for (const auto& [address, meta] : result.address_meta) {
            if (strip(address).isEmpty()) continue;
            candidates.append(TextMap{
                {ADDRESS, address}, {COUNTRY_CODE, meta.value(COUNTRY_CODE)}, {COLO, meta.value(COLO)}});
        }
    }
    // The test also keeps the modulo from dividing by zero. With 3 candidates, index 1 gets
    // position 0, index 3 position 2 and index 4 position 0 again; an index of 0 or less is
    // clamped to position 0.
    if (!candidates.isEmpty()) {
        // Node index 1 takes the first candidate, and so on round the list.
        const qint64 position = std::max<qint64>(0, node.index - 1) % candidates.size();
        const TextMap& candidate = candidates[static_cast<qsizetype>(position)];
        if (!strip(candidate.value(ADDRESS)).isEmpty()) return candidate;
    }
    // Reached without candidates, or when the chosen one has a blank address: the first address
    // listed for the node's country serves instead.
    const QStringList by_country = result.by_country.value(node.country_code.toUpper());
    if (by_country.isEmpty()) return std::nullopt;
    const QString& address = by_country.front();
    const TextMap meta = result.address_meta.value(address);
    const QString country = meta.value(COUNTRY_CODE);
    return TextMap{{ADDRESS, address},
                   {COUNTRY_CODE, (country.isEmpty() ? node.country_code : country).toUpper()},
                   {COLO, meta.value(COLO)}};
}

QString AppController::effective_address(const NodeRecord& node) {
    if (state.sync_with_server_address) return node.address;
    // An entry whose address is blank does not end the search; the typed override is still tried.
    if (const auto entry = _preferred_entry_for_node(node); entry && !entry->empty()) {
        const QString address = strip(entry->value(ADDRESS));
        if (!address.isEmpty()) return address;
    }
    if (state.allow_manual_address_edit) {
        const auto manual = _manual_override_value(node);
        if (manual && !manual->isEmpty()) return *manual;
    }
    return node.address;
}

QString AppController::effective_country_code(const NodeRecord& node) {
    const QString own = node.country_code.toUpper();
    if (state.sync_with_server_address) return own;
    if (const auto entry = _preferred_entry_for_node(node); entry && !entry->empty()) {
        const QString country = entry->value(COUNTRY_CODE).toUpper();
        if (!country.isEmpty()) return country;
    }
    if (state.allow_manual_address_edit) {
        // A node dialled at a typed address keeps its own country.
        const auto manual = _manual_override_value(node);
        if (manual && !manual->isEmpty()) return own;
    }
    // Reached when no preferred country was found and no typed address applies. The scan may still
    // know the country of the address in effect, for instance when the preferred entry had an
    // address but no country.
    const TextMap meta = state.local_preferred_result.address_meta.value(effective_address(node));
    const QString country = meta.value(COUNTRY_CODE);
    return country.isEmpty() ? own : country.toUpper();
}

AppController::NodeLabel AppController::node_label(const NodeRecord& node) {
    const QString flag = flag_emoji(effective_country_code(node));
    return NodeLabel{flag, effective_address(node), node.latency_ms};
}

// An effective address that differs from the node's own is measured itself. Otherwise server_ip
// comes before the address, and the result is empty when all of them are blank.
QString AppController::_latency_target(const NodeRecord& node) {
    const QString effective = strip(effective_address(node));
    if (!effective.isEmpty() && effective != node.address) return effective;
    for (const QString& candidate : {strip(node.server_ip), effective, strip(node.address)}) {
        if (!candidate.isEmpty()) return candidate;
    }
    return QString();
}

QString AppController::country_display_name(const NodeRecord& node) {
    const QString code = effective_country_code(node);
    const TextMap names = COUNTRY_LOCALIZED_NAMES.value(code);
    for (const QString& name :
         {names.value(current_language()), names.value(QStringLiteral("en")), node.country_name, code}) {
        if (!name.isEmpty()) return name;
    }
    return QString();
}

}  // namespace mossgate
