// The ad image cache: every ad's picture once in the per-user cache, and the marks the carousel reads.
#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QUrl>
#include <exception>
#include <stdexcept>
#include <utility>

#include "mossgate/controller.h"
#include "mossgate/conversions.h"
#include "mossgate/files.h"
#include "mossgate/logging_utils.h"
#include "mossgate/text_utils.h"

namespace mossgate {

namespace {

const Logger& logger() {
    static const Logger logger = get_logger("mossgate.controller");
    return logger;
}

// Pictures above this size count as failed: an ad picture is small.
constexpr qint64 AD_IMAGE_MAX_BYTES = 4 * 1024 * 1024;
constexpr std::chrono::seconds AD_IMAGE_TIMEOUT{20};

// The parts of an address as written: scheme, network location and path (query and fragment cut off).
struct AddressParts {
    QString scheme;
    QString netloc;
    QString path;
};

AddressParts split_address(const QString& url) {
    QString rest = url;
    const qsizetype fragment = rest.indexOf(QLatin1Char('#'));
    if (fragment >= 0) rest.truncate(fragment);
    const qsizetype query = rest.indexOf(QLatin1Char('?'));
    if (query >= 0) rest.truncate(query);
    AddressParts parts;
    const qsizetype colon = rest.indexOf(QLatin1Char(':'));
    if (colon > 0) {
        const QString candidate = rest.left(colon);
        bool valid = candidate.at(0).isLetter();
        for (const QChar c : candidate) {
            valid = valid && c.unicode() < 128 &&
                    (c.isLetterOrNumber() || c == QLatin1Char('+') || c == QLatin1Char('-') ||
                     c == QLatin1Char('.'));
        }
        if (valid) {
            parts.scheme = candidate.toLower();
            rest = rest.mid(colon + 1);
        }
    }
    if (rest.startsWith(QLatin1String("//"))) {
        const qsizetype end = rest.indexOf(QLatin1Char('/'), 2);
        parts.netloc = rest.mid(2, end < 0 ? -1 : end - 2);
        rest = end < 0 ? QString() : rest.mid(end);
    }
    parts.path = rest;
    return parts;
}

// The cached picture's suffix: from the last "." of the path's last segment (not its first or last
// character), else ".img".
QString image_suffix(const QString& url) {
    QString path = split_address(url).path;
    const qsizetype params = path.indexOf(QLatin1Char(';'), path.lastIndexOf(QLatin1Char('/')) + 1);
    if (params >= 0) path.truncate(params);
    while (path.endsWith(QLatin1Char('/')) || path.endsWith(QLatin1Char('\\'))) path.chop(1);
    const qsizetype cut = std::max(path.lastIndexOf(QLatin1Char('/')), path.lastIndexOf(QLatin1Char('\\')));
    const QString segment = path.mid(cut + 1);
    const qsizetype dot = segment.lastIndexOf(QLatin1Char('.'));
    if (dot <= 0 || dot == segment.size() - 1) return QStringLiteral(".img");
    return segment.mid(dot);
}

// A record's text member, or nothing when it is missing or null.
QString record_text(const Json& record, std::string_view key) {
    const Json* value = member(record, key);
    return value == nullptr || value->is_null() ? QString() : text_conversion(*value);
}

}  // namespace

QByteArray AppController::_download_ad_image_blocking(const QString& url) {
    platform::Platform::ImageFetch fetch;
    fetch.url = QUrl(url);
    fetch.headers = {
        {"User-Agent",
         "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0 "
         "Safari/537.36"},
        {"Accept", "image/avif,image/webp,image/apng,image/svg+xml,image/*,*/*;q=0.8"},
        {"Accept-Language", "en-US,en;q=0.9,zh-CN;q=0.8,zh;q=0.7"},
    };
    const AddressParts parts = split_address(url);
    if (!parts.scheme.isEmpty() && !parts.netloc.isEmpty()) {
        fetch.headers.emplace_back("Referer",
                                   (parts.scheme + QStringLiteral("://") + parts.netloc + '/').toUtf8());
    }
    fetch.timeout = AD_IMAGE_TIMEOUT;
    fetch.max_bytes = AD_IMAGE_MAX_BYTES;
    return platform::platform().fetch_image(fetch);
}

QCoro::Task<> AppController::cache_ad_images() {
    // Indexes, not references: a synchronisation may replace `ads` while a download is awaited. A record is
    // marked only while the list still holds the same ad at that place.
    for (std::size_t i = 0; i < ads.size(); ++i) {
        const QString image_url = record_text(ads[i], "image_url");
        const QString id = record_text(ads[i], "id");
        if (image_url.isEmpty() || id.isEmpty()) continue;
        const QString file_name = id + image_suffix(image_url);
        if (file_name.contains(QLatin1Char('/')) || file_name.contains(QLatin1Char('\\')) ||
            file_name.contains(QLatin1Char(':'))) {
            continue;
        }
        const QString target = QDir(paths.ads_cache_dir).filePath(file_name);
        bool cached = QFileInfo::exists(target);
        if (!cached) {
            try {
                auto fetching = run_blocking([image_url] { return _download_ad_image_blocking(image_url); });
                const QByteArray bytes = co_await std::move(fetching);
                // Only a picture is kept: a file under this name counts as cached for good.
                if (QImage::fromData(bytes).isNull()) throw std::runtime_error("The answer is no picture");
                write_file_atomic(target, bytes);
                cached = true;
            } catch (const std::exception& error) {
                logger()->warn("Failed to cache ad image {}: {}", to_utf8(image_url), error.what());
            }
        }
        if (i >= ads.size() || record_text(ads[i], "id") != id ||
            record_text(ads[i], "image_url") != image_url) {
            continue;
        }
        ads[i]["cache_file"] = cached ? Json(to_utf8(target)) : Json(nullptr);
        ads[i]["image_failed"] = !cached;
    }
    if (!state.ads_state.is_object()) state.ads_state = default_ads_state();
    Json items = Json::array();
    for (const Json& record : ads) items.push_back(record);
    state.ads_state["items"] = std::move(items);
    state_store.save_state(state);
}

}  // namespace mossgate
