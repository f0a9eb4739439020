// The bookkeeping of the traffic-rate limit and the personal daily quota, and the controller's stored times.
#include <algorithm>
#include <chrono>

#include "mossgate/constants.h"
#include "mossgate/controller.h"
#include "mossgate/time_utils.h"

namespace mossgate {

namespace {

using std::chrono::microseconds;

// Whole seconds from `now` until `end`: a remainder counts as a second unless it lies within a thousandth of
// a second above a whole number; never below 0.
qint64 remaining_whole_seconds(Clock::WallTime end, Clock::WallTime now) {
    const qint64 left = (end - now).count() + 999'000;
    return left <= 0 ? 0 : left / 1'000'000;
}

}  // namespace

std::optional<Clock::WallTime> AppController::_parse_state_datetime(const std::optional<QString>& value) {
    if (!value || value->isEmpty()) return std::nullopt;
    return parse_stored_time(*value);
}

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

bool AppController::is_personal_quota_blocked() {
    _reset_personal_usage_if_new_day();
    const OptionalText& hit = state.personal_quota_exceeded_at;
    return hit.has_value() && !hit->isEmpty() && state.personal_usage_count > PERSONAL_DAILY_REQUEST_LIMIT;
}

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
    if (!force && state.personal_usage_count % 20 != 0 && now - _last_personal_usage_save_monotonic < 5.0) {
        return;
    }
    state_store.save_state(state);
    _personal_usage_dirty = false;
    _last_personal_usage_save_monotonic = now;
    emit traffic_quota_changed();
}

}  // namespace mossgate
