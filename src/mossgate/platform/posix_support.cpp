// The helpers that the POSIX files of the platform layer share (see posix_support.h).
#include "mossgate/platform/posix_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QFile>
#include <QList>
#include <QString>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

namespace mossgate::platform {

namespace {

// How many numbers past the highest one open descriptor_bound() adds. Another thread may open descriptors
// between the look and the fork; each gets the lowest number free, so they fill the gaps below the highest
// one or follow it, and the child closes them too.
constexpr int OPENED_MEANWHILE = 64;
// How far below the folder it removes a removal goes: a tree deeper than that stays.
constexpr int REMOVAL_DEPTH = 64;

}  // namespace

Descriptor::Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

Descriptor& Descriptor::operator=(Descriptor&& other) noexcept {
    if (this != &other) {
        reset();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

int Descriptor::release() {
    return std::exchange(fd_, -1);
}

void Descriptor::reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

int Descriptor::close() {
    return fd_ >= 0 ? ::close(std::exchange(fd_, -1)) : 0;
}

int open_retrying(const char* name, int flags, mode_t mode) {
    int fd = -1;
    do {
        fd = ::open(name, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

int openat_retrying(int folder, const char* name, int flags, mode_t mode) {
    int fd = -1;
    do {
        fd = ::openat(folder, name, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

void throw_errno(const std::string& what, int error) {
    throw std::runtime_error(what + ": " + std::strerror(error));
}

void fail_with(int code) {
    throw std::runtime_error(std::generic_category().message(code));
}

ssize_t read_fully(int fd, char* buffer, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::read(fd, buffer + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

bool write_fully(int fd, const char* buffer, std::size_t size) {
    std::size_t written = 0;
    while (written < size) {
        const ssize_t w = ::write(fd, buffer + written, size - written);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return false;
        written += static_cast<std::size_t>(w);
    }
    return true;
}

std::optional<ProcessStat> read_process_stat(qint64 pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) return std::nullopt;
    const QByteArray text = stat.readAll();
    const qsizetype open = text.indexOf('(');
    const qsizetype close = text.lastIndexOf(')');
    if (open < 0 || close < open) return std::nullopt;
    ProcessStat result;
    result.name = text.mid(open + 1, close - open - 1);
    const QList<QByteArray> fields = text.mid(close + 1).trimmed().split(' ');
    result.state = fields.value(0);
    result.parent_pid = fields.size() > 1 ? fields[1].toLongLong() : 0;
    return result;
}

std::optional<ProcessUsers> status_users(const QByteArray& status) {
    for (const QByteArray& line : status.split('\n')) {
        if (!line.startsWith("Uid:")) continue;
        const QList<QByteArray> ids = line.mid(4).simplified().split(' ');
        bool ok = false;
        ProcessUsers users;
        users.real = ids.value(0).toUInt(&ok);
        if (!ok) return std::nullopt;
        if (const uint effective = ids.value(1).toUInt(&ok); ok) users.effective = effective;
        return users;
    }
    return std::nullopt;
}

bool process_alive(qint64 pid) {
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

bool child_ended(pid_t pid) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
        return errno == ECHILD;
    return info.si_pid == pid;
}

bool wait_for_child(pid_t pid, int pidfd, std::chrono::milliseconds bound) {
    constexpr std::chrono::milliseconds LOOK_EVERY{5};
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        if (child_ended(pid)) return true;
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        if (pidfd >= 0) {
            pollfd fd{pidfd, POLLIN, 0};
            ::poll(&fd, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
        } else {
            std::this_thread::sleep_for(std::min(left, LOOK_EVERY));
        }
    }
}

// fork would hold the C library's locks (every allocator arena's among them) while the system copies this
// process, and the loop's allocations would wait for the copy; _Fork takes none and runs no fork handlers,
// which a child doing only what is safe after a fork does not need.
pid_t fork_bare() {
#if defined(__GLIBC__)
#if __GLIBC_PREREQ(2, 34)
    return ::_Fork();
#else
    return ::fork();
#endif
#else
    return ::fork();
#endif
}

int descriptor_bound() {
    // What is open now, as the system lists it: a child then tries no more numbers than this process uses,
    // whatever the limit, and one opened before the limit was lowered below it is closed too.
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        int highest = -1;
        for (;;) {
            errno = 0;
            const dirent* entry = ::readdir(dir);
            if (entry == nullptr) break;
            char* end = nullptr;
            const long fd = std::strtol(entry->d_name, &end, 10);
            if (end != entry->d_name && *end == '\0' && fd > highest && fd < INT_MAX - OPENED_MEANWHILE)
                highest = static_cast<int>(fd);
        }
        const bool listed = errno == 0;
        ::closedir(dir);
        if (listed && highest >= 0) return highest + 1 + OPENED_MEANWHILE;
    }
    // Without /proc: every number this process may ever have opened.
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_max == RLIM_INFINITY ||
        limit.rlim_max > 1U << 30)
        return 1 << 20;  // the kernel's own ceiling (fs.nr_open) by default
    return static_cast<int>(limit.rlim_max);
}

void close_descriptors_but(int first, const int* kept, int count, int bound) noexcept {
    const auto close_between = [bound](int low, unsigned high) {
        if (::close_range(static_cast<unsigned>(low), high, 0) == 0) return;
        const int last = high >= static_cast<unsigned>(bound) ? bound - 1 : static_cast<int>(high);
        for (int fd = low; fd <= last; ++fd) ::close(fd);
    };
    int low = first;
    for (;;) {
        // The next kept descriptor at or above `low`: a few at most, looked up without sorting.
        int next = -1;
        for (int i = 0; i < count; ++i) {
            if (kept[i] >= low && (next < 0 || kept[i] < next)) next = kept[i];
        }
        if (next < 0) break;
        if (next > low) close_between(low, static_cast<unsigned>(next - 1));
        low = next + 1;
    }
    close_between(low, ~0U);
}

bool take_lock_now(int fd) {
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

namespace {

// Reads the names in the folder open as `folder` (without "." and ".."), from its start whatever was read of
// it before. 0, or the system's error.
int list_names(int folder, std::vector<std::string>& names) {
    const int listing = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
    if (listing < 0) return errno;
    DIR* dir = ::fdopendir(listing);
    if (dir == nullptr) {
        const int code = errno;
        ::close(listing);
        return code;
    }
    // The copy shares its position with `folder`, which an earlier listing may have left at the end.
    ::rewinddir(dir);
    int code = 0;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            code = errno;
            break;
        }
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names.emplace_back(entry->d_name);
    }
    ::closedir(dir);
    return code;
}

// Keeps the first failure of a removal that goes on past them.
void note_failure(int& first, int code) {
    if (first == 0) first = code;
}

int remove_entry(int parent, const char* name, std::optional<dev_t> device, int depth,
                 const std::function<bool(int)>& accept);

// Whether the folder open as `folder` is where something is mounted: also one mounted from the file system
// it stands on (a bind mount), which its device does not tell. False where the system does not say.
bool mount_root(int folder) {
#ifdef STATX_ATTR_MOUNT_ROOT
    struct statx info{};
    return ::statx(folder, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, 0, &info) == 0 &&
           (info.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
           (info.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
#else
    (void)folder;
    return false;
#endif
}

// Empties the folder open as `folder` (on `device`, `depth` levels below where the removal began).
int empty_tree(int folder, dev_t device, int depth) {
    // The names first, then the removals: a listing that changes under it may skip or repeat names.
    std::vector<std::string> names;
    int first = list_names(folder, names);
    for (const std::string& name : names)
        note_failure(first, remove_entry(folder, name.c_str(), device, depth + 1, {}));
    return first;
}

// Removes `name` in `parent` (see remove_tree), keeping to the file system `device`; without one, to the
// named folder's own, mounted there or not.
int remove_entry(int parent, const char* name, std::optional<dev_t> device, int depth,
                 const std::function<bool(int)>& accept) {
    struct stat found{};
    if (::fstatat(parent, name, &found, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT && !accept ? 0 : errno;
    if (!S_ISDIR(found.st_mode)) {
        if (accept) return ENOTDIR;
        return ::unlinkat(parent, name, 0) == 0 || errno == ENOENT ? 0 : errno;
    }
    // Something mounted there is another file system's, whoever mounted it: it stays with all it holds.
    if (device && found.st_dev != *device) return EXDEV;
    if (depth > REMOVAL_DEPTH) return ELOOP;
    const Descriptor folder(
        openat_retrying(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!folder.valid()) {
        if (errno == ENOENT) return accept ? ENOENT : 0;
        // Swapped for a link or a file since it was looked at: that goes itself.
        if ((errno == ELOOP || errno == ENOTDIR) && !accept)
            return ::unlinkat(parent, name, 0) == 0 || errno == ENOENT ? 0 : errno;
        return errno;
    }
    struct stat opened{};
    if (::fstat(folder.get(), &opened) != 0) return errno;
    // Swapped for another folder meanwhile: nothing is removed from one that was never looked at.
    if (!same_entry(opened, found)) return EAGAIN;
    // A folder mounted there from the same file system stays as well: what it shows lives elsewhere.
    if (device && mount_root(folder.get())) return EXDEV;
    if (accept && !accept(folder.get())) return EPERM;
    int first = empty_tree(folder.get(), found.st_dev, depth);
    if (::unlinkat(parent, name, AT_REMOVEDIR) != 0 && errno != ENOENT) note_failure(first, errno);
    return first;
}

}  // namespace

std::vector<std::string> names_in(int folder) {
    std::vector<std::string> names;
    if (list_names(folder, names) != 0) names.clear();
    return names;
}

bool same_entry(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

int remove_tree(int parent, const char* name, const std::function<bool(int)>& accept,
                RemovalKeepsTo keeps_to) {
    if (keeps_to == RemovalKeepsTo::OwnFileSystem) return remove_entry(parent, name, std::nullopt, 0, accept);
    struct stat holder{};
    if (::fstat(parent, &holder) != 0) return errno;
    return remove_entry(parent, name, holder.st_dev, 0, accept);
}

LockedFolder make_locked_folder(const std::string& parent, const std::string& prefix,
                                const std::string& what) {
    constexpr int ROUNDS = 8;
    for (int round = 0; round < ROUNDS; ++round) {
        std::string folder = parent + "/" + prefix + std::to_string(::getpid()) + "-XXXXXX";
        if (::mkdtemp(folder.data()) == nullptr) throw_errno(what, errno);
        Descriptor held(open_retrying(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        // Another run may take a folder made a moment ago, still unlocked and empty, for abandoned: it then
        // goes, and another is made.
        struct stat info{};
        if (held.valid() && take_lock_now(held.get()) && ::fstat(held.get(), &info) == 0 && info.st_nlink > 0)
            return LockedFolder{std::move(folder), std::move(held)};
    }
    throw_errno(what, EAGAIN);
}

bool remove_abandoned(int parent, const char* name, const std::function<bool(int)>& fits) {
    // The lock is taken on the folder examined and opened: what was locked is what goes.
    return remove_tree(parent, name,
                       [&fits](int folder) { return take_lock_now(folder) && (!fits || fits(folder)); }) == 0;
}

}  // namespace mossgate::platform
