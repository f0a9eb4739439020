/*
 * Turns the stored records into JSON objects and back, and gives the mode and connection
 * enumerations their texts. Reading starts at a from_dict, which takes parsed JSON member by
 * member through the conversion helpers; AppState hands its two nested objects to local helpers,
 * which can also rebuild preferred-address entries from an older layout. Writing goes through the
 * to_dict methods, the outer record calling those of its parts. The two top-level records compare
 * by that written form, so a field left out of to_dict would be lost on saving and also ignored by
 * equality.
 */
#include "mossgate/models.h"

#include "mossgate/conversions.h"
#include "mossgate/text_utils.h"

namespace mossgate {

QString text_of(RouteMode mode) {
    switch (mode) {
        case RouteMode::RULES:
            return QStringLiteral("rules");
        case RouteMode::GLOBAL:
            return QStringLiteral("global");
    }
    // Reached only for a value outside the enumerators. With no default case above, a compiler can
    // still warn when a new enumerator has no text.
    return {};
}

QString text_of(ProxyMode mode) {
    switch (mode) {
        case ProxyMode::PROXY:
            return QStringLiteral("proxy");
        case ProxyMode::TUN:
            return QStringLiteral("tun");
    }
    return {};
}

QString text_of(ConnectionState state) {
    switch (state) {
        case ConnectionState::DISCONNECTED:
            return QStringLiteral("disconnected");
        case ConnectionState::CONNECTING:
            return QStringLiteral("connecting");
        case ConnectionState::CONNECTED:
            return QStringLiteral("connected");
        case ConnectionState::ERROR:
            return QStringLiteral("error");
    }
    return {};
}

// Builds a new object on each call. It is the initial value of AppState::ads_state, so it stands
// until a stored ads_state replaces it.
Json default_ads_state() {
    Json state = Json::object();
    state["rotation_index"] = 0;
    state["items"] = Json::array();
    // An explicit null keeps the key present before any refresh has happened.
    state["last_refreshed_at"] = nullptr;
    return state;
}

namespace {

// Map copy, keys and values by text conversion.
TextMap text_map(const Json& value) {
    TextMap result;
    // The copy needs a name: items() only refers to the object it is called on, so a temporary
    // would be gone while the loop still read from it.
    const Json copied = map_copy(value);
    for (const auto& [key, item] : copied.items()) {
        result.insert_or_assign(from_utf8(key), text_conversion(item));
    }
    return result;
}

// The reverse of text_map, with members added in the map's insertion order.
Json text_map_json(const TextMap& map) {
    Json result = Json::object();
    for (const auto& [key, value] : map) {
        result[to_utf8(key)] = to_utf8(value);
    }
    return result;
}

// The member of `payload` when its truth value is true, otherwise an empty object.
const Json& nested_payload(const Json& payload, std::string_view key) {
    // Static because a reference to it is returned. The other possible result points into
    // `payload`, so the payload must outlive whatever the caller keeps.
    static const Json empty_object = Json::object();
    const Json* value = member(payload, key);
    return value && truth_value(*value) ? *value : empty_object;
}

// Entries rebuilt from an older file that kept only address_meta: one entry per non-blank address.
QList<TextMap> legacy_entries(const Json& preferred_payload) {
    QList<TextMap> entries;
    const Json* stored = member(preferred_payload, "address_meta");
    if (!stored) {
        return entries;
    }
    const Json copied = map_copy(*stored);
    for (const auto& [key, meta_value] : copied.items()) {
        const QString address = from_utf8(key);
        // Stripping serves only this test. A key of two spaces is skipped, while a key with spaces
        // around an address is stored with them.
        if (strip(address).isEmpty()) {
            continue;
        }
        static const Json empty_object = Json::object();
        // Both branches are const objects that outlive the statement, so this binds without a
        // copy. An address whose meta is null still gets an entry, read from the empty object.
        const Json& meta = truth_value(meta_value) ? meta_value : empty_object;
        TextMap entry;
        entry.insert_or_assign(QStringLiteral("address"), address);
        entry.insert_or_assign(QStringLiteral("country_code"), read_text(meta, "country_code"));
        entry.insert_or_assign(QStringLiteral("colo"), read_text(meta, "colo"));
        entries.append(std::move(entry));
    }
    return entries;
}

// The two sync times keep whatever kind was stored, while the server names are read as plain
// texts. The payload may be the shared empty object when the file has no sync_status.
SyncStatus sync_status_from(const Json& payload) {
    SyncStatus status;
    status.last_successful_sync_at = read_taken_as_read(payload, "last_successful_sync_at");
    status.last_successful_sync_date = read_taken_as_read(payload, "last_successful_sync_date");
    status.last_known_current_server = read_text(payload, "last_known_current_server");
    status.last_known_spare_server = read_text(payload, "last_known_spare_server");
    return status;
}

// Takes `legacy` by value so that it can be moved into the result. It is used when "entries" is
// missing or empty: with two usable addresses in address_meta and "entries" as [], the result has
// two entries; with one stored entry it has just that one and `legacy` is dropped.
LocalPreferredResult preferred_result_from(const Json& payload, QList<TextMap> legacy) {
    LocalPreferredResult result;
    if (const Json* entries = member(payload, "entries")) {
        // The loop binds directly to the returned list and keeps it alive until the end, so no
        // named copy is needed here, unlike the loops over items().
        for (const Json& entry : list_copy(*entries)) {
            result.entries.append(text_map(entry));
        }
        if (result.entries.isEmpty()) {
            result.entries = std::move(legacy);
        }
    } else {
        result.entries = std::move(legacy);
    }
    if (const Json* by_country = member(payload, "by_country")) {
        const Json copied = map_copy(*by_country);
        for (const auto& [key, addresses] : copied.items()) {
            QStringList list;
            for (const Json& address : list_copy(addresses)) {
                list.append(text_conversion(address));
            }
            result.by_country.insert_or_assign(from_utf8(key), std::move(list));
        }
    }
    // Read in full whether or not the legacy entries were built from the same member, because
    // address_meta is also a field of its own.
    if (const Json* address_meta = member(payload, "address_meta")) {
        const Json copied = map_copy(*address_meta);
        for (const auto& [key, meta] : copied.items()) {
            result.address_meta.insert_or_assign(from_utf8(key), text_map(meta));
        }
    }
    result.last_updated = read_taken_as_read(payload, "last_updated");
    return result;
}

}  // namespace

Json AdItem::to_dict() const {
    Json out = Json::object();
    out["id"] = to_utf8(id);
    out["image_url"] = to_utf8(image_url);
    out["target_url"] = to_utf8(target_url);
    out["title"] = to_utf8(title);
    out["enabled"] = enabled;
    out["sort_order"] = sort_order;
    // Absent becomes null while a stored 0 stays 0. Both branches are wrapped in Json because an
    // integer and nullptr have no common type.
    out["display_seconds"] = display_seconds ? Json(*display_seconds) : Json(nullptr);
    out["click_count"] = click_count ? Json(*click_count) : Json(nullptr);
    out["last_clicked_at"] = last_clicked_at.to_json();
    out["cache_file"] = cache_file.to_json();
    return out;
}

// Writes all four members even when they are empty. Entries that were rebuilt from address_meta go
// out under "entries" like any others, so the next load finds them there.
Json LocalPreferredResult::to_dict() const {
    Json out = Json::object();
    Json entries_json = Json::array();
    for (const TextMap& entry : entries) {
        entries_json.push_back(text_map_json(entry));
    }
    out["entries"] = std::move(entries_json);
    Json by_country_json = Json::object();
    for (const auto& [country, addresses] : by_country) {
        Json list = Json::array();
        for (const QString& address : addresses) {
            list.push_back(to_utf8(address));
        }
        by_country_json[to_utf8(country)] = std::move(list);
    }
    out["by_country"] = std::move(by_country_json);
    Json meta_json = Json::object();
    for (const auto& [address, meta] : address_meta) {
        meta_json[to_utf8(address)] = text_map_json(meta);
    }
    out["address_meta"] = std::move(meta_json);
    out["last_updated"] = last_updated.to_json();
    return out;
}

// Uses the same four names that sync_status_from reads; rename a member in both places or the
// stored value is no longer found.
Json SyncStatus::to_dict() const {
    Json out = Json::object();
    out["last_successful_sync_at"] = last_successful_sync_at.to_json();
    out["last_successful_sync_date"] = last_successful_sync_date.to_json();
    out["last_known_current_server"] = to_utf8(last_known_current_server);
    out["last_known_spare_server"] = to_utf8(last_known_spare_server);
    return out;
}

// Helpers that fail do so by exception, and the state is a local until the final return, so a
// caller gets a complete record or none. Members that are absent keep a default.
AppState AppState::from_dict(const Json& payload) {
    // Every step runs in this order so that the first bad value, wherever it is, fails the reader.
    const Json& sync_payload = nested_payload(payload, "sync_status");
    // Refers into `payload` or to the shared empty object, and is read twice: now for the legacy
    // entries and further down for the full result.
    const Json& preferred_payload = nested_payload(payload, "local_preferred_result");
    QList<TextMap> legacy = legacy_entries(preferred_payload);
    TextMap manual_overrides;
    if (const Json* stored = member(payload, "manual_address_overrides")) {
        manual_overrides = text_map(*stored);
    }
    const bool use_local_preferred = read_truth(payload, "use_local_preferred_ip", false);
    const bool allow_manual_edit = read_truth(payload, "allow_manual_address_edit", false);
    const bool sync_with_server = read_truth(payload, "sync_with_server_address", true);

    AppState state;
    // The fallback is the value the new record already holds, so the default language is stated
    // only in the struct.
    state.language = read_text(payload, "language", state.language);
    state.client_id = read_text(payload, "client_id");
    state.selected_node_fingerprint = read_text(payload, "selected_node_fingerprint");
    // The fallbacks of the two modes come from the enumerations and must stay equal to the
    // literals that initialise these fields in AppState, or a fresh record and one read from an
    // empty object would differ.
    state.route_mode = read_text(payload, "route_mode", text_of(RouteMode::RULES));
    state.proxy_mode = read_text(payload, "proxy_mode", text_of(ProxyMode::PROXY));
    state.today_sync_completed = read_truth(payload, "today_sync_completed", false);
    state.sync_status = sync_status_from(sync_payload);
    state.use_local_preferred_ip = use_local_preferred;
    state.allow_manual_address_edit = allow_manual_edit;
    state.sync_with_server_address = sync_with_server;
    state.auto_test_latency_after_sync = read_truth(payload, "auto_test_latency_after_sync", true);
    state.close_to_tray_on_close = read_truth(payload, "close_to_tray_on_close", true);
    // The legacy list is given away here and must not be used after this line.
    state.local_preferred_result = preferred_result_from(preferred_payload, std::move(legacy));
    state.manual_address_overrides = std::move(manual_overrides);
    if (const Json* stored = member(payload, "node_latency_cache")) {
        const Json copied = map_copy(*stored);
        for (const auto& [key, latency] : copied.items()) {
            // Latencies are numbers, so this map cannot go through text_map. One value that fails
            // to convert fails the whole read.
            state.node_latency_cache.insert_or_assign(from_utf8(key), integer_conversion(latency));
        }
    }
    state.last_ruleset_update_date = read_taken_as_read(payload, "last_ruleset_update_date");
    state.usage_last_check_slot = read_taken_as_read(payload, "usage_last_check_slot");
    // Absent and null both leave the usage unset, which is distinct from a stored 0. The personal
    // counters below have no unset state and start from 0 instead.
    if (const Json* stored = member(payload, "account_usage"); stored && !stored->is_null()) {
        state.account_usage = integer_conversion(*stored);
    }
    state.account_usage_fetched_at = read_taken_as_read(payload, "account_usage_fetched_at");
    state.account_usage_last_attempt_at = read_taken_as_read(payload, "account_usage_last_attempt_at");
    state.account_usage_last_error = read_taken_as_read(payload, "account_usage_last_error");
    state.account_usage_synced_at = read_taken_as_read(payload, "account_usage_synced_at");
    state.account_usage_window_start = read_taken_as_read(payload, "account_usage_window_start");
    state.account_usage_window_end = read_taken_as_read(payload, "account_usage_window_end");
    state.personal_usage_day = read_taken_as_read(payload, "personal_usage_day");
    state.personal_usage_count = read_integer_or_zero(payload, "personal_usage_count");
    state.personal_quota_exceeded_at = read_taken_as_read(payload, "personal_quota_exceeded_at");
    state.traffic_rate_limited_until = read_taken_as_read(payload, "traffic_rate_limited_until");
    state.usage_resync_date = read_taken_as_read(payload, "usage_resync_date");
    state.usage_resync_count = read_integer_or_zero(payload, "usage_resync_count");
    if (const Json* stored = member(payload, "ads_state")) {
        // Replaces the default object as a whole, with no merging: a stored object holding only
        // rotation_index 3 loads without "items". Code that reads ads_state cannot count on the
        // default members.
        state.ads_state = map_copy(*stored);
    }
    return state;
}

// Each name here must match the one from_dict reads, and the order of the assignments follows the
// fields of the struct. A new field needs a line in both methods.
Json AppState::to_dict() const {
    // Writes an unset integer as null, which from_dict reads back as unset.
    const auto optional_integer = [](const std::optional<qint64>& value) {
        return value ? Json(*value) : Json(nullptr);
    };
    Json out = Json::object();
    out["language"] = to_utf8(language);
    out["client_id"] = to_utf8(client_id);
    out["selected_node_fingerprint"] = to_utf8(selected_node_fingerprint);
    out["route_mode"] = to_utf8(route_mode);
    out["proxy_mode"] = to_utf8(proxy_mode);
    out["today_sync_completed"] = today_sync_completed;
    out["sync_status"] = sync_status.to_dict();
    out["use_local_preferred_ip"] = use_local_preferred_ip;
    out["allow_manual_address_edit"] = allow_manual_address_edit;
    out["sync_with_server_address"] = sync_with_server_address;
    out["auto_test_latency_after_sync"] = auto_test_latency_after_sync;
    out["close_to_tray_on_close"] = close_to_tray_on_close;
    out["local_preferred_result"] = local_preferred_result.to_dict();
    out["manual_address_overrides"] = text_map_json(manual_address_overrides);
    Json latency = Json::object();
    for (const auto& [fingerprint, ms] : node_latency_cache) {
        latency[to_utf8(fingerprint)] = ms;
    }
    out["node_latency_cache"] = std::move(latency);
    out["last_ruleset_update_date"] = last_ruleset_update_date.to_json();
    out["usage_last_check_slot"] = usage_last_check_slot.to_json();
    out["account_usage"] = optional_integer(account_usage);
    out["account_usage_fetched_at"] = account_usage_fetched_at.to_json();
    out["account_usage_last_attempt_at"] = account_usage_last_attempt_at.to_json();
    out["account_usage_last_error"] = account_usage_last_error.to_json();
    out["account_usage_synced_at"] = account_usage_synced_at.to_json();
    out["account_usage_window_start"] = account_usage_window_start.to_json();
    out["account_usage_window_end"] = account_usage_window_end.to_json();
    out["personal_usage_day"] = personal_usage_day.to_json();
    out["personal_usage_count"] = personal_usage_count;
    out["personal_quota_exceeded_at"] = personal_quota_exceeded_at.to_json();
    out["traffic_rate_limited_until"] = traffic_rate_limited_until.to_json();
    out["usage_resync_date"] = usage_resync_date.to_json();
    out["usage_resync_count"] = usage_resync_count;
    out["ads_state"] = ads_state;
    return out;
}

// Builds two complete JSON objects for each comparison, so the cost grows with the stored maps and
// lists.
bool AppState::operator==(const AppState& other) const {
    // The JSON form holds every field, each map with its members; comparing it as values leaves order out.
    return json_equal(to_dict(), other.to_dict());
}

bool NodeVault::operator==(const NodeVault& other) const {
    return json_equal(to_dict(), other.to_dict());
}

// The member initialisers supply empty arrays and objects, so an empty vault still writes
// containers rather than nulls for its four JSON members.
NodeVault NodeVault::empty() {
    return NodeVault{};
}

// A missing member keeps the empty container from the struct. A member that is present goes
// through the copy helper even when it is null, without the truth test that AppState's nested
// objects get.
NodeVault NodeVault::from_dict(const Json& payload) {
    NodeVault vault;
    vault.client_id = read_text(payload, "client_id");
    vault.generated_at = read_taken_as_read(payload, "generated_at");
    if (const Json* stored = member(payload, "nodes")) {
        vault.nodes = list_copy(*stored);
    }
    if (const Json* stored = member(payload, "account_info")) {
        vault.account_info = map_copy(*stored);
    }
    if (const Json* stored = member(payload, "ads")) {
        vault.ads = list_copy(*stored);
    }
    if (const Json* stored = member(payload, "server_snapshot")) {
        vault.server_snapshot = map_copy(*stored);
    }
    return vault;
}

// The four JSON members are copied out as they are held, without looking inside the service's
// items.
Json NodeVault::to_dict() const {
    Json out = Json::object();
    out["client_id"] = to_utf8(client_id);
    out["generated_at"] = generated_at.to_json();
    out["nodes"] = nodes;
    out["account_info"] = account_info;
    out["ads"] = ads;
    out["server_snapshot"] = server_snapshot;
    return out;
}

}  // namespace mossgate
