// The program's fixed values: version, languages, service addresses, limits and fixed names.
#pragma once

#include <QString>
#include <QStringList>
#include <QTimeZone>

namespace mossgate {

// Version and languages.
extern const QStringList SUPPORTED_LANGUAGES;
extern const QString DEFAULT_LANGUAGE;
extern const QString APP_VERSION;

// Service and download addresses. The service's own hosts lie under the reserved ".invalid" domain until a
// real service is configured; the rule sets, the speed-test file and the flag images are public resources.
extern const QString OFFICIAL_WEBSITE_URL;
extern const QString BOOTSTRAP_CURRENT_SERVER;
extern const QString BOOTSTRAP_SPARE_SERVER;
extern const QStringList LEGACY_BOOTSTRAP_SPARE_SERVERS;
extern const QString GEOSITE_CN_URL;
extern const QString GEOIP_CN_URL;

// The zone of the program's calendar: UTC+8 without daylight saving.
extern const QTimeZone CST;
constexpr int CST_OFFSET_SECONDS = 8 * 3600;

// Retries and latency.
constexpr int SYNC_RETRY_COUNT = 5;
constexpr int SYNC_RETRY_INTERVAL_SECONDS = 1;
constexpr int RULESET_RETRY_COUNT = 5;
constexpr int RULESET_RETRY_INTERVAL_SECONDS = 60;
constexpr int LATENCY_TIMEOUT_SECONDS = 5;
constexpr int LATENCY_GREEN_MAX = 200;
constexpr int LATENCY_ORANGE_MAX = 1000;

// Usage, quota and traffic-rate limits.
constexpr int USAGE_RESYNC_THRESHOLD = 80000;
constexpr int USAGE_RESYNC_DAILY_LIMIT = 10;
constexpr int USAGE_CHECK_INTERVAL_MINUTES = 10;
constexpr int USAGE_CHECK_JITTER_MAX_MINUTES = 3;
constexpr int PERSONAL_DAILY_REQUEST_LIMIT = 8000;
constexpr int PERSONAL_QUOTA_RESET_MINUTES = 10;
constexpr int TRAFFIC_RATE_SECOND_LIMIT = 106;
constexpr int TRAFFIC_RATE_MINUTE_LIMIT = 1000;
constexpr int TRAFFIC_RATE_COOLDOWN_SECONDS = 60;

// Tool arguments, names and identifiers.
extern const QString CFST_TEST_FILE_URL;
// Flag images by lower-case country code: "{code}" is replaced.
extern const QString FLAG_IMAGE_URL_TEMPLATE;
extern const QStringList CFST_ARGS;
extern const QString PIPE_NAME_PREFIX;
extern const QString NODE_FINGERPRINT_SEPARATOR;

// Turns a version text into the short code of the client-id prefix: major, "0", minor.
QString app_client_version_code(const QString& version = APP_VERSION);

extern const QString CLIENT_ID_PREFIX;

}  // namespace mossgate
