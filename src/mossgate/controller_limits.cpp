// Counting the proxy requests that the core reports, the traffic-rate limit and the personal daily quota, and
// the controller's stored times.
#include <QLatin1StringView>
#include <QPointer>
#include <algorithm>
#include <chrono>
#include <exception>

#include "mossgate/base/logger.h"
#include "mossgate/constants.h"
#include "mossgate/controller.h"
#include "mossgate/time_utils.h"

namespace mossgate {

namespace {

using std::chrono::microseconds;

// Counts the proxy requests made while connected and cuts the connection when one of two limits is
// passed: a sliding rate over one second and one minute, or a daily personal count. Each counted
// request refreshes stored limits first, then updates the in-memory time stamps and the persisted
// counter, and may activate a limit that saves the state, notifies and queues a disconnect.
// Wall-clock times are stored as text and parsed on every check, so a limit outlives a restart.
// The window and the save throttle use the monotonic clock instead.
const Logger& logger() {
    static const Logger logger = get_logger("mossgate.controller");
    return logger;
}

// Gives the conditional in disconnect_later a second branch of the same task type as disconnect().
QCoro::Task<> nothing_left_to_do() {
    co_return;
}

// A limit that cuts a live connection does it on a later turn of the loop; a controller gone by then is left
// alone.
void disconnect_later(AppController* controller) {
    spawn_detached([self = QPointer<AppController>(controller)] {
        return self ? self->disconnect() : nothing_left_to_do();
    });
}

QString two_digits(qint64 value) {
    return QStringLiteral("%1").arg(value, 2, 10, QLatin1Char('0'));
}

// Whole seconds from `now` until `end`: a remainder counts as a second unless it lies within a thousandth of
// a second above a whole number; never below 0.
qint64 remaining_whole_seconds(Clock::WallTime end, Clock::WallTime now) {
    // Counts are in microseconds: 2,000,999 left gives 2, while 2,001,000 gives 3.
    const qint64 left = (end - now).count() + 999'000;
    return left <= 0 ? 0 : left / 1'000'000;
}

}  // namespace

// Missing and empty text both mean that no time is stored, which the callers treat as no limit.
std::optional<Clock::WallTime> AppController::_parse_state_datetime(const std::optional<QString>& value) {
    if (!value || value->isEmpty()) return std::nullopt;
    return parse_stored_time(*value);
}

// Drops a cool-down whose end has been reached and starts a new usage day if one has begun. Both
// changes share one save and one signal, and nothing is written when neither applies.
void AppController::refresh_traffic_limits() {
    bool changed = _reset_personal_usage_if_new_day();
    const auto until = _parse_state_datetime(state.traffic_rate_limited_until);
    if (until && _clock().now() >= *until) {
        state.traffic_rate_limited_until.reset();
        changed = true;
    }
    if (!changed) return;
    state_store.save_state(state);
    emit traffic_quota_changed();
}

bool AppController::is_rate_limited() const {
    return rate_limit_remaining_seconds() > 0;
}

qint64 AppController::rate_limit_remaining_seconds() const {
    const auto until = _parse_state_datetime(state.traffic_rate_limited_until);
    return until ? remaining_whole_seconds(*until, _clock().now()) : 0;
}

// Not const, because a new day must clear yesterday's block before it is tested. A block needs
// both the recorded time and a count above the limit; exactly the limit is still allowed.
bool AppController::is_personal_quota_blocked() {
    _reset_personal_usage_if_new_day();
    const OptionalText& hit = state.personal_quota_exceeded_at;
    return hit.has_value() && !hit->isEmpty() && state.personal_usage_count > PERSONAL_DAILY_REQUEST_LIMIT;
}

// The wait runs from the moment the quota was hit, not from the start of the usage day.
qint64 AppController::personal_quota_reset_remaining_seconds() const {
    const auto hit = _parse_state_datetime(state.personal_quota_exceeded_at);
    if (!hit) return 0;
    const auto reset_at = *hit + std::chrono::minutes(PERSONAL_QUOTA_RESET_MINUTES);
    return remaining_whole_seconds(reset_at, _clock().now());
}

QString AppController::_current_personal_usage_day() const {
    // The usage day begins at 08:00 UTC+8: it is the UTC+8 date of the time eight hours earlier.
    return program_day(_clock().now() - std::chrono::hours(8));
}

// Compares for inequality, so a clock set back to an earlier day resets the counter too. It
// changes memory only; saving is left to the caller.
bool AppController::_reset_personal_usage_if_new_day() {
    const QString day = _current_personal_usage_day();
    if (state.personal_usage_day == day) return false;
    state.personal_usage_day = day;
    state.personal_usage_count = 0;
    state.personal_quota_exceeded_at.reset();
    _proxy_request_timestamps.clear();
    _personal_usage_dirty = false;
    return true;
}

void AppController::_save_personal_usage_if_dirty(bool force) {
    if (!_personal_usage_dirty) return;
    const double now = _clock().monotonic();
    // Unforced saves are thinned out: count 21 two seconds after the last save is skipped, count
    // 40 is written at once, and after five seconds any count is.
    if (!force && state.personal_usage_count % 20 != 0 && now - _last_personal_usage_save_monotonic < 5.0) {
        return;
    }
    // Saved before the flag is cleared: if the save throws, the counter stays dirty and a later
    // call tries again.
    state_store.save_state(state);
    _personal_usage_dirty = false;
    _last_personal_usage_save_monotonic = now;
    emit traffic_quota_changed();
}

void AppController::_handle_singbox_output(const QString&) {
    // The core manager tested the line on its reader thread and queued this call for it alone.
    if (_event_loop.load() == nullptr) return;
    try {
        _record_proxy_request_from_log();
    } catch (const std::exception& error) {
        logger()->error("Counting a proxy request failed: {}", log_safe(error.what()));
    }
}

// Matching ignores case and needs both the outbound's tag and one of the two connection phrases,
// so other outbounds' lines don't count.
bool AppController::_is_proxy_request_log(const QString& text) {
    const QString line = text.toLower();
    return line.contains(QLatin1StringView("outbound/vless[proxy]")) &&
           (line.contains(QLatin1StringView("outbound connection to")) ||
            line.contains(QLatin1StringView("outbound packet connection to")));
}

void AppController::_record_proxy_request_from_log() {
    if (connection_state != ConnectionState::CONNECTED) return;
    if (_monitored_node_host.isEmpty()) return;
    refresh_traffic_limits();
    // Requests that still arrive between reaching a limit and the queued disconnect are not
    // counted.
    if (is_rate_limited() || is_personal_quota_blocked()) return;

    const double now = _clock().monotonic();
    _proxy_request_timestamps.push_back(now);
    // A stamp exactly 60 seconds old stays, so after this loop the queue's size is the minute
    // count.
    while (!_proxy_request_timestamps.empty() && now - _proxy_request_timestamps.front() > 60.0) {
        _proxy_request_timestamps.pop_front();
    }
    const double second_start = now - 1.0;
    const auto second_count =
        std::count_if(_proxy_request_timestamps.begin(), _proxy_request_timestamps.end(),
                      [second_start](double stamp) { return stamp >= second_start; });
    const auto minute_count = static_cast<qint64>(_proxy_request_timestamps.size());

    // A negative stored count is treated as 0, so this request makes it 1.
    state.personal_usage_count = std::max<qint64>(0, state.personal_usage_count) + 1;
    _personal_usage_dirty = true;
    // Tested before the rate: a request that passes both limits activates only the quota. The
    // dirty flag is already set, so the forced save in either handler writes this request.
    if (state.personal_usage_count > PERSONAL_DAILY_REQUEST_LIMIT) {
        _activate_personal_quota_limit();
        return;
    }
    if (second_count > TRAFFIC_RATE_SECOND_LIMIT || minute_count > TRAFFIC_RATE_MINUTE_LIMIT) {
        _activate_rate_limit();
        return;
    }
    _save_personal_usage_if_dirty(false);
}

void AppController::_activate_rate_limit() {
    const Clock::WallTime until = _clock().now() + std::chrono::seconds(TRAFFIC_RATE_COOLDOWN_SECONDS);
    const auto existing = _parse_state_datetime(state.traffic_rate_limited_until);
    // A longer cool-down is never shortened.
    if (existing && *existing > until) return;
    state.traffic_rate_limited_until = format_cst_timestamp(until);
    // Emptied so that the burst which caused the cool-down can't count towards the next one.
    _proxy_request_timestamps.clear();
    notifications.show(text(QStringLiteral("app.title")), text(QStringLiteral("toast.traffic_rate_limited")));
    _save_personal_usage_if_dirty(true);
    state_store.save_state(state);
    emit traffic_quota_changed();
    if (connection_state == ConnectionState::CONNECTED) disconnect_later(this);
}

void AppController::_activate_personal_quota_limit() {
    const OptionalText& stored_hit = state.personal_quota_exceeded_at;
    // Taken as a value before the assignment below, since stored_hit refers to the field being
    // set. Later hits keep the first time, so they neither lengthen the wait nor repeat the
    // notice.
    const bool first_hit = !stored_hit.has_value() || stored_hit->isEmpty();
    if (first_hit) {
        state.personal_quota_exceeded_at = format_cst_timestamp(_clock().now());
        notifications.show(text(QStringLiteral("app.title")),
                           text(QStringLiteral("toast.personal_quota_exceeded")));
    }
    _save_personal_usage_if_dirty(true);
    emit traffic_quota_changed();
    // Queued ahead of the alert, so the disconnect is already under way to the loop whatever the
    // alert's receivers do.
    if (connection_state == ConnectionState::CONNECTED) disconnect_later(this);
    if (first_hit) emit personal_quota_alert(personal_quota_message());
}

// Refused with the waiting message until the wait since the hit is over; with no hit recorded the
// reset goes through at once.
void AppController::reset_personal_usage_quota() {
    if (personal_quota_reset_remaining_seconds() > 0) {
        emit personal_quota_alert(personal_quota_message());
        return;
    }
    // Set along with the counter, so the next refresh doesn't see a day change and reset again.
    state.personal_usage_day = _current_personal_usage_day();
    state.personal_usage_count = 0;
    state.personal_quota_exceeded_at.reset();
    _proxy_request_timestamps.clear();
    _personal_usage_dirty = false;
    state_store.save_state(state);
    emit traffic_quota_changed();
}

QString AppController::personal_quota_message() {
    const qint64 remaining = personal_quota_reset_remaining_seconds();
    if (remaining <= 0) return text(QStringLiteral("quota.daily_exceeded.ready"));
    return text(QStringLiteral("quota.daily_exceeded.wait"),
                {{QStringLiteral("time"), format_countdown(remaining)}});
}

// 3725 gives 01:02:05 and 65 gives 01:05, as hours appear only from one hour up; a negative value
// gives 00:00.
QString AppController::format_countdown(qint64 seconds) {
    const qint64 total = std::max<qint64>(0, seconds);
    const qint64 hours = total / 3600;
    const qint64 minutes = total / 60 % 60;
    const qint64 secs = total % 60;
    const QString tail = two_digits(minutes) + QLatin1Char(':') + two_digits(secs);
    return hours > 0 ? two_digits(hours) + QLatin1Char(':') + tail : tail;
}

}  // namespace mossgate
