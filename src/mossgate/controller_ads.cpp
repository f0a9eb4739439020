// Ads: every ad's picture once in the per-user cache with the marks the carousel reads, and ad clicks.
#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QUrl>
#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <utility>

#include "mossgate/base/logger.h"
#include "mossgate/controller.h"
#include "mossgate/conversions.h"
#include "mossgate/files.h"
#include "mossgate/text_utils.h"
#include "mossgate/time_utils.h"

namespace mossgate {

namespace {

const Logger& logger() {
    static const Logger logger = get_logger("mossgate.controller");
    return logger;
}

// An ad picture is a banner: anything larger is refused rather than kept in memory and on disk.
constexpr qint64 AD_IMAGE_MAX_BYTES = 4 * 1024 * 1024;
constexpr std::chrono::seconds AD_IMAGE_TIMEOUT{20};

// An address cut as written: scheme (lower case), network location and path; query and fragment dropped.
// Never fails: whatever does not fit the form ends up in the path.
struct AddressParts {
    QString scheme;
    QString netloc;
    QString path;
};

bool is_scheme(const QString& text) {
    if (text.isEmpty() || !text.at(0).isLetter() || text.at(0).unicode() >= 128) return false;
    return std::all_of(text.begin(), text.end(), [](QChar c) {
        return c.unicode() < 128 && (c.isLetterOrNumber() || c == u'+' || c == u'-' || c == u'.');
    });
}

AddressParts split_address(const QString& url) {
    QString rest = url;
    const qsizetype fragment = rest.indexOf(u'#');
    if (fragment >= 0) rest.truncate(fragment);
    const qsizetype query = rest.indexOf(u'?');
    if (query >= 0) rest.truncate(query);
    AddressParts parts;
    const qsizetype colon = rest.indexOf(u':');
    if (colon > 0 && is_scheme(rest.left(colon))) {
        parts.scheme = rest.left(colon).toLower();
        rest = rest.mid(colon + 1);
    }
    if (rest.startsWith(QStringLiteral("//"))) {
        const qsizetype end = rest.indexOf(u'/', 2);
        parts.netloc = rest.mid(2, end < 0 ? -1 : end - 2);
        rest = end < 0 ? QString() : rest.mid(end);
    }
    parts.path = rest;
    return parts;
}

qsizetype last_separator(const QString& path) {
    return std::max(path.lastIndexOf(u'/'), path.lastIndexOf(u'\\'));
}

// The suffix of a cached picture's file name: from the last "." of the address path's last segment (the dot
// neither first nor last), else ".img".
QString ad_image_suffix(const QString& image_url) {
    QString path = split_address(image_url).path;
    // Parameters after a ";" in the last segment are not part of the name.
    const qsizetype params = path.indexOf(u';', last_separator(path) + 1);
    if (params >= 0) path.truncate(params);
    while (path.endsWith(u'/') || path.endsWith(u'\\')) path.chop(1);
    const QString segment = path.mid(last_separator(path) + 1);
    const qsizetype dot = segment.lastIndexOf(u'.');
    if (dot <= 0 || dot == segment.size() - 1) return QStringLiteral(".img");
    return segment.mid(dot);
}

// The cache file name of an ad, or nothing when it would not be one plain name in the cache folder: a
// separator, a drive mark or a control character (a NUL would cut the name short) refuses it.
std::optional<QString> ad_cache_file_name(const QString& id, const QString& image_url) {
    const QString name = id + ad_image_suffix(image_url);
    const bool plain = std::none_of(name.begin(), name.end(), [](QChar c) {
        return c == u'/' || c == u'\\' || c == u':' || c.category() == QChar::Other_Control;
    });
    if (!plain) return std::nullopt;
    return name;
}

// A record's member as text; nothing counts as empty.
QString record_text(const Json& record, std::string_view key) {
    if (!record.is_object()) return {};
    const Json* value = member(record, key);
    return value == nullptr || value->is_null() ? QString() : text_conversion(*value);
}

// The download on the worker thread, kept only when it is a picture the carousel can show: a file under
// the final name counts as cached for good, so nothing else may land there.
QByteArray fetch_ad_picture(const QString& url, std::chrono::milliseconds whole_limit) {
    QByteArray bytes = AppController::_download_ad_image_blocking(url, whole_limit);
    if (QImage::fromData(bytes).isNull()) throw std::runtime_error("The answer is not a picture");
    return bytes;
}

}  // namespace

QByteArray AppController::_download_ad_image_blocking(const QString& url,
                                                      std::chrono::milliseconds whole_limit) {
    platform::Platform::ImageFetch fetch;
    fetch.url = QUrl(url);
    // A fresh set each call, in this order.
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
                                   (parts.scheme + QStringLiteral("://") + parts.netloc + u'/').toUtf8());
    }
    fetch.timeout = AD_IMAGE_TIMEOUT;
    // The synchronisation awaits its pictures: one sent at a byte a second must not hold it for good.
    fetch.whole_timeout = whole_limit;
    fetch.max_bytes = AD_IMAGE_MAX_BYTES;
    // The program's end stops it rather than wait for a slow server.
    fetch.cancelled = blocking_work_stop_flag();
    // The door follows the address policy: https, or plain http to this machine only.
    return platform::platform().fetch_image(fetch);
}

QCoro::Task<> AppController::cache_ad_images() {
    // By index, not by reference: a synchronisation may replace `ads` while a download is awaited. A record
    // is marked only while the list still holds the same ad at that place.
    for (std::size_t i = 0; i < ads.size(); ++i) {
        const QString image_url = record_text(ads[i], "image_url");
        const QString id = record_text(ads[i], "id");
        if (image_url.isEmpty() || id.isEmpty()) continue;
        const std::optional<QString> file_name = ad_cache_file_name(id, image_url);
        if (!file_name) continue;
        const QString target = QDir(paths.ads_cache_dir).filePath(*file_name);
        // Only the user's own regular file counts as a cached picture; anything else is fetched afresh.
        const std::optional<platform::PrivateFileFacts> found = platform::examine_private_file(target);
        bool cached = found && found->users_regular_file;
        if (!cached) {
            try {
                auto fetching = run_blocking([image_url, limit = options_.ad_image_download_limit] {
                    return fetch_ad_picture(image_url, limit);
                });
                const QByteArray bytes = co_await std::move(fetching);
                // Through a temporary file, so a failed write never leaves a partial picture under the name.
                write_file_atomic(target, bytes);
                cached = true;
            } catch (const std::exception& error) {
                logger()->warn("Failed to cache ad image {}: {}", log_address(image_url),
                               log_address(error.what()));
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

QCoro::Task<> AppController::handle_ad_click(Json ad) {
    QString base;
    const Json* active =
        vault.server_snapshot.is_object() ? member(vault.server_snapshot, "active_base") : nullptr;
    if (active != nullptr && !active->is_null()) base = text_conversion(*active);
    if (base.isEmpty()) base = state.sync_status.last_known_current_server;
    if (!base.isEmpty() && !state.client_id.isEmpty()) {
        Json report = Json::object();
        const Json* id = ad.is_object() ? member(ad, "id") : nullptr;
        report["ad_id"] = id != nullptr ? *id : Json("");
        report["client_id"] = to_utf8(state.client_id);
        report["clicked_at"] = to_utf8(format_local_timestamp(_clock().now()));
        try {
            auto uploading = api_client.upload_ad_click(base, std::move(report));
            co_await std::move(uploading);
        } catch (const std::exception& error) {
            // The report is the service's bookkeeping; the user still gets the ad's page.
            logger()->warn("Ad click upload failed: {}", log_address(error.what()));
        }
    }
    const QString target = record_text(ad, "target_url");
    if (target.isEmpty()) co_return;
    // Only web pages: a target from the service must not start a local program or open a file.
    const QUrl url(target);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || (scheme != QStringLiteral("http") && scheme != QStringLiteral("https")) ||
        url.host().isEmpty()) {
        logger()->warn("Ad target ignored, not a web address: {}", log_address(target));
        co_return;
    }
    if (!platform::platform().open_url(url)) {
        throw std::runtime_error("Nothing opened the ad target " + to_utf8(target));
    }
}

}  // namespace mossgate
