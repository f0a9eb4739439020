// Start-up (preload, the first synchronisation, the resume and the deferred latency run) and shutdown.
#include <QFileInfo>
#include <QPointer>
#include <QSet>
#include <QStringList>
#include <algorithm>
#include <exception>
#include <utility>
#include <vector>

#include "mossgate/base/logger.h"
#include "mossgate/constants.h"
#include "mossgate/controller.h"
#include "mossgate/services/node_parser.h"
#include "mossgate/services/windows_utils.h"
#include "mossgate/uninstaller.h"

namespace mossgate {

namespace {

const Logger& logger() {
    static const Logger logger = get_logger("mossgate.controller");
    return logger;
}

const QString TUN_RELAUNCH_NOTICE = QStringLiteral("Tun mode requires administrator; relaunching.");

constexpr int LEFTOVER_PROBE_COUNT = 20;
constexpr std::chrono::milliseconds LEFTOVER_PROBE_INTERVAL{50};

bool is_same_task(const KeptTask& task, const CancelToken& token) {
    return task.exists() && task.token().notifier() == token.notifier();
}

QCoro::Task<> nothing_to_do() {
    co_return;
}

// The processes of the user this copy works for and of the user it runs as: the same one, but for an
// elevated copy, whose earlier runs started their cores as root. Never another user's.
std::vector<platform::Platform::ProcessInfo> own_processes(const platform::Platform& os) {
    std::vector<platform::Platform::ProcessInfo> processes = os.list_processes();
    const unsigned self = os.current_user_id();
    std::erase_if(processes, [self](const platform::Platform::ProcessInfo& process) {
        return !process.same_user && process.owner_id != self;
    });
    return processes;
}

// What an earlier run on this runtime folder left running: the program, a core or a speed-test tool run from
// the folder, and a core or speed-test tool working in its core folder, or a core an elevated run started as
// root in a folder of root's that records this runtime folder. Both are judged by
// the files the processes hold, compared with the folder this copy holds open, never by the folder's path
// resolved again: whatever that path leads to by now, nothing outside the folder is taken for a leftover.
std::vector<qint64> leftovers_in(const platform::Platform& os,
                                 const std::vector<platform::Platform::ProcessInfo>& processes,
                                 const AppPaths& paths, qint64 own_pid) {
    std::vector<qint64> selected;
    for (const auto& process : processes) {
        if (process.pid == own_pid) continue;
        const bool core_or_tool =
            process.image_name == QLatin1String("sing-box") || process.image_name == QLatin1String("cfst");
        // The program itself counts only when it runs from the folder.
        const bool left = core_or_tool
                              ? platform::left_by_runtime_folder_run(os, process, paths.runtime_root,
                                                                     paths.runtime_core_dir)
                              : !process.executable_path.isEmpty() &&
                                    UNINSTALL_IMAGE_NAMES.contains(process.image_name, Qt::CaseSensitive) &&
                                    os.runs_from_folder(process, paths.runtime_root);
        if (left) selected.push_back(process.pid);
    }
    return selected;
}

}  // namespace

bool AppController::preload() {
    _clean_up_earlier_runs();
    resources.ensure();
    // Taken before anything below can write the file.
    const bool state_file_existed = QFileInfo::exists(paths.state_file);
    state = state_store.load_state();
    vault = state_store.load_vault();
    refresh_traffic_limits();

    if (!state_file_existed || !SUPPORTED_LANGUAGES.contains(state.language)) {
        state.language = detect_system_language();
    }
    i18n = language_manager.load(state.language);

    if (state.proxy_mode == text_of(ProxyMode::TUN) && !windows_utils::is_admin()) {
        emit status_message(TUN_RELAUNCH_NOTICE);
        QStringList arguments;
        if (resume_connect) arguments << QStringLiteral("--resume-connect");
        // Named explicitly: the elevated copy must work on this user's data, not on its own user's. The
        // prompt waits on a worker while the loop turns, so a quit meanwhile is heard and ends it.
        auto relaunching = windows_utils::relaunch_as_admin_async(arguments, paths.runtime_root,
                                                                  elevation_prompts_.get_token());
        const bool relaunched = run_to_completion(std::move(relaunching));
        if (relaunched) {
            emit request_exit();
            return false;
        }
        // Refused: this copy goes on in TUN mode without the rights; a connection attempt asks again.
    }

    nodes = vault.nodes.empty() ? std::vector<NodeRecord>() : parse_node_payload(vault.nodes);
    _adopt_ads(ads_from_payload(vault.ads));
    _apply_node_runtime_state();

    if (state.proxy_mode != text_of(ProxyMode::PROXY)) windows_utils::clear_system_proxy();
    _resume_connect_pending = resume_connect && !nodes.empty();
    // Shown at once; the connection itself is made once the window is up.
    if (_resume_connect_pending) connection_state = ConnectionState::CONNECTING;
    if (!nodes.empty()) state_store.save_state(state);
    _preloaded = true;
    _emit_state_snapshot();
    return true;
}

bool AppController::_clean_up_earlier_runs() {
    const platform::Platform& os = platform::platform();
    if (const int removed = os.remove_abandoned_config_pipes(); removed > 0) {
        logger()->info("Removed {} configuration pipe folder(s) left by earlier runs", removed);
    }
    if (!options_.holds_runtime_folder_lock) {
        logger()->info("Ending no process left in the runtime folder: this copy runs without its lock");
        return false;
    }
    // Read by now if it was for this copy; any other is stale.
    windows_utils::remove_server_override_handover(paths.runtime_root);
    // Found as the uninstaller finds them, but in the runtime folder only (an elevated run's core, which
    // runs from elsewhere, by its working folder) and among this copy's own processes only.
    const qint64 own_pid = os.current_pid();
    const std::vector<qint64> leftovers = leftovers_in(os, own_processes(os), paths, own_pid);
    if (leftovers.empty()) return false;
    logger()->warn("Ending {} process(es) left running from this runtime folder by an earlier run",
                   leftovers.size());
    for (const qint64 pid : leftovers) os.kill_process(pid);
    // Until they are gone their port is still taken; the wait runs on the loop, like every pause.
    const PauseFn pause = options_.pause ? options_.pause : PauseFn(sleep_for);
    for (int probe = 0; probe < LEFTOVER_PROBE_COUNT; ++probe) {
        if (leftovers_in(os, own_processes(os), paths, own_pid).empty()) break;
        run_to_completion(pause(LEFTOVER_PROBE_INTERVAL, CancelToken()));
    }
    // Ended at once, they could not undo the proxy settings a real core may have set.
    windows_utils::clear_system_proxy();
    return true;
}

void AppController::_apply_node_runtime_state() {
    QSet<QString> active_fingerprints;
    for (const NodeRecord& node : nodes) active_fingerprints.insert(node.fingerprint);
    state.node_latency_cache.retain([&active_fingerprints](const QString& fingerprint, qint64) {
        return active_fingerprints.contains(fingerprint);
    });
    for (NodeRecord& node : nodes) {
        const qint64* cached = state.node_latency_cache.find(node.fingerprint);
        node.latency_ms = cached ? std::optional<qint64>(*cached) : std::nullopt;
    }
    if (nodes.empty()) {
        state.selected_node_fingerprint.clear();
        return;
    }
    if (!active_fingerprints.contains(state.selected_node_fingerprint)) {
        state.selected_node_fingerprint = nodes.front().fingerprint;
    }
}

QCoro::Task<bool> AppController::initialize(CancelToken token) {
    _event_loop = QThread::currentThread();
    if (!_preloaded && !preload()) co_return false;
    bool sync_ok = false;
    bool nodes_refreshed = false;
    bool was_connected = false;
    emit sync_status_changed(QStringLiteral("syncing"));
    try {
        // A copy: the synchronisation updates the vault in place.
        const OptionalText previous_generated_at = vault.generated_at;
        was_connected = connection_state == ConnectionState::CONNECTED;
        const SyncOperation<SyncOutcome> operation = [this, token] {
            return sync_service.sync(state, vault, false, token);
        };
        auto syncing = _run_sync_with_fallback(operation, token);
        SyncOutcome outcome = co_await std::move(syncing);
        token.throw_if_cancelled();
        nodes_refreshed = !vault.nodes.empty() && vault.generated_at != previous_generated_at;
        if (was_connected) {
            auto disconnecting = disconnect();
            co_await std::move(disconnecting);
            token.throw_if_cancelled();
        }
        _adopt_sync_outcome(std::move(outcome));
        auto caching = cache_ad_images();
        co_await std::move(caching);
        token.throw_if_cancelled();
        _should_auto_latency_after_show = state.auto_test_latency_after_sync && !nodes.empty();
        sync_ok = true;
    } catch (const std::exception& error) {
        logger()->error("Startup sync failed\n{}", describe_exception(std::current_exception()));
        emit status_message(QString::fromUtf8(error.what()));
    }

    _apply_node_runtime_state();
    if (!nodes.empty()) state_store.save_state(state);
    _emit_state_snapshot();
    emit sync_status_changed(sync_ok ? QStringLiteral("success") : QStringLiteral("failed"));
    emit sync_finished();
    if (sync_ok && was_connected) {
        auto connecting = connect_selected();
        co_await std::move(connecting);
    }
    if (sync_ok && nodes_refreshed) {
        auto checking = fetch_account_usage(true, true);
        co_await std::move(checking);
    }
    co_return true;
}

bool AppController::should_fast_resume_connect() const {
    return _resume_connect_pending && sync_service.should_skip_sync(state, vault);
}

void AppController::start_background_initialize() {
    if (_startup_background_task.exists() && !_startup_background_task.is_done()) return;
    // The task may first run after the controller is gone (tests end it early): it then does nothing.
    _startup_background_task = start_kept([self = QPointer<AppController>(this)](CancelToken token) {
        return self ? self->_initialize_background(std::move(token)) : nothing_to_do();
    });
}

QCoro::Task<> AppController::_initialize_background(CancelToken token) {
    const QPointer<AppController> self(this);
    std::exception_ptr cancelled;
    try {
        auto initializing = initialize(token);
        const bool ok = co_await std::move(initializing);
        token.throw_if_cancelled();
        if (ok && state.auto_test_latency_after_sync && !nodes.empty()) {
            auto measuring = test_latency();
            co_await std::move(measuring);
            token.throw_if_cancelled();
            _should_auto_latency_after_show = false;
        }
    } catch (const OperationCancelled&) {
        cancelled = std::current_exception();
    } catch (const std::exception&) {
        logger()->error("Background startup initialization failed\n{}",
                        describe_exception(std::current_exception()));
    }
    // A newer task may have taken the field meanwhile; it stays.
    if (self && is_same_task(_startup_background_task, token)) _startup_background_task = KeptTask();
    if (cancelled) std::rethrow_exception(cancelled);
}

QCoro::Task<> AppController::after_window_shown() {
    if (_resume_connect_pending && !nodes.empty()) {
        auto resuming = connect_selected(true);
        co_await std::move(resuming);
    }
    if (_should_auto_latency_after_show && !nodes.empty()) {
        auto measuring = test_latency();
        co_await std::move(measuring);
        _should_auto_latency_after_show = false;
    }
}

void AppController::_begin_shutdown() {
    _cancel_ruleset_update_task();
    // A failed save must not leave a core running after the program has quit: log it and go on.
    try {
        _save_personal_usage_if_dirty(true);
    } catch (const std::exception& error) {
        logger()->error("Shutdown save failed: {}", log_safe(error.what()));
    }
    if (_startup_background_task.exists() && !_startup_background_task.is_done()) {
        _startup_background_task.cancel();
    }
}

void AppController::shutdown_sync() {
    _begin_shutdown();
    // A password typed after the quit must not start an elevated copy; returns once the prompt has gone.
    elevation_prompts_.request_stop();
    // Nothing resumes a scan once the loop has ended, so its tool is stopped here or never.
    try {
        local_preferred_service.stop_sync();
    } catch (const std::exception& error) {
        logger()->warn("Shutdown scan stop failed: {}", log_safe(error.what()));
    }
    try {
        singbox.stop_sync();
    } catch (const std::exception& error) {
        logger()->warn("Shutdown stop failed: {}", log_safe(error.what()));
    }
    try {
        sync_proxy_singbox.stop_sync();
    } catch (const std::exception& error) {
        logger()->warn("Shutdown sync proxy stop failed: {}", log_safe(error.what()));
    }
    windows_utils::clear_system_proxy();
}

void AppController::end_elevation_prompts() {
    spawn_detached([prompts = elevation_prompts_] {
        return run_blocking([prompts]() mutable { prompts.request_stop(); });
    });
}

QCoro::Task<> AppController::shutdown() {
    const QPointer<AppController> self(this);
    _begin_shutdown();
    // As in shutdown_sync, but the wait for the prompt to go (seconds, if it holds out against SIGTERM) runs
    // on a worker, so the loop keeps turning.
    auto ending_prompt = run_blocking([prompts = elevation_prompts_]() mutable { prompts.request_stop(); });
    co_await std::move(ending_prompt);
    _end_if_gone(self);
    // A running scan ends as cancelled, its tool stopped; it adopts nothing and reconnects nothing.
    auto stopping_scan = local_preferred_service.stop();
    co_await std::move(stopping_scan);
    _end_if_gone(self);
    try {
        auto disconnecting = disconnect();
        co_await std::move(disconnecting);
    } catch (const std::exception&) {
        // Only the counter's save can fail there, after the core has stopped; disconnect has logged it.
    }
    _end_if_gone(self);
    // A connect still under way makes that disconnect do nothing; its core must not outlive the program. A
    // stop also ends a start it overtakes.
    auto stopping_tunnel = singbox.stop();
    co_await std::move(stopping_tunnel);
    _end_if_gone(self);
    auto stopping = sync_proxy_singbox.stop();
    co_await std::move(stopping);
    _end_if_gone(self);
    auto resetting = windows_utils::clear_system_proxy_async();
    co_await std::move(resetting);
    _end_if_gone(self);
    auto closing = api_client.aclose();
    co_await std::move(closing);
}

}  // namespace mossgate
