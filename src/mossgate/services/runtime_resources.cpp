#include "mossgate/services/runtime_resources.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "mossgate/base/logger.h"
#include "mossgate/files.h"
#include "mossgate/platform/platform.h"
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

// Whether `path` exists. Only "no such file" counts as absent; any other failure to look is a failed metadata
// read and is thrown, not mistaken for a missing file.
bool file_exists(const QString& path) {
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::status(fs_path(path), error);
    if (error && error != std::errc::no_such_file_or_directory && error != std::errc::not_a_directory &&
        error != std::errc::too_many_symbolic_link_levels) {
        throw std::filesystem::filesystem_error("Cannot read file metadata", fs_path(path), error);
    }
    return std::filesystem::exists(status);
}

// The runtime copy, run where it stands.
class RuntimeCopy final : public platform::Platform::ProgramFile {
public:
    explicit RuntimeCopy(QString path) : path_(std::move(path)) {}
    QString path() const override { return path_; }

private:
    const QString path_;
};

std::unique_ptr<platform::Platform::ProgramFile> program_to_run(const QString& installed,
                                                                const QString& runtime_copy) {
    const auto& os = platform::platform();
    if (!os.runs_elevated_for_user()) return std::make_unique<RuntimeCopy>(runtime_copy);
    // The runtime copy is the user's to change: root runs the install's file, or a copy only root can change.
    std::unique_ptr<platform::Platform::ProgramFile> program = os.root_only_program(installed);
    logger()->info("Running {} as root from {}", log_safe(QFileInfo(installed).fileName()),
                   log_safe(program->path()));
    return program;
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

    const QString cfst_source = installed_cfst();
    if (!cfst_source.isEmpty()) _sync_file(cfst_source, cfst_path());
}

QString RuntimeResourceManager::installed_cfst() const {
    const QString own = join_path(paths.source_core_dir, CFST_EXECUTABLE_NAME);
    if (file_exists(own)) return own;
    if (!external_cfst_.isEmpty() && file_exists(external_cfst_)) return external_cfst_;
    return {};
}

std::unique_ptr<platform::Platform::ProgramFile> RuntimeResourceManager::singbox_to_run() const {
    return program_to_run(join_path(paths.source_core_dir, SINGBOX_EXECUTABLE_NAME), singbox_path());
}

std::unique_ptr<platform::Platform::ProgramFile> RuntimeResourceManager::cfst_to_run() const {
    // The tool needs no root: every copy runs it as the user (see ChildSpec::as_acting_user), so the user's
    // own runtime copy is what runs.
    return std::make_unique<RuntimeCopy>(cfst_path());
}

void RuntimeResourceManager::_sync_file(const QString& source, const QString& target,
                                        bool keep_newer_target) const {
    if (!file_exists(source)) {
        logger()->warn("Runtime resource missing: {}", log_safe(source));
        return;
    }
    const QFileInfo source_info(source);
    // Only a regular file of the user's own counts as a copy: anything else at the name (a link, a pipe, a
    // folder, a hard link) is replaced, never compared.
    const std::optional<platform::PrivateFileFacts> found = platform::examine_private_file(target);
    if (found && found->users_regular_file) {
        const qint64 source_seconds = whole_seconds(source_info);
        if (found->size == source_info.size() && found->modified_seconds >= source_seconds) return;
        if (keep_newer_target && found->modified_seconds > source_seconds) return;
    }

    make_private_folder(QFileInfo(target).absolutePath());
    // A folder at the name goes with everything in it; the copy is written in its place.
    try {
        if (platform::remove_folder_entry(target)) {
            logger()->warn("Removed a folder at {} and made the file afresh", log_safe(target));
        }
    } catch (const std::runtime_error& error) {
        throw FileWriteError(QStringLiteral("Cannot replace"), target, QString::fromUtf8(error.what()));
    }
    QFile input(source);
    if (!input.open(QIODevice::ReadOnly)) {
        throw std::runtime_error(
            to_utf8(QStringLiteral("Cannot read %1: %2").arg(source, input.errorString())));
    }
    // A plain copy made afresh (no temporary file), with the source's permission bits; the elevated copy
    // writes it in the user's folder, so it never follows what stands at the name.
    QFile copy;
    WriteOpening how;
    how.permissions = source_info.permissions() &
                      (QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                       QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup |
                       QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther);
    open_for_writing(copy, target, how);
    try {
        constexpr qint64 CHUNK_BYTES = 1 << 20;
        while (!input.atEnd()) {
            const QByteArray chunk = input.read(CHUNK_BYTES);
            if (chunk.isEmpty() && input.error() != QFileDevice::NoError) {
                throw std::runtime_error(
                    to_utf8(QStringLiteral("Cannot read %1: %2").arg(source, input.errorString())));
            }
            if (chunk.isEmpty()) break;
            write_all(copy, target, chunk);
        }
        // The source's times, set on the open copy, make the next ensure() find the pair up to date.
        if (!copy.setFileTime(source_info.fileTime(QFileDevice::FileAccessTime),
                              QFileDevice::FileAccessTime) ||
            !copy.setFileTime(source_info.fileTime(QFileDevice::FileModificationTime),
                              QFileDevice::FileModificationTime)) {
            throw std::runtime_error(
                to_utf8(QStringLiteral("Cannot set the times of %1: %2").arg(target, copy.errorString())));
        }
    } catch (const std::runtime_error&) {
        // A cut copy never passes for an up-to-date one.
        copy.close();
        try {
            platform::remove_file_entry(target);
        } catch (const std::runtime_error&) {
        }
        throw;
    }
}

}  // namespace mossgate
