// Bringing the connection up and taking it down, and the daily rule-set task that runs while it is up.
#include <QPointer>
#include <QStringList>
#include <chrono>
#include <exception>
#include <utility>

#include "mossgate/base/logger.h"
#include "mossgate/controller.h"
#include "mossgate/services/process_conflicts.h"
#include "mossgate/services/windows_utils.h"
#include "mossgate/text_utils.h"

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

// What a connection waits after closing conflicting VPN programs, so that their network changes settle.
constexpr std::chrono::seconds CONFLICT_SETTLE_PAUSE{1};

QString join_details(const QStringList& items) {
    return items.join(QStringLiteral("; "));
}

std::string log_list(const QStringList& items) {
    return to_utf8(QStringLiteral("['%1']").arg(items.join(QStringLiteral("', '"))));
}

}  // namespace

QCoro::Task<> AppController::connect_selected(bool resume) {
    const QPointer<AppController> self(this);
    _event_loop = QThread::currentThread();
    refresh_traffic_limits();
    // The start-up shows a pending resume as "connecting" and the power button ignores presses then: a resume
    // that ends without an attempt must not leave it behind.
    const auto end_pending_resume = [this, resume] {
        if (!resume || connection_state != ConnectionState::CONNECTING) return;
        _resume_connect_pending = false;
        connection_state = ConnectionState::DISCONNECTED;
        _announce_connection_state();
    };
    if (is_rate_limited()) {
        emit traffic_quota_changed();
        end_pending_resume();
        co_return;
    }
    if (is_personal_quota_blocked()) {
        emit personal_quota_alert(personal_quota_message());
        end_pending_resume();
        co_return;
    }
    if (connection_state == ConnectionState::CONNECTING && !resume) co_return;
    // A request while a connect or a disconnect still runs (the tray's, or a press during the TUN conflict
    // check, before "connecting") would start a second core or be undone by the other one: it does nothing.
    const ConnectionChangeHold hold(*this, connection_change_running_);
    if (!hold.held) co_return;
    _resume_connect_pending = false;

    const std::optional<NodeRecord> node = get_selected_node();
    if (!node) {
        end_pending_resume();
        co_return;
    }
    const bool tun = state.proxy_mode == text_of(ProxyMode::TUN);
    if (tun && !windows_utils::is_admin()) {
        state_store.save_state(state);
        // The elevated copy may run as another user: it is told whose data to work on.
        auto relaunching = windows_utils::relaunch_as_admin_async(
            {QStringLiteral("--resume-connect")}, paths.runtime_root, elevation_prompts_.get_token());
        const bool relaunched = co_await std::move(relaunching);
        _end_if_gone(self);
        if (relaunched) {
            emit request_exit();
        } else {
            end_pending_resume();
        }
        co_return;
    }
    if (tun) {
        auto resetting = windows_utils::clear_system_proxy_async();
        co_await std::move(resetting);
        _end_if_gone(self);
        const QString own_core = resources.singbox_path();
        auto terminating =
            run_blocking([own_core] { return process_conflicts::terminate_tun_conflicts(own_core); });
        const auto [terminated, remaining] = co_await std::move(terminating);
        _end_if_gone(self);
        if (!terminated.isEmpty()) {
            logger()->warn("Terminated Tun conflicts: {}", log_safe(log_list(terminated)));
            emit status_message(text(QStringLiteral("status.tun_conflict_killed"),
                                     {{QStringLiteral("details"), join_details(terminated)}}));
            auto settling = options_.pause ? options_.pause(CONFLICT_SETTLE_PAUSE, CancelToken())
                                           : sleep_for(CONFLICT_SETTLE_PAUSE);
            co_await std::move(settling);
            _end_if_gone(self);
        }
        if (!remaining.isEmpty()) {
            logger()->warn("Tun conflicts remain: {}", log_safe(log_list(remaining)));
            emit status_message(text(QStringLiteral("status.tun_conflict"),
                                     {{QStringLiteral("details"), join_details(remaining)}}));
            connection_state = ConnectionState::DISCONNECTED;
            _announce_connection_state();
            co_return;
        }
    }

    connection_state = ConnectionState::CONNECTING;
    _announce_connection_state();
    QString failure_text;
    bool cancelled = false;
    try {
        _monitored_node_host = strip(node->host).toLower();
        const QString config =
            config_builder.build(*node, state.route_mode, state.proxy_mode, effective_address(*node));
        auto starting = singbox.start(config);
        co_await std::move(starting);
        _end_if_gone(self);
        connection_state = ConnectionState::CONNECTED;
        _announce_connection_state();
        state_store.save_state(state);
        _schedule_ruleset_update_task();
        co_return;
    } catch (const OperationCancelled&) {
        cancelled = true;
    } catch (const std::exception& error) {
        failure_text = QString::fromUtf8(error.what());
    }
    // A start can fail by itself while the controller goes away: then there is no core manager to stop.
    _end_if_gone(self);
    if (cancelled) {
        // Only the quit's stop overtakes a start (a disconnect waits for the connect): nothing failed, and
        // the state stays as the cancellation found it, since nothing reads it after the quit.
        logger()->info("Connection attempt cancelled");
        throw OperationCancelled();
    }
    logger()->error("Failed to connect: {}", log_address(failure_text));
    try {
        auto stopping = singbox.stop();
        co_await std::move(stopping);
    } catch (const std::exception& error) {
        logger()->warn("Failed to stop sing-box after connection error: {}", log_safe(error.what()));
    }
    _end_if_gone(self);
    connection_state = ConnectionState::ERROR;
    emit status_message(failure_text);
    _announce_connection_state();
}

void AppController::_handle_core_exit(const QString& last_lines) {
    // Only the running connection's core matters: a stop or a new attempt has taken over otherwise.
    if (connection_state != ConnectionState::CONNECTED) return;
    const QString lines = strip(last_lines);
    logger()->error("sing-box exited while connected: {}", log_address(lines));
    _cancel_ruleset_update_task();
    // The proxy reset may take the desktop a while; the connection is reported failed once it is done.
    spawn_detached([self = QPointer<AppController>(this), lines] {
        return self ? self->_finish_core_exit(lines) : nothing_to_do();
    });
}

QCoro::Task<> AppController::_finish_core_exit(QString lines) {
    const QPointer<AppController> self(this);
    auto resetting = windows_utils::clear_system_proxy_async();
    co_await std::move(resetting);
    // A disconnect or a new connection that came meanwhile reports the state itself.
    if (!self || connection_change_running_ || connection_state != ConnectionState::CONNECTED ||
        singbox.is_running()) {
        co_return;
    }
    _monitored_node_host.clear();
    connection_state = ConnectionState::ERROR;
    emit status_message(lines.isEmpty() ? QStringLiteral("sing-box exited unexpectedly") : lines);
    _announce_connection_state();
}

QCoro::Task<> AppController::disconnect() {
    const QPointer<AppController> self(this);
    // A disconnect while a connect or another disconnect still runs would leave the state behind the core.
    const ConnectionChangeHold hold(*this, connection_change_running_);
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
        logger()->warn("Failed to stop sing-box: {}", log_safe(error.what()));
    }
    _end_if_gone(self);
    auto resetting = windows_utils::clear_system_proxy_async();
    co_await std::move(resetting);
    _end_if_gone(self);
    connection_state = ConnectionState::DISCONNECTED;
    _monitored_node_host.clear();
    // The connection is down whatever the counter's save does: announce it even when the save fails, and only
    // then hand the failure on.
    std::exception_ptr save_error;
    try {
        _save_personal_usage_if_dirty(true);
    } catch (const std::exception& error) {
        logger()->error("Failed to save the request counter at disconnect: {}", log_safe(error.what()));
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
        logger()->warn("Ruleset update task failed: {}", log_safe(error.what()));
    }
    // A newer task may have taken the field meanwhile; it stays.
    if (self && is_same_task(_ruleset_update_task, token)) _ruleset_update_task = KeptTask();
    if (cancelled) std::rethrow_exception(cancelled);
}

}  // namespace mossgate
