// Account usage checks with their per-client schedule, and the node resync bounded per program day.
#include <QCryptographicHash>
#include <chrono>
#include <exception>

#include "mossgate/base/logger.h"
#include "mossgate/constants.h"
#include "mossgate/controller.h"
#include "mossgate/conversions.h"
#include "mossgate/text_utils.h"
#include "mossgate/time_utils.h"

namespace mossgate {

namespace {

const Logger& logger() {
    static const Logger logger = get_logger("mossgate.controller");
    return logger;
}

// The account the service counts: the vault's account id as trimmed text, empty when there is none.
QString usage_account_id(const NodeVault& vault) {
    // member() throws on anything but an object, so a vault without account data must leave here
    // to count as "no account" instead of failing.
    if (!vault.account_info.is_object()) return {};
    const Json* value = member(vault.account_info, "account_id");
    // A stored null has to be caught before the conversion, which would turn it into the text
    // "None" and pass it off as an id.
    if (value == nullptr || value->is_null()) return {};
    return strip(text_conversion(*value));
}

// A time in UTC+8 in ISO 8601 extended form; the six-digit fraction only when there is one.
QString cst_iso_text(Clock::WallTime time) {
    const QString whole = format_cst_timestamp(time);
    // The remainder keeps the sign of the count, so a time before the epoch can leave -250000,
    // which the next line brings to 750000.
    const qint64 micros = time.time_since_epoch().count() % 1'000'000;
    const qint64 fraction = micros < 0 ? micros + 1'000'000 : micros;
    if (fraction == 0) return whole;
    // The fraction goes in front of the six-character offset, padded to six digits: 4200
    // microseconds give ".004200" before "+08:00".
    const qsizetype offset_at = whole.size() - 6;  // "+08:00"
    return whole.left(offset_at) + QStringLiteral(".%1").arg(fraction, 6, 10, QLatin1Char('0')) +
           whole.mid(offset_at);
}

}  // namespace

QCoro::Task<> AppController::maybe_check_usage_limit() {
    auto checking = fetch_account_usage(false, true);
    co_await std::move(checking);
}

// Gives no value without an account or after a failed check, the stored reading when a check is in
// flight or not yet due, and otherwise the fresh reading. `force` skips the schedule but not the
// in-flight test.
QCoro::Task<std::optional<qint64>> AppController::fetch_account_usage(bool force, bool trigger_resync) {
    if (usage_account_id(vault).isEmpty()) co_return std::nullopt;
    if (account_usage_fetching) co_return state.account_usage;
    if (!force && !_account_usage_check_due()) co_return state.account_usage;

    // Set before the first co_await, since another caller can enter while this check is suspended
    // and must then get the stored reading.
    account_usage_fetching = true;
    std::optional<qint64> usage;
    bool resync_due = false;
    std::exception_ptr escaped;
    try {
        // Saved before the request goes out, so that the attempt is on record however it ends; the
        // schedule counts from it while there is no readable fetch time.
        state.account_usage_last_attempt_at = format_cst_timestamp(_clock().now());
        state_store.save_state(state);
        emit usage_changed();
        try {
            auto fetching = sync_service.get_account_usage(state, vault);
            const Json response = co_await std::move(fetching);
            const Json* value = member(response, "usage");
            // A missing or null "usage" is a valid answer without a reading. A value that is no
            // integer throws here, before the state changes, and is then handled like a failed
            // request.
            const std::optional<qint64> read = value == nullptr || value->is_null()
                                                   ? std::nullopt
                                                   : std::optional<qint64>(integer_conversion(*value));
            usage = read;
            state.account_usage = read;
            state.account_usage_fetched_at = format_cst_timestamp(_clock().now());
            state.account_usage_last_error.reset();
            state.account_usage_synced_at = read_taken_as_read(response, "synced_at");
            state.account_usage_window_start = read_taken_as_read(response, "window_start");
            state.account_usage_window_end = read_taken_as_read(response, "window_end");
            state_store.save_state(state);
            // Strictly above the threshold: a reading equal to it starts no resync, and neither
            // does an absent one.
            resync_due = trigger_resync && read.has_value() && *read > USAGE_RESYNC_THRESHOLD;
        } catch (const std::exception& error) {
            logger()->warn("Backend usage check failed: {}", log_address(error.what()));
            state.account_usage_last_error = QString::fromUtf8(error.what());
            resync_due = false;
            state_store.save_state(state);
        }
    } catch (...) {
        // Not handled here: the in-flight flag is cleared below whatever ended the check.
        escaped = std::current_exception();
    }
    // Cleared before the resync, whose follow-up check must not find a check in flight.
    account_usage_fetching = false;
    // Listeners hear of the end of the check even when an exception escaped, because it is
    // rethrown only afterwards.
    emit usage_changed();
    if (escaped) std::rethrow_exception(escaped);
    if (resync_due) {
        auto resyncing = _resync_nodes_for_usage_limit();
        co_await std::move(resyncing);
    }
    co_return usage;
}

// Counts from the last successful fetch, or from the last attempt when there is none; with neither
// time readable the check is due at once.
bool AppController::_account_usage_check_due() const {
    if (usage_account_id(vault).isEmpty()) return false;
    std::optional<Clock::WallTime> reference = _parse_state_datetime(state.account_usage_fetched_at);
    if (!reference) reference = _parse_state_datetime(state.account_usage_last_attempt_at);
    if (!reference) return true;
    const auto wait =
        std::chrono::minutes(USAGE_CHECK_INTERVAL_MINUTES + _account_usage_jitter_minutes(*reference));
    return _clock().now() >= *reference + wait;
}

// The jitter is computed, not drawn at random: the same client and reference time give the same
// minutes on each call, so the due time stays put between calls while different clients are spread
// out.
int AppController::_account_usage_jitter_minutes(Clock::WallTime reference) const {
    QString id = state.client_id;
    if (id.isEmpty()) id = vault.client_id;
    if (id.isEmpty()) id = QStringLiteral("mossgate");
    const QByteArray seed = (id + QLatin1Char(':') + cst_iso_text(reference)).toUtf8();
    const QByteArray digest = QCryptographicHash::hash(seed, QCryptographicHash::Sha256);
    quint32 leading = 0;
    // Reads the first four bytes as a big-endian number: 01 02 03 04 give 0x01020304. The unsigned
    // cast keeps a byte above 0x7f from filling the upper bits with its sign.
    for (int i = 0; i < 4; ++i) leading = (leading << 8) | static_cast<quint8>(digest[i]);
    // The divisor is one more than the maximum, so the result runs from 0 to the maximum itself.
    return static_cast<int>(leading % (USAGE_CHECK_JITTER_MAX_MINUTES + 1));
}

// Changes the state in memory only; the caller saves it.
void AppController::_reset_usage_resync_counter_if_needed() {
    const QString today = state_store.today_cst();
    if (state.usage_resync_date == today) return;
    state.usage_resync_date = today;
    state.usage_resync_count = 0;
}

QCoro::Task<> AppController::_resync_nodes_for_usage_limit() {
    _reset_usage_resync_counter_if_needed();
    if (state.usage_resync_count >= USAGE_RESYNC_DAILY_LIMIT) {
        // A day that has used up its resyncs shows no notification; the save keeps whatever the
        // reset above changed.
        state_store.save_state(state);
        co_return;
    }
    notifications.show(text(QStringLiteral("app.title")), text(QStringLiteral("toast.request_limit")));
    auto syncing = sync_nodes_only(true);
    co_await std::move(syncing);
    // A resync that ran past midnight counts for the new day.
    _reset_usage_resync_counter_if_needed();
    // Counted only once the sync has returned, so one that throws does not use up a resync of the
    // day.
    state.usage_resync_count += 1;
    state_store.save_state(state);
}

}  // namespace mossgate
