// Removal below the runtime folder on POSIX: a file or link, a folder with what it holds, and the runtime
// folder itself, never through a link.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <QByteArray>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <cerrno>

#include "mossgate/platform/acting_user_posix.h"
#include "mossgate/platform/platform.h"
#include "mossgate/platform/posix_support.h"
#include "mossgate/platform/runtime_folder_posix.h"

namespace mossgate::platform {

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
    struct stat found{};
    if (::fstatat(located.folder.get(), located.name.constData(), &found, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return false;
        fail_with(errno);
    }
    if (!S_ISDIR(found.st_mode)) return false;
    const int error = remove_tree(located.folder.get(), located.name.constData(), [](int) { return true; });
    if (error != 0) fail_with(error);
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
    // Only a folder of the user's goes (any folder when root runs this for itself).
    const auto users = [](int folder) {
        struct stat held{};
        return ::fstat(folder, &held) == 0 && (held.st_uid == acting_user_id() || root_for_itself());
    };
    // What it holds lies on its own file system, whatever is mounted where: a folder that is itself a mount
    // point is emptied, and only what is mounted inside it stays.
    switch (remove_tree(parent.get(), name.constData(), users, RemovalKeepsTo::OwnFileSystem)) {
        case 0:
        case ENOENT:
            return RuntimeFolderRemoval::Gone;
        // What stays whatever is tried again: a folder the user may not empty or remove, a file system
        // mounted inside, the mount point that the folder itself is, a tree deeper than a removal goes.
        case EACCES:
        case EPERM:
        case EXDEV:
        case EBUSY:
        case ELOOP:
            return RuntimeFolderRemoval::Refused;
        // Something inside came or changed meanwhile, or the name was swapped: the next attempt may do
        // better.
        default:
            return RuntimeFolderRemoval::Partly;
    }
}

}  // namespace mossgate::platform
