/*
 * Decides whether a URL may be contacted, and recognises IP literals from their text alone. Both
 * forms of judge_address end in the one that takes scheme and host; is_allowed_address and
 * is_allowed_redirect reduce its verdict to yes or no. The literal tests feed UTF-16 or UTF-8 text
 * to the same templates, where ipv6 splits off a zone and borrows ipv4 for a dotted tail. The
 * loopback test relies on QHostAddress's parser instead of these templates. No state is kept
 * between calls.
 */
#include "mossgate/platform/address_policy.h"

#include <QHostAddress>
#include <algorithm>
#include <array>

namespace mossgate {

namespace {

// One implementation for UTF-16 (Qt texts) and UTF-8 bytes (the link parser's views); anything outside
// ASCII is simply not a digit.
template <typename Char>
using View = std::basic_string_view<Char>;

template <typename Char>
bool is_ascii_digit(Char c) {
    return c >= Char('0') && c <= Char('9');
}

template <typename Char>
bool is_hex_digit(Char c) {
    return is_ascii_digit(c) || (c >= Char('a') && c <= Char('f')) || (c >= Char('A') && c <= Char('F'));
}

template <typename Char>
bool ipv4(View<Char> text) {
    constexpr auto npos = View<Char>::npos;
    int parts = 0;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = text.find(Char('.'), start);
        const View<Char> part = text.substr(start, dot == npos ? npos : dot - start);
        // The limit of three digits also keeps value at 999 or less, so it cannot overflow. The
        // empty-part test refuses empty text, "1..2.3" and the trailing dot of "1.2.3.4.".
        if (part.empty() || part.size() > 3 || (part.size() > 1 && part.front() == Char('0'))) return false;
        int value = 0;
        for (const Char c : part) {
            if (!is_ascii_digit(c)) return false;
            value = value * 10 + static_cast<int>(c - Char('0'));
        }
        if (value > 255 || ++parts > 4) return false;
        if (dot == npos) break;
        start = dot + 1;
    }
    return parts == 4;
}

template <typename Char>
bool ipv6_without_zone(View<Char> text) {
    constexpr auto npos = View<Char>::npos;
    constexpr std::size_t HEXTETS = 8;
    // Eight hextets with a "::" at one end split into nine parts; more can never be an address.
    std::array<View<Char>, HEXTETS + 1> parts{};
    std::size_t count = 0;
    std::size_t start = 0;
    for (;;) {
        if (count == parts.size()) return false;
        const std::size_t colon = text.find(Char(':'), start);
        parts[count++] = text.substr(start, colon == npos ? npos : colon - start);
        if (colon == npos) break;
        start = colon + 1;
    }
    // Even the shortest form, "::", has two colons and so three parts. From here on the first and
    // last parts are distinct, with at least one part between them.
    if (count < 3) return false;
    const std::size_t last = count - 1;
    const bool ipv4_tail = parts[last].find(Char('.')) != npos;
    if (ipv4_tail && !ipv4(parts[last])) return false;
    // The tail stands for two hextets.
    const std::size_t groups = count + (ipv4_tail ? 1 : 0);
    if (groups > HEXTETS + 1) return false;

    std::size_t skip = 0;  // the empty part of the "::" run; 0 when there is none
    for (std::size_t i = 1; i < last; ++i) {
        if (!parts[i].empty()) continue;
        if (skip != 0) return false;
        skip = i;
    }
    if (skip != 0) {
        std::size_t before = skip;
        std::size_t after = groups - skip - 1;
        if (parts[0].empty() && --before != 0) return false;
        if (parts[last].empty() && --after != 0) return false;
        if (before + after > HEXTETS - 1) return false;
    } else if (groups != HEXTETS || parts[0].empty() || parts[last].empty()) {
        return false;
    }
    for (std::size_t i = 0; i <= last; ++i) {
        const View<Char> part = parts[i];
        // Empty parts are the "::" run, checked above; the IPv4 tail likewise.
        if (part.empty() || (i == last && ipv4_tail)) continue;
        if (part.size() > 4 || !std::all_of(part.begin(), part.end(), is_hex_digit<Char>)) return false;
    }
    return true;
}

// Only the text before "%" is held to the address grammar: "fe80::1%eth0" is tested as "fe80::1",
// and the zone may hold any character but another "%".
template <typename Char>
bool ipv6(View<Char> text) {
    const std::size_t percent = text.find(Char('%'));
    if (percent != View<Char>::npos) {
        const View<Char> zone = text.substr(percent + 1);
        if (zone.empty() || zone.find(Char('%')) != View<Char>::npos) return false;
        text = text.substr(0, percent);
    }
    return ipv6_without_zone(text);
}

// A view of the caller's characters, not a copy: it must not outlive `text`.
std::u16string_view utf16(QStringView text) {
    return {text.utf16(), static_cast<std::size_t>(text.size())};
}

bool is_scheme(const QString& scheme, QLatin1StringView name) {
    return scheme.compare(name, Qt::CaseInsensitive) == 0;
}

}  // namespace

// Host names are not looked up: a name other than "localhost" gives a null QHostAddress and is
// refused, even if it would resolve to this machine.
bool is_loopback_host(const QString& host) {
    if (host.compare(QStringLiteral("localhost"), Qt::CaseInsensitive) == 0) return true;
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

// The order of the tests picks the verdict when several apply: http without a host is MissingHost,
// not PlainHttpElsewhere.
AddressVerdict judge_address(const QString& scheme, const QString& host) {
    const bool https = is_scheme(scheme, QLatin1StringView("https"));
    const bool http = is_scheme(scheme, QLatin1StringView("http"));
    if (!https && !http) return AddressVerdict::UnsupportedScheme;
    if (host.isEmpty()) return AddressVerdict::MissingHost;
    if (http && !is_loopback_host(host)) return AddressVerdict::PlainHttpElsewhere;
    return AddressVerdict::Allowed;
}

AddressVerdict judge_address(const QUrl& url) {
    return judge_address(url.scheme(), url.host());
}

bool is_allowed_address(const QUrl& url) {
    return judge_address(url) == AddressVerdict::Allowed;
}

// Only the scheme of `from` matters here; its own verdict is not asked for. A hop from http to
// https passes, as does one from http to http on a loopback host.
bool is_allowed_redirect(const QUrl& from, const QUrl& to) {
    if (!is_allowed_address(to)) return false;
    return !is_scheme(to.scheme(), QLatin1StringView("http")) ||
           is_scheme(from.scheme(), QLatin1StringView("http"));
}

bool is_ipv4_literal(QStringView text) {
    return ipv4(utf16(text));
}

bool is_ipv4_literal(std::string_view text) {
    return ipv4(text);
}

bool is_ipv6_literal(QStringView text) {
    return ipv6(utf16(text));
}

bool is_ipv6_literal(std::string_view text) {
    return ipv6(text);
}

bool is_ip_literal(QStringView text) {
    return is_ipv4_literal(text) || is_ipv6_literal(text);
}

bool is_ip_literal(std::string_view text) {
    return is_ipv4_literal(text) || is_ipv6_literal(text);
}

}  // namespace mossgate
