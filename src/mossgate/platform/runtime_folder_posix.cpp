// The runtime folder's walk on POSIX: open_runtime_folder, locate, creating, opening, reading and examining
// files and folders below it without following a link, and handing what it makes to the user. Removal lives
// in runtime_folder_removal_posix.cpp, HeldFolder in held_folder_posix.cpp.
#include "mossgate/platform/runtime_folder_posix.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "mossgate/platform/acting_user_posix.h"
#include "mossgate/platform/posix_support.h"
#include "mossgate/platform/root_programs_posix.h"

namespace mossgate::platform {

namespace {

mode_t mode_of(QFileDevice::Permissions permissions) {
    const std::pair<QFileDevice::Permission, mode_t> bits[] = {
        {QFileDevice::ReadOwner, S_IRUSR},  {QFileDevice::WriteOwner, S_IWUSR},
        {QFileDevice::ExeOwner, S_IXUSR},   {QFileDevice::ReadGroup, S_IRGRP},
        {QFileDevice::WriteGroup, S_IWGRP}, {QFileDevice::ExeGroup, S_IXGRP},
        {QFileDevice::ReadOther, S_IROTH},  {QFileDevice::WriteOther, S_IWOTH},
        {QFileDevice::ExeOther, S_IXOTH},
    };
    mode_t mode = 0;
    for (const auto& [permission, bit] : bits) {
        if (permissions.testFlag(permission)) mode |= bit;
    }
    return mode;
}

// 0, or the system's error.
int change_owner(int fd, unsigned user) {
    const std::optional<UserEntry> entry = user_entry(user);
    const gid_t group = entry ? static_cast<gid_t>(entry->group_id) : static_cast<gid_t>(-1);
    return ::fchown(fd, static_cast<uid_t>(user), group) == 0 ? 0 : errno;
}

[[noreturn]] void throw_hand_over_failure(const QString& path, unsigned user, int error) {
    throw std::runtime_error("Cannot hand " + path.toStdString() + " over to user " + std::to_string(user) +
                             ": " + std::strerror(error));
}

// Gives what this process has just made to the user it acts for, through its descriptor; 0 or the error.
int hand_over_descriptor(int fd) {
    const std::optional<unsigned> invoking = invoking_user_id();
    if (!invoking) return 0;
    return change_owner(fd, *invoking);
}

// Gives a folder this process has just made, open as `fd` at `shown`, to the user it acts for. An installed
// replacement of the platform (a test's) is told through its own hand-over.
void hand_over_folder(int fd, const QString& shown) {
    if (&platform() != &system_platform()) {
        platform().hand_over_to_user(shown);
        return;
    }
    if (const int error = hand_over_descriptor(fd); error != 0) fail_with(error);
}

// The runtime folder: its path as given and the descriptor opened once for it.
struct RuntimeFolder {
    QString path;
    Descriptor folder;
    // Whether what is missing of it is made when it is opened again.
    bool create_missing = true;
};

void hold_runtime_folder(const QString& path, bool create_missing);

std::mutex& runtime_folder_mutex() {
    static std::mutex mutex;
    return mutex;
}

std::shared_ptr<const RuntimeFolder>& runtime_folder_slot() {
    static std::shared_ptr<const RuntimeFolder> slot;
    return slot;
}

// Whether the folder is gone from under its name (removed while the program ran).
bool removed_folder(const RuntimeFolder& root) {
    struct stat info{};
    return ::fstat(root.folder.get(), &info) != 0 || info.st_nlink == 0;
}

std::shared_ptr<const RuntimeFolder> current_runtime_folder() {
    std::shared_ptr<const RuntimeFolder> root;
    {
        std::lock_guard lock(runtime_folder_mutex());
        root = runtime_folder_slot();
    }
    // A runtime folder removed meanwhile is opened again, with every check of the first time.
    if (root && removed_folder(*root)) {
        hold_runtime_folder(root->path, root->create_missing);
        std::lock_guard lock(runtime_folder_mutex());
        root = runtime_folder_slot();
    }
    return root;
}

// The parts of `path` below the runtime folder (none for the folder itself); nothing when it lies outside.
std::optional<QStringList> parts_below(const RuntimeFolder& root, const QString& clean) {
    if (clean == root.path) return QStringList();
    const QString prefix = root.path.endsWith(QLatin1Char('/')) ? root.path : root.path + QLatin1Char('/');
    if (!clean.startsWith(prefix)) return std::nullopt;
    return clean.mid(prefix.size()).split(QLatin1Char('/'), Qt::SkipEmptyParts);
}

// Whether a folder opened by the walk may be used as it is: one of the user's.
bool users_folder(int fd) {
    struct stat info{};
    return ::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == acting_user_id();
}

// The folder `name` inside `parent`, never through a link. Creating, anything else at the name (a link, a
// file, a pipe, an empty folder of another user) is removed (and noted in `removed`) and the folder made
// afresh: owner-only and the user's. Not creating, anything but a folder of the user's fails.
Descriptor open_folder_at(int parent, const QString& name, const QString& shown, bool create,
                          std::vector<RemovedFolderEntry>* removed) {
    const QByteArray native = QFile::encodeName(name);
    constexpr int ROUNDS = 8;
    for (int round = 0; round < ROUNDS; ++round) {
        Descriptor fd(openat_retrying(parent, native.constData(),
                                      O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (fd.get() >= 0 && users_folder(fd.get())) return fd;
        const int code = fd.get() >= 0 ? 0 : errno;
        if (code != 0 && code != ENOENT && code != ELOOP && code != ENOTDIR) fail_with(code);
        if (!create) {
            if (code == ENOENT) throw MissingFolder();
            throw std::runtime_error(shown.toStdString() + " is not a folder of the user's");
        }
        if (code == 0 || code == ELOOP || code == ENOTDIR) {
            struct stat found{};
            if (::fstatat(parent, native.constData(), &found, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno == ENOENT) continue;
                fail_with(errno);
            }
            const bool folder = S_ISDIR(found.st_mode);
            if (::unlinkat(parent, native.constData(), folder ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT) {
                if (folder && (errno == ENOTEMPTY || errno == EEXIST)) {
                    throw std::runtime_error("a folder of another user is in the way");
                }
                fail_with(errno);
            }
            if (removed != nullptr) {
                removed->push_back({shown, S_ISLNK(found.st_mode) ? RemovedEntry::Link
                                           : folder               ? RemovedEntry::Foreign
                                                                  : RemovedEntry::Special});
            }
        }
        if (::mkdirat(parent, native.constData(), S_IRWXU) != 0) {
            if (errno == EEXIST) continue;
            fail_with(errno);
        }
        Descriptor made(openat_retrying(parent, native.constData(),
                                        O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (made.get() < 0) {
            if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) continue;
            fail_with(errno);
        }
        struct stat info{};
        if (::fstat(made.get(), &info) != 0) fail_with(errno);
        if (info.st_uid != ::geteuid()) continue;  // someone else's made in its place meanwhile
        if (::fchmod(made.get(), S_IRWXU) != 0) fail_with(errno);
        hand_over_folder(made.get(), shown);
        return made;
    }
    fail_with(EAGAIN);
}

// Creates the missing levels of `clean` as the system resolves it, owner-only and the user's: for a folder
// outside the runtime folder, and for the runtime folder itself.
void create_resolved_folders(const QString& clean) {
    QStringList missing;
    QString current = clean;
    struct stat info{};
    // Whatever cannot be looked at counts as missing: making it then tells why.
    while (::stat(QFile::encodeName(current).constData(), &info) != 0) {
        missing.prepend(current);
        const QString parent = QFileInfo(current).absolutePath();
        if (parent == current) break;
        current = parent;
    }
    for (const QString& folder : missing) {
        const QByteArray native = QFile::encodeName(folder);
        const auto fail_here = [&folder](const std::string& reason) {
            throw FolderCreationError(folder, reason);
        };
        if (::mkdir(native.constData(), S_IRWXU) != 0) {
            const int code = errno;
            // Another caller may have created it in the meantime: that folder counts as made.
            if (code == EEXIST && ::stat(native.constData(), &info) == 0 && S_ISDIR(info.st_mode)) continue;
            if (code == EEXIST) fail_here("a file is in the way");
            fail_here(std::generic_category().message(code));
        }
        // The folder itself, opened without following a link: a name swapped meanwhile never passes
        // something else to the user.
        const Descriptor made(
            open_retrying(native.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (made.get() < 0) fail_here(std::generic_category().message(errno));
        try {
            hand_over_folder(made.get(), folder);
        } catch (const std::exception& error) {
            fail_here(error.what());
        }
    }
}

RemovedEntry kind_of(const struct stat& found, ExistingFile existing) {
    if (S_ISLNK(found.st_mode)) return RemovedEntry::Link;
    if (!S_ISREG(found.st_mode)) return RemovedEntry::Special;
    return existing == ExistingFile::Keep ? RemovedEntry::Foreign : RemovedEntry::File;
}

struct OpenedDescriptor {
    int fd = -1;
    OpenedFile opened;
};

OpenedDescriptor open_descriptor_for_writing(int folder, const QByteArray& name, ExistingFile existing,
                                             mode_t mode) {
    // Each round looks at what stands at the name; another round follows only when it changed meanwhile.
    constexpr int ROUNDS = 8;
    OpenedFile opened;
    for (int round = 0; round < ROUNDS; ++round) {
        struct stat found{};
        if (::fstatat(folder, name.constData(), &found, AT_SYMLINK_NOFOLLOW) == 0) {
            if (S_ISDIR(found.st_mode)) fail_with(EISDIR);
            if (existing == ExistingFile::Keep && fit_to_keep(found)) {
                // Non-blocking and never through a link: what was examined may have been swapped for a link
                // or a pipe since, and is then examined again.
                const int fd =
                    openat_retrying(folder, name.constData(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
                if (fd < 0) {
                    if (errno == ENOENT || errno == ELOOP || errno == ENXIO) continue;
                    fail_with(errno);
                }
                struct stat held{};
                if (::fstat(fd, &held) == 0 && fit_to_keep(held) && same_entry(held, found)) {
                    const int flags = ::fcntl(fd, F_GETFL);
                    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
                    return {fd, opened};
                }
                ::close(fd);
                continue;
            }
            remove_examined(folder, name, found);
            opened.removed = kind_of(found, existing);
        } else if (errno != ENOENT) {
            fail_with(errno);
        }
        const int fd = create_exclusive(folder, name, mode);
        if (fd >= 0) {
            opened.created = true;
            return {fd, opened};
        }
        if (errno != EEXIST) fail_with(errno);
    }
    fail_with(EEXIST);
}

// `file` takes over `fd`, which is closed on every path.
void open_on(QFile& file, int fd, QIODevice::OpenMode mode) {
    if (!file.open(fd, mode, QFileDevice::AutoCloseHandle)) {
        const std::string reason = file.errorString().toStdString();
        ::close(fd);
        throw std::runtime_error(reason);
    }
}

}  // namespace

// A path as the walk compares it: absolute and without "." and ".." parts; links are left as they are.
QString clean_absolute(const QString& path) {
    return QDir::cleanPath(QFileInfo(path).absoluteFilePath());
}

// Whether root runs this copy for itself (a package's removal), not on a user's behalf: the uninstaller then
// takes the runtime folder its path record names whoever's it is, as it always has.
bool root_for_itself() {
    return ::geteuid() == 0 && !invoking_user_id();
}

// Reads what the file open as `fd` holds into `content`, making room for `size` bytes (what it holds now) and
// one more to see it grow, never reading more than one byte beyond `limit`: a content longer than `limit`
// tells the file holds more. 0, or the system's error.
int read_bounded(int fd, qint64 size, qint64 limit, QByteArray& content) {
    content.resize(static_cast<qsizetype>(std::min<qint64>(size, limit) + 1));
    qint64 done = 0;
    for (;;) {
        if (done == content.size()) {
            if (done > limit) break;
            content.resize(static_cast<qsizetype>(std::min<qint64>(done * 2 + 1, limit + 1)));
        }
        const ssize_t n = ::read(fd, content.data() + done, static_cast<std::size_t>(content.size() - done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) break;
        done += n;
    }
    content.truncate(static_cast<qsizetype>(done));
    return 0;
}

// The folder `path` opened to look at: below the runtime folder (or the folder itself) from the folder's
// descriptor, one level at a time, through no link and only a folder of the user's; elsewhere as the system
// resolves it. Invalid when there is no such folder.
Descriptor open_folder_to_look_at(const QString& path) {
    const QString clean = clean_absolute(path);
    std::shared_ptr<const RuntimeFolder> root;
    try {
        root = current_runtime_folder();
    } catch (const std::runtime_error&) {
        return Descriptor();
    }
    const std::optional<QStringList> parts = root ? parts_below(*root, clean) : std::nullopt;
    if (!parts)
        return Descriptor(
            open_retrying(QFile::encodeName(clean).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    Descriptor current(::fcntl(root->folder.get(), F_DUPFD_CLOEXEC, 0));
    QString shown = root->path;
    for (const QString& part : *parts) {
        if (current.get() < 0) return current;
        shown += QLatin1Char('/') + part;
        try {
            current = open_folder_at(current.get(), part, shown, false, nullptr);
        } catch (const std::runtime_error&) {
            return Descriptor();
        }
    }
    return current;
}

std::optional<Platform::FileIdentity> folder_identity(const QString& path) {
    const Descriptor folder = open_folder_to_look_at(path);
    struct stat info{};
    if (folder.get() < 0 || ::fstat(folder.get(), &info) != 0) return std::nullopt;
    return Platform::FileIdentity{static_cast<quint64>(info.st_dev), static_cast<quint64>(info.st_ino)};
}

bool holds_file_inside(const QString& folder, const QString& file, const Platform::FileIdentity& identity) {
    const Descriptor held = open_folder_to_look_at(folder);
    if (held.get() < 0) return false;
    // Where the folder this process holds stands now, as the system names it: never its name resolved again.
    std::array<char, 4096> buffer{};
    const std::string handle = "/proc/self/fd/" + std::to_string(held.get());
    const ssize_t length = ::readlink(handle.c_str(), buffer.data(), buffer.size() - 1);
    if (length <= 0 || buffer[0] != '/') return false;
    QString where = QString::fromLocal8Bit(buffer.data(), static_cast<qsizetype>(length));
    if (!where.endsWith(QLatin1Char('/'))) where += QLatin1Char('/');
    if (!file.startsWith(where)) return false;
    const QStringList parts = file.mid(where.size()).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (parts.isEmpty()) return false;
    // The file that stands at that name below the held folder, reached through no link, must be the one.
    Descriptor current(::fcntl(held.get(), F_DUPFD_CLOEXEC, 0));
    for (qsizetype i = 0; i + 1 < parts.size() && current.get() >= 0; ++i) {
        current = Descriptor(openat_retrying(current.get(), QFile::encodeName(parts[i]).constData(),
                                             O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    }
    struct stat info{};
    return current.get() >= 0 &&
           ::fstatat(current.get(), QFile::encodeName(parts.last()).constData(), &info,
                     AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISREG(info.st_mode) && static_cast<quint64>(info.st_dev) == identity.device &&
           static_cast<quint64>(info.st_ino) == identity.inode;
}

// The same for a file this process has just made, open as `fd`.
void hand_over_file(int fd, const QString& path) {
    if (&platform() != &system_platform()) {
        QFile view;
        if (!view.open(fd, QIODevice::ReadOnly, QFileDevice::DontCloseHandle)) {
            throw std::runtime_error(view.errorString().toStdString());
        }
        platform().hand_over_open_file(view, path);
        return;
    }
    if (const int error = hand_over_descriptor(fd); error != 0) fail_with(error);
}

// Reaches the folder that holds `path`: below the runtime folder from its descriptor, one level at a time and
// never through a link (creating missing or unfit levels when asked); elsewhere as the system resolves it.
Located locate(const QString& path, bool create, std::vector<RemovedFolderEntry>* removed) {
    const QString clean = clean_absolute(path);
    const QFileInfo info(clean);
    Located located;
    located.name = QFile::encodeName(info.fileName());
    if (located.name.isEmpty()) fail_with(EISDIR);
    const QString parent = info.absolutePath();
    const std::shared_ptr<const RuntimeFolder> root = current_runtime_folder();
    const std::optional<QStringList> parts = root ? parts_below(*root, parent) : std::nullopt;
    if (!parts) {
        if (create) create_resolved_folders(parent);
        located.folder = Descriptor(
            open_retrying(QFile::encodeName(parent).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (located.folder.get() < 0) {
            if (errno == ENOENT) throw MissingFolder();
            fail_with(errno);
        }
        return located;
    }
    Descriptor current(::fcntl(root->folder.get(), F_DUPFD_CLOEXEC, 0));
    if (current.get() < 0) fail_with(errno);
    QString shown = root->path;
    for (const QString& part : *parts) {
        shown += QLatin1Char('/') + part;
        current = open_folder_at(current.get(), part, shown, create, removed);
    }
    located.folder = std::move(current);
    return located;
}

// A new file `name` in `folder` with exactly `mode` (the mode given to open() passes through the umask); -1
// with errno set when anything stands there already, a link included, or the file cannot be made.
int create_exclusive(int folder, const QByteArray& name, mode_t mode) {
    const int fd =
        openat_retrying(folder, name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return -1;
    if (::fchmod(fd, mode) != 0) {
        const int code = errno;
        ::close(fd);
        ::unlinkat(folder, name.constData(), 0);
        errno = code;
        return -1;
    }
    return fd;
}

// A file that a kept name may go on with as it is: a regular file of the user this program acts for, with no
// other name. Anything else may be another user's file, which a write would change on their behalf.
bool fit_to_keep(const struct stat& info) {
    return S_ISREG(info.st_mode) && info.st_nlink == 1 && info.st_uid == acting_user_id();
}

// Removes the entry `name` when it still is the one examined: a copy that raced ahead may have made its own
// file there in the meantime, which the next round examines afresh.
void remove_examined(int folder, const QByteArray& name, const struct stat& examined) {
    struct stat now{};
    if (::fstatat(folder, name.constData(), &now, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return;
        fail_with(errno);
    }
    if (!same_entry(now, examined)) return;
    if (::unlinkat(folder, name.constData(), 0) != 0 && errno != ENOENT) fail_with(errno);
}

void hand_over_path_to_user(const QString& path) {
    const std::optional<unsigned> invoking = invoking_user_id();
    if (!invoking) return;
    // The folder itself, opened without following a link: a name swapped meanwhile never passes
    // something else to the user.
    const int fd =
        open_retrying(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) throw_hand_over_failure(path, *invoking, errno);
    const int error = change_owner(fd, *invoking);
    ::close(fd);
    if (error != 0) throw_hand_over_failure(path, *invoking, error);
}

void hand_over_open_file_to_user(const QFileDevice& file, const QString& path) {
    const std::optional<unsigned> invoking = invoking_user_id();
    if (!invoking) return;
    const int error = change_owner(file.handle(), *invoking);
    if (error != 0) throw_hand_over_failure(path, *invoking, error);
}

namespace {

void hold_runtime_folder(const QString& path, bool create_missing) {
    const QString clean = clean_absolute(path);
    {
        std::lock_guard lock(runtime_folder_mutex());
        const std::shared_ptr<const RuntimeFolder>& open = runtime_folder_slot();
        struct stat held{};
        struct stat named{};
        // Opened once: the same folder under the same name stays; a folder made anew there is opened again.
        if (open && open->path == clean && ::fstat(open->folder.get(), &held) == 0 && held.st_nlink > 0 &&
            ::stat(QFile::encodeName(clean).constData(), &named) == 0 && held.st_dev == named.st_dev &&
            held.st_ino == named.st_ino) {
            return;
        }
    }
    // The elevated copy acts on the user's folder and makes nothing there or above it: a folder root made
    // would be root's, wherever a link on the way led.
    if (create_missing && !invoking_user_id()) create_resolved_folders(clean);
    auto folder = std::make_shared<RuntimeFolder>();
    folder->path = clean;
    folder->create_missing = create_missing;
    // A link on the way (a linked home) is followed: what counts is the folder it leads to.
    folder->folder = Descriptor(
        open_retrying(QFile::encodeName(clean).constData(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
    if (folder->folder.get() < 0) {
        const int code = errno;
        if (code == ENOENT) throw std::runtime_error("it does not exist");
        if (code == ENOTDIR) throw std::runtime_error("it is not a folder");
        fail_with(code);
    }
    struct stat info{};
    if (::fstat(folder->folder.get(), &info) != 0) fail_with(errno);
    if (info.st_uid != acting_user_id() && (create_missing || !root_for_itself())) {
        throw std::runtime_error("it belongs to user " + std::to_string(info.st_uid) + ", not to user " +
                                 std::to_string(acting_user_id()));
    }
    std::lock_guard lock(runtime_folder_mutex());
    runtime_folder_slot() = std::move(folder);
}

}  // namespace

void open_runtime_folder(const QString& path) {
    hold_runtime_folder(path, true);
}

void open_existing_runtime_folder(const QString& path) {
    hold_runtime_folder(path, false);
}

void forget_runtime_folder() {
    std::lock_guard lock(runtime_folder_mutex());
    runtime_folder_slot().reset();
}

std::optional<FileIdentity> runtime_folder_identity() {
    std::shared_ptr<const RuntimeFolder> root;
    {
        std::lock_guard lock(runtime_folder_mutex());
        root = runtime_folder_slot();
    }
    struct stat info{};
    if (!root || ::fstat(root->folder.get(), &info) != 0) return std::nullopt;
    return FileIdentity{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

bool left_by_runtime_folder_run(const Platform& os, const Platform::ProcessInfo& process,
                                const QString& runtime_root, const QString& core_folder) {
    if (!process.executable_path.isEmpty() && os.runs_from_folder(process, runtime_root)) return true;
    if (os.works_in_folder(process, core_folder)) return true;
    const std::optional<FileIdentity> served = runtime_folder_identity();
    return served && process.core_for_runtime_folder == served;
}

void create_new_file(QFile& file, const QString& path, QFileDevice::Permissions permissions) {
    const Located located = locate(path);
    const int fd = create_exclusive(located.folder.get(), located.name, mode_of(permissions));
    if (fd < 0) fail_with(errno);
    open_on(file, fd, QIODevice::WriteOnly | QIODevice::Unbuffered);
}

OpenedFile open_file_for_writing(QFile& file, const QString& path, ExistingFile existing,
                                 QFileDevice::Permissions permissions, QIODevice::OpenMode mode) {
    const Located located = locate(path);
    const OpenedDescriptor opened =
        open_descriptor_for_writing(located.folder.get(), located.name, existing, mode_of(permissions));
    try {
        // Every write lands at the end as it is then, so another process appending to the same file (a
        // second start logging while the first one runs) never has its records overwritten.
        if (mode.testFlag(QIODevice::Append)) {
            const int flags = ::fcntl(opened.fd, F_GETFL);
            if (flags < 0 || ::fcntl(opened.fd, F_SETFL, flags | O_APPEND) != 0) {
                const int code = errno;
                ::close(opened.fd);
                fail_with(code);
            }
        }
        open_on(file, opened.fd, mode);
    } catch (const std::runtime_error&) {
        if (opened.opened.created) ::unlinkat(located.folder.get(), located.name.constData(), 0);
        throw;
    }
    return opened.opened;
}

void sync_file(QFile& file) {
    if (!file.flush()) throw std::runtime_error(file.errorString().toStdString());
    while (::fsync(file.handle()) != 0) {
        if (errno != EINTR) fail_with(errno);
    }
}

void replace_file(const QString& from, const QString& to) {
    const Located source = locate(from);
    const Located target = locate(to);
    if (::renameat(source.folder.get(), source.name.constData(), target.folder.get(),
                   target.name.constData()) != 0) {
        fail_with(errno);
    }
}

std::vector<RemovedFolderEntry> create_private_folders(const QString& path) {
    const QString clean = clean_absolute(path);
    const std::shared_ptr<const RuntimeFolder> root = current_runtime_folder();
    const std::optional<QStringList> parts = root ? parts_below(*root, clean) : std::nullopt;
    if (!parts) {
        create_resolved_folders(clean);
        struct stat info{};
        if (::stat(QFile::encodeName(clean).constData(), &info) != 0) {
            throw FolderCreationError(clean, std::generic_category().message(errno));
        }
        if (!S_ISDIR(info.st_mode)) throw FolderCreationError(clean, "a file is in the way");
        return {};
    }
    std::vector<RemovedFolderEntry> removed;
    Descriptor current(::fcntl(root->folder.get(), F_DUPFD_CLOEXEC, 0));
    if (current.get() < 0) throw FolderCreationError(root->path, std::generic_category().message(errno));
    QString shown = root->path;
    for (const QString& part : *parts) {
        shown += QLatin1Char('/') + part;
        try {
            current = open_folder_at(current.get(), part, shown, true, &removed);
        } catch (const FolderCreationError&) {
            throw;
        } catch (const std::exception& error) {
            throw FolderCreationError(shown, error.what());
        }
    }
    return removed;
}

PrivateFileRead read_private_file(const QString& path, qint64 limit) {
    PrivateFileRead result;
    const auto refuse = [&result](std::string reason) {
        result.outcome = PrivateFileRead::Outcome::Refused;
        result.reason = std::move(reason);
        return result;
    };
    Located located;
    try {
        located = locate(path);
    } catch (const MissingFolder&) {
        return result;
    } catch (const std::runtime_error& error) {
        return refuse(error.what());
    }
    // Never waits on what stands there: a pipe opens at once and is then refused.
    const Descriptor fd(openat_retrying(located.folder.get(), located.name.constData(),
                                        O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0) {
        const int code = errno;
        if (code == ENOENT) return result;
        if (code == ELOOP) return refuse("a symbolic link");
        if (code == ENXIO) return refuse("a pipe, socket or device");
        return refuse(std::generic_category().message(code));
    }
    struct stat info{};
    if (::fstat(fd.get(), &info) != 0) return refuse(std::generic_category().message(errno));
    if (S_ISDIR(info.st_mode)) return refuse("a folder");
    if (!S_ISREG(info.st_mode)) return refuse("a pipe, socket or device");
    if (info.st_uid != acting_user_id()) return refuse("a file of another user");
    const auto too_large = [&](qint64 size) {
        return refuse("it holds " + std::to_string(size) + " bytes, more than the " + std::to_string(limit) +
                      " it may hold");
    };
    if (info.st_size > limit) return too_large(info.st_size);
    QByteArray content;
    if (const int error = read_bounded(fd.get(), info.st_size, limit, content); error != 0) {
        return refuse(std::generic_category().message(error));
    }
    if (content.size() > limit) return too_large(content.size());
    result.outcome = PrivateFileRead::Outcome::Read;
    result.content = std::move(content);
    return result;
}

std::optional<PrivateFileFacts> examine_private_file(const QString& path) {
    Located located;
    try {
        located = locate(path);
    } catch (const std::runtime_error&) {
        return std::nullopt;
    }
    struct stat info{};
    if (::fstatat(located.folder.get(), located.name.constData(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        return std::nullopt;
    }
    return PrivateFileFacts{fit_to_keep(info), static_cast<qint64>(info.st_size),
                            static_cast<qint64>(info.st_mtim.tv_sec)};
}

}  // namespace mossgate::platform
