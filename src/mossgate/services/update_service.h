// UpdateService: asks the service for a newer version and downloads its installer, verified by SHA-256.
#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <functional>
#include <optional>
#include <stdexcept>
#include <vector>

#include "mossgate/async.h"
#include "mossgate/constants.h"
#include "mossgate/json.h"
#include "mossgate/paths.h"

namespace mossgate {

class ApiClient;

// An available version as the service's version description gives it.
struct UpdateInfo {
    QString version;
    QString download_url;
    QString changelog;
    QString release_date;
    qint64 file_size = 0;  // bytes; 0 when the description gives none
    QString checksum;      // 64 hexadecimal digits, optionally behind "sha256:"
    bool required = false;

    // The only builder of the record. Throws ConversionError when `file_size` has no integer reading.
    static UpdateInfo from_payload(const Json& payload);

    bool operator==(const UpdateInfo&) const = default;
};

// Two versions whose first differing parts are a number and a word cannot be ordered.
class VersionOrderError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

class UpdateService {
public:
    // (bytes received so far, expected total)
    using ProgressCallback = std::function<void(qint64, qint64)>;

    // One part of a version's comparison key: a number (its digits, without leading zeros) or a lower-case
    // word.
    struct VersionPart {
        bool is_number = true;
        QString text;
        bool operator==(const VersionPart&) const = default;
    };

    UpdateService(AppPaths paths, ApiClient& api_client);

    // The published version when it is newer than `current_version`, otherwise nothing. Throws ApiError for
    // an unusable description and VersionOrderError when the versions cannot be compared.
    QCoro::Task<std::optional<UpdateInfo>> check(QString base_url, QString current_version = APP_VERSION,
                                                 CancelToken token = {});

    // Downloads the installer into `download_dir` and returns its path once its checksum matched. A download
    // that cannot be verified is removed and ends in ApiError; it never lies under the installer's name.
    QCoro::Task<QString> download(UpdateInfo info, ProgressCallback progress_cb = {}, CancelToken token = {});

    // The first of `active_base`, `last_known_server` and the bootstrap server that is an https address (or
    // plain http to this machine), without trailing "/"; the bootstrap server when none is.
    static QString resolve_base_url(const QString& active_base = {}, const QString& last_known_server = {});

    // The installer's plain file name, from the address's last path segment or from the version.
    static QString _target_filename(const UpdateInfo& info);
    // Whether `actual_sha256` matches the published checksum; ApiError for a checksum of unsupported form.
    static bool _checksum_matches(const QString& expected, const QString& actual_sha256);
    static std::vector<VersionPart> _version_key(const QString& version);
    static bool _is_newer(const QString& latest, const QString& current);

    const AppPaths paths;
    ApiClient& api_client;
    const QString download_dir;
};

}  // namespace mossgate
