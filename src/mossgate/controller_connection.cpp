// Taking the connection down, and the daily rule-set task that runs while it is up.
#include <QPointer>
#include <exception>

#include "mossgate/controller.h"
#include "mossgate/logging_utils.h"
#include "mossgate/services/windows_utils.h"

namespace mossgate {

namespace {

const Logger& logger() {
    static const Logger logger = get_logger("mossgate.controller");
    return logger;
}

bool is_same_task(const KeptTask& task, const CancelToken& token) {
    return task.exists() && task.token().notifier() == token.notifier();
}

QCoro::Task<> nothing_to_do() {
    co_return;
}

}  // namespace

QCoro::Task<> AppController::disconnect() {
    // A disconnect while a connect or another disconnect still runs would leave the state behind the core.
    const ConnectionChangeHold hold(_connection_change_running);
    if (!hold.held) co_return;
    _cancel_ruleset_update_task();
    bool emitted_disconnected = false;
    if (connection_state == ConnectionState::ERROR) {
        connection_state = ConnectionState::DISCONNECTED;
        _announce_connection_state();
        emitted_disconnected = true;
    }
    try {
        auto stopping = singbox.stop();
        co_await std::move(stopping);
    } catch (const std::exception& error) {
        logger()->warn("Failed to stop sing-box: {}", error.what());
    }
    windows_utils::clear_system_proxy();
    connection_state = ConnectionState::DISCONNECTED;
    _monitored_node_host.clear();
    // The connection is down whatever the counter's save does: announce it even when the save fails, and only
    // then hand the failure on.
    std::exception_ptr save_error;
    try {
        _save_personal_usage_if_dirty(true);
    } catch (const std::exception& error) {
        logger()->error("Failed to save the request counter at disconnect: {}", error.what());
        save_error = std::current_exception();
    }
    if (!emitted_disconnected) _announce_connection_state();
    if (save_error) std::rethrow_exception(save_error);
}

void AppController::_schedule_ruleset_update_task() {
    _cancel_ruleset_update_task();
    // The task may first run after the controller is gone (tests end it early): it then does nothing.
    _ruleset_update_task = start_kept([self = QPointer<AppController>(this)](CancelToken token) {
        return self ? self->_run_ruleset_update_task(std::move(token)) : nothing_to_do();
    });
}

void AppController::_cancel_ruleset_update_task() {
    if (_ruleset_update_task.exists() && !_ruleset_update_task.is_done()) _ruleset_update_task.cancel();
    _ruleset_update_task = KeptTask();
}

QCoro::Task<> AppController::_run_ruleset_update_task(CancelToken token) {
    const QPointer<AppController> self(this);
    std::exception_ptr cancelled;
    try {
        token.throw_if_cancelled();
        const bool vpn_connected = connection_state == ConnectionState::CONNECTED;
        auto updating = ruleset_updater.update_if_due(state, vpn_connected, token);
        const bool updated = co_await std::move(updating);
        if (self && updated) state_store.save_state(state);
    } catch (const OperationCancelled&) {
        cancelled = std::current_exception();
    } catch (const std::exception& error) {
        logger()->warn("Ruleset update task failed: {}", error.what());
    }
    // A newer task may have taken the field meanwhile; it stays.
    if (self && is_same_task(_ruleset_update_task, token)) _ruleset_update_task = KeptTask();
    if (cancelled) std::rethrow_exception(cancelled);
}

}  // namespace mossgate
