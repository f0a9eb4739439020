/*
 * Pins constants and the version code derived from a version text, so that a changed address or
 * rule shows up as a failed test.
 */
#include <gtest/gtest.h>

#include "mossgate/constants.h"

using namespace mossgate;

// The code is joined as text, not calculated: first number, a "0", second number. "2.10.5" gives
// "2" "0" "10", and "1.03" keeps its zero as "1003". A missing number counts as "0"; a third is
// ignored.
TEST(Constants, ClientVersionCode) {
    const struct {
        const char* version;
        const char* code;
    } cases[] = {
        {"1.3", "103"}, {"2.10.5", "2010"}, {"1.03", "1003"},    {"7", "700"},
        {"", "000"},    {"beta", "000"},    {"v2-beta4", "204"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(app_client_version_code(QString::fromUtf8(c.version)), QString::fromUtf8(c.code))
            << c.version;
    }
    // The digits match the code for "1.3" above.
    EXPECT_EQ(CLIENT_ID_PREFIX, QStringLiteral("windows-103"));
}

TEST(Constants, ServiceAddressesAreHttpsAndNeverRealPublicResourcesAreExact) {
    // The service's own hosts stay placeholders; the public resources users need are named exactly.
    for (const QString& url : {OFFICIAL_WEBSITE_URL, BOOTSTRAP_CURRENT_SERVER, BOOTSTRAP_SPARE_SERVER,
                               LEGACY_BOOTSTRAP_SPARE_SERVERS.first()}) {
        EXPECT_TRUE(url.startsWith(QStringLiteral("https://"))) << url.toStdString();
        EXPECT_TRUE(url.section(QLatin1Char('/'), 2, 2).endsWith(QStringLiteral(".invalid")))
            << url.toStdString();
    }
    EXPECT_EQ(
        GEOSITE_CN_URL,
        QStringLiteral("https://raw.githubusercontent.com/SagerNet/sing-geosite/rule-set/geosite-cn.srs"));
    EXPECT_EQ(GEOIP_CN_URL,
              QStringLiteral("https://raw.githubusercontent.com/SagerNet/sing-geoip/rule-set/geoip-cn.srs"));
    // The index pins the argument's position too.
    EXPECT_EQ(CFST_ARGS[3], QStringLiteral("https://speed.cloudflare.com/__down?bytes=200000000"));
    EXPECT_EQ(FLAG_IMAGE_URL_TEMPLATE, QStringLiteral("https://flagcdn.com/w80/{code}.png"));
    EXPECT_EQ(CST.offsetFromUtc(QDateTime::currentDateTimeUtc()), 8 * 3600);
}
