// The runtime folder's walk on POSIX, as far as other files of the platform layer use it: reaching the folder
// that holds a path (below the runtime folder never through a link), and examining and making what stands
// there.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <QByteArray>
#include <QFileDevice>
#include <QString>
#include <optional>
#include <vector>

#include "mossgate/platform/platform.h"
#include "mossgate/platform/posix_support.h"

namespace mossgate::platform {

// The folder that holds the last part of `path`, and that part.
struct Located {
    Descriptor folder;
    QByteArray name;
};

// Reaches the folder that holds `path`: below the runtime folder from its descriptor, one level at a time and
// never through a link (creating missing or unfit levels when asked); elsewhere as the system resolves it.
Located locate(const QString& path, bool create = false, std::vector<RemovedFolderEntry>* removed = nullptr);

// A new file `name` in `folder` with exactly `mode` (the mode given to open() passes through the umask); -1
// with errno set when anything stands there already, a link included, or the file cannot be made.
int create_exclusive(int folder, const QByteArray& name, mode_t mode);

// A file that a kept name may go on with as it is: a regular file of the user this program acts for, with no
// other name.
bool fit_to_keep(const struct stat& info);

bool same_entry(const struct stat& a, const struct stat& b);

// Removes the entry `name` when it still is the one examined.
void remove_examined(int folder, const QByteArray& name, const struct stat& examined);

// Gives a file this process has just made, open as `fd`, to the user it acts for.
void hand_over_file(int fd, const QString& path);

// The identity of the folder `path`: below the runtime folder (or the folder itself) reached from its
// descriptor one level at a time, through no link, and only a folder of the user's; elsewhere as the system
// resolves it. Nothing when there is no such folder.
std::optional<Platform::FileIdentity> folder_identity(const QString& path);
// Whether `file` (a path as the system names a process's executable) lies inside `folder`, reached as above,
// and the file that stands at that name there, reached through no link, is the one `identity` names. Where
// the folder stands is what the system says of the folder this process holds, never its name resolved again.
bool holds_file_inside(const QString& folder, const QString& file, const Platform::FileIdentity& identity);

// Platform::hand_over_to_user and Platform::hand_over_open_file of the system's platform.
void hand_over_path_to_user(const QString& path);
void hand_over_open_file_to_user(const QFileDevice& file, const QString& path);

}  // namespace mossgate::platform
