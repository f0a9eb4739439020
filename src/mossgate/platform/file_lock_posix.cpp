// The lock file on POSIX: try_lock_file and PosixFileLock, an flock(2) held on a file of the user's.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <unistd.h>

#include <QFile>
#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "mossgate/platform/platform.h"
#include "mossgate/platform/posix_support.h"
#include "mossgate/platform/runtime_folder_posix.h"

namespace mossgate::platform {

namespace {

class PosixFileLock final : public FileLock {
public:
    PosixFileLock(QString path, int fd) : path_(std::move(path)), fd_(fd) {}
    // The only descriptor of the lock: closing it releases the lock.
    ~PosixFileLock() override { ::close(fd_); }
    PosixFileLock(const PosixFileLock&) = delete;
    PosixFileLock& operator=(const PosixFileLock&) = delete;

    void hand_over_to_user() const override {
        QFile view;
        if (!view.open(fd_, QIODevice::ReadOnly, QFileDevice::DontCloseHandle)) {
            throw std::runtime_error(view.errorString().toStdString());
        }
        platform().hand_over_open_file(view, path_);
    }

private:
    const QString path_;
    const int fd_;
};

// Takes the lock on `fd` without waiting: 0, EWOULDBLOCK when another holder has it, or the error.
int lock_now(int fd) {
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

// Gives the file at `fresh` the name `name` too, only where nothing stands at `name`, and takes `fresh` away:
// 0, EEXIST when the name is taken, or the error. A file system that cannot rename without replacing (NFS,
// CIFS, many FUSE ones refuse with EINVAL; ENOSYS without the call) makes a second name instead, which never
// replaces either.
int place_without_replacing(int folder, const QByteArray& fresh, const QByteArray& name) {
    if (::renameat2(folder, fresh.constData(), folder, name.constData(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    if (::linkat(folder, fresh.constData(), folder, name.constData(), 0) != 0) return errno;
    ::unlinkat(folder, fresh.constData(), 0);
    return 0;
}

// Whether the system's table of locks holds a lock on the file `info` describes.
bool locked_by_a_process(const struct stat& info) {
    QFile locks(QStringLiteral("/proc/locks"));
    // Without the table nothing tells: the file counts as held, and is left alone.
    if (!locks.open(QIODevice::ReadOnly)) return true;
    const QByteArray wanted = ':' + QByteArray::number(static_cast<qulonglong>(info.st_ino));
    const QByteArray device = QByteArray::number(major(info.st_dev), 16).rightJustified(2, '0') + ':' +
                              QByteArray::number(minor(info.st_dev), 16).rightJustified(2, '0') + wanted;
    for (const QByteArray& line : locks.readAll().split('\n')) {
        for (const QByteArray& field : line.simplified().split(' ')) {
            if (field == device) return true;
        }
    }
    return false;
}

void write_note(int fd, const QByteArray& note) {
    qsizetype done = 0;
    while (done < note.size()) {
        const ssize_t n = ::pwrite(fd, note.constData() + done, static_cast<std::size_t>(note.size() - done),
                                   static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += n;
    }
}

}  // namespace

std::unique_ptr<FileLock> try_lock_file(const QString& path, const QByteArray& note) {
    const auto failure = [&path](const std::string& reason) {
        return std::runtime_error("Cannot lock " + path.toStdString() + ": " + reason);
    };
    Located located;
    try {
        located = locate(path);
    } catch (const std::runtime_error& error) {
        throw failure(error.what());
    }
    const int folder = located.folder.get();
    const QByteArray& name = located.name;
    constexpr int ROUNDS = 8;
    for (int round = 0; round < ROUNDS; ++round) {
        struct stat found{};
        if (::fstatat(folder, name.constData(), &found, AT_SYMLINK_NOFOLLOW) == 0) {
            if (S_ISDIR(found.st_mode)) throw failure(std::strerror(EISDIR));
            // Whoever owns what stands here, a process that holds it locked is a running copy: it stays.
            Descriptor held;
            if (S_ISREG(found.st_mode)) {
                held = Descriptor(openat_retrying(folder, name.constData(),
                                                  O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
                struct stat opened{};
                if (held.get() < 0 || ::fstat(held.get(), &opened) != 0 || !same_entry(opened, found)) {
                    const int code = held.get() < 0 ? errno : 0;
                    if (code == EACCES || code == EPERM) {
                        // Another user's file this user cannot open: only the system's table of locks tells
                        // whether a process holds it.
                        if (locked_by_a_process(found)) return nullptr;
                        try {
                            remove_examined(folder, name, found);
                        } catch (const std::runtime_error& error) {
                            throw failure(error.what());
                        }
                        continue;
                    }
                    if (code != 0 && code != ENOENT && code != ELOOP && code != ENXIO) {
                        throw failure(std::strerror(code));
                    }
                    continue;
                }
                const int locked = lock_now(held.get());
                if (locked == EWOULDBLOCK) return nullptr;
                if (locked != 0) throw failure(std::strerror(locked));
                // The name may have been given to another file meanwhile: the lock counts only on what it
                // names now.
                struct stat named{};
                if (::fstatat(folder, name.constData(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
                    !same_entry(named, found)) {
                    continue;
                }
                if (fit_to_keep(found)) {
                    // Our lock is on the file as it stands; the note goes through a second descriptor of it.
                    const Descriptor writer(openat_retrying(folder, name.constData(),
                                                            O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
                    struct stat written{};
                    if (writer.get() < 0 || ::fstat(writer.get(), &written) != 0 ||
                        !same_entry(written, found)) {
                        continue;
                    }
                    write_note(writer.get(), note);
                    return std::make_unique<PosixFileLock>(path, held.release());
                }
            }
            // Unfit and held by nobody (or not a file at all): it goes, while this process holds it.
            try {
                remove_examined(folder, name, found);
            } catch (const std::runtime_error& error) {
                throw failure(error.what());
            }
            continue;
        }
        if (errno != ENOENT) throw failure(std::strerror(errno));
        // A new lock is made under a name of its own, given to the user and locked, then put in place only
        // where nothing stands yet: no copy ever sees it as root's or unlocked.
        const QByteArray fresh = name + ".new-" + QByteArray::number(static_cast<qint64>(::getpid()));
        ::unlinkat(folder, fresh.constData(), 0);
        Descriptor made(create_exclusive(folder, fresh, S_IRUSR | S_IWUSR));
        if (made.get() < 0) throw failure(std::strerror(errno));
        const auto discard = [&] { ::unlinkat(folder, fresh.constData(), 0); };
        try {
            hand_over_file(made.get(), path);
        } catch (const std::exception& error) {
            discard();
            throw failure(error.what());
        }
        if (const int error = lock_now(made.get()); error != 0) {
            discard();
            throw failure(std::strerror(error));
        }
        write_note(made.get(), note);
        if (const int error = place_without_replacing(folder, fresh, name); error != 0) {
            discard();
            if (error == EEXIST) continue;  // another copy was first: examined in the next round
            throw failure(std::strerror(error));
        }
        return std::make_unique<PosixFileLock>(path, made.release());
    }
    throw failure(std::strerror(EAGAIN));
}

}  // namespace mossgate::platform
