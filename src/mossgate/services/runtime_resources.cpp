#include "mossgate/services/runtime_resources.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <filesystem>
#include <stdexcept>

#include "mossgate/logging_utils.h"
#include "mossgate/text_utils.h"

namespace mossgate {

const QString SINGBOX_EXECUTABLE_NAME = QStringLiteral("sing-box");
const QString CFST_EXECUTABLE_NAME = QStringLiteral("cfst");
const QString EXTERNAL_CFST;

namespace {

const Logger& logger() {
    static const Logger logger = get_logger("mossgate.services.runtime_resources");
    return logger;
}

// Modification time cut to its whole second (the fraction dropped, not rounded).
qint64 whole_seconds(const QFileInfo& info) {
    return info.fileTime(QFileDevice::FileModificationTime).toMSecsSinceEpoch() / 1000;
}

std::filesystem::path fs_path(const QString& path) {
    return std::filesystem::path(to_utf8(path));
}

}  // namespace

RuntimeResourceManager::RuntimeResourceManager(AppPaths paths, QString external_cfst)
    : paths(std::move(paths)), external_cfst_(std::move(external_cfst)) {}

QString RuntimeResourceManager::singbox_path() const {
    return join_path(paths.runtime_core_dir, SINGBOX_EXECUTABLE_NAME);
}

QString RuntimeResourceManager::cfst_path() const {
    return join_path(paths.runtime_core_dir, CFST_EXECUTABLE_NAME);
}

void RuntimeResourceManager::ensure() const {
    paths.ensure();
    const auto sync_named = [this](const QString& name, bool keep_newer_target) {
        _sync_file(join_path(paths.source_core_dir, name), join_path(paths.runtime_core_dir, name),
                   keep_newer_target);
    };
    sync_named(SINGBOX_EXECUTABLE_NAME, false);
    // The rule-set updater replaces these two in the runtime folder; its newer download must survive.
    sync_named(QStringLiteral("geoip-cn.srs"), true);
    sync_named(QStringLiteral("geosite-cn.srs"), true);
    sync_named(QStringLiteral("ip.txt"), false);

    QString cfst_source = join_path(paths.source_core_dir, CFST_EXECUTABLE_NAME);
    if (!QFileInfo::exists(cfst_source) && !external_cfst_.isEmpty() && QFileInfo::exists(external_cfst_)) {
        cfst_source = external_cfst_;
    }
    if (QFileInfo::exists(cfst_source)) _sync_file(cfst_source, cfst_path());
}

void RuntimeResourceManager::_sync_file(const QString& source, const QString& target,
                                        bool keep_newer_target) const {
    const QFileInfo source_info(source);
    if (!source_info.exists()) {
        logger()->warn("Runtime resource missing: {}", to_utf8(source));
        return;
    }
    const QFileInfo target_info(target);
    if (target_info.exists()) {
        const qint64 source_seconds = whole_seconds(source_info);
        const qint64 target_seconds = whole_seconds(target_info);
        if (target_info.size() == source_info.size() && target_seconds >= source_seconds) return;
        if (keep_newer_target && target_seconds > source_seconds) return;
    }

    std::filesystem::create_directories(fs_path(target_info.absolutePath()));
    // A plain copy in place (no temporary file); it also carries the permission bits over.
    std::filesystem::copy_file(fs_path(source), fs_path(target),
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(fs_path(target), std::filesystem::status(fs_path(source)).permissions());
    // The source's times make the next ensure() find the pair up to date.
    QFile copy(target);
    if (!copy.open(QIODevice::ReadOnly) ||
        !copy.setFileTime(source_info.fileTime(QFileDevice::FileAccessTime), QFileDevice::FileAccessTime) ||
        !copy.setFileTime(source_info.fileTime(QFileDevice::FileModificationTime),
                          QFileDevice::FileModificationTime)) {
        throw std::runtime_error(
            to_utf8(QStringLiteral("Cannot set the times of %1: %2").arg(target, copy.errorString())));
    }
}

}  // namespace mossgate
