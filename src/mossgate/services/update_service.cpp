/*
 * Decides whether a newer release is on offer, then fetches its installer and lets it take its
 * final name only after its checksum has matched. A caller first settles the server address with
 * resolve_base_url, passes it to check, and hands the UpdateInfo it gets back to download.
 * Versions are compared part by part, and the installer's file name is derived from the download
 * address, so much of the code turns server text into something that can be ordered or used as a
 * name. Failures leave as exceptions; an empty result from check means only that nothing newer
 * exists.
 */
#include "mossgate/services/update_service.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QUrl>
#include <stdexcept>

#include "mossgate/base/logger.h"
#include "mossgate/conversions.h"
#include "mossgate/errors.h"
#include "mossgate/files.h"
#include "mossgate/platform/address_policy.h"
#include "mossgate/platform/platform.h"
#include "mossgate/services/api_client.h"
#include "mossgate/text_utils.h"

namespace mossgate {

namespace {

const Logger& log() {
    static const Logger logger = get_logger("mossgate.services.update_service");
    return logger;
}

// Lower case, because _checksum_matches lowers the expected text before it looks for this prefix.
const QString SHA256_PREFIX = QStringLiteral("sha256:");
// The name an installer is verified under before it takes its own name.
const QString UNVERIFIED_SUFFIX = QStringLiteral(".unverified");

QString read_stripped_text(const Json& payload, std::string_view key) {
    return strip(read_text(payload, key));
}

// Plain http carries no protection against a changed installer or a forged answer: allowed to this machine
// only.
bool is_protected_address(const QString& address) {
    return is_allowed_address(QUrl(address));
}

// "%" and two hexadecimal digits stand for one byte; any other "%" stays as it is. The bytes are read as
// UTF-8, an invalid sequence becoming U+FFFD.
QString percent_decoded(const QString& text) {
    const auto hex_value = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    const QByteArray in = text.toUtf8();
    QByteArray out;
    out.reserve(in.size());
    for (qsizetype i = 0; i < in.size(); ++i) {
        if (in[i] == '%' && i + 2 < in.size() && hex_value(in[i + 1]) >= 0 && hex_value(in[i + 2]) >= 0) {
            // For "%2F" this gives 2 * 16 + 15 = 47, the byte of "/". Decoding can therefore
            // create new separators, which is why _target_filename splits the path only
            // afterwards.
            out.append(static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2])));
            i += 2;
        } else {
            out.append(in[i]);
        }
    }
    return QString::fromUtf8(out);
}

// The path of an address: after the scheme and the host, without query, fragment and the ";" parameters
// of the last segment; percent escapes decoded as UTF-8.
QString decoded_address_path(QString address) {
    if (const qsizetype hash = address.indexOf(QLatin1Char('#')); hash >= 0) address.truncate(hash);
    if (const qsizetype query = address.indexOf(QLatin1Char('?')); query >= 0) address.truncate(query);
    static const QRegularExpression scheme(QStringLiteral("^[A-Za-z][A-Za-z0-9+.\\-]*:"));
    if (const auto match = scheme.match(address); match.hasMatch()) address.remove(0, match.capturedLength());
    if (address.startsWith(QStringLiteral("//"))) {
        const qsizetype path_start = address.indexOf(QLatin1Char('/'), 2);
        // An address with a host and no slash after it has no path at all, so the result is empty
        // and _target_filename falls back to a name built from the version.
        address = path_start < 0 ? QString() : address.mid(path_start);
    }
    const qsizetype last_slash = address.lastIndexOf(QLatin1Char('/'));
    if (const qsizetype params = address.indexOf(QLatin1Char(';'), std::max<qsizetype>(last_slash, 0));
        params >= 0) {
        address.truncate(params);
    }
    // Decoding comes last, so that an escaped "%3B", "%3F" or "%23" stays part of the name instead
    // of cutting it short.
    return percent_decoded(address);
}

// Reduces a name to one plain file name: no control characters, and no character that a file system reads as
// a separator or a drive.
QString plain_name(QString name) {
    QString result;
    result.reserve(name.size());
    for (const QChar ch : name) {
        if (ch.category() == QChar::Other_Control) continue;
        if (ch == QLatin1Char('/') || ch == QLatin1Char('\\') || ch == QLatin1Char(':')) {
            result.append(QLatin1Char('_'));
        } else {
            result.append(ch);
        }
    }
    return result;
}

// "." and ".." name folders rather than files, and a blank name names nothing; for these
// _target_filename uses its fallback.
bool is_usable_name(const QString& name) {
    return !strip(name).isEmpty() && name != QStringLiteral(".") && name != QStringLiteral("..");
}

// Compares two number parts given as digits without leading zeros.
int compare_numbers(const QString& a, const QString& b) {
    // Without leading zeros the longer number is the larger one, so "10" beats "9" although "1"
    // sorts before "9". At equal length, text order is number order. Nothing is converted to an
    // integer, so a part of any length cannot overflow.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b);
}

// Reached as every name in the runtime folder is: never through a link, at any level.
void remove_unverified(const QString& path) {
    try {
        platform::remove_file_entry(path);
    } catch (const std::runtime_error&) {
        // Only logged, so that the checksum or move error the caller is about to throw is not
        // replaced by this one.
        log()->warn("Failed to remove invalid update file: {}", log_safe(path));
    }
}

}  // namespace

// Takes the fields as they come and rejects nothing for being empty; check decides which of them
// must be present.
UpdateInfo UpdateInfo::from_payload(const Json& payload) {
    UpdateInfo info;
    info.version = read_stripped_text(payload, "version");
    info.download_url = read_stripped_text(payload, "download_url");
    info.changelog = read_stripped_text(payload, "changelog");
    info.release_date = read_stripped_text(payload, "release_date");
    info.file_size = read_integer_or_zero(payload, "file_size");
    info.checksum = read_stripped_text(payload, "checksum");
    info.required = read_truth(payload, "required", false);
    return info;
}

// download_dir is built from the member paths, not from the parameter, which has been moved from
// by then. Members are initialised in the order of their declaration, so paths must stay declared
// before download_dir.
UpdateService::UpdateService(AppPaths paths_, ApiClient& api_client_)
    : paths(std::move(paths_)),
      api_client(api_client_),
      download_dir(join_path(paths.runtime_root, QStringLiteral("updates"))) {}

QCoro::Task<std::optional<UpdateInfo>> UpdateService::check(QString base_url, QString current_version,
                                                            CancelToken token) {
    const Json payload = co_await api_client.get_version(base_url, token);
    UpdateInfo info = UpdateInfo::from_payload(payload);
    if (info.version.isEmpty() || info.download_url.isEmpty()) {
        throw ApiError(std::nullopt, QStringLiteral("Invalid update payload"));
    }
    // Tested before the versions are compared, so an answer without a checksum is an error even
    // when it offers nothing newer.
    if (info.checksum.isEmpty()) throw ApiError(std::nullopt, QStringLiteral("Missing update checksum"));
    if (!_is_newer(info.version, current_version)) co_return std::nullopt;
    // Only an update on offer has its address looked at: no update is no failure, whatever the address.
    if (!is_protected_address(info.download_url)) {
        throw ApiError(std::nullopt, QStringLiteral("Insecure update download address"));
    }
    co_return info;
}

// The parameters are taken by value, so the coroutine keeps its own copies across the wait for the
// download. The address is tested again here because the caller may pass an UpdateInfo that did
// not come from check.
QCoro::Task<QString> UpdateService::download(UpdateInfo info, ProgressCallback progress_cb,
                                             CancelToken token) {
    if (!is_protected_address(info.download_url)) {
        throw ApiError(std::nullopt, QStringLiteral("Insecure update download address"));
    }
    make_private_folder(download_dir);
    const QString target = join_path(download_dir, _target_filename(info));
    // Never trust a name to stay put: the target must lie directly inside the download folder.
    if (QFileInfo(target).absolutePath() != QFileInfo(download_dir).absoluteFilePath()) {
        throw std::runtime_error(
            to_utf8(QStringLiteral("Installer name leaves the download folder: '%1'").arg(target)));
    }
    const QString unverified = target + UNVERIFIED_SUFFIX;

    ApiClient::ProgressCallback relay;
    if (progress_cb) {
        // A positive size from the payload takes precedence over the total the transfer reports;
        // zero or a negative size means unknown and lets the reported total through.
        const qint64 expected_total = info.file_size > 0 ? info.file_size : 0;
        relay = [progress_cb, expected_total](qint64 received, qint64 total) {
            progress_cb(received, expected_total > 0 ? expected_total : total);
        };
    }
    const QString digest = co_await api_client.download_file(info.download_url, unverified, relay, token);

    bool matches = false;
    try {
        // Throws for a checksum format it does not know. The file must go in that case as well as
        // on a mismatch, hence the removal in both branches.
        matches = _checksum_matches(info.checksum, digest);
    } catch (const ApiError&) {
        remove_unverified(unverified);
        throw;
    }
    if (!matches) {
        remove_unverified(unverified);
        throw ApiError(std::nullopt, QStringLiteral("Checksum verification failed"));
    }
    try {
        // Reached only after a match, so this method never puts unverified bytes under the final
        // name.
        platform::replace_file(unverified, target);
    } catch (const std::runtime_error& error) {
        remove_unverified(unverified);
        throw std::runtime_error(to_utf8(QStringLiteral("Cannot move the installer to '%1': %2")
                                             .arg(target, QString::fromUtf8(error.what()))));
    }
    co_return target;
}

QString UpdateService::resolve_base_url(const QString& active_base, const QString& last_known_server) {
    for (const QString& candidate : {active_base, last_known_server, BOOTSTRAP_CURRENT_SERVER}) {
        QString base = strip(candidate);
        if (!base.startsWith(QStringLiteral("https://")) && !base.startsWith(QStringLiteral("http://")))
            continue;
        if (!is_protected_address(base)) continue;
        while (base.endsWith(QLatin1Char('/'))) base.chop(1);
        return base;
    }
    return BOOTSTRAP_CURRENT_SERVER;
}

QString UpdateService::_target_filename(const UpdateInfo& info) {
    static const QRegularExpression separators(QStringLiteral("[/\\\\]"));
    const QStringList segments =
        decoded_address_path(info.download_url).split(separators, Qt::SkipEmptyParts);
    if (!segments.isEmpty()) {
        // Only the last segment is tried. "/dl/a%2Fb.exe" has been decoded before the split and
        // gives "b.exe".
        const QString name = plain_name(segments.last());
        if (is_usable_name(name)) return name;
    }
    // The version is server text too, so it passes through plain_name: "1.2/3" gives
    // "Mossgate-Setup-1.2_3.exe".
    return plain_name(QStringLiteral("Mossgate-Setup-") + info.version + QStringLiteral(".exe"));
}

// Accepts 64 characters, with or without the prefix and in either case. An empty value, such as a
// bare "sha256:", counts as a mismatch, while any other length throws.
bool UpdateService::_checksum_matches(const QString& expected, const QString& actual_sha256) {
    QString value = strip(expected).toLower();
    if (value.startsWith(SHA256_PREFIX)) value = strip(value.mid(value.indexOf(QLatin1Char(':')) + 1));
    if (value.isEmpty()) return false;
    if (value.size() == 64) return actual_sha256.toLower() == value;
    throw ApiError(std::nullopt, QStringLiteral("Unsupported checksum format: ") + expected);
}

// Splits at every run of characters other than ASCII letters and digits: "1.02-Beta" becomes the
// numbers "1" and "2" and the word "beta". A mixed piece such as "rc1" is a word.
std::vector<UpdateService::VersionPart> UpdateService::_version_key(const QString& version) {
    static const QRegularExpression separators(QStringLiteral("[^0-9A-Za-z]+"));
    static const QRegularExpression digits(QStringLiteral("^[0-9]+$"));
    std::vector<VersionPart> key;
    for (const QString& piece : strip(version).split(separators, Qt::SkipEmptyParts)) {
        if (digits.match(piece).hasMatch()) {
            // Stops before the last digit, so "000" becomes "0" and not an empty text;
            // compare_numbers relies on this form.
            qsizetype first = 0;
            while (first + 1 < piece.size() && piece[first] == QLatin1Char('0')) ++first;
            key.push_back({true, piece.mid(first)});
        } else {
            key.push_back({false, piece.toLower()});
        }
    }
    if (key.empty()) key.push_back({true, QStringLiteral("0")});
    return key;
}

// The first differing part decides: "1.10" is newer than "1.9". Words compare as lower-case text.
// A number against a word has no order and throws, which check passes on to its caller.
bool UpdateService::_is_newer(const QString& latest, const QString& current) {
    std::vector<VersionPart> a = _version_key(latest);
    std::vector<VersionPart> b = _version_key(current);
    const VersionPart zero{true, QStringLiteral("0")};
    // Pads the shorter key with zeros, so "1.2" equals "1.2.0" and the loop can index both keys.
    // The second call depends on the size set by the first.
    a.resize(std::max(a.size(), b.size()), zero);
    b.resize(a.size(), zero);
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i] == b[i]) continue;
        if (a[i].is_number && b[i].is_number) return compare_numbers(a[i].text, b[i].text) > 0;
        if (!a[i].is_number && !b[i].is_number) return a[i].text.compare(b[i].text) > 0;
        throw VersionOrderError(
            to_utf8(QStringLiteral("Cannot order version part '%1' against '%2'").arg(a[i].text, b[i].text)));
    }
    return false;
}

}  // namespace mossgate
