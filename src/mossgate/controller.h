// AppController: the one application controller; owns every service and the run-time state and reports each
// change to the window and the dialogs through its signals.
#pragma once

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QThread>
#include <atomic>
#include <chrono>
#include <deque>
#include <exception>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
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
    // The key pair of each synchronisation; empty: a fresh one each time.
    SyncService::KeySource sync_keys;
    SingboxManager::Timings core_timings;
    TcpConnector* latency_connector = &system_tcp_connector();
    LatencyTimings latency_timings;
    // The whole download of one ad picture, redirects included; a slower one counts as failed.
    std::chrono::milliseconds ad_image_download_limit = std::chrono::seconds(60);
    // Installed as the platform in force for the controller's life when set (not owned).
    platform::Platform* platform = nullptr;
    // Whether this copy holds the runtime folder's lock. Without it another copy may run there, so the
    // preload ends no process it finds running from the folder.
    bool holds_runtime_folder_lock = false;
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
    // The synchronous first half of start-up: what an earlier run left behind, core files, state, vault,
    // limits, language, the elevated restart for TUN mode, the vault's nodes and ads, and a state snapshot.
    // False only when an elevated copy was started (request_exit has been emitted); the process is then to
    // end.
    bool preload();
    // What an earlier run on this runtime folder left when it was killed or crashed: its cores, still running
    // from the folder, would hold the local proxy port and (a real core) the desktop's proxy settings, so
    // they are ended and those settings reset; its abandoned configuration pipes are removed, and so is the
    // service override it handed to an elevated copy (see windows_utils::remove_server_override_handover).
    // Ends processes only while this copy holds the folder's lock, so no core of a live copy is touched, and
    // only those of the user it works for or runs as (an elevated copy's own cores run as root). True when a
    // process was ended.
    bool _clean_up_earlier_runs();
    // Fits the latency cache, the nodes' latencies and the selection to `nodes`; saves and emits nothing.
    void _apply_node_runtime_state();
    // The orderly stop for a caller that can await: tasks, request counter, an open elevation prompt, a
    // running scan, disconnect, the second core, the proxy settings and the API client.
    QCoro::Task<> shutdown();
    // The blocking stop at application quit: tasks, request counter, an open elevation prompt, a running
    // scan's tool and both cores on this thread, the proxy settings. A failed save or stop is logged and the
    // remaining steps still run.
    void shutdown_sync();
    // A quit asked before the window exists (the start-up's elevation prompt may be open): ends an open
    // prompt, so no copy starts after it. Returns at once; the wait for the prompt to go runs on a worker.
    void end_elevation_prompts();
    // The first synchronisation of a start-up (unforced), its adoption, the snapshot and the two sync
    // signals; after a success the reconnect and a usage check. True also after a handled synchronisation
    // failure; false only when it had to run preload itself and preload started an elevated copy.
    QCoro::Task<bool> initialize(CancelToken token = {});
    // A resume is pending and today's synchronisation may be skipped: connect first, synchronise afterwards.
    bool should_fast_resume_connect() const;
    // Starts _initialize_background as a kept task unless one is still running.
    void start_background_initialize();
    // initialize, then the latency run after a success; ordinary errors are logged, never raised.
    QCoro::Task<> _initialize_background(CancelToken token);
    // With nodes: the pending resume connection, then the latency run noted by the start-up synchronisation.
    QCoro::Task<> after_window_shown();

    // ---- Language and texts -------------------------------------------------------------------------------
    // The code of the catalogue in use (may differ from state.language when that is unsupported).
    QString current_language() const;
    // The catalogue text of a dotted key (the key itself when missing), "{name}" filled from `kwargs`.
    QString text(const QString& key, const TextArgs& kwargs = {}) const;
    // Loads the code's catalogue (the default for an unsupported code), then stores the code unchecked,
    // saves, and emits language_changed and state_changed; a catalogue that cannot be loaded changes nothing.
    void set_language(const QString& language);
    // Emits language_changed, nodes_changed, ads_changed, state_changed and connection_changed, in order.
    void _emit_state_snapshot();

    // ---- Connect ------------------------------------------------------------------------------------------
    // Brings the tunnel up for the selected node: refused while a usage limit is in force or another attempt
    // is connecting (`resume` lets the pending resume through); in TUN mode asks for administrator rights and
    // ends conflicting VPN programs first; then starts the core with the configuration for the node's
    // effective address. A failed attempt stops the core and ends "error" with the error's text on
    // status_message. A resume that ends without an attempt does not leave "connecting" behind.
    QCoro::Task<> connect_selected(bool resume = false);
    // The tunnel core ended on its own while connected: the clean-up of a disconnect after the core is gone,
    // then "error" with the core's last lines on status_message.
    void _handle_core_exit(const QString& last_lines);
    // The rest of that clean-up once the proxy settings are reset: "error", unless a disconnect or a new
    // connection took over meanwhile.
    QCoro::Task<> _finish_core_exit(QString lines);

    // ---- Update commands ----------------------------------------------------------------------------------
    // The server to ask: the vault's last active base, else the last known current server, else bootstrap.
    QString update_base_url() const;
    // A newer published version, or nothing; a failed check is logged and gives nothing.
    QCoro::Task<std::optional<UpdateInfo>> check_for_update();
    // The verified installer's path; every failure reaches the caller, and cancelling `token` ends the
    // transfer.
    QCoro::Task<QString> download_update(UpdateInfo info, UpdateService::ProgressCallback progress_cb = {},
                                         CancelToken token = {});
    // Hands the downloaded installer, which must lie in the updates folder, to the desktop's default handler;
    // throws std::runtime_error when the file is refused or nothing takes it.
    void launch_update_installer(const QString& installer_path);

    // ---- Synchronisation with its fallbacks ---------------------------------------------------------------
    // A synchronisation attempt: each call starts a new one on the controller's current state and vault.
    template <typename Result>
    using SyncOperation = std::function<QCoro::Task<Result>()>;
    // Runs `operation` directly; when that fails, once more after a disconnect (tunnel not down) or through a
    // temporary local proxy over the selected node (tunnel down). One run at a time: a second waits.
    // Instantiated for SyncOutcome and NodeSyncOutcome.
    template <typename Result>
    QCoro::Task<Result> _run_sync_with_fallback(SyncOperation<Result> operation, CancelToken token = {});
    // Repeats `operation` through the second core serving as a local proxy through the selected node; with
    // no node `first_error` is raised again. The second core is stopped whatever happens.
    template <typename Result>
    QCoro::Task<Result> _run_sync_via_temporary_proxy(SyncOperation<Result> operation,
                                                      std::exception_ptr first_error, CancelToken token = {});
    // A TCP port on 127.0.0.1 that was free a moment ago.
    static int _find_free_local_port();
    // The disconnect that a synchronisation makes for its exchange: unlike a second press, it is not turned
    // away by a connect or disconnect under way, but waits for it to end and then takes the connection down.
    QCoro::Task<> _disconnect_for_sync(CancelToken token = {});
    // The synchronisation on demand: adopts nodes and ads, reconnects when it was connected, then the latency
    // run and a usage check. Emits "failed" and raises the error when it fails.
    QCoro::Task<> sync_now(bool force = true, CancelToken token = {});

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

    // ---- The power button and the mode switches -----------------------------------------------------------
    // Ignored while connecting; disconnects when connected or failed; connects otherwise.
    QCoro::Task<> toggle_connection();
    // Store the value unchecked, save, emit state_changed and restart a running connection; TUN without
    // administrator rights restarts the program elevated instead.
    QCoro::Task<> set_route_mode(QString route_mode);
    QCoro::Task<> set_proxy_mode(QString proxy_mode);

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
    // Fetches one ad picture within `whole_limit`; blocking, run on a worker thread.
    static QByteArray _download_ad_image_blocking(const QString& url, std::chrono::milliseconds whole_limit);
    // Puts every ad's picture into the ad cache and marks the records; saves the ad list into the state.
    QCoro::Task<> cache_ad_images();
    // Reports the click to the service when there is a server and a client id, then opens the ad's http or
    // https target; a failed report is logged and the target still opens.
    QCoro::Task<> handle_ad_click(Json ad);

    // ---- Settings switches and address modes -------------------------------------------------------------
    // The plain switches store, save and emit state_changed on every call whose save succeeds.
    void set_auto_latency(bool enabled);
    void set_close_to_tray_enabled(bool enabled);
    // The address modes: save and emit state_changed then nodes_changed, then a forced synchronisation or a
    // restart of a running connection so that the new addresses apply.
    QCoro::Task<> set_sync_with_server_enabled(bool enabled);
    QCoro::Task<> set_manual_edit_enabled(bool enabled);
    QCoro::Task<> set_local_preferred_enabled(bool enabled);
    // Stores a node's trimmed manual address under its stable key; a blank address or unknown node is
    // ignored.
    void set_manual_address(const QString& fingerprint, const QString& address);
    // The save of every switch above and of the two modes. A file that cannot be written is logged and its
    // text (the file and the system's reason) sent on status_message, as a failed connection's is; false
    // then, and the switch ends there, its new value in memory only, with no signal and no restart.
    bool _save_setting();

    // ---- Preferred-address runs ---------------------------------------------------------------------------
    // Runs the speed-test scan with its lines on local_preferred_progress, then adopts the result and
    // switches to the preferred-address mode. Every error and the cancellation reach the caller.
    QCoro::Task<> run_local_preferred();
    QCoro::Task<> cancel_local_preferred();

    // ---- Account usage and the node resync ----------------------------------------------------------------
    // The scheduled, unforced check.
    QCoro::Task<> maybe_check_usage_limit();
    // Fetches and stores the account usage; a usage above the threshold may start the node resync. A failed
    // fetch is logged and stored, never raised. The usage, or nothing.
    QCoro::Task<std::optional<qint64>> fetch_account_usage(bool force = false, bool trigger_resync = true);
    // Whether an unforced check may run now.
    bool _account_usage_check_due() const;
    // The per-client extra minutes (0 to 3) of the check interval after `reference`.
    int _account_usage_jitter_minutes(Clock::WallTime reference) const;
    // Starts a new program day's count of usage resyncs; saves nothing.
    void _reset_usage_resync_counter_if_needed();
    // A node resync bounded per program day, with its notice.
    QCoro::Task<> _resync_nodes_for_usage_limit();
    // The node-only synchronisation through the same fallbacks; emits "failed" and raises when it fails.
    QCoro::Task<> sync_nodes_only(bool fetch_usage_after = true);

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

    // ---- Proxy request counting ---------------------------------------------------------------------------
    // The tunnel core's output: each line is tested with _is_proxy_request_log on the core's reader thread,
    // and only a matching line is queued to this thread, once, where it is counted. Dropped while no loop is
    // known.
    void _handle_singbox_output(const QString& text);
    // A connection opened through the node's outbound ("outbound/vless[proxy]"), in any letter case. Runs on
    // the reader threads: it touches nothing but the line.
    static bool _is_proxy_request_log(const QString& text);
    // Counts one proxy request while connected against the rate windows and the personal counter; a request
    // during a cool-down or a blocking quota is not counted at all.
    void _record_proxy_request_from_log();

    // ---- Traffic-rate limit and personal quota: enforcement -----------------------------------------------
    // The user's reset of the personal counter; refused with the alert while the wait after a hit runs.
    void reset_personal_usage_quota();
    // The alert text: the wait with its countdown, or that the counter may be reset now.
    QString personal_quota_message();
    // MM:SS, or HH:MM:SS from one hour on; negative counts as 0.
    static QString format_countdown(qint64 seconds);
    // The counter went above the daily limit: marks the first hit (with a notification), saves, signals,
    // disconnects, and alerts at the first hit.
    void _activate_personal_quota_limit();
    // Starts the cool-down (a longer one stays), notifies, saves, signals and disconnects.
    void _activate_rate_limit();

    // ---- Latency runs -------------------------------------------------------------------------------------
    // Measures every node at its latency target, keeps each result on its node and in the latency cache (for
    // the nodes listed when the results arrive), saves and emits nodes_changed. Errors reach the caller.
    QCoro::Task<> test_latency();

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
    Options options_;
    PlatformScope platform_scope_;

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
    // The thread whose event loop runs the controller's work; no proxy request is counted before it is known.
    std::atomic<QThread*> _event_loop{nullptr};
    // Monotonic seconds of the proxy requests counted within the last minute.
    std::deque<double> _proxy_request_timestamps;
    bool _personal_usage_dirty = false;
    double _last_personal_usage_save_monotonic = 0.0;
    // The connected node's host, trimmed and lower-cased; empty while no connection is up.
    QString _monitored_node_host;
    // Held by the running synchronisation fallback and cancelled when it ends, which wakes the next waiter.
    std::optional<CancelToken> sync_fallback_turn_;
    // Set while a connect or a disconnect runs; a second request of either kind does nothing meanwhile. The
    // running one's turn, cancelled when it ends, which wakes whoever waits for it to end.
    std::optional<CancelToken> connection_change_running_;
    // Stopped at shutdown: an elevation prompt still open then is ended, so no copy starts after the quit.
    std::stop_source elevation_prompts_;

private:
    // Holds `connection_change_running_` for one connect or disconnect. `held` is false when another one was
    // running already; the caller then does nothing. A waiter is resumed on a later turn of the loop (the
    // wake-up is a queued signal), never inside the destructor. A hold that outlives its controller leaves
    // the slot alone (it went with the controller) but still ends its turn.
    struct ConnectionChangeHold {
        ConnectionChangeHold(AppController& controller, std::optional<CancelToken>& running)
            : owner(&controller), slot(running), held(!running) {
            if (held) slot = turn;
        }
        ~ConnectionChangeHold() {
            if (!held) return;
            if (owner) slot.reset();
            // The turn's state is shared, not the controller's: its waiters still wake and find it gone.
            turn.cancel();
        }
        ConnectionChangeHold(const ConnectionChangeHold&) = delete;
        ConnectionChangeHold& operator=(const ConnectionChangeHold&) = delete;
        const QPointer<AppController> owner;
        std::optional<CancelToken>& slot;
        const bool held;
        const CancelToken turn;
    };
    // After a wait, a coroutine of a controller that was destroyed meanwhile (the program ended while the
    // desktop or a core still took its time) touches nothing more: it ends as cancelled, and so does whatever
    // awaited it.
    static void _end_if_gone(const QPointer<AppController>& self) {
        if (!self) throw OperationCancelled();
    }

    Clock& _clock() const { return *options_.clock; }
    // Takes a running connection down and brings it up again, so that changed settings apply.
    QCoro::Task<> _restart_if_connected();
    // The first steps of both shutdowns: the rule-set task and the start-up task cancelled, the usage
    // counter saved (a failure is logged, never raised).
    void _begin_shutdown();
    // Makes a changed address mode apply: a forced synchronisation when `resync`, else a restart of a
    // running connection.
    QCoro::Task<> _apply_address_mode(bool resync);
    // Takes over what a synchronisation brought beside `state` and `vault`, which it updated in place (so
    // that whatever changed in them meanwhile stays): its nodes, and its ads as records (their pictures are
    // cached separately). Fits nothing to the new nodes, saves and emits nothing.
    void _adopt_sync_outcome(NodeSyncOutcome outcome);
    void _adopt_sync_outcome(SyncOutcome outcome);
    // Replaces the ad records by those of `items`.
    void _adopt_ads(const std::vector<AdItem>& items);
    // The one place that announces `connection_state`.
    void _announce_connection_state();
};

}  // namespace mossgate
