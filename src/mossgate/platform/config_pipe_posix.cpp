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
// with the folder when the serving ends.
class PosixConfigPipe final : public ConfigPipe {
public:
    PosixConfigPipe(const std::string& name, QByteArray content) : content_(std::move(content)) {
        // The process id in the name tells a later run whether the folder's maker is gone.
        std::string folder = private_base_folder() + "/mossgate-" + std::to_string(::getpid()) + "-XXXXXX";
        if (::mkdtemp(folder.data()) == nullptr)
            throw_errno("Failed to create the configuration pipe", errno);
        folder_ = folder;
        path_ = folder_ + "/" + name;
        if (::mkfifo(path_.c_str(), 0600) != 0) {
            const int error = errno;
            ::rmdir(folder_.c_str());
            throw_errno("Failed to create the configuration pipe", error);
        }
        if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
            const int error = errno;
            remove_files();
            throw_errno("Failed to create the configuration pipe", error);
        }
        thread_ = std::thread([this] { serve(); });
    }

    ~PosixConfigPipe() override {
        abandoned_.store(true);
        const char byte = 1;
        [[maybe_unused]] const ssize_t woken = ::write(wake_[1], &byte, 1);
        // Opening the read side ourselves releases a server still waiting for its reader. It stays open
        // until the join, so a server that has not reached its open yet cannot block there either.
        const int release = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        thread_.join();
        if (release >= 0) ::close(release);
        ::close(wake_[0]);
        ::close(wake_[1]);
    }
    PosixConfigPipe(const PosixConfigPipe&) = delete;
    PosixConfigPipe& operator=(const PosixConfigPipe&) = delete;

    QString path() const override { return QString::fromStdString(path_); }

    // Removes the folders of runs that are gone (one killed while a core started leaves its folder and
    // FIFO behind); a folder that holds anything but FIFOs is not one of ours and stays. Returns how many
    // went.
    static int remove_abandoned() {
        static const QRegularExpression current_form(QStringLiteral("^mossgate-(\\d+)-[A-Za-z0-9]{6}$"));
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
            qint64 maker = 0;
            if (const auto match = current_form.match(name); match.hasMatch()) {
                maker = match.captured(1).toLongLong();
            } else if (earlier_form.match(name).hasMatch() && entries.size() == 1) {
                if (const auto pipe = earlier_pipe.match(entries.front()); pipe.hasMatch())
                    maker = pipe.captured(1).toLongLong();
            }
            if (maker <= 0 || process_alive(maker)) continue;
            bool only_pipes = true;
            for (const QString& entry : entries) {
                struct stat entry_info{};
                const QByteArray path = folder + '/' + QFile::encodeName(entry);
                only_pipes =
                    only_pipes && ::lstat(path.constData(), &entry_info) == 0 && S_ISFIFO(entry_info.st_mode);
            }
            if (!only_pipes) continue;
            for (const QString& entry : entries)
                ::unlink((folder + '/' + QFile::encodeName(entry)).constData());
            if (::rmdir(folder.constData()) == 0) ++removed;
        }
        return removed;
    }

private:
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

        int fd = -1;
        do {
            fd = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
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
        ::unlink(path_.c_str());
        ::rmdir(folder_.c_str());
    }

    const QByteArray content_;
    std::string folder_;
    std::string path_;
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
