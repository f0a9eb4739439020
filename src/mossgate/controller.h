// AppController: the one application controller; owns every service and the run-time state and reports each
// change to the window and the dialogs through its signals.
#pragma once

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>
#include <QThread>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "mossgate/async.h"
#include "mossgate/clock.h"
#include "mossgate/i18n.h"
#include "mossgate/models.h"
#include "mossgate/paths.h"
#include "mossgate/platform/platform.h"
#include "mossgate/services/api_client.h"
#include "mossgate/services/config_builder.h"
#include "mossgate/services/latency_service.h"
#include "mossgate/services/local_preferred_service.h"
#include "mossgate/services/notification_service.h"
#include "mossgate/services/ruleset_updater.h"
#include "mossgate/services/runtime_resources.h"
#include "mossgate/services/singbox_manager.h"
#include "mossgate/services/state_store.h"
#include "mossgate/services/sync_service.h"
#include "mossgate/services/update_service.h"

namespace mossgate {

// What tests replace; the defaults are the production ones, so a test runs the very same services.
struct AppControllerOptions {
    using Pause = std::function<QCoro::Task<>(std::chrono::milliseconds, CancelToken)>;

    // Wall time and monotonic time of the controller and of every service it makes.
    Clock* clock = &system_clock();
    ApiClient::Settings api_settings;
    // The synchronisation's bootstrap servers and the rule-set downloads.
    SyncServers servers;
    QString geosite_url = GEOSITE_CN_URL;
    QString geoip_url = GEOIP_CN_URL;
    // The pause between retries of the synchronisation and of the rule-set downloads; empty: a real sleep.
    Pause pause;
    SingboxManager::Timings core_timings;
    TcpConnector* latency_connector = &system_tcp_connector();
    LatencyTimings latency_timings;
    // Installed as the platform in force for the controller's life when set (not owned).
    platform::Platform* platform = nullptr;
};

class AppController : public QObject {
    Q_OBJECT

public:
    using Options = AppControllerOptions;

signals:
    // The interface language changed; receivers re-read every text through text().
    void language_changed();
    // The node list, the selection, a latency or a node's address changed.
    void nodes_changed();
    void ads_changed();
    // Settings in `state` changed.
    void state_changed();
    // A ConnectionState text, on every change of `connection_state` and in every snapshot.
    void connection_changed(const QString& state);
    void status_message(const QString& message);
    void local_preferred_progress(const QString& line);
    void sync_finished();
    // "syncing", "success" or "failed".
    void sync_status_changed(const QString& status);
    void usage_changed();
    void traffic_quota_changed();
    void personal_quota_alert(const QString& message);
    void request_exit();

public:
    // ---- Construction -------------------------------------------------------------------------------------
    // Makes the services and reads the vault; emits nothing, starts nothing, opens no connection.
    explicit AppController(AppPaths paths, bool resume_connect = false, Options options = Options());
    ~AppController() override;
    AppController(const AppController&) = delete;
    AppController& operator=(const AppController&) = delete;

    // ---- Start-up and shutdown ----------------------------------------------------------------------------
    // The synchronous first half of start-up: core files, state, vault, limits, language, the elevated
    // restart for TUN mode, the vault's nodes and ads, and a state snapshot. False only when an elevated copy
    // was started (request_exit has been emitted); the process is then to end.
    bool preload();
    // Fits the latency cache, the nodes' latencies and the selection to `nodes`; saves and emits nothing.
    void _apply_node_runtime_state();
    // The orderly stop for a caller that can await: tasks, request counter, disconnect, the second core, the
    // proxy settings and the API client.
    QCoro::Task<> shutdown();
    // The blocking stop at application quit: tasks, request counter, both cores on this thread, the proxy
    // settings. A failed save or core stop is logged and the remaining steps still run.
    void shutdown_sync();

    // ---- Language and texts -------------------------------------------------------------------------------
    // The code of the catalogue in use (may differ from state.language when that is unsupported).
    QString current_language() const;
    // The catalogue text of a dotted key (the key itself when missing), "{name}" filled from `kwargs`.
    QString text(const QString& key, const TextArgs& kwargs = {}) const;
    // Stores the code unchecked, loads its catalogue (the default for an unsupported code), saves, then
    // emits language_changed and state_changed.
    void set_language(const QString& language);
    // Emits language_changed, nodes_changed, ads_changed, state_changed and connection_changed, in order.
    void _emit_state_snapshot();

    // ---- Disconnect and the rule-set task -----------------------------------------------------------------
    // Cancels the rule-set task, stops the tunnel core (a failure is logged), resets the proxy settings,
    // marks the connection "disconnected" and saves the request counter; announces "disconnected" exactly
    // once. A failed counter save is raised after the announcement.
    QCoro::Task<> disconnect();
    // Replaces any rule-set task by a new one.
    void _schedule_ruleset_update_task();
    // Requests the cancellation of the rule-set task without waiting, and forgets it.
    void _cancel_ruleset_update_task();
    // The rule-set task: today's download while connected; saves the state when the rule sets were replaced.
    QCoro::Task<> _run_ruleset_update_task(CancelToken token);

    // ---- Node selection, effective address and labels -----------------------------------------------------
    // The node whose fingerprint is selected, else the first node, else nothing.
    std::optional<NodeRecord> get_selected_node() const;
    // Stores the fingerprint as given, saves, emits nodes_changed; a running connection keeps its node.
    void select_node(const QString& fingerprint);
    // index, uuid, port, host, path and the upper-case country code joined with U+001F.
    QString _manual_override_key(const NodeRecord& node) const;
    // The node's manual address; one stored only under its fingerprint is copied under the stable key and
    // saved first.
    std::optional<QString> _manual_override_value(const NodeRecord& node);
    // The entry of the last preferred-address scan that the node uses ("address", "country_code", "colo").
    std::optional<TextMap> _preferred_entry_for_node(const NodeRecord& node) const;
    // Where the node is dialled: server address, else preferred entry, else manual override, else its own.
    QString effective_address(const NodeRecord& node);
    // The upper-case country code shown for the node, following its effective address.
    QString effective_country_code(const NodeRecord& node);
    struct NodeLabel {
        QString flag;
        QString address;
        std::optional<qint64> latency_ms;
    };
    // The flag glyph of the effective country, the effective address and the latency of a node card.
    NodeLabel node_label(const NodeRecord& node);
    // The address the latency test dials.
    QString _latency_target(const NodeRecord& node);
    // The node's country in the current language, else in English, else the node's own name, else the code.
    QString country_display_name(const NodeRecord& node);

    // ---- Ad images ----------------------------------------------------------------------------------------
    // Fetches one ad picture; blocking, run on a worker thread.
    static QByteArray _download_ad_image_blocking(const QString& url);
    // Puts every ad's picture into the ad cache and marks the records; saves the ad list into the state.
    QCoro::Task<> cache_ad_images();
    // Reports the click to the service when there is a server and a client id, then opens the ad's http or
    // https target; a failed report is logged and the target still opens.
    QCoro::Task<> handle_ad_click(Json ad);

    // ---- Controller time stamps ---------------------------------------------------------------------------
    // A stored time read leniently (a trailing "Z" is UTC, no offset is UTC+8); nothing for absent, blank or
    // unreadable text, and nothing is logged.
    static std::optional<Clock::WallTime> _parse_state_datetime(const std::optional<QString>& value);

    // ---- Traffic-rate limit and personal quota: bookkeeping -----------------------------------------------
    // Applies a new usage day and an expired cool-down; saves and emits traffic_quota_changed when either
    // happened.
    void refresh_traffic_limits();
    bool is_rate_limited() const;
    // Whole seconds left of the cool-down (a remainder counts as a second), never below 0.
    qint64 rate_limit_remaining_seconds() const;
    // A new usage day is applied in memory first (not saved); then whether the day's quota was hit.
    bool is_personal_quota_blocked();
    // Whole seconds until the user may reset the personal counter, never below 0.
    qint64 personal_quota_reset_remaining_seconds() const;
    // The usage day (YYYY-MM-DD): the UTC+8 date, the day before until 08:00.
    QString _current_personal_usage_day() const;
    // Resets the personal counter when a new usage day began; saves nothing. True when it did.
    bool _reset_personal_usage_if_new_day();
    // Saves unsaved changes of the personal counter when forced, on every 20th request or 5 s after the last
    // such save, then emits traffic_quota_changed. A save error reaches the caller.
    void _save_personal_usage_if_dirty(bool force = false);

    // ---- Fields, in construction order --------------------------------------------------------------------
    // Names with a leading underscore are the controller's own; its tests read them too.
private:
    // Set up first: every service below may use the clock and the platform.
    struct PlatformScope {
        explicit PlatformScope(platform::Platform* replacement);
        ~PlatformScope();
        PlatformScope(const PlatformScope&) = delete;
        PlatformScope& operator=(const PlatformScope&) = delete;
        platform::Platform* previous = nullptr;
        bool installed = false;
    };
    Options _options;
    PlatformScope _platform_scope;

public:
    const AppPaths paths;
    LanguageManager language_manager;
    RuntimeResourceManager resources;
    StateStore state_store;
    ApiClient api_client;
    SyncService sync_service;
    ConfigBuilder config_builder;
    LatencyService latency_service;
    LocalPreferredService local_preferred_service;
    RulesetUpdater ruleset_updater;
    UpdateService update_service;
    NotificationService notifications;
    SingboxManager singbox;
    SingboxManager sync_proxy_singbox;
    AppState state;
    NodeVault vault;
    std::vector<NodeRecord> nodes;
    // One record per ad, keyed by the AdItem field names, plus "image_failed" once the image cache ran.
    std::vector<Json> ads;
    ConnectionState connection_state = ConnectionState::DISCONNECTED;
    const bool resume_connect;
    I18N i18n;
    bool _should_auto_latency_after_show = false;
    bool _preloaded = false;
    KeptTask _ruleset_update_task;
    bool _resume_connect_pending = false;
    KeptTask _startup_background_task;
    bool account_usage_fetching = false;
    // The thread whose event loop runs the controller's work; the core's reader threads post to it.
    std::atomic<QThread*> _event_loop{nullptr};
    // Monotonic seconds of the proxy requests counted within the last minute.
    std::deque<double> _proxy_request_timestamps;
    bool _personal_usage_dirty = false;
    double _last_personal_usage_save_monotonic = 0.0;
    // The connected node's host, trimmed and lower-cased; empty while no connection is up.
    QString _monitored_node_host;

private:
    Clock& _clock() const { return *_options.clock; }
    // The one place that announces `connection_state`.
    void _announce_connection_state();
};

}  // namespace mossgate
