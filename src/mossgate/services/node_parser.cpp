#include "mossgate/services/node_parser.h"

#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <memory>

#include "mossgate/constants.h"
#include "mossgate/conversions.h"
#include "mossgate/platform/address_policy.h"
#include "mossgate/text_utils.h"

// The link is split by hand with the exact rules below rather than through a general URL class: those
// normalise hosts, paths and escapes in their own ways, and every difference would change fingerprints.
// The work is done on the UTF-8 bytes as they come from JSON; a link is only copied where decoding or case
// mapping changes it, so a large node list costs little beyond the records' own texts and the digests.

namespace mossgate {

namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";  // U+FFFD

// Copies `in`, replacing each maximal ill-formed UTF-8 subpart with U+FFFD (the usual decoder practice).
std::string sanitize_utf8(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    std::size_t i = 0;
    const std::size_t n = in.size();
    while (i < n) {
        const auto b = static_cast<unsigned char>(in[i]);
        if (b < 0x80) {
            out.push_back(static_cast<char>(b));
            ++i;
            continue;
        }
        int need = 0;
        unsigned char lo = 0x80;
        unsigned char hi = 0xBF;
        if (b >= 0xC2 && b <= 0xDF) {
            need = 1;
        } else if (b == 0xE0) {
            need = 2;
            lo = 0xA0;
        } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
            need = 2;
        } else if (b == 0xED) {
            need = 2;
            hi = 0x9F;
        } else if (b == 0xF0) {
            need = 3;
            lo = 0x90;
        } else if (b >= 0xF1 && b <= 0xF3) {
            need = 3;
        } else if (b == 0xF4) {
            need = 3;
            hi = 0x8F;
        } else {
            out.append(REPLACEMENT);
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        int got = 0;
        while (got < need && j < n) {
            const auto c = static_cast<unsigned char>(in[j]);
            const bool ok = got == 0 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
            if (!ok) {
                break;
            }
            ++j;
            ++got;
        }
        if (got == need) {
            out.append(in.substr(i, j - i));
        } else {
            out.append(REPLACEMENT);
        }
        i = j;
    }
    return out;
}

bool is_ascii(std::string_view text) {
    // Thirty-two, then eight bytes at a time: links are long and nearly always plain ASCII.
    std::size_t i = 0;
    for (; i + 32 <= text.size(); i += 32) {
        std::uint64_t words[4];
        std::memcpy(words, text.data() + i, 32);
        if ((words[0] | words[1] | words[2] | words[3]) & 0x8080808080808080ULL) {
            return false;
        }
    }
    for (; i + 8 <= text.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, text.data() + i, 8);
        if (word & 0x8080808080808080ULL) {
            return false;
        }
    }
    for (; i < text.size(); ++i) {
        if (static_cast<unsigned char>(text[i]) >= 0x80) {
            return false;
        }
    }
    return true;
}

bool well_formed_utf8(std::string_view in) {
    return is_ascii(in) || is_valid_utf8(in);
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// A piece of text: a view into the link while it needs no change, an owned copy once it was transformed.
// Most links need no change at all, so parsing them allocates nothing before the records' own texts.
class Piece {
public:
    void borrow(std::string_view text) {
        view_ = text;
        owning_ = false;
    }
    void own(std::string text) {
        owned_ = std::move(text);
        owning_ = true;
    }
    // The owned text, emptied for the caller to write; its capacity is kept from earlier use.
    std::string& fill() {
        owned_.clear();
        owning_ = true;
        return owned_;
    }
    std::string_view get() const { return owning_ ? std::string_view(owned_) : view_; }

private:
    std::string_view view_;
    std::string owned_;
    bool owning_ = false;
};

// Percent-decoding: "%" and two hex digits stand for one byte, decoded bytes are read as UTF-8 (ill-formed
// runs become U+FFFD) and a "%" without two hex digits stays. With `plus_is_space`, "+" is a space first.
void percent_decode(std::string_view in, bool plus_is_space, Piece& out) {
    const bool needs_work =
        in.find('%') != std::string_view::npos || (plus_is_space && in.find('+') != std::string_view::npos);
    if (!needs_work) {
        out.borrow(in);
        return;
    }
    std::string& decoded = out.fill();
    bool high_bytes = false;
    for (std::size_t i = 0; i < in.size(); ++i) {
        const char c = in[i];
        if (c == '+' && plus_is_space) {
            decoded.push_back(' ');
        } else if (c == '%' && i + 2 < in.size() && hex_value(in[i + 1]) >= 0 && hex_value(in[i + 2]) >= 0) {
            const auto byte = static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2]));
            high_bytes = high_bytes || static_cast<unsigned char>(byte) >= 0x80;
            decoded.push_back(byte);
            i += 2;
        } else {
            decoded.push_back(c);
        }
    }
    if (high_bytes) {
        decoded = sanitize_utf8(decoded);
    }
}

// Unicode case mapping, with a shortcut for ASCII texts that are already in the wanted case.
void change_case(std::string_view text, bool upper, Piece& out) {
    const char from = upper ? 'a' : 'A';
    // One pass finds the first byte that needs work: a letter to change, or a non-ASCII byte.
    std::size_t first = 0;
    bool ascii_only = true;
    for (; first < text.size(); ++first) {
        const char c = text[first];
        if (static_cast<unsigned char>(c) >= 0x80) {
            ascii_only = false;
            break;
        }
        if (c >= from && c <= from + 25) {
            ascii_only = is_ascii(text.substr(first));
            break;
        }
    }
    if (!ascii_only) {
        const QString mapped = upper ? from_utf8(text).toUpper() : from_utf8(text).toLower();
        out.own(to_utf8(mapped));
        return;
    }
    if (first == text.size()) {
        out.borrow(text);
        return;
    }
    std::string& changed = out.fill();
    changed.assign(text);
    for (std::size_t i = first; i < changed.size(); ++i) {
        char& c = changed[i];
        if (c >= from && c <= from + 25) {
            c = static_cast<char>(c + (upper ? 'A' - 'a' : 'a' - 'A'));
        }
    }
}

// The parts of a link that a record takes. Pieces may point into each other and into the link: fill in
// place, never copy or move. One is reused for a whole node list, so that its buffers are allocated once.
struct LinkParts {
    std::string_view uuid;
    Piece address;
    int port = 0;
    Piece host;
    Piece path_once;
    Piece path;
    Piece country;
    Piece field_name;  // of the query field being read

    LinkParts() = default;
    LinkParts(const LinkParts&) = delete;
    LinkParts& operator=(const LinkParts&) = delete;

    void reset() {
        uuid = {};
        address.borrow({});
        port = 0;
        host.borrow({});
        path_once.borrow({});
        path.borrow({});
        country.borrow({});
    }
};

[[noreturn]] void link_error(const std::string& message) {
    throw ConversionError("Invalid node link: " + message);
}

int parse_port(std::string_view text) {
    if (text.empty()) {
        return 0;
    }
    int value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            link_error("port is not a whole number");  // its text is not quoted: links are secrets
        }
        value = std::min(value * 10 + (c - '0'), 65536);  // capped: any longer run is out of range anyway
    }
    if (value > 65535) {
        link_error("port out of range 0-65535");
    }
    return value;
}

// Where the authority ends: the first "/", "?" or "#".
std::string_view::size_type authority_end(std::string_view text) {
    // Three vectorised searches, each within what is left, beat a byte loop over the authority.
    std::size_t end = text.size();
    for (const char delimiter : {'/', '?', '#'}) {
        if (const void* found = std::memchr(text.data(), delimiter, end)) {
            end = static_cast<std::size_t>(static_cast<const char*>(found) - text.data());
        }
    }
    return end == text.size() ? std::string_view::npos : end;
}

// Splits `link` (valid UTF-8, trimmed) into the parts a node record takes.
void split_link(std::string_view link, LinkParts& parts) {
    std::string_view rest = link;
    if (const auto colon = link.find(':'); colon != std::string_view::npos && colon > 0) {
        const auto scheme = link.substr(0, colon);
        const auto is_alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
        const bool valid =
            is_alpha(scheme.front()) && std::all_of(scheme.begin(), scheme.end(), [&](char c) {
                return is_alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
            });
        if (valid) {
            rest = link.substr(colon + 1);
        }
    }

    std::string_view after_authority = rest;
    if (rest.substr(0, 2) == "//") {
        const auto body = rest.substr(2);
        const auto end = authority_end(body);
        const auto authority = body.substr(0, end);
        after_authority = end == std::string_view::npos ? std::string_view{} : body.substr(end);

        const bool open = authority.find('[') != std::string_view::npos;
        const bool close = authority.find(']') != std::string_view::npos;
        if (open != close) {
            link_error("invalid IPv6 URL");
        }
        const auto at = authority.rfind('@');
        std::string_view host_port = authority;
        if (at != std::string_view::npos) {
            const auto userinfo = authority.substr(0, at);
            parts.uuid = userinfo.substr(0, userinfo.find(':'));
            host_port = authority.substr(at + 1);
        }
        std::string_view port;
        if (const auto bracket = host_port.find('['); bracket != std::string_view::npos) {
            const auto inside = host_port.substr(bracket + 1);
            const auto end_bracket = inside.find(']');
            if (end_bracket == std::string_view::npos) {
                link_error("invalid IPv6 URL");
            }
            const auto host = inside.substr(0, end_bracket);
            if (!is_ipv6_literal(host)) {
                link_error("invalid IPv6 URL");
            }
            const auto tail = inside.substr(end_bracket + 1);
            if (const auto colon = tail.find(':'); colon != std::string_view::npos) {
                port = tail.substr(colon + 1);
            }
            // Only the address is lower-cased; a zone name keeps its case.
            const auto percent = host.find('%');
            change_case(host.substr(0, percent), false, parts.address);
            if (percent != std::string_view::npos) {
                parts.address.own(std::string(parts.address.get()) + std::string(host.substr(percent)));
            }
        } else {
            if (host_port.find(']') != std::string_view::npos) {
                link_error("invalid IPv6 URL");
            }
            const auto colon = host_port.find(':');
            if (colon != std::string_view::npos) {
                port = host_port.substr(colon + 1);
            }
            change_case(host_port.substr(0, colon), false, parts.address);
        }
        parts.port = parse_port(port);
    }

    const auto without_fragment = after_authority.substr(0, after_authority.find('#'));
    const auto question = without_fragment.find('?');
    if (question == std::string_view::npos) {
        return;
    }
    const auto query = without_fragment.substr(question + 1);

    bool have_host = false;
    bool have_path = false;
    std::size_t start = 0;
    while (start <= query.size() && !(have_host && have_path)) {
        const auto amp = query.find('&', start);
        const auto field =
            query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
        start = amp == std::string_view::npos ? query.size() + 1 : amp + 1;
        const auto eq = field.find('=');
        if (eq == std::string_view::npos || eq + 1 == field.size()) {
            continue;  // no "=" or an empty value: dropped
        }
        Piece& name = parts.field_name;
        percent_decode(field.substr(0, eq), true, name);
        if (name.get() == "host" && !have_host) {
            percent_decode(field.substr(eq + 1), true, parts.host);
            have_host = true;
        } else if (name.get() == "path" && !have_path) {
            percent_decode(field.substr(eq + 1), true, parts.path_once);
            percent_decode(parts.path_once.get(), false, parts.path);
            have_path = true;
        }
    }
}

struct DigestContextFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

QString sha256_hex(std::string_view data) {
    // Fetched once; a context per thread is reused so that hashing many nodes stays cheap.
    static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    thread_local std::unique_ptr<EVP_MD_CTX, DigestContextFree> ctx(EVP_MD_CTX_new());
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!md || !ctx || EVP_DigestInit_ex2(ctx.get(), md, nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1 ||
        EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) {
        throw std::runtime_error("SHA-256 digest failed");
    }
    static constexpr char16_t hex[] = u"0123456789abcdef";
    QString out(static_cast<qsizetype>(2 * length), Qt::Uninitialized);
    char16_t* digits = reinterpret_cast<char16_t*>(out.data());
    for (unsigned int i = 0; i < length; ++i) {
        digits[2 * i] = hex[digest[i] >> 4];
        digits[2 * i + 1] = hex[digest[i] & 0x0F];
    }
    return out;
}

void append_number(std::string& text, qint64 value) {
    char digits[24];
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    text.append(digits, result.ptr);
}

QString fingerprint_of(qint64 index, std::string_view uuid, std::string_view address,
                       std::string_view server_ip, int port, std::string_view host, std::string_view path,
                       std::string_view country_code) {
    static const std::string separator = to_utf8(NODE_FINGERPRINT_SEPARATOR);
    // Reused between calls: building the hashed text then allocates nothing.
    thread_local std::string text;
    text.clear();
    append_number(text, index);
    text += separator;
    text += uuid;
    text += separator;
    text += address;
    text += separator;
    text += server_ip.empty() ? address : server_ip;
    text += separator;
    append_number(text, port);
    text += separator;
    text += host;
    text += separator;
    text += path;
    text += separator;
    text += country_code;
    return sha256_hex(text);
}

// A text value as UTF-8: a borrowed view of a JSON text, or an owned conversion of another kind.
class Utf8Text {
public:
    Utf8Text() = default;
    explicit Utf8Text(const Json* value) {
        if (!value) {
            return;
        }
        if (value->is_string()) {
            view_ = value->get_ref<const std::string&>();
        } else {
            owned_ = text_conversion_utf8(*value);
            view_ = owned_;
        }
        // Texts from a parser are valid UTF-8; a value built in the program may not be.
        if (!well_formed_utf8(view_)) {
            owned_ = sanitize_utf8(view_);
            view_ = owned_;
        }
    }
    explicit Utf8Text(const QString& text) : owned_(to_utf8(text)), view_(owned_) {}
    Utf8Text(const Utf8Text&) = delete;
    Utf8Text& operator=(const Utf8Text&) = delete;

    std::string_view view() const { return view_; }

private:
    std::string owned_;
    std::string_view view_;
};

bool is_edge_space(unsigned char c) {
    // Anything but visible ASCII may be (or begin) white space; such links take the careful path.
    return c <= 0x20 || c >= 0x7F;
}

// Both ends trimmed of Unicode white space.
std::string_view trimmed(std::string_view text, std::string& storage) {
    if (text.empty() || (!is_edge_space(static_cast<unsigned char>(text.front())) &&
                         !is_edge_space(static_cast<unsigned char>(text.back())))) {
        return text;
    }
    storage = to_utf8(strip(from_utf8(text)));
    return storage;
}

// Node lists repeat a handful of countries: one shared QString per distinct text saves an allocation per
// node, and the list then holds one copy of each.
class SharedTexts {
public:
    QString get(std::string_view bytes) {
        for (const auto& [key, text] : entries_) {
            if (key == bytes) {
                return text;
            }
        }
        QString text = from_utf8(bytes);
        if (entries_.size() < 64) {
            entries_.emplace_back(std::string(bytes), text);
        }
        return text;
    }

private:
    std::vector<std::pair<std::string, QString>> entries_;
};

// Fills `record` (a default one) from a link and the item's other values; `parts` is scratch space.
void build_record(std::string_view link, qint64 index, std::string_view country_code,
                  std::string_view country_name, std::string_view server_ip, std::string_view display_name,
                  SharedTexts& shared, LinkParts& parts, NodeRecord& record) {
    parts.reset();
    split_link(link, parts);
    change_case(country_code, true, parts.country);
    const Piece& country = parts.country;

    record.index = index;
    record.uuid = from_utf8(parts.uuid);
    record.address = from_utf8(parts.address.get());
    record.port = parts.port;
    record.host = from_utf8(parts.host.get());
    record.path = from_utf8(parts.path.get());
    record.country_code = shared.get(country.get());
    record.country_name = shared.get(country_name);
    record.server_ip = from_utf8(server_ip);
    record.fingerprint = fingerprint_of(index, parts.uuid, parts.address.get(), server_ip, parts.port,
                                        parts.host.get(), parts.path.get(), country.get());
    record.raw_config = from_utf8(link);
    record.display_name = from_utf8(display_name);
}

// A list to walk: an array, or (as the service's older answers allow) an empty text or object. Null, numbers
// and booleans are not lists; a non-empty text or object is a list of items that are not objects.
bool walkable(const Json& value) {
    return value.is_array() || value.is_string() || value.is_object();
}

std::size_t list_length(const Json& value) {
    return value.is_string() ? value.get_ref<const std::string&>().size() : value.size();
}

}  // namespace

std::vector<NodeRecord> parse_node_payload(const Json& items) {
    if (!walkable(items)) {
        throw ConversionError(std::string("node list of kind ") + items.type_name());
    }
    std::vector<NodeRecord> records;
    if (!items.is_array()) {
        if (list_length(items) != 0) {
            throw ConversionError(std::string("node item that is not an object in a ") + items.type_name());
        }
        return records;
    }
    records.reserve(items.size());
    SharedTexts shared;
    LinkParts parts;
    for (const Json& item : items) {
        if (!item.is_object()) {
            throw ConversionError(std::string("node item of kind ") + item.type_name());
        }
        const Utf8Text config(member(item, "config"));
        std::string trimmed_storage;
        const std::string_view link = trimmed(config.view(), trimmed_storage);
        if (link.empty()) {
            continue;
        }
        const Json* index_value = member(item, "index");
        const qint64 index =
            index_value ? integer_conversion(*index_value) : static_cast<qint64>(records.size()) + 1;
        const Utf8Text country_code(member(item, "country_code"));
        const Utf8Text country_name(member(item, "country_name"));
        const Utf8Text server_ip(member(item, "server_ip"));
        const Utf8Text name(member(item, "name"));
        // Built in place; should it throw, the whole list is dropped with it.
        build_record(link, index, country_code.view(), country_name.view(), server_ip.view(), name.view(),
                     shared, parts, records.emplace_back());
    }
    return records;
}

NodeRecord parse_vless_record(const QString& config, qint64 index, const QString& country_code,
                              const QString& country_name, const QString& server_ip,
                              const QString& display_name) {
    const Utf8Text link(config);
    const Utf8Text code(country_code);
    const Utf8Text name(country_name);
    const Utf8Text ip(server_ip);
    const Utf8Text display(display_name);
    SharedTexts shared;
    LinkParts parts;
    NodeRecord record;
    build_record(link.view(), index, code.view(), name.view(), ip.view(), display.view(), shared, parts,
                 record);
    return record;
}

QString node_fingerprint(const NodeRecord& record) {
    const Utf8Text uuid(record.uuid);
    const Utf8Text address(record.address);
    const Utf8Text server_ip(record.server_ip);
    const Utf8Text host(record.host);
    const Utf8Text path(record.path);
    const Utf8Text country(record.country_code.toUpper());
    return fingerprint_of(record.index, uuid.view(), address.view(), server_ip.view(), record.port,
                          host.view(), path.view(), country.view());
}

std::optional<AccountInfo> account_from_payload(const Json& payload) {
    if (!truth_value(payload)) {
        return std::nullopt;
    }
    if (!payload.is_object()) {
        throw ConversionError(std::string("account payload of kind ") + payload.type_name());
    }
    const Json* account_id = member(payload, "account_id");
    if (!account_id || !truth_value(*account_id)) {
        return std::nullopt;
    }
    AccountInfo account;
    account.account_id = text_conversion(*account_id);
    account.raw_node_index = read_integer_or_zero(payload, "raw_node_index");
    if (const Json* indices = member(payload, "node_indices")) {
        if (!indices->is_array()) {
            throw ConversionError(std::string("node_indices of kind ") + indices->type_name());
        }
        for (const Json& index : *indices) {
            account.node_indices.append(integer_conversion(index));
        }
    }
    return account;
}

std::vector<AdItem> ads_from_payload(const Json& payload) {
    std::vector<AdItem> ads;
    if (payload.is_null()) {
        return ads;
    }
    static const Json no_items = Json::array();
    const Json* entries = &payload;
    if (payload.is_object()) {
        const Json* items = member(payload, "items");
        entries = items ? items : &no_items;
    }
    if (!walkable(*entries)) {
        throw ConversionError(std::string("ad list of kind ") + entries->type_name());
    }
    if (!entries->is_array()) {
        return ads;  // a text or an object holds no ad objects
    }
    for (const Json& entry : *entries) {
        if (!entry.is_object()) {
            continue;
        }
        AdItem ad;
        ad.id = read_text(entry, "id");
        ad.image_url = read_text(entry, "image_url");
        ad.target_url = read_text(entry, "target_url");
        ad.title = read_text(entry, "title");
        ad.enabled = read_truth(entry, "enabled", true);
        ad.sort_order = read_integer_or_zero(entry, "sort_order");
        if (const qint64 seconds = read_integer_or_zero(entry, "display_seconds"); seconds != 0) {
            ad.display_seconds = seconds;
        }
        if (const Json* clicks = member(entry, "click_count"); clicks && !clicks->is_null()) {
            ad.click_count = integer_or_zero(*clicks);
        }
        ad.last_clicked_at = read_taken_as_read(entry, "last_clicked_at");
        ads.push_back(std::move(ad));
    }
    std::stable_sort(ads.begin(), ads.end(),
                     [](const AdItem& a, const AdItem& b) { return a.sort_order < b.sort_order; });
    return ads;
}

QString flag_emoji(const QString& country_code) {
    const QString code = country_code.toUpper();
    const auto is_letter = [](QChar c) { return c >= QLatin1Char('A') && c <= QLatin1Char('Z'); };
    if (code.size() != 2 || !is_letter(code[0]) || !is_letter(code[1])) {
        return QString::fromUtf8("\xF0\x9F\x8C\x90");  // U+1F310 globe
    }
    const char32_t flag[2] = {code[0].unicode() + char32_t{0x1F1A5}, code[1].unicode() + char32_t{0x1F1A5}};
    return QString::fromUcs4(flag, 2);
}

}  // namespace mossgate
