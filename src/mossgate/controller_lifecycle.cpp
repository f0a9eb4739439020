// Start-up (preload) and shutdown.
#include <QFileInfo>
#include <QSet>
#include <QStringList>
#include <exception>

#include "mossgate/constants.h"
#include "mossgate/controller.h"
#include "mossgate/logging_utils.h"
#include "mossgate/services/node_parser.h"
#include "mossgate/services/windows_utils.h"

namespace mossgate {

namespace {

const Logger& logger() {
    static const Logger logger = get_logger("mossgate.controller");
    return logger;
}

const QString TUN_RELAUNCH_NOTICE = QStringLiteral("Tun mode requires administrator; relaunching.");

}  // namespace

bool AppController::preload() {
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
        if (windows_utils::relaunch_as_admin(arguments)) {
            emit request_exit();
            return false;
        }
        // Refused: this copy goes on in TUN mode without the rights; a connection attempt asks again.
    }

    nodes = vault.nodes.empty() ? std::vector<NodeRecord>() : parse_node_payload(vault.nodes);
    ads.clear();
    for (const AdItem& ad : ads_from_payload(vault.ads)) ads.push_back(ad.to_dict());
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

void AppController::shutdown_sync() {
    _cancel_ruleset_update_task();
    // A failed save must not leave a core running after the program has quit: log it and go on.
    try {
        _save_personal_usage_if_dirty(true);
    } catch (const std::exception& error) {
        logger()->error("Shutdown save failed: {}", error.what());
    }
    if (_startup_background_task.exists() && !_startup_background_task.is_done()) {
        _startup_background_task.cancel();
    }
    try {
        singbox.stop_sync();
    } catch (const std::exception& error) {
        logger()->warn("Shutdown stop failed: {}", error.what());
    }
    try {
        sync_proxy_singbox.stop_sync();
    } catch (const std::exception& error) {
        logger()->warn("Shutdown sync proxy stop failed: {}", error.what());
    }
    windows_utils::clear_system_proxy();
}

QCoro::Task<> AppController::shutdown() {
    _cancel_ruleset_update_task();
    try {
        _save_personal_usage_if_dirty(true);
    } catch (const std::exception& error) {
        logger()->error("Shutdown save failed: {}", error.what());
    }
    if (_startup_background_task.exists() && !_startup_background_task.is_done()) {
        _startup_background_task.cancel();
    }
    try {
        auto disconnecting = disconnect();
        co_await std::move(disconnecting);
    } catch (const std::exception&) {
        // Only the counter's save can fail there, after the core has stopped; disconnect has logged it.
    }
    auto stopping = sync_proxy_singbox.stop();
    co_await std::move(stopping);
    windows_utils::clear_system_proxy();
    auto closing = api_client.aclose();
    co_await std::move(closing);
}

}  // namespace mossgate
