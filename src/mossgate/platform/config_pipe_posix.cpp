// The configuration pipe on POSIX: PosixConfigPipe, a FIFO served once by a thread of its own.
#include "mossgate/platform/config_pipe_posix.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <thread>
#include <utility>

#include "mossgate/platform/acting_user_posix.h"
#include "mossgate/platform/posix_support.h"

namespace mossgate::platform {

namespace {

using ConfigPipe = Platform::ConfigPipe;

// A FIFO in a fresh 0700 folder (so no other user can open it), served by its own thread and removed
// with the folder when the serving ends. The folder stays locked for as long as this object lives: the
// lock, not the process id in its name, tells another run that the folder is in use, also a run in
// another process-id namespace, which sees no such process.
class PosixConfigPipe final : public ConfigPipe {
public:
    PosixConfigPipe(const std::string& name, QByteArray content) : content_(std::move(content)), name_(name) {
        make_locked_folder();
        path_ = folder_ + "/" + name_;
        const auto give_up = [this](int error) {
            remove_files();
            close_handles();
            throw_errno("Failed to create the configuration pipe", error);
        };
        if (::mkfifoat(folder_fd_, name_.c_str(), 0600) != 0) give_up(errno);
        // The pipe itself, whatever becomes of its name: the server waits on it and the release reaches it
        // through this handle.
        pipe_fd_ = ::openat(folder_fd_, name_.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (pipe_fd_ < 0) give_up(errno);
        if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) give_up(errno);
        thread_ = std::thread([this] { serve(); });
    }

    ~PosixConfigPipe() override {
        abandoned_.store(true);
        const char byte = 1;
        [[maybe_unused]] const ssize_t woken = ::write(wake_[1], &byte, 1);
        // Opening the read side ourselves releases a server still waiting for its reader: through the
        // handle, never the name, which another process may have taken away meanwhile. It stays open until
        // the join, so a server that has not reached its open yet cannot block there either.
        int release = -1;
        do {
            release = open_pipe(O_RDONLY | O_NONBLOCK);
        } while (release < 0 && errno == EINTR);
        thread_.join();
        if (release >= 0) ::close(release);
        close_handles();
    }
    PosixConfigPipe(const PosixConfigPipe&) = delete;
    PosixConfigPipe& operator=(const PosixConfigPipe&) = delete;

    QString path() const override { return QString::fromStdString(path_); }

    // Removes the folders of runs that are gone (one killed while a core started leaves its folder and
    // FIFO behind); a folder that holds anything but FIFOs is not one of ours and stays, and so does one
    // whose lock a run holds. Returns how many went.
    static int remove_abandoned() {
        static const QRegularExpression current_form(QStringLiteral("^mossgate-\\d+-[A-Za-z0-9]{6}$"));
        // Folders of earlier versions carry the maker's id only in the name of their FIFO.
        static const QRegularExpression earlier_form(QStringLiteral("^mossgate-[A-Za-z0-9]{6}$"));
        static const QRegularExpression earlier_pipe(QStringLiteral("-(\\d+)-\\d+$"));
        const QDir base(QString::fromStdString(private_base_folder()));
        int removed = 0;
        for (const QString& name : base.entryList({QStringLiteral("mossgate-*")},
                                                  QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks)) {
            const QByteArray folder = QFile::encodeName(base.filePath(name));
            struct stat info{};
            if (::lstat(folder.constData(), &info) != 0 || !S_ISDIR(info.st_mode) ||
                info.st_uid != ::geteuid()) {
                continue;
            }
            const QStringList entries =
                QDir(base.filePath(name))
                    .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
            if (!current_form.match(name).hasMatch()) {
                // Earlier versions held no lock: their maker's id is all that tells.
                if (!earlier_form.match(name).hasMatch() || entries.size() != 1) continue;
                const auto pipe = earlier_pipe.match(entries.front());
                const qint64 maker = pipe.hasMatch() ? pipe.captured(1).toLongLong() : 0;
                if (maker <= 0 || process_alive(maker)) continue;
            }
            const int held =
                open_retrying(folder.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (held < 0) continue;
            struct stat opened{};
            const bool ours_to_remove = ::fstat(held, &opened) == 0 && opened.st_dev == info.st_dev &&
                                        opened.st_ino == info.st_ino && take_lock_now(held);
            bool only_pipes = true;
            for (const QString& entry : entries) {
                struct stat entry_info{};
                only_pipes = only_pipes &&
                             ::fstatat(held, QFile::encodeName(entry).constData(), &entry_info,
                                       AT_SYMLINK_NOFOLLOW) == 0 &&
                             S_ISFIFO(entry_info.st_mode);
            }
            if (ours_to_remove && only_pipes) {
                for (const QString& entry : entries)
                    ::unlinkat(held, QFile::encodeName(entry).constData(), 0);
                if (::rmdir(folder.constData()) == 0) ++removed;
            }
            ::close(held);
        }
        return removed;
    }

private:
    // A fresh folder of its own, locked before anything is put in it.
    void make_locked_folder() {
        constexpr int ROUNDS = 8;
        for (int round = 0; round < ROUNDS; ++round) {
            // The process id in the name only tells which run made it.
            std::string folder =
                private_base_folder() + "/mossgate-" + std::to_string(::getpid()) + "-XXXXXX";
            if (::mkdtemp(folder.data()) == nullptr)
                throw_errno("Failed to create the configuration pipe", errno);
            const int fd = open_retrying(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            // Another run may take a folder made a moment ago, still unlocked and empty, for abandoned: it
            // then goes, and another is made.
            struct stat info{};
            if (fd >= 0 && take_lock_now(fd) && ::fstat(fd, &info) == 0 && info.st_nlink > 0) {
                folder_ = std::move(folder);
                folder_fd_ = fd;
                return;
            }
            if (fd >= 0) ::close(fd);
        }
        throw_errno("Failed to create the configuration pipe", EAGAIN);
    }

    // The pipe opened through its handle (one attempt); by its name in its folder only where the system
    // shows no descriptors (no /proc). -1 with errno set when it cannot be opened.
    int open_pipe(int flags) const {
        const std::string handle = "/proc/self/fd/" + std::to_string(pipe_fd_);
        const int fd = ::open(handle.c_str(), flags | O_CLOEXEC);
        if (fd >= 0 || errno != ENOENT || ::access("/proc/self/fd", F_OK) == 0) return fd;
        return ::openat(folder_fd_, name_.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
    }

    // A memory-backed folder first: the per-user runtime folder, then /dev/shm; creating and removing
    // the pipe there costs microseconds where a busy disk can take milliseconds.
    static std::string private_base_folder() {
        const auto is_folder = [](const char* path) {
            struct stat info{};
            return path != nullptr && *path != '\0' && ::stat(path, &info) == 0 && S_ISDIR(info.st_mode);
        };
        // An elevated copy keeps out of the invoking user's runtime folder: its folder there would be
        // root's, and the user could move it aside for one of their own.
        const char* runtime = invoking_user_id() ? nullptr : std::getenv("XDG_RUNTIME_DIR");
        for (const char* candidate :
             std::initializer_list<const char*>{runtime, "/dev/shm", std::getenv("TMPDIR")}) {
            if (is_folder(candidate)) return candidate;
        }
        return "/tmp";
    }

    void serve() {
        // A reader that leaves early must not end the program through SIGPIPE; a signal pending on this
        // thread goes away with it.
        sigset_t pipe_signal;
        sigemptyset(&pipe_signal);
        sigaddset(&pipe_signal, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);

        // Waits for the reader on the pipe itself: the release reaches it there, whatever became of the
        // name.
        int fd = -1;
        do {
            fd = open_pipe(O_WRONLY);
        } while (fd < 0 && errno == EINTR && !abandoned_.load());
        if (fd >= 0) {
            if (!abandoned_.load()) write_content(fd);
            ::close(fd);  // the reader's end of the data
        }
        remove_files();
    }

    void write_content(int fd) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        qsizetype done = 0;
        while (done < content_.size()) {
            const ssize_t n =
                ::write(fd, content_.constData() + done, static_cast<std::size_t>(content_.size() - done));
            if (n > 0) {
                done += n;
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EINTR) return;  // the reader went away
            pollfd fds[2] = {{fd, POLLOUT, 0}, {wake_[0], POLLIN, 0}};
            ::poll(fds, 2, -1);
            if ((fds[1].revents & POLLIN) != 0) return;  // given up while the reader stalled
        }
    }

    void remove_files() {
        if (folder_fd_ >= 0) ::unlinkat(folder_fd_, name_.c_str(), 0);
        ::rmdir(folder_.c_str());
    }

    // The folder's descriptor goes last: its lock marks the folder as in use until it is gone.
    void close_handles() {
        for (int* fd : {&pipe_fd_, &wake_[0], &wake_[1], &folder_fd_}) {
            if (*fd >= 0) ::close(*fd);
            *fd = -1;
        }
    }

    const QByteArray content_;
    const std::string name_;
    std::string folder_;
    std::string path_;
    int folder_fd_ = -1;  // holds the folder's lock
    int pipe_fd_ = -1;    // the FIFO itself (O_PATH)
    int wake_[2] = {-1, -1};
    std::atomic<bool> abandoned_{false};
    std::thread thread_;
};

}  // namespace

std::unique_ptr<Platform::ConfigPipe> serve_posix_config_once(const QString& name, QByteArray content) {
    return std::make_unique<PosixConfigPipe>(name.toStdString(), std::move(content));
}

int remove_abandoned_posix_config_pipes() {
    return PosixConfigPipe::remove_abandoned();
}

}  // namespace mossgate::platform
