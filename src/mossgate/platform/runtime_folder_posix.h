// The runtime folder's walk on POSIX, as far as other files of the platform layer use it: reaching the folder
// that holds a path (below the runtime folder never through a link), examining, reading and making what
// stands there.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <QByteArray>
#include <QFileDevice>
#include <QString>
#include <QtGlobal>
#include <cerrno>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "mossgate/platform/platform.h"
#include "mossgate/platform/posix_support.h"

namespace mossgate::platform {

// A folder on the way to a name is missing: nothing can stand at the name.
class MissingFolder : public std::runtime_error {
public:
    MissingFolder() : std::runtime_error(std::generic_category().message(ENOENT)) {}
};

// A path as the walk compares it: absolute and without "." and ".." parts; links are left as they are.
QString clean_absolute(const QString& path);

// Whether root runs this copy for itself (a package's removal), not on a user's behalf: the uninstaller then
// takes the runtime folder its path record names whoever's it is, as it always has.
bool root_for_itself();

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

// The folder `path` opened to look at: below the runtime folder (or the folder itself) from the folder's
// descriptor, one level at a time, through no link and only a folder of the user's; elsewhere as the system
// resolves it. Invalid when there is no such folder.
Descriptor open_folder_to_look_at(const QString& path);

// Reads what the file open as `fd` holds into `content`, making room for `size` bytes (what it holds now) and
// one more to see it grow, never reading more than one byte beyond `limit`: a content longer than `limit`
// tells the file holds more. 0, or the system's error.
int read_bounded(int fd, qint64 size, qint64 limit, QByteArray& content);

// Platform::hand_over_to_user and Platform::hand_over_open_file of the system's platform.
void hand_over_path_to_user(const QString& path);
void hand_over_open_file_to_user(const QFileDevice& file, const QString& path);

}  // namespace mossgate::platform
