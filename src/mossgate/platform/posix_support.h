// What the POSIX files of the platform layer share: a descriptor closed with its owner, opens retried after a
// signal, errors from errno, full reads and writes, /proc/<pid>/stat, whether a process is alive, and the
// locked private folders that a run keeps for itself.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <QByteArray>
#include <QtGlobal>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace mossgate::platform {

// One descriptor, closed with the object.
class Descriptor {
public:
    Descriptor() = default;
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() { reset(); }
    Descriptor(Descriptor&& other) noexcept;
    Descriptor& operator=(Descriptor&& other) noexcept;
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release();
    void reset();
    // Closes it now, so that a close that fails (a write that did not reach the disk) is seen.
    int close();

private:
    int fd_ = -1;
};

// open(2), again when a signal interrupts it.
int open_retrying(const char* name, int flags, mode_t mode = 0);
// openat(2), again when a signal interrupts it.
int openat_retrying(int folder, const char* name, int flags, mode_t mode = 0);

// Throws "<what>: <the error's text>".
[[noreturn]] void throw_errno(const std::string& what, int error);
// Throws the error's text alone.
[[noreturn]] void fail_with(int code);

// Reads up to `size` bytes; fewer only at the end of the file. -1 with errno set when a read fails.
ssize_t read_fully(int fd, char* buffer, std::size_t size);
// Writes all `size` bytes; false with errno set when a write fails.
bool write_fully(int fd, const char* buffer, std::size_t size);

// The fields of /proc/<pid>/stat that this program reads.
struct ProcessStat {
    // "pid (name) state ppid ...": the name may hold blanks and parentheses, so the fields after it are
    // counted from its closing parenthesis.
    QByteArray name;
    QByteArray state;
    qint64 parent_pid = 0;
};
// Nothing when the file cannot be read (the process is gone) or holds no name.
std::optional<ProcessStat> read_process_stat(qint64 pid);

// The users of a process as the "Uid:" line of its /proc/<pid>/status gives them: the real one (who started
// it, whom the system checks a signal against) and the effective one, where the line has it.
struct ProcessUsers {
    unsigned real = 0;
    std::optional<unsigned> effective;
};
// Nothing when the text holds no such line, or its first number is none.
std::optional<ProcessUsers> status_users(const QByteArray& status);

// Another user's process still counts: the system refuses the signal, it does not deny the process.
bool process_alive(qint64 pid);

// A descriptor of the process `pid` (pidfd_open) that turns readable at its end; -1 where the kernel has
// none.
int open_pidfd(pid_t pid);
// Whether this process's child `pid` has ended, leaving it unreaped (so its id cannot be taken meanwhile);
// true also once it was reaped.
bool child_ended(pid_t pid);
// How this program waits for a child: up to `bound` for its end, on its descriptor `pidfd` (woken at once),
// or where there is none (-1) by looking every few milliseconds. Leaves it unreaped; whether it has ended.
bool wait_for_child(pid_t pid, int pidfd, std::chrono::milliseconds bound);

// fork without the C library's locks and fork handlers (see fork_bare in posix_support.cpp): for a child
// that does only what is async-signal-safe until its exec or its end. Async-signal-safe.
pid_t fork_bare();

// The descriptors a child of this process may have to close: up to the highest one open now (listed in
// /proc/self/fd) and a few more that other threads may open before the fork, whatever RLIMIT_NOFILE says;
// without /proc, below its hard limit. Taken before a fork, never after it: async-signal-safe calls are all
// the child may make then.
int descriptor_bound();

// Closes every descriptor from `first` on but the `count` ones in `kept`, in a child between its fork and its
// exec or its work: async-signal-safe, allocates nothing. Where close_range is refused (an older kernel, a
// seccomp profile), it closes them one by one below `bound` (descriptor_bound(), taken before the fork).
void close_descriptors_but(int first, const int* kept, int count, int bound) noexcept;

// Takes an exclusive lock (flock) on the open file or folder `fd` without waiting; false when another holder
// has it. A run marks its private folders as in use this way for as long as it uses them.
bool take_lock_now(int fd);

// The names in the folder open as `folder` (without "." and "..", from its start whatever was read of it
// before); none when it cannot be listed. The descriptor stays the caller's.
std::vector<std::string> names_in(int folder);

// Whether two entries examined are the same file.
bool same_entry(const struct stat& a, const struct stat& b);

// The file system a removal keeps to: that of the folder holding the name, so that a file system mounted at
// the name stays too; or that of the named folder itself, which is then emptied even where something is
// mounted at its name (it cannot go itself then: EBUSY).
enum class RemovalKeepsTo { HoldersFileSystem, OwnFileSystem };

// Removes `name` in `parent` with everything in it: the one way this program removes a tree. Each level is
// reached from its parent's descriptor and never through a link (a link is removed itself, never what it
// leads to); a folder mounted at any level (of another file system than the one `keeps_to` names, or bound
// there from the same one) stays with all it holds; no folder more than 64 levels down is entered. A folder
// swapped for another while it goes is left alone. Given `accept`, only a folder goes, and only once `accept`
// said yes to it (given its descriptor, which stays open until the folder went: a lock taken on it is held).
// Goes on past what cannot be removed, which stays. 0 when nothing stands at the name any more; else the
// first failure's error number: EXDEV where a mount stays, ELOOP where the tree goes deeper, ENOENT (nothing
// there), ENOTDIR (no folder) or EPERM (not accepted) for `accept`, the system's error otherwise.
int remove_tree(int parent, const char* name, const std::function<bool(int)>& accept = {},
                RemovalKeepsTo keeps_to = RemovalKeepsTo::HoldersFileSystem);

// A run's private folder: its path and the descriptor that holds its lock for as long as the run uses it.
struct LockedFolder {
    std::string path;
    Descriptor lock;
};
// Makes a fresh 0700 folder "<prefix><pid>-XXXXXX" in `parent` and locks it before anything is put in it;
// the process id only tells which run made it. Throws "<what>: <error>" when none can be had.
LockedFolder make_locked_folder(const std::string& parent, const std::string& prefix,
                                const std::string& what);

// Removes the folder `name` in the open folder `parent` with what it holds when nobody holds its lock (see
// make_locked_folder; a shared lock counts too) and `fits`, given the locked folder's descriptor, accepts it.
// The lock is the only witness that a run still uses it: the id in its name may belong to a process-id
// namespace this run cannot see into. A link at the name is never followed. Whether it went.
bool remove_abandoned(int parent, const char* name, const std::function<bool(int)>& fits = {});

}  // namespace mossgate::platform
