// HeldFolder on POSIX: the folder's descriptor, and the files in it looked at and read through it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <cstdint>
#include <optional>
#include <utility>

#include "mossgate/platform/held_folder.h"
#include "mossgate/platform/posix_support.h"
#include "mossgate/platform/runtime_folder_posix.h"

namespace mossgate::platform {

namespace {

FileVersion version_of(const struct stat& info) {
    return FileVersion{{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)},
                       static_cast<qint64>(info.st_size),
                       static_cast<qint64>(info.st_mtim.tv_sec),
                       static_cast<qint64>(info.st_mtim.tv_nsec)};
}

bool fits(const struct stat& info, HeldFileRule rule) {
    return rule == HeldFileRule::UsersOwn ? fit_to_keep(info) : S_ISREG(info.st_mode);
}

}  // namespace

HeldFolder::~HeldFolder() {
    if (fd_ >= 0) ::close(fd_);
}

HeldFolder::HeldFolder(HeldFolder&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

HeldFolder& HeldFolder::operator=(HeldFolder&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

HeldFolder HeldFolder::hold(const QString& path) {
    return HeldFolder(open_folder_to_look_at(path).release());
}

std::optional<FileVersion> HeldFolder::examine(const QString& name, HeldFileRule rule) const {
    if (fd_ < 0) return std::nullopt;
    struct stat info{};
    const int flags = rule == HeldFileRule::UsersOwn ? AT_SYMLINK_NOFOLLOW : 0;
    if (::fstatat(fd_, QFile::encodeName(name).constData(), &info, flags) != 0 || !fits(info, rule)) {
        return std::nullopt;
    }
    return version_of(info);
}

std::optional<HeldFileRead> HeldFolder::read(const QString& name, HeldFileRule rule, qint64 limit) const {
    if (fd_ < 0) return std::nullopt;
    // Never waits on what stands there: a pipe opens at once and is then refused.
    const int flags =
        O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (rule == HeldFileRule::UsersOwn ? O_NOFOLLOW : 0);
    const Descriptor fd(openat_retrying(fd_, QFile::encodeName(name).constData(), flags));
    struct stat info{};
    if (fd.get() < 0 || ::fstat(fd.get(), &info) != 0 || !fits(info, rule) || info.st_size > limit) {
        return std::nullopt;
    }
    HeldFileRead result;
    if (read_bounded(fd.get(), info.st_size, limit, result.content) != 0 || result.content.size() > limit) {
        return std::nullopt;
    }
    // The version as it was before the read: a file that changed while it was read is another version by
    // now, which the next look reads again.
    result.version = version_of(info);
    return result;
}

}  // namespace mossgate::platform
