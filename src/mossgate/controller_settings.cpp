// The power button, the route and proxy modes, the settings switches and the three address modes.
#include <QStringList>
#include <algorithm>

#include "mossgate/base/logger.h"
#include "mossgate/controller.h"
#include "mossgate/files.h"
#include "mossgate/services/windows_utils.h"
#include "mossgate/text_utils.h"

namespace mossgate {

namespace {

// Carries out the power button and the settings switches. A setter writes its choice into the
// shared state, saves it and emits the signals; where a running connection is concerned, it then
// restarts that connection or synchronises again. A failed save ends the setter before its change
// signals and any restart. Manual editing and preferred addresses may be on together, and turning
// on either one turns synchronised mode off.
const Logger& logger() {
    static const Logger logger = get_logger("mossgate.controller");
    return logger;
}

}  // namespace

// ---- The power button and the connection modes ------------------------------------------------------------

QCoro::Task<> AppController::toggle_connection() {
    // A press while connecting is ignored. In the ERROR state a press only disconnects, so
    // connecting again takes another press.
    switch (connection_state) {
        case ConnectionState::CONNECTING:
            co_return;
        case ConnectionState::CONNECTED:
        case ConnectionState::ERROR: {
            auto disconnecting = disconnect();
            co_await std::move(disconnecting);
            co_return;
        }
        case ConnectionState::DISCONNECTED: {
            auto connecting = connect_selected();
            co_await std::move(connecting);
            co_return;
        }
    }
}

QCoro::Task<> AppController::set_route_mode(QString route_mode) {
    state.route_mode = route_mode;
    // Returning here on a failed save leaves a running connection untouched.
    if (!_save_setting()) co_return;
    emit state_changed();
    auto restarting = _restart_if_connected();
    co_await std::move(restarting);
}

QCoro::Task<> AppController::set_proxy_mode(QString proxy_mode) {
    const QPointer<AppController> self(this);
    state.proxy_mode = proxy_mode;
    if (!_save_setting()) co_return;
    emit state_changed();
    // Without administrator rights TUN is not started from this process: an elevated instance is
    // launched, and this one asks to exit only once that has succeeded. If it does not, the
    // running connection is left as it is.
    if (proxy_mode == text_of(ProxyMode::TUN) && !windows_utils::is_admin()) {
        QStringList arguments;
        if (connection_state == ConnectionState::CONNECTED) arguments << QStringLiteral("--resume-connect");
        // The running connection stays up until the application quits; its shutdown stops the core.
        auto relaunching = windows_utils::relaunch_as_admin_async(arguments, paths.runtime_root,
                                                                  elevation_prompts_.get_token());
        const bool relaunched = co_await std::move(relaunching);
        // The controller may go away while the prompt is open, so this check comes before the
        // signal is emitted on it.
        _end_if_gone(self);
        if (relaunched) emit request_exit();
        co_return;
    }
    auto restarting = _restart_if_connected();
    co_await std::move(restarting);
}

// ---- Plain switches
// ----------------------------------------------------------------------------------------

void AppController::set_auto_latency(bool enabled) {
    state.auto_test_latency_after_sync = enabled;
    if (_save_setting()) emit state_changed();
}

void AppController::set_close_to_tray_enabled(bool enabled) {
    state.close_to_tray_on_close = enabled;
    if (_save_setting()) emit state_changed();
}

// ---- Address modes
// -----------------------------------------------------------------------------------------

QCoro::Task<> AppController::set_sync_with_server_enabled(bool enabled) {
    bool changed = state.sync_with_server_address != enabled;
    // Turning the mode on also goes ahead when it is on already but another mode flag is set too.
    if (enabled) changed = changed || state.allow_manual_address_edit || state.use_local_preferred_ip;
    if (!changed) co_return;
    state.sync_with_server_address = enabled;
    // Turning the mode on clears the other two flags and the scan result. Turning it off touches
    // neither, so all three modes can be off at once; effective_address then still ends at the
    // node's own address.
    if (enabled) {
        state.allow_manual_address_edit = false;
        state.use_local_preferred_ip = false;
        state.local_preferred_result = LocalPreferredResult();
    }
    if (!_save_setting()) co_return;
    emit state_changed();
    emit nodes_changed();
    auto applying = _apply_address_mode(enabled);
    co_await std::move(applying);
}

QCoro::Task<> AppController::set_manual_edit_enabled(bool enabled) {
    if (state.allow_manual_address_edit == enabled) co_return;
    state.allow_manual_address_edit = enabled;
    // Synchronised mode comes back only when neither other mode is left. Switching manual editing
    // off while preferred addresses are on keeps it false, and the call below then restarts
    // instead of synchronising; with both off it turns true and a synchronisation follows.
    state.sync_with_server_address = !(state.allow_manual_address_edit || state.use_local_preferred_ip);
    if (!_save_setting()) co_return;
    emit state_changed();
    emit nodes_changed();
    auto applying = _apply_address_mode(!enabled && !state.use_local_preferred_ip);
    co_await std::move(applying);
}

QCoro::Task<> AppController::set_local_preferred_enabled(bool enabled) {
    state.use_local_preferred_ip = enabled;
    state.sync_with_server_address = !(state.allow_manual_address_edit || state.use_local_preferred_ip);
    if (!_save_setting()) co_return;
    emit state_changed();
    emit nodes_changed();
    // Turning the mode on keeps the result already stored. Turning it off drops the result, and
    // the second save is what writes that to disk.
    if (!enabled) {
        state.local_preferred_result = LocalPreferredResult();
        if (!_save_setting()) co_return;
    }
    auto applying = _apply_address_mode(!enabled && !state.allow_manual_address_edit);
    co_await std::move(applying);
}

QCoro::Task<> AppController::_restart_if_connected() {
    // Only an established connection is restarted; an attempt under way or an error state is left
    // alone. The disconnect is awaited to its end before the new connect begins.
    if (connection_state != ConnectionState::CONNECTED) co_return;
    auto disconnecting = disconnect();
    co_await std::move(disconnecting);
    auto connecting = connect_selected();
    co_await std::move(connecting);
}

// Exactly one of the two paths runs. Restarting after the synchronisation as well would take the
// connection down a second time.
QCoro::Task<> AppController::_apply_address_mode(bool resync) {
    if (resync) {
        // The synchronisation restores a running connection itself, with the new addresses.
        auto syncing = sync_now(true);
        co_await std::move(syncing);
        co_return;
    }
    auto restarting = _restart_if_connected();
    co_await std::move(restarting);
}

// Only FileWriteError becomes false; other exceptions go on to the caller. The changed value stays
// in memory after a failed save, so callers use the result to decide whether to go on.
bool AppController::_save_setting() {
    try {
        state_store.save_state(state);
        return true;
    } catch (const FileWriteError& error) {
        // Said, so that a choice the next start will not find does not look saved.
        logger()->error("Failed to save settings: {}", log_safe(error.what()));
        emit status_message(QString::fromUtf8(error.what()));
        return false;
    }
}

void AppController::set_manual_address(const QString& fingerprint, const QString& address) {
    const auto node = std::find_if(nodes.begin(), nodes.end(), [&fingerprint](const NodeRecord& each) {
        return each.fingerprint == fingerprint;
    });
    // An unknown fingerprint or a blank address changes nothing, so an existing override cannot be
    // cleared by entering blanks.
    if (node == nodes.end()) return;
    const QString value = strip(address);
    if (value.isEmpty()) return;
    state.manual_address_overrides.insert_or_assign(_manual_override_key(*node), value);
    // The new value now sits under the stable key, which is looked up first, so the legacy entry
    // has no further use.
    state.manual_address_overrides.remove(fingerprint);
    // While this flag is on, effective_address returns the node's own address before it looks at
    // overrides. The override also needs allow_manual_address_edit, which is not changed here.
    state.sync_with_server_address = false;
    if (!_save_setting()) return;
    emit nodes_changed();
    emit state_changed();
}

}  // namespace mossgate
