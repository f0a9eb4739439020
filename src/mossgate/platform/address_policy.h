// Address policy: which network addresses the program may reach, and the one IP-literal test.
#pragma once

#include <QString>
#include <QStringView>
#include <QUrl>
#include <string_view>

namespace mossgate {

// What the policy says of an address. Plain http carries no protection, so it may reach this machine only;
// every other target must use TLS.
enum class AddressVerdict {
    Allowed,
    UnsupportedScheme,   // neither http nor https
    MissingHost,         // no host to reach
    PlainHttpElsewhere,  // plain http to a host other than this machine
};

// "localhost" or a loopback address literal: the only hosts that plain http may reach.
bool is_loopback_host(const QString& host);

// The verdict on an address already split by its reader: `scheme` in any case, `host` without brackets.
AddressVerdict judge_address(const QString& scheme, const QString& host);
AddressVerdict judge_address(const QUrl& url);
bool is_allowed_address(const QUrl& url);

// Whether a redirect from `from` may be followed to `to`: the target must be allowed itself, and a hop never
// leaves https for plain http (not even to this machine).
bool is_allowed_redirect(const QUrl& from, const QUrl& to);

// Dotted decimal only: four parts of one to three digits, each 0..255, no leading zeros.
bool is_ipv4_literal(QStringView text);
bool is_ipv4_literal(std::string_view text);
// The textual IPv6 forms (eight hextets, one "::" run standing for at least one zero hextet, a dotted IPv4
// tail), optionally followed by "%" and a non-empty zone without another "%". No brackets.
bool is_ipv6_literal(QStringView text);
bool is_ipv6_literal(std::string_view text);
// Either of the two.
bool is_ip_literal(QStringView text);
bool is_ip_literal(std::string_view text);

}  // namespace mossgate
