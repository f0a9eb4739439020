/*
 * Pins down which addresses the policy allows, which redirects it lets through and which texts
 * count as IP literals. Each test walks a table of its own, shares no state with the others and
 * hands every row to the policy functions. The checks are EXPECT ones that print the row's text,
 * so a failing row is named and the later rows still run.
 */
#include <gtest/gtest.h>

#include <QUrl>
#include <string>

#include "mossgate/platform/address_policy.h"

using namespace mossgate;

namespace {

// Gives the comparison below readable words, as gtest has no name to print for a scoped enum's
// value.
const char* verdict_name(AddressVerdict verdict) {
    switch (verdict) {
        case AddressVerdict::Allowed:
            return "Allowed";
        case AddressVerdict::UnsupportedScheme:
            return "UnsupportedScheme";
        case AddressVerdict::MissingHost:
            return "MissingHost";
        case AddressVerdict::PlainHttpElsewhere:
            return "PlainHttpElsewhere";
    }
    // A new verdict needs its own case above: two unlisted ones would both come back as "?" and
    // compare equal.
    return "?";
}

}  // namespace

TEST(AddressPolicy, HttpsAnywherePlainHttpOnlyToThisMachine) {
    using enum AddressVerdict;
    const struct {
        const char* address;
        AddressVerdict expected;
    } cases[] = {
        {"https://api.example.com/x", Allowed},
        {"HTTPS://API.EXAMPLE.COM", Allowed},
        {"https://203.0.113.7:8443", Allowed},
        {"https://[2001:db8::1]/", Allowed},
        {"http://127.0.0.1:8000/api", Allowed},
        {"http://127.8.9.10/", Allowed},
        {"http://LocalHost/", Allowed},
        {"http://[::1]:80/", Allowed},
        {"HTTP://localhost", Allowed},
        {"http://example.com/", PlainHttpElsewhere},
        {"http://10.0.0.1/", PlainHttpElsewhere},
        {"http://0.0.0.0/", PlainHttpElsewhere},
        {"http://localhost.example.com/", PlainHttpElsewhere},
        {"http://[::ffff:203.0.113.7]/", PlainHttpElsewhere},
        {"ftp://example.com/", UnsupportedScheme},
        {"file:///etc/passwd", UnsupportedScheme},
        {"javascript:alert(1)", UnsupportedScheme},
        {"example.com/x", UnsupportedScheme},
        {"", UnsupportedScheme},
        {"https:///path", MissingHost},
        {"http://", MissingHost},
    };
    for (const auto& c : cases) {
        const QUrl url(QString::fromUtf8(c.address));
        EXPECT_STREQ(verdict_name(judge_address(url)), verdict_name(c.expected)) << c.address;
        // The yes-or-no form must agree with the verdict, so each refusal reason has to come out
        // as false.
        EXPECT_EQ(is_allowed_address(url), c.expected == Allowed) << c.address;
    }
    // Readers of their own split the address first; the verdict is the same.
    EXPECT_EQ(judge_address(QStringLiteral("HTTP"), QStringLiteral("::1")), AddressVerdict::Allowed);
    // QUrl::host() gives an IPv6 host without brackets, and this overload expects the same: with
    // them the text is not taken for loopback.
    EXPECT_EQ(judge_address(QStringLiteral("http"), QStringLiteral("[::1]")),
              AddressVerdict::PlainHttpElsewhere);
}

TEST(AddressPolicy, RedirectsNeverLeaveHttpsOrThisMachine) {
    const struct {
        const char* from;
        const char* to;
        bool allowed;
    } cases[] = {
        {"https://a.example/", "https://b.example/img.png", true},
        {"http://127.0.0.1:1/", "https://b.example/", true},
        {"http://127.0.0.1:1/", "http://localhost:2/", true},
        {"https://a.example/", "http://127.0.0.1:2/", false},
        {"https://127.0.0.1:1/", "http://127.0.0.1:2/", false},
        {"http://127.0.0.1:1/", "http://example.com/", false},
        {"https://a.example/", "ftp://a.example/", false},
        {"https://a.example/", "https:///nohost", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_allowed_redirect(QUrl(QString::fromUtf8(c.from)), QUrl(QString::fromUtf8(c.to))),
                  c.allowed)
            << c.from << " -> " << c.to;
    }
}

// Both overloads share one implementation; each row checks the UTF-16 and the UTF-8 form.
TEST(AddressPolicy, IpLiteralsInBothTextForms) {
    const struct {
        const char* text;
        bool ipv4;
        bool ipv6;
    } cases[] = {
        {"0.0.0.0", true, false},
        {"255.255.255.255", true, false},
        {"256.1.1.1", false, false},
        {"01.2.3.4", false, false},
        {"1.2.3", false, false},
        {"1.2.3.4.5", false, false},
        {"1.2.3.4 ", false, false},
        {"1.2.3.-4", false, false},
        {"::", false, true},
        {"::1", false, true},
        {"1::", false, true},
        {"2001:DB8::1", false, true},
        {"1:2:3:4:5:6:7:8", false, true},
        {"1:2:3:4:5:6:7::", false, true},
        {"::1:2:3:4:5:6:7", false, true},
        {"1:2:3:4:5:6:1.2.3.4", false, true},
        {"::ffff:192.0.2.1", false, true},
        {"fe80::1%eth0", false, true},
        {"fe80::1%25eth0", false, true},
        {"fe80::1%", false, false},
        {"fe80::1%a%b", false, false},
        {"1.2.3.4%eth0", false, false},
        {"::ffff:01.2.3.4", false, false},
        {"1:2:3:4:5:6:7:1.2.3.4", false, false},
        {"1:2:3:4:5:6:7:8:9", false, false},
        {"1:2:3:4:5:6:7:8:9:10:11", false, false},
        {"1:2:3:4:5::6:7:8", false, false},
        {"1:2:3:4:5:6:7", false, false},
        {"1::2::3", false, false},
        {":::", false, false},
        {":1::2", false, false},
        {"00000::1", false, false},
        {"g::1", false, false},
        {"[::1]", false, false},
        {" ::1", false, false},
        {"", false, false},
        {"localhost", false, false},
        {"١.٢.٣.٤", false, false},
        {"::١", false, false},
    };
    for (const auto& c : cases) {
        const QString utf16 = QString::fromUtf8(c.text);
        // Owns the bytes that the string views below point into, so it has to outlive them.
        const std::string utf8 = c.text;
        EXPECT_EQ(is_ipv4_literal(utf16), c.ipv4) << c.text;
        EXPECT_EQ(is_ipv4_literal(std::string_view(utf8)), c.ipv4) << c.text;
        EXPECT_EQ(is_ipv6_literal(utf16), c.ipv6) << c.text;
        EXPECT_EQ(is_ipv6_literal(std::string_view(utf8)), c.ipv6) << c.text;
        // The general check must equal the two specific ones joined, and no row is both.
        EXPECT_EQ(is_ip_literal(utf16), c.ipv4 || c.ipv6) << c.text;
        EXPECT_EQ(is_ip_literal(std::string_view(utf8)), c.ipv4 || c.ipv6) << c.text;
    }
}
