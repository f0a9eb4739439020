/*
 * Runs synchronisation against the servers: it refreshes the pair of server addresses, sends a
 * public key made for the run, decrypts the nodes and account that come back, and stores them
 * through the StateStore. Addresses from answers, stored records and the environment are cleaned
 * before use, and a refused one becomes an empty text. The vault is written before the state is
 * marked as synced, so a failed write leaves no false mark. Key making, decryption and vault
 * writes run on workers counted in jobs_, and the coroutines check that counter after such a wait
 * before they use the service again.
 */
#include "mossgate/services/sync_service.h"

#include <QRegularExpression>
#include <QSet>
#include <QUrl>
#include <algorithm>
#include <stdexcept>

#include "mossgate/base/logger.h"
#include "mossgate/conversions.h"
#include "mossgate/errors.h"
#include "mossgate/json_utils.h"
#include "mossgate/platform/address_policy.h"
#include "mossgate/platform/platform.h"
#include "mossgate/services/api_client.h"
#include "mossgate/services/node_parser.h"
#include "mossgate/services/payload_crypto.h"
#include "mossgate/services/state_store.h"
#include "mossgate/text_utils.h"
#include "mossgate/time_utils.h"

namespace mossgate {

using ordered_json = Json;

namespace {

const Logger& log() {
    static const Logger logger = get_logger("mossgate.services.sync_service");
    return logger;
}

// A URL cut into its generic parts (RFC 3986): "scheme://netloc/path?query#fragment".
struct UrlParts {
    QString scheme;  // lower-cased
    QString netloc;
    QString path;
    QString query;
    QString fragment;

    // The last "@" divides user information from host, so a password that holds "@" stays whole:
    // a:b@c@host gives a:b@c. An empty result can mean no "@" or nothing before it, which
    // has_userinfo() tells apart.
    QString userinfo() const {
        const qsizetype at = netloc.lastIndexOf(QLatin1Char('@'));
        return at < 0 ? QString() : netloc.left(at);
    }
    bool has_userinfo() const { return netloc.contains(QLatin1Char('@')); }
    QString hostinfo() const { return netloc.mid(netloc.lastIndexOf(QLatin1Char('@')) + 1); }

    // The host without user information, port and IPv6 brackets, lower-cased.
    QString hostname() const {
        const QString info = hostinfo();
        // A bracketed IPv6 address is taken out first, since its own colons would otherwise be
        // read as the start of a port: [::1]:8080 gives ::1.
        const qsizetype open = info.indexOf(QLatin1Char('['));
        if (open >= 0) {
            const QString bracketed = info.mid(open + 1);
            return bracketed.left(bracketed.indexOf(QLatin1Char(']'))).toLower();
        }
        // With no colon indexOf() gives -1, and left(-1) returns the whole text, so a host without
        // a port passes through.
        return info.left(info.indexOf(QLatin1Char(':'))).toLower();
    }

    // The text after the host's ":" (empty when there is none).
    QString port_text() const {
        QString info = hostinfo();
        const qsizetype open = info.indexOf(QLatin1Char('['));
        if (open >= 0) {
            info = info.mid(open + 1);
            // Skips to just past the closing bracket, so the first colon found below is the
            // port's: [::1]:8080 leaves :8080, and the result is 8080.
            info = info.mid(info.indexOf(QLatin1Char(']')) + 1);
        }
        const qsizetype colon = info.indexOf(QLatin1Char(':'));
        return colon < 0 ? QString() : info.mid(colon + 1);
    }
};

bool is_scheme_char(QChar c) {
    return (c.isLetterOrNumber() && c.unicode() < 128) || c == QLatin1Char('+') || c == QLatin1Char('-') ||
           c == QLatin1Char('.');
}

// Nothing when the text cannot be split (unbalanced or invalid brackets in the network location).
std::optional<UrlParts> split_url(QString rest) {
    UrlParts parts;
    const qsizetype colon = rest.indexOf(QLatin1Char(':'));
    // A scheme needs an ASCII letter first and only scheme characters up to the colon. Otherwise
    // nothing is cut off: 7up:80 begins with a digit, so it keeps its text whole, and
    // usable_parts() later refuses it for want of a scheme.
    if (colon > 0 && rest[0].unicode() < 128 && rest[0].isLetter()) {
        bool scheme_ok = true;
        for (qsizetype i = 0; i < colon; ++i) scheme_ok = scheme_ok && is_scheme_char(rest[i]);
        if (scheme_ok) {
            parts.scheme = rest.left(colon).toLower();
            rest = rest.mid(colon + 1);
        }
    }
    if (rest.startsWith(QStringLiteral("//"))) {
        qsizetype end = rest.size();
        // The search starts after the two slashes, and the nearest of the three delimiters ends
        // the location; without one it runs to the end of the text.
        for (const QChar delimiter : {QLatin1Char('/'), QLatin1Char('?'), QLatin1Char('#')}) {
            const qsizetype at = rest.indexOf(delimiter, 2);
            if (at >= 0) end = std::min(end, at);
        }
        parts.netloc = rest.mid(2, end - 2);
        rest = rest.mid(end);
        const bool open = parts.netloc.contains(QLatin1Char('['));
        const bool close = parts.netloc.contains(QLatin1Char(']'));
        if (open != close) return std::nullopt;
        if (open) {
            const QString inner = parts.netloc.section(QLatin1Char('['), 1).section(QLatin1Char(']'), 0, 0);
            // An inner text that begins with v is the future-address form of RFC 3986 and is let
            // through without a closer look; anything else in brackets has to be an IPv6 literal.
            const bool future = inner.startsWith(QLatin1Char('v'), Qt::CaseInsensitive);
            if (!future && !is_ipv6_literal(inner)) return std::nullopt;
        }
    }
    // The fragment goes before the query because a "?" behind "#" belongs to the fragment: /a#b?c
    // has the fragment b?c and no query.
    if (const qsizetype hash = rest.indexOf(QLatin1Char('#')); hash >= 0) {
        parts.fragment = rest.mid(hash + 1);
        rest.truncate(hash);
    }
    if (const qsizetype question = rest.indexOf(QLatin1Char('?')); question >= 0) {
        parts.query = rest.mid(question + 1);
        rest.truncate(question);
    }
    parts.path = rest;
    return parts;
}

// Steps shared by every cleaning rule: a trimmed text with a scheme, a network location and a host.
std::optional<UrlParts> usable_parts(const QString& candidate) {
    if (candidate.isEmpty()) return std::nullopt;
    auto parts = split_url(candidate);
    if (!parts || parts->scheme.isEmpty() || parts->netloc.isEmpty() || parts->hostname().isEmpty()) {
        return std::nullopt;
    }
    return parts;
}

// A text that no URL split reads, without what may be a user name and password: everything up to its last
// "@", but for a leading scheme.
QString without_user_info(const QString& value) {
    const qsizetype at = value.lastIndexOf(QLatin1Char('@'));
    if (at < 0) return value;
    static const QRegularExpression scheme(QStringLiteral("^[A-Za-z][A-Za-z0-9+.-]*:/+"));
    const QRegularExpressionMatch match = scheme.match(value.left(at));
    return (match.hasMatch() ? match.captured() : QString()) + value.mid(at + 1);
}

QString comparison_key(QString value) {
    while (value.endsWith(QLatin1Char('/'))) value.chop(1);
    return value.toLower();
}

// The text of a member for the address rules: missing or false-like gives the empty text.
QString member_text(const ordered_json& object, const char* key) {
    if (!object.is_object()) return {};
    const auto it = object.find(key);
    if (it == object.end() || !truth_value(*it)) return {};
    return text_conversion(*it);
}

QString first_non_empty(std::initializer_list<QString> values) {
    for (const QString& value : values) {
        if (!value.isEmpty()) return value;
    }
    return {};
}

// Offset of the first byte that is not part of a well-formed UTF-8 sequence; the size when there is none.
std::size_t utf8_error_offset(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        if (lead < 0x80) {
            ++i;
            continue;
        }
        // Sequence length, the lead's payload bits and the smallest code point that needs this length.
        const std::size_t length = (lead & 0xE0) == 0xC0   ? 2
                                   : (lead & 0xF0) == 0xE0 ? 3
                                   : (lead & 0xF8) == 0xF0 ? 4
                                                           : 0;
        if (length == 0) return i;
        // The shift leaves the lead byte's payload mask: 0x1F for two bytes, 0x0F for three, 0x07
        // for four. For C3 A9 the lead gives 3, and appending the six bits 0x29 in the loop makes
        // 0xE9.
        char32_t code = lead & (0x7F >> length);
        const char32_t smallest = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
        // A sequence cut off by the end of the text counts as faulty from its lead byte, and this
        // test keeps the loop below within the view.
        if (bytes.size() - i < length) return i;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(bytes[i + k]);
            if ((next & 0xC0) != 0x80) return i;
            code = (code << 6) | (next & 0x3F);
        }
        // Refuses forms longer than needed, values past the end of Unicode and the surrogate
        // range. C0 AF, for example, decodes to 0x2F, which is below 0x80 and so may not take two
        // bytes.
        if (code < smallest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return i;
        i += length;
    }
    return bytes.size();
}

std::string error_text(const std::exception_ptr& error) {
    return exception_message(error);
}

ordered_json server_snapshot(const QString& active_base, const ordered_json& server_pair) {
    // The pair has to be a JSON object; a member it lacks is stored as null, so the snapshot keeps
    // the same four members. get_account_usage() later picks its servers from it.
    const auto last_updated = server_pair.find("last_updated");
    return ordered_json{{"active_base", to_utf8(active_base)},
                        {"current_server", server_pair.value("current_server", ordered_json())},
                        {"spare_server", server_pair.value("spare_server", ordered_json())},
                        {"last_updated", last_updated == server_pair.end() ? ordered_json() : *last_updated}};
}

}  // namespace

SyncService::SyncService(AppPaths paths_, StateStore& state_store_, ApiClient& api_client_,
                         const Clock& clock, Servers servers)
    : paths(std::move(paths_)),
      state_store(state_store_),
      api_client(api_client_),
      clock_(clock),
      servers_(std::move(servers)),
      jobs_(std::make_shared<CountedJobs>()) {}

// Closing the counter settles the workers' jobs before the members go. Coroutines still waiting
// hold their own pointer to the counter, so they can find it closed and throw without reading the
// destroyed service.
SyncService::~SyncService() {
    jobs_->close();
}

// Blocking work of the service starts through here and not through start_blocking() directly,
// because only a counted job is known to the close() in the destructor.
template <typename Fn>
auto SyncService::_start_on_worker(Fn fn) {
    // After the job the work touches nothing of the service or its store.
    return start_blocking(jobs_->counted(std::move(fn)));
}

QString SyncService::_now_iso() const {
    return format_local_timestamp(clock_.now());
}

// One attempt's body: the run's id and key, and the time of this attempt.
ordered_json SyncService::_node_request(const QString& client_id, const std::string& public_key_pem) const {
    return ordered_json{{"client_id", to_utf8(client_id)},
                        {"client_public_key", public_key_pem},
                        {"request_time", to_utf8(_now_iso())}};
}

// ---- Server addresses ----------------------------------------------------------------------------------

QString SyncService::_normalize_server_url(const QString& value) {
    const QString candidate = strip(value);
    const auto parts = usable_parts(candidate);
    if (!parts) return {};
    const QString host = strip(parts->hostname()).toLower();
    if (host != QStringLiteral("localhost") && host != QStringLiteral("0.0.0.0")) return candidate;

    QString netloc;
    if (parts->has_userinfo()) {
        const QString userinfo = parts->userinfo();
        const qsizetype colon = userinfo.indexOf(QLatin1Char(':'));
        const QString user = colon < 0 ? userinfo : userinfo.left(colon);
        const QString password = colon < 0 ? QString() : userinfo.mid(colon + 1);
        // A password with no user name before it is dropped together with the "@"; a user name
        // alone is written without a colon.
        if (!user.isEmpty())
            netloc = password.isEmpty() ? user + QLatin1Char('@')
                                        : user + QLatin1Char(':') + password + QLatin1Char('@');
    }
    netloc += QStringLiteral("127.0.0.1");
    const QString port_text = parts->port_text();
    if (!port_text.isEmpty()) {
        bool digits = true;
        // toLongLong() would also accept a sign, so the characters are checked first; its ok flag
        // then catches a number too long for 64 bits.
        for (const QChar c : port_text) digits = digits && c >= QLatin1Char('0') && c <= QLatin1Char('9');
        bool ok = false;
        const qint64 port = digits ? port_text.toLongLong(&ok) : -1;
        if (!digits || !ok || port > 65535) {
            throw std::invalid_argument(
                to_utf8(QStringLiteral("Invalid port in server address: '%1'").arg(port_text)));
        }
        // Port 0 is left out, so the address falls back to its scheme's default port; 1 to 65535
        // are written back without leading zeros.
        if (port != 0) netloc += QLatin1Char(':') + QString::number(port);
    }
    QString result = parts->scheme + QStringLiteral("://") + netloc + parts->path;
    if (!parts->query.isEmpty()) result += QLatin1Char('?') + parts->query;
    if (!parts->fragment.isEmpty()) result += QLatin1Char('#') + parts->fragment;
    return result;
}

bool SyncService::_is_legacy_spare_server(const QString& value, const QStringList& legacy_spares) {
    const QString key = comparison_key(value);
    for (const QString& legacy : legacy_spares) {
        if (comparison_key(legacy) == key) return true;
    }
    return false;
}

// Judges scheme and host together. Text that does not split, the empty text included, is not
// allowed, so callers may pass a result of _normalize_server_url() without testing it first.
bool SyncService::_is_allowed_server(const QString& url) {
    const auto parts = usable_parts(url);
    return parts && judge_address(parts->scheme, parts->hostname()) == AddressVerdict::Allowed;
}

// The order matters: the address is normalised first so that the legacy comparison and the address
// policy see its final form, and a legacy address is swapped for the bootstrap spare before the
// policy judges it. An empty result stands for no usable address, and callers then take their
// fallback.
QString SyncService::_sanitize_persisted_server(const QString& value) const {
    const QString candidate = strip(value);
    if (!usable_parts(candidate)) return {};
    QString normalized = _normalize_server_url(candidate);
    if (_is_legacy_spare_server(normalized, servers_.legacy_spares)) normalized = servers_.bootstrap_spare;
    // Service traffic must be protected: an http address elsewhere than this machine is as good as none.
    return _is_allowed_server(normalized) ? normalized : QString();
}

QString SyncService::_server_override() const {
    const QString value = strip(
        platform::platform().environment(QStringLiteral("MOSSGATE_SERVER_OVERRIDE")).value_or(QString()));
    if (value.isEmpty()) return {};
    const QString normalized = _normalize_server_url(value);
    if (_is_allowed_server(normalized)) return normalized;
    // Said once per value: otherwise the run would go to the usual servers without a word.
    if (value != reported_override_) {
        // Only the latest refused value is remembered, so a different one is reported afresh. Both
        // branches log the address without its user information; text that did not split relies on
        // without_user_info() for that.
        reported_override_ = value;
        if (normalized.isEmpty()) {
            log()->warn("Server override {} ignored: it is not an address with a scheme, \"//\" and a host",
                        log_address(without_user_info(value)));
        } else {
            log()->warn("Server override {} refused: only https, or plain http to this machine, may be used",
                        log_address(QUrl(normalized).toString(QUrl::RemoveUserInfo)));
        }
    }
    return {};
}

QStringList SyncService::_server_candidates(const QStringList& values) const {
    QStringList result;
    QSet<QString> seen;
    // The caller's addresses come first and the bootstrap pair last, so the built-in servers are
    // tried once the known ones have failed. The first spelling of a server is kept: A/ and B with
    // a bootstrap pair of A and C give A/, B, C. The list can be empty, and callers then end in
    // their own error.
    for (const QString& value : values + QStringList{servers_.bootstrap_current, servers_.bootstrap_spare}) {
        const QString normalized = _sanitize_persisted_server(value);
        if (normalized.isEmpty()) continue;
        const QString key = comparison_key(normalized);
        if (seen.contains(key)) continue;
        seen.insert(key);
        result.append(normalized);
    }
    return result;
}

// Fills each server by preference: the payload's address if it survives cleaning, then the given
// fallback, then the bootstrap address. Other members of the payload, such as last_updated, are
// carried through.
ordered_json SyncService::_normalize_server_pair(const ordered_json& payload, const QString& fallback_current,
                                                 const QString& fallback_spare) const {
    ordered_json normalized = payload;
    QString current = _sanitize_persisted_server(member_text(payload, "current_server"));
    if (current.isEmpty())
        current = fallback_current.isEmpty() ? servers_.bootstrap_current : fallback_current;
    QString spare = _sanitize_persisted_server(member_text(payload, "spare_server"));
    if (spare.isEmpty()) spare = fallback_spare.isEmpty() ? servers_.bootstrap_spare : fallback_spare;
    // Indexing by name throws for a payload that is an array or a plain value. _refresh_servers()
    // calls this inside its try, so such an answer counts as a failed server and the next one is
    // asked.
    normalized["current_server"] = to_utf8(current);
    normalized["spare_server"] = to_utf8(spare);
    return normalized;
}

QCoro::Task<ordered_json> SyncService::_refresh_servers(const AppState& state, CancelToken token) {
    const QString override_base = _server_override();
    // An override has no alternative: when it fails, the exception reaches the caller and no other
    // server is asked. Both members are set to it, so the steps that read the pair stay on it
    // whatever the answer named.
    if (!override_base.isEmpty()) {
        auto attempts = _retry(
            [this, override_base, token] { return api_client.get_servers(override_base, token); }, token);
        ordered_json payload = co_await std::move(attempts);
        payload["current_server"] = to_utf8(override_base);
        payload["spare_server"] = to_utf8(override_base);
        co_return payload;
    }
    QString current = _sanitize_persisted_server(state.sync_status.last_known_current_server);
    if (current.isEmpty()) current = servers_.bootstrap_current;
    QString spare = _sanitize_persisted_server(state.sync_status.last_known_spare_server);
    if (spare.isEmpty()) spare = servers_.bootstrap_spare;

    const QStringList candidates = _server_candidates({current, spare});
    for (const QString& base : candidates) {
        try {
            auto attempts =
                _retry([this, base, token] { return api_client.get_servers(base, token); }, token);
            const ordered_json payload = co_await std::move(attempts);
            // The base that has just answered stands in for a current server missing from its own
            // answer.
            co_return _normalize_server_pair(payload, base, spare);
        } catch (const OperationCancelled&) {
            // Cancellation has to leave the loop; the handler below would take it for a failed
            // server and go on to the next.
            throw;
        } catch (...) {
            log()->warn("Failed to refresh server list via {}: {}", log_address(base),
                        log_address(error_text(std::current_exception())));
        }
    }
    throw ApiError(std::nullopt, QStringLiteral("Failed to obtain server addresses"));
}

QCoro::Task<QString> SyncService::_first_available_base(QString current, QString spare, CancelToken token) {
    const QString override_base = _server_override();
    if (!override_base.isEmpty()) co_return override_base;
    const QStringList candidates = _server_candidates({current, spare});
    for (const QString& base : candidates) {
        try {
            auto attempts = _retry([this, base, token] { return api_client.get_ads(base, token); }, token);
            // Only the success of the ads request counts here; its answer is dropped, and sync()
            // asks again through _safe_get_ads().
            co_await std::move(attempts);
            co_return base;
        } catch (const OperationCancelled&) {
            throw;
        } catch (...) {
            log()->warn("Server unavailable {}: {}", log_address(base),
                        log_address(error_text(std::current_exception())));
        }
    }
    throw ApiError(std::nullopt, QStringLiteral("No available server"));
}

// ---- Full synchronisation --------------------------------------------------------------------------------

bool SyncService::should_skip_sync(const AppState& state, const NodeVault& vault) const {
    // The flag alone is not enough: a vault that failed to load comes back empty, and a run is
    // then needed even on a day already marked as synced.
    return state.today_sync_completed && truth_value(vault.nodes) && truth_value(vault.account_info);
}

// Ads are optional to a run: a failure other than cancellation turns into an answer with an empty
// list, so the nodes already received are still stored. The address is taken by value because the
// coroutine may resume after the caller's argument is gone.
QCoro::Task<ordered_json> SyncService::_safe_get_ads(QString base_url, CancelToken token) {
    try {
        auto attempts =
            _retry([this, base_url, token] { return api_client.get_ads(base_url, token); }, token);
        ordered_json answer = co_await std::move(attempts);
        co_return answer;
    } catch (const OperationCancelled&) {
        throw;
    } catch (...) {
    }
    co_return ordered_json{{"items", ordered_json::array()}};
}

ordered_json SyncService::_decrypt_json(const PrivateKey& key, const ordered_json& field, const char* name) {
    if (!field.is_string()) throw PayloadError(std::string("Encrypted ") + name + " payload is not text");
    const QByteArray plain =
        decrypt_chunked_base64(key, std::string_view(field.get_ref<const std::string&>()));
    const std::string_view bytes(plain.constData(), static_cast<size_t>(plain.size()));
    // The JSON library's own messages quote the text around the fault: node links, the user's account.
    if (const std::size_t at = utf8_error_offset(bytes); at < bytes.size()) {
        throw PayloadError(std::string("Decrypted ") + name + " payload is not valid UTF-8 (byte " +
                           std::to_string(at) + ")");
    }
    try {
        return parse_json_limited(bytes);
    } catch (const nlohmann::json::parse_error& error) {
        // The library counts from 1 and points one past the end for text that stops early.
        const std::size_t at = std::min<std::size_t>(error.byte > 0 ? error.byte - 1 : 0, bytes.size());
        throw PayloadError(std::string("Decrypted ") + name + " payload cannot be read as JSON (byte " +
                           std::to_string(at) + ")");
    }
}

namespace {

// The ad entries worth keeping from an ads answer: its "items" less each entry that cannot be read. Ads never
// fail a run, and a list that reads cleanly now also reads from the vault later.
ordered_json usable_ad_items(const ordered_json& ads_payload) {
    const auto it = ads_payload.find("items");
    if (it == ads_payload.end()) return ordered_json::array();
    if (!it->is_array()) {
        log()->warn("Ads answer ignored: its items are {}, not a list", it->type_name());
        return ordered_json::array();
    }
    ordered_json kept = ordered_json::array();
    for (std::size_t i = 0; i < it->size(); ++i) {
        const ordered_json& entry = (*it)[i];
        try {
            // Each entry is converted alone, in a list of one, so a bad one costs only itself. The
            // result is dropped, since only the exception matters here.
            ads_from_payload(ordered_json::array({entry}));
        } catch (const std::exception& error) {
            log()->warn("Ad entry {} dropped: {}", i, log_safe(error.what()));
            continue;
        }
        kept.push_back(entry);
    }
    return kept;
}

const ordered_json& encrypted_nodes_of(const ordered_json& node_response) {
    const auto it = node_response.find("encrypted_nodes");
    // A missing node payload is a fault of the answer, unlike a missing account, which
    // has_account_info() allows. The returned reference points into the response and lives no
    // longer than it.
    if (it == node_response.end()) throw std::out_of_range("Node response lacks the key 'encrypted_nodes'");
    return *it;
}

bool has_account_info(const ordered_json& node_response) {
    const auto it = node_response.find("encrypted_account_info");
    return it != node_response.end() && truth_value(*it);
}

}  // namespace

// Runs on a worker, so it works from its arguments alone and reads nothing of the service. The
// account is optional: without one it keeps its initial value, while one that is present must be
// readable or the whole response is refused.
SyncService::DecryptedNodes SyncService::_decrypt_node_response(const PrivateKey& key,
                                                                const ordered_json& node_response) {
    // Checked here, before anything is written: the vault keeps only a list of nodes and an account object,
    // and would read back as empty after storing anything else.
    DecryptedNodes decrypted;
    decrypted.nodes = _decrypt_json(key, encrypted_nodes_of(node_response), "node");
    if (!decrypted.nodes.is_array()) {
        throw PayloadError(std::string("Decrypted node payload is not a list (it is ") +
                           decrypted.nodes.type_name() + ")");
    }
    if (has_account_info(node_response)) {
        decrypted.account = _decrypt_json(key, node_response.at("encrypted_account_info"), "account");
        if (!decrypted.account.is_object()) {
            throw PayloadError(std::string("Decrypted account payload is not an object (it is ") +
                               decrypted.account.type_name() + ")");
        }
        try {
            // Called for its checks alone: neither kind of run converts the account itself, so an
            // unreadable one would otherwise be stored and fail later in get_account_usage().
            account_from_payload(decrypted.account);
        } catch (const ConversionError& error) {
            throw PayloadError(std::string("Decrypted account payload cannot be read: ") + error.what());
        }
    }
    return decrypted;
}

QCoro::Task<SyncService::DecryptedNodes> SyncService::_decrypt_off_loop(PrivateKey key,
                                                                        ordered_json node_response,
                                                                        CancelToken token) {
    token.throw_if_cancelled();
    // Copied before the wait, because the service may be gone when the coroutine resumes and jobs_
    // could then no longer be read.
    const std::shared_ptr<CountedJobs> jobs = jobs_;
    // A cancelled run stops waiting at once; the decryption ends on its worker and is dropped there.
    auto decrypting =
        await_blocking(_start_on_worker([key = std::move(key), node_response = std::move(node_response)] {
                           return _decrypt_node_response(key, node_response);
                       }),
                       token);
    DecryptedNodes decrypted = co_await std::move(decrypting);
    jobs->throw_if_closed();
    co_return decrypted;
}

NodeVault SyncService::_filled_vault(const NodeVault& vault, const QString& client_id,
                                     const QString& active_base, const ordered_json& server_pair,
                                     DecryptedNodes decrypted) const {
    // Built field by field rather than copied, so the old node list is not copied only to be replaced.
    NodeVault next;
    next.client_id = client_id;
    next.generated_at = _now_iso();
    next.nodes = std::move(decrypted.nodes);
    next.account_info = std::move(decrypted.account);
    // The ads are carried over as they stand: sync() replaces them with the new list before
    // saving, and a node-only run leaves them.
    next.ads = vault.ads;
    next.server_snapshot = server_snapshot(active_base, server_pair);
    return next;
}

// Lets one vault write run at a time and then hands the new record to the caller. The caller's
// vault is held by reference across the waits, so it has to stay alive until the task ends.
QCoro::Task<> SyncService::_save_vault(NodeVault& vault, NodeVault next) {
    const std::shared_ptr<CountedJobs> jobs = jobs_;
    // The worker reads the new record only; the caller's is replaced on the loop once the write has ended.
    auto written = std::make_shared<NodeVault>(std::move(next));
    // Checked again after each wait: another run waiting for the same write may have started its own first.
    while (!vault_write_.isFinished()) {
        ++runs_waiting_to_write_vault_;
        // A copy of the future, because another run may put its own write into vault_write_ while
        // this one is suspended.
        QFuture<void> previous = vault_write_;
        co_await qCoro(previous).waitForFinished();
        jobs->throw_if_closed();
        --runs_waiting_to_write_vault_;
    }
    // The store outlives the service, whose end waits for this write once it runs (one not begun never does).
    BlockingJob<void> job = _start_on_worker([&store = state_store, written] { store.save_vault(*written); });
    // Set before the next wait: no other run on the event loop can come between the last
    // isFinished() test and this line, so two writes never overlap.
    vault_write_ = job.finished;
    std::exception_ptr failure;
    try {
        // The empty token means that a write once begun is waited for even when the run is
        // cancelled, since the file may change anyway.
        auto writing = await_blocking(std::move(job), CancelToken());
        co_await std::move(writing);
    } catch (const std::exception&) {
        failure = std::current_exception();
    }
    jobs->throw_if_closed();
    // The new record reaches memory even when the write failed, and only then is the failure
    // rethrown. The callers therefore do not get as far as _mark_synced() after a failed write.
    vault = std::move(*written);
    if (failure) std::rethrow_exception(failure);
}

// Changes the record in memory only; both callers save it afterwards. The day comes from the same
// today_cst() that load_state() compares with, and the two addresses are where the next
// _refresh_servers() begins.
QString SyncService::_mark_synced(AppState& state, const QString& client_id,
                                  const ordered_json& server_pair) const {
    const QString today = state_store.today_cst();
    const QString now_iso = _now_iso();
    state.client_id = client_id;
    state.today_sync_completed = true;
    state.sync_status.last_successful_sync_date = today;
    state.sync_status.last_successful_sync_at = now_iso;
    state.sync_status.last_known_current_server = member_text(server_pair, "current_server");
    state.sync_status.last_known_spare_server = member_text(server_pair, "spare_server");
    return now_iso;
}

QCoro::Task<SyncOutcome> SyncService::sync(AppState& state, NodeVault& vault, bool force, CancelToken token) {
    const QString client_id = state_store.ensure_client_id(state, vault);
    // This path asks no server and rebuilds the outcome from the vault; force leads past it even
    // when today's run is complete.
    if (!force && should_skip_sync(state, vault)) {
        // Ads stored by an older version may hold an entry that cannot be read: dropped, as from an answer.
        co_return SyncOutcome{parse_node_payload(vault.nodes),
                              ads_from_payload(usable_ad_items(ordered_json{{"items", vault.ads}})),
                              std::nullopt};
    }
    const std::shared_ptr<CountedJobs> jobs = jobs_;
    // The run's own key pair is made on a worker while the servers are asked, so the loop never waits for it
    // and the run seldom does; a run that ends before it needs the pair drops it unused.
    BlockingJob<RsaKeyPair> making_keys = _start_on_worker(key_source_);
    const ordered_json server_pair = co_await _refresh_servers(state, token);
    auto probe = _first_available_base(member_text(server_pair, "current_server"),
                                       member_text(server_pair, "spare_server"), token);
    const QString active_base = co_await std::move(probe);
    auto keys_made = await_blocking(std::move(making_keys), token);
    const RsaKeyPair keys = co_await std::move(keys_made);
    // The wait for the worker may have outlasted the service, and the lines below use its members.
    jobs->throw_if_closed();
    const std::string public_key_pem = to_utf8(keys.public_key_pem);
    auto attempts = _retry(
        [this, active_base, client_id, public_key_pem, token] {
            // The body is built inside the retried function, so request_time is fresh at each
            // attempt while the id and the key stay the same.
            return api_client.request_nodes(active_base, _node_request(client_id, public_key_pem), token);
        },
        token);
    ordered_json node_response = co_await std::move(attempts);
    auto decrypting = _decrypt_off_loop(keys.private_key, std::move(node_response), token);
    DecryptedNodes decrypted = co_await std::move(decrypting);
    const ordered_json ads_payload = co_await _safe_get_ads(active_base, token);

    // Parsed before anything is written, so a payload that cannot be read never replaces stored nodes.
    std::vector<NodeRecord> nodes = parse_node_payload(decrypted.nodes);
    const ordered_json ad_items = usable_ad_items(ads_payload);
    // A bad entry cannot stop the run here: what usable_ad_items() kept has already passed this
    // conversion one by one.
    std::vector<AdItem> ads = ads_from_payload(ad_items);

    NodeVault next = _filled_vault(vault, client_id, active_base, server_pair, std::move(decrypted));
    next.ads = ad_items;
    auto saving = _save_vault(vault, std::move(next));
    co_await std::move(saving);

    const QString now_iso = _mark_synced(state, client_id, server_pair);
    // Indexing by name throws on a JSON array or plain value, so an ads record that is no object
    // is replaced by the default one first.
    if (!state.ads_state.is_object()) state.ads_state = default_ads_state();
    state.ads_state["items"] = vault.ads;
    state.ads_state["last_refreshed_at"] = to_utf8(now_iso);
    // Comes last: if this write fails the exception reaches the caller, but the vault is already
    // stored.
    state_store.save_state(state);

    co_return SyncOutcome{std::move(nodes), std::move(ads), std::nullopt};
}

// ---- Node-only synchronisation and usage ---------------------------------------------------------------

QCoro::Task<NodeSyncOutcome> SyncService::sync_nodes_only(AppState& state, NodeVault& vault, bool /*force*/,
                                                          CancelToken token) {
    // Has no path that skips the run: force is ignored and the servers are asked at each call.
    const QString client_id = state_store.ensure_client_id(state, vault);
    const std::shared_ptr<CountedJobs> jobs = jobs_;
    // As in the full run: made on a worker while the servers are asked.
    BlockingJob<RsaKeyPair> making_keys = _start_on_worker(key_source_);
    const ordered_json server_pair = co_await _refresh_servers(state, token);
    auto keys_made = await_blocking(std::move(making_keys), token);
    const RsaKeyPair keys = co_await std::move(keys_made);
    jobs->throw_if_closed();
    const std::string public_key_pem = to_utf8(keys.public_key_pem);
    std::optional<ordered_json> node_response;
    QString active_base;
    const QStringList candidates = _server_candidates(
        {member_text(server_pair, "current_server"), member_text(server_pair, "spare_server")});
    // The node request is its own probe here, unlike in sync(), which first looks for a base with
    // an ads request. The first server to answer becomes active_base.
    for (const QString& candidate : candidates) {
        try {
            auto attempts = _retry(
                [this, candidate, client_id, public_key_pem, token] {
                    return api_client.request_nodes(candidate, _node_request(client_id, public_key_pem),
                                                    token);
                },
                token);
            node_response = co_await std::move(attempts);
            active_base = candidate;
            break;
        } catch (const OperationCancelled&) {
            throw;
        } catch (...) {
            log()->warn("Node-only sync failed via {}: {}", log_address(candidate),
                        log_address(error_text(std::current_exception())));
        }
    }
    if (!node_response) throw ApiError(std::nullopt, QStringLiteral("No available server for node sync"));

    auto decrypting = _decrypt_off_loop(keys.private_key, std::move(*node_response), token);
    DecryptedNodes decrypted = co_await std::move(decrypting);
    // Parsed before the save for two reasons: unreadable nodes must not replace stored ones, and
    // decrypted is moved from in the next statement.
    std::vector<NodeRecord> nodes = parse_node_payload(decrypted.nodes);

    auto saving =
        _save_vault(vault, _filled_vault(vault, client_id, active_base, server_pair, std::move(decrypted)));
    co_await std::move(saving);
    // Reached only after the vault was written. The ads record of the state is left as it was,
    // since no ads were asked for.
    _mark_synced(state, client_id, server_pair);
    state_store.save_state(state);

    co_return NodeSyncOutcome{std::move(nodes)};
}

QCoro::Task<ordered_json> SyncService::get_account_usage(const AppState& state, const NodeVault& vault,
                                                         CancelToken token) {
    // The account comes from the stored vault, so a run has to have delivered one before;
    // otherwise nothing is sent.
    const std::optional<AccountInfo> account = account_from_payload(vault.account_info);
    if (!account) throw ApiError(std::nullopt, QStringLiteral("Missing account id"));
    const QString account_id = account->account_id;

    QString current;
    QString spare;
    const QString override_base = _server_override();
    if (!override_base.isEmpty()) {
        current = spare = override_base;
    } else {
        const ordered_json snapshot =
            vault.server_snapshot.is_object() ? vault.server_snapshot : ordered_json::object();
        // The snapshot stored along with the account is preferred over the state, and the
        // bootstrap address comes last. An address that cleaning refuses is empty and so yields to
        // the next.
        current = first_non_empty({_sanitize_persisted_server(member_text(snapshot, "current_server")),
                                   _sanitize_persisted_server(member_text(snapshot, "active_base")),
                                   _sanitize_persisted_server(state.sync_status.last_known_current_server),
                                   servers_.bootstrap_current});
        spare = first_non_empty({_sanitize_persisted_server(member_text(snapshot, "spare_server")),
                                 _sanitize_persisted_server(state.sync_status.last_known_spare_server),
                                 servers_.bootstrap_spare});
    }
    QStringList candidates;
    QSet<QString> seen;
    for (const QString& value : {current, spare}) {
        // Cleans here as well because a bootstrap address has not passed through the cleaning
        // above. With an override both values are equal, so at most one candidate remains.
        const QString normalized = _sanitize_persisted_server(value);
        const QString key = comparison_key(normalized);
        if (normalized.isEmpty() || seen.contains(key)) continue;
        seen.insert(key);
        candidates.append(normalized);
    }

    std::exception_ptr last_error;
    for (const QString& candidate : candidates) {
        try {
            auto attempts =
                _retry([this, candidate, account_id,
                        token] { return api_client.get_cloudflare_usage(candidate, account_id, token); },
                       token);
            ordered_json usage = co_await std::move(attempts);
            co_return usage;
        } catch (const OperationCancelled&) {
            throw;
        } catch (...) {
            last_error = std::current_exception();
            log()->warn("Account usage fetch failed via {}: {}", log_address(candidate),
                        log_address(error_text(last_error)));
        }
    }
    // The caller gets the last server's own failure; the general error below is left for an empty
    // candidate list.
    if (last_error) std::rethrow_exception(last_error);
    throw ApiError(std::nullopt, QStringLiteral("No available server for account usage"));
}

QCoro::Task<std::optional<qint64>> SyncService::check_request_count(const AppState& state,
                                                                    const NodeVault& vault,
                                                                    CancelToken token) {
    const ordered_json payload = co_await get_account_usage(state, vault, token);
    const auto it = payload.find("usage");
    // No value means that the count is unknown, which callers can tell apart from a count of zero.
    if (it == payload.end() || it->is_null()) co_return std::nullopt;
    co_return integer_conversion(*it);
}

}  // namespace mossgate
