#pragma once

// The vocabulary the whole program passes around: the mode and connection enumerations and the plain value
// records (settings and counters, the synchronised vault, parsed nodes, ads and the account).

#include <QList>
#include <QString>
#include <QStringList>
#include <QtGlobal>
#include <optional>

#include "mossgate/json.h"
#include "mossgate/optional_text.h"
#include "mossgate/ordered_map.h"

namespace mossgate {

// Text enumerations: records and signals carry the texts, which are part of the stored and signalled
// formats and never change. Nothing converts a text back into a member.
enum class RouteMode { RULES, GLOBAL };
enum class ProxyMode { PROXY, TUN };
enum class ConnectionState { DISCONNECTED, CONNECTING, CONNECTED, ERROR };

QString text_of(RouteMode mode);
QString text_of(ProxyMode mode);
QString text_of(ConnectionState state);

using TextMap = OrderedMap<QString, QString>;

// The account identity from the decrypted account object; lives for one usage request.
struct AccountInfo {
    QString account_id;  // required
    qint64 raw_node_index = 0;
    QList<qint64> node_indices;

    bool operator==(const AccountInfo&) const = default;
};

// One advertisement from the service's ad list.
struct AdItem {
    QString id;          // required
    QString image_url;   // required
    QString target_url;  // required
    QString title;
    bool enabled = true;
    qint64 sort_order = 0;
    std::optional<qint64> display_seconds;
    std::optional<qint64> click_count;
    OptionalText last_clicked_at;  // as received, of whatever kind
    OptionalText cache_file;       // set by the ad image cache, never by the parser

    // The ad as a map keyed by the field names, in field order (the controller's ad list).
    Json to_dict() const;

    bool operator==(const AdItem&) const = default;
};

// One server node parsed from its VLESS link; identified by its fingerprint.
struct NodeRecord {
    qint64 index = 0;      // required
    QString uuid;          // required
    QString address;       // required
    int port = 0;          // required
    QString host;          // required
    QString path;          // required
    QString country_code;  // required
    QString country_name;  // required
    QString server_ip;     // required
    QString fingerprint;   // required
    QString raw_config;
    QString display_name;
    std::optional<qint64> latency_ms;  // -1: the last test failed; absent: untested

    bool operator==(const NodeRecord&) const = default;
};

// The result of the preferred-address scan.
struct LocalPreferredResult {
    QList<TextMap> entries;  // each with "address", "country_code", "colo"
    OrderedMap<QString, QStringList> by_country;
    OrderedMap<QString, TextMap> address_meta;  // address -> "country_code", "colo"
    OptionalText last_updated;

    Json to_dict() const;

    bool operator==(const LocalPreferredResult&) const = default;
};

// The last successful synchronisation and the last known server pair.
struct SyncStatus {
    OptionalText last_successful_sync_at;
    OptionalText last_successful_sync_date;
    QString last_known_current_server;
    QString last_known_spare_server;

    Json to_dict() const;

    bool operator==(const SyncStatus&) const = default;
};

Json default_ads_state();

// The persisted settings and counters: the content of state.json. Field order is the file's member order.
struct AppState {
    QString language = QStringLiteral("en");
    QString client_id;
    QString selected_node_fingerprint;
    QString route_mode = QStringLiteral("rules");  // a RouteMode text; unknown texts pass through
    QString proxy_mode = QStringLiteral("proxy");  // a ProxyMode text; unknown texts pass through
    bool today_sync_completed = false;
    SyncStatus sync_status;
    bool use_local_preferred_ip = false;
    bool allow_manual_address_edit = false;
    bool sync_with_server_address = true;
    bool auto_test_latency_after_sync = true;
    bool close_to_tray_on_close = true;
    LocalPreferredResult local_preferred_result;
    TextMap manual_address_overrides;
    OrderedMap<QString, qint64> node_latency_cache;
    OptionalText last_ruleset_update_date;
    OptionalText usage_last_check_slot;
    std::optional<qint64> account_usage;
    OptionalText account_usage_fetched_at;
    OptionalText account_usage_last_attempt_at;
    OptionalText account_usage_last_error;
    OptionalText account_usage_synced_at;
    OptionalText account_usage_window_start;
    OptionalText account_usage_window_end;
    OptionalText personal_usage_day;
    qint64 personal_usage_count = 0;
    OptionalText personal_quota_exceeded_at;
    OptionalText traffic_rate_limited_until;
    OptionalText usage_resync_date;
    qint64 usage_resync_count = 0;
    Json ads_state = default_ads_state();  // free-form, taken as read

    // Builds the record from the parsed content of state.json; throws ConversionError when the payload is
    // not an object or any stored value fails its conversion (no per-field fallback).
    static AppState from_dict(const Json& payload);
    // The record as a JSON object with its 31 members in field order.
    Json to_dict() const;

    // Equal when every field is; maps, the free-form ones included, compare whatever their member order.
    bool operator==(const AppState& other) const;
};

// The synchronised data: the plaintext of vault.bin. The service's items are kept as sent.
struct NodeVault {
    QString client_id;
    OptionalText generated_at;
    Json nodes = Json::array();
    Json account_info = Json::object();
    Json ads = Json::array();
    Json server_snapshot = Json::object();

    static NodeVault empty();
    // As AppState::from_dict, for the vault's plaintext object.
    static NodeVault from_dict(const Json& payload);
    Json to_dict() const;

    // As AppState's: the kept items and maps compare whatever their member order.
    bool operator==(const NodeVault& other) const;
};

}  // namespace mossgate
