/*
 * An update passes two gates, the stored date and the tunnel state, then enters a bounded retry
 * loop that fetches both rule sets into memory and writes them to the runtime core folder. The
 * date in the caller's AppState changes only after a successful round, so a failed one leaves the
 * next call free to try again. The ApiClient is held by reference and must outlive this object.
 */
#include "mossgate/services/ruleset_updater.h"

#include <optional>
#include <stdexcept>
#include <string>

#include "mossgate/base/logger.h"
#include "mossgate/files.h"
#include "mossgate/time_utils.h"

namespace mossgate {

namespace {

const Logger& logger() {
    static const Logger logger = get_logger("mossgate.services.ruleset_updater");
    return logger;
}

}  // namespace

RulesetUpdater::RulesetUpdater(AppPaths paths, ApiClient& api_client)
    : RulesetUpdater(std::move(paths), api_client, Options{}) {}

RulesetUpdater::RulesetUpdater(AppPaths paths, ApiClient& api_client, Options options)
    : paths(std::move(paths)), api_client_(api_client), options_(std::move(options)) {}

QCoro::Task<bool> RulesetUpdater::update_if_due(AppState& state, bool vpn_connected, CancelToken token) {
    const QString today = _today();
    // False also stands for a skipped update, so the result alone does not tell it from a failed
    // one.
    if (state.last_ruleset_update_date == today) co_return false;
    if (!vpn_connected) co_return false;
    const bool success = co_await _update_once(token);
    // The day the call began, also when midnight passed during the tries.
    if (success) state.last_ruleset_update_date = today;
    co_return success;
}

QCoro::Task<bool> RulesetUpdater::_update_once(CancelToken token) {
    for (int attempt = 0; attempt < RULESET_RETRY_COUNT; ++attempt) {
        // C++ allows no co_await inside a catch handler, so the error text is carried out and the
        // pause follows below.
        std::optional<std::string> failure;
        try {
            // Both downloads finish before either file is written, so a failed one leaves both files alone.
            const QByteArray geosite = co_await api_client_.download_bytes(options_.geosite_url, token);
            const QByteArray geoip = co_await api_client_.download_bytes(options_.geoip_url, token);
            _write_atomic(join_path(paths.runtime_core_dir, QStringLiteral("geosite-cn.srs")), geosite);
            _write_atomic(join_path(paths.runtime_core_dir, QStringLiteral("geoip-cn.srs")), geoip);
            co_return true;
        } catch (const std::exception& error) {
            failure = error.what();
        }
        logger()->warn("Ruleset update failed: {}", log_address(*failure));
        // The last try has no pause after it: a count of 3 would give two. Whatever the pause
        // throws is outside the try block and ends the loop.
        if (attempt + 1 < RULESET_RETRY_COUNT) co_await options_.pause(options_.retry_interval, token);
    }
    co_return false;
}

void RulesetUpdater::_write_atomic(const QString& path, const QByteArray& content) const {
    write_file_atomic(path, content);
}

QString RulesetUpdater::_today() const {
    return program_day(options_.clock->now());
}

}  // namespace mossgate
