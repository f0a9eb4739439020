// Removal below the runtime folder on POSIX: a file or link, a folder with what it holds, and the runtime
// folder itself, never through a link.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <QByteArray>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <cerrno>
#include <string>
#include <vector>

#include "mossgate/platform/acting_user_posix.h"
#include "mossgate/platform/platform.h"
#include "mossgate/platform/posix_support.h"
#include "mossgate/platform/runtime_folder_posix.h"

namespace mossgate::platform {

namespace {

// Empties the folder open as `fd`, never following a link and never leaving the file system `device`; a
// folder inside is emptied the same way before it goes. `depth` bounds how far down it goes.
void empty_folder(int fd, dev_t device, int depth) {
    constexpr int MAX_DEPTH = 64;
    if (depth > MAX_DEPTH) fail_with(ELOOP);
    // The names first, then the removals: a listing that changes under it may skip or repeat names.
    std::vector<QByteArray> names;
    {
        const int listing = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (listing < 0) fail_with(errno);
        DIR* dir = ::fdopendir(listing);
        if (dir == nullptr) {
            const int code = errno;
            ::close(listing);
            fail_with(code);
        }
        ::rewinddir(dir);
        while (const dirent* entry = ::readdir(dir)) {
            const QByteArray name(entry->d_name);
            if (name != "." && name != "..") names.push_back(name);
        }
        ::closedir(dir);
    }
    for (const QByteArray& name : names) {
        struct stat found{};
        if (::fstatat(fd, name.constData(), &found, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;
            fail_with(errno);
        }
        if (S_ISDIR(found.st_mode)) {
            if (found.st_dev != device) fail_with(EXDEV);
            Descriptor inner(openat_retrying(fd, name.constData(),
                                             O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
            if (inner.get() < 0) fail_with(errno);
            struct stat opened{};
            if (::fstat(inner.get(), &opened) != 0) fail_with(errno);
            if (!same_entry(opened, found)) fail_with(EAGAIN);
            empty_folder(inner.get(), device, depth + 1);
            if (::unlinkat(fd, name.constData(), AT_REMOVEDIR) != 0 && errno != ENOENT) fail_with(errno);
        } else if (::unlinkat(fd, name.constData(), 0) != 0 && errno != ENOENT) {
            fail_with(errno);
        }
    }
}

}  // namespace

void remove_file_entry(const QString& path) {
    Located located;
    try {
        located = locate(path);
    } catch (const MissingFolder&) {
        return;
    }
    if (::unlinkat(located.folder.get(), located.name.constData(), 0) != 0 && errno != ENOENT)
        fail_with(errno);
}

bool remove_folder_entry(const QString& path) {
    Located located;
    try {
        located = locate(path);
    } catch (const MissingFolder&) {
        return false;
    }
    const int parent = located.folder.get();
    const char* name = located.name.constData();
    struct stat found{};
    if (::fstatat(parent, name, &found, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return false;
        fail_with(errno);
    }
    if (!S_ISDIR(found.st_mode)) return false;
    struct stat above{};
    if (::fstat(parent, &above) != 0) fail_with(errno);
    if (found.st_dev != above.st_dev) fail_with(EXDEV);  // something mounted there is not ours to empty
    const Descriptor folder(
        openat_retrying(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (folder.get() < 0) fail_with(errno);
    struct stat opened{};
    if (::fstat(folder.get(), &opened) != 0) fail_with(errno);
    // Swapped for another folder meanwhile: nothing is removed from one that was never looked at.
    if (!same_entry(opened, found)) fail_with(EAGAIN);
    empty_folder(folder.get(), opened.st_dev, 0);
    if (::unlinkat(parent, name, AT_REMOVEDIR) != 0 && errno != ENOENT) fail_with(errno);
    return true;
}

RuntimeFolderRemoval remove_runtime_folder(const QString& path) {
    // What a failed step means, from its errno: what the system refuses now it refuses on the next attempt.
    const auto outcome_of_failure = [] {
        if (errno == ENOENT) return RuntimeFolderRemoval::Gone;
        if (errno == EACCES || errno == EPERM || errno == ENOTDIR || errno == ELOOP)
            return RuntimeFolderRemoval::Refused;
        return RuntimeFolderRemoval::Partly;
    };
    const QFileInfo info(clean_absolute(path));
    const QByteArray name = QFile::encodeName(info.fileName());
    if (name.isEmpty()) return RuntimeFolderRemoval::Refused;
    // The folder that holds it as the system resolves it: the way there is taken as open_runtime_folder takes
    // it.
    const Descriptor parent(open_retrying(QFile::encodeName(info.absolutePath()).constData(),
                                          O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent.valid()) return outcome_of_failure();
    struct stat found{};
    if (::fstatat(parent.get(), name.constData(), &found, AT_SYMLINK_NOFOLLOW) != 0)
        return outcome_of_failure();
    if (!S_ISDIR(found.st_mode)) {
        if (::unlinkat(parent.get(), name.constData(), 0) != 0) return outcome_of_failure();
        return RuntimeFolderRemoval::Gone;
    }
    const Descriptor folder(openat_retrying(parent.get(), name.constData(),
                                            O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!folder.valid()) return outcome_of_failure();
    struct stat held{};
    if (::fstat(folder.get(), &held) != 0 || !same_entry(held, found)) return RuntimeFolderRemoval::Partly;
    if (held.st_uid != acting_user_id() && !root_for_itself()) return RuntimeFolderRemoval::Refused;
    for (const std::string& inside : names_in(folder.get())) remove_tree(folder.get(), inside.c_str());
    if (::unlinkat(parent.get(), name.constData(), AT_REMOVEDIR) == 0 || errno == ENOENT)
        return RuntimeFolderRemoval::Gone;
    // The user may not remove it from where it stands; anything else (something inside stayed, or the name
    // was swapped meanwhile) may go on the next attempt.
    return errno == EACCES || errno == EPERM ? RuntimeFolderRemoval::Refused : RuntimeFolderRemoval::Partly;
}

}  // namespace mossgate::platform
