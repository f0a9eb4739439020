#include "mossgate/constants.h"

#include <QRegularExpression>

namespace mossgate {

const QStringList SUPPORTED_LANGUAGES = {QStringLiteral("en"), QStringLiteral("zh-CN"), QStringLiteral("fa")};
const QString DEFAULT_LANGUAGE = QStringLiteral("en");
const QString APP_VERSION = QStringLiteral("1.3");

const QString OFFICIAL_WEBSITE_URL = QStringLiteral("https://www.mossgate.invalid");
const QString BOOTSTRAP_CURRENT_SERVER = QStringLiteral("https://api.mossgate.invalid");
const QString BOOTSTRAP_SPARE_SERVER = QStringLiteral("https://spare.mossgate.invalid");
const QStringList LEGACY_BOOTSTRAP_SPARE_SERVERS = {QStringLiteral("https://spare-old.mossgate.invalid")};
const QString GEOSITE_CN_URL =
    QStringLiteral("https://raw.githubusercontent.com/SagerNet/sing-geosite/rule-set/geosite-cn.srs");
const QString GEOIP_CN_URL =
    QStringLiteral("https://raw.githubusercontent.com/SagerNet/sing-geoip/rule-set/geoip-cn.srs");

const QTimeZone CST = QTimeZone(CST_OFFSET_SECONDS);

const QString CFST_TEST_FILE_URL = QStringLiteral("https://speed.cloudflare.com/__down?bytes=200000000");
const QStringList CFST_ARGS = {QStringLiteral("-dn"), QStringLiteral("16"), QStringLiteral("-url"),
                               CFST_TEST_FILE_URL,    QStringLiteral("-n"), QStringLiteral("400")};
const QString PIPE_NAME_PREFIX = QStringLiteral("mossgate-config");
const QString NODE_FINGERPRINT_SEPARATOR = QStringLiteral("|");
const QString FLAG_IMAGE_URL_TEMPLATE = QStringLiteral("https://flagcdn.com/w80/{code}.png");

QString app_client_version_code(const QString& version) {
    static const QRegularExpression digits(QStringLiteral("[0-9]+"));
    QStringList groups;
    auto it = digits.globalMatch(version);
    while (it.hasNext() && groups.size() < 2) {
        groups.append(it.next().captured(0));
    }
    const QString major = groups.size() > 0 ? groups[0] : QStringLiteral("0");
    const QString minor = groups.size() > 1 ? groups[1] : QStringLiteral("0");
    return major + QStringLiteral("0") + minor;
}

const QString CLIENT_ID_PREFIX = QStringLiteral("windows-") + app_client_version_code(APP_VERSION);

}  // namespace mossgate
