// RulesetUpdater: refreshes the geosite-cn and geoip-cn rule sets in the runtime core folder once a program
// day.
#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>
#include <chrono>
#include <functional>

#include "mossgate/async.h"
#include "mossgate/clock.h"
#include "mossgate/constants.h"
#include "mossgate/models.h"
#include "mossgate/paths.h"
#include "mossgate/services/api_client.h"

namespace mossgate {

class RulesetUpdater {
public:
    // Where the files come from and how time passes; tests replace them.
    struct Options {
        QString geosite_url = GEOSITE_CN_URL;
        QString geoip_url = GEOIP_CN_URL;
        std::chrono::milliseconds retry_interval{RULESET_RETRY_INTERVAL_SECONDS * 1000};
        PauseFn pause = sleep_for;
        const Clock* clock = &system_clock();
    };

    RulesetUpdater(AppPaths paths, ApiClient& api_client);
    RulesetUpdater(AppPaths paths, ApiClient& api_client, Options options);

    // Downloads both rule sets when none was fetched on this program day and the tunnel is up. True when both
    // files were replaced; then `state.last_ruleset_update_date` holds the day the call began (nothing is
    // saved). A cancellation ends the call at once and reaches the caller; the date then stays as it was.
    QCoro::Task<bool> update_if_due(AppState& state, bool vpn_connected, CancelToken token = {});

    // Up to RULESET_RETRY_COUNT tries, each downloading both files before writing either; false after the
    // last.
    QCoro::Task<bool> _update_once(CancelToken token = {});
    // Replaces `path` through "path.tmp".
    void _write_atomic(const QString& path, const QByteArray& content) const;
    // Today's program day (UTC+8), YYYY-MM-DD.
    QString _today() const;

    const AppPaths paths;

private:
    ApiClient& api_client_;
    Options options_;
};

}  // namespace mossgate
