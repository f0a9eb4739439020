// The configuration pipe on POSIX: PosixConfigPipe, a FIFO served once by a thread of its own.
#include "mossgate/platform/config_pipe_posix.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <QRegularExpression>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "mossgate/platform/acting_user_posix.h"
#include "mossgate/platform/posix_support.h"

namespace mossgate::platform {

namespace {

using ConfigPipe = Platform::ConfigPipe;

// The signal that frees a server waiting in its open when the release cannot open the pipe's other side (no
// descriptor left): its handler does nothing, so the open ends with EINTR.
const int WAKE_SIGNAL = SIGRTMIN + 3;
// How often the release repeats that signal (one sent before the server reached its open is lost), and for
// how long: a server not gone by then ends by itself, and frees what it holds then.
constexpr std::chrono::milliseconds WAKE_INTERVAL{20};
constexpr std::chrono::seconds RELEASE_BOUND{5};

extern "C" void ignore_wake(int) {}

void install_wake_handler() {
    static std::once_flag installed;
    std::call_once(installed, [] {
        struct sigaction action{};
        action.sa_handler = ignore_wake;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;  // no SA_RESTART: the open is to end
        ::sigaction(WAKE_SIGNAL, &action, nullptr);
    });
}

// A memory-backed folder first: the per-user runtime folder, then /dev/shm; creating and removing the pipe
// there costs microseconds where a busy disk can take milliseconds.
std::string private_base_folder() {
    const auto is_folder = [](const char* path) {
        struct stat info{};
        return path != nullptr && *path != '\0' && ::stat(path, &info) == 0 && S_ISDIR(info.st_mode);
    };
    // An elevated copy keeps out of the invoking user's runtime folder: its folder there would be root's, and
    // the user could move it aside for one of their own.
    const char* runtime = invoking_user_id() ? nullptr : std::getenv("XDG_RUNTIME_DIR");
    for (const char* candidate :
         std::initializer_list<const char*>{runtime, "/dev/shm", std::getenv("TMPDIR")}) {
        if (is_folder(candidate)) return candidate;
    }
    return "/tmp";
}

// What the serving thread works with. The thread shares it with the pipe's owner, so a thread that the
// release could not free in time frees it itself when it ends; the folder's lock goes last.
struct Served {
    Served(std::string name, QByteArray data) : name(std::move(name)), content(std::move(data)) {}
    Served(const Served&) = delete;
    Served& operator=(const Served&) = delete;

    // The pipe opened through its handle (one attempt); by its name in its folder only where the system
    // shows no descriptors (no /proc). -1 with errno set when it cannot be opened.
    int open_pipe(int flags) const {
        const std::string handle = "/proc/self/fd/" + std::to_string(pipe.get());
        const int fd = ::open(handle.c_str(), flags | O_CLOEXEC);
        if (fd >= 0 || errno != ENOENT || ::access("/proc/self/fd", F_OK) == 0) return fd;
        return ::openat(folder.lock.get(), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
    }

    void remove_files() const {
        ::unlinkat(folder.lock.get(), name.c_str(), 0);
        ::rmdir(folder.path.c_str());
    }

    void serve() {
        // A reader that leaves early must not end the program through SIGPIPE; a signal pending on this
        // thread goes away with it. The wake reaches it whatever the starting thread blocked.
        sigset_t mask;
        sigemptyset(&mask);
        sigaddset(&mask, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &mask, nullptr);
        sigemptyset(&mask);
        sigaddset(&mask, WAKE_SIGNAL);
        pthread_sigmask(SIG_UNBLOCK, &mask, nullptr);

        // Waits for the reader on the pipe itself: the release reaches it there, whatever became of the name.
        // A server released before it got here opens nothing: no wake may come any more.
        int fd = -1;
        while (!abandoned.load()) {
            fd = open_pipe(O_WRONLY);
            if (fd >= 0 || errno != EINTR) break;
        }
        if (fd >= 0) {
            if (!abandoned.load()) write_content(fd);
            ::close(fd);  // the reader's end of the data
        }
        remove_files();
        const std::lock_guard lock(mutex);
        ended = true;
        ended_changed.notify_all();
    }

    void write_content(int fd) const {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        qsizetype done = 0;
        while (done < content.size()) {
            const ssize_t n =
                ::write(fd, content.constData() + done, static_cast<std::size_t>(content.size() - done));
            if (n > 0) {
                done += n;
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EINTR) return;  // the reader went away
            pollfd fds[2] = {{fd, POLLOUT, 0}, {wake_read.get(), POLLIN, 0}};
            ::poll(fds, 2, -1);
            if ((fds[1].revents & POLLIN) != 0) return;  // given up while the reader stalled
        }
    }

    const std::string name;
    const QByteArray content;
    // Closed in reverse order: the folder's lock last, as it marks the folder as in use until it is gone.
    LockedFolder folder;
    Descriptor pipe;  // the FIFO itself (O_PATH)
    Descriptor wake_read;
    Descriptor wake_write;
    // The release's side of the pipe, kept for a server that has not reached its open when the release stops
    // waiting for it: its open then still ends.
    Descriptor release;
    std::atomic<bool> abandoned{false};
    std::mutex mutex;
    std::condition_variable ended_changed;
    bool ended = false;  // under `mutex`
};

// A FIFO in a fresh 0700 folder (so no other user can open it), served by its own thread and removed with
// the folder when the serving ends. The folder stays locked while it is served: the lock, not the process id
// in its name, tells another run that the folder is in use, also a run in another process-id namespace,
// which sees no such process.
class PosixConfigPipe final : public ConfigPipe {
public:
    PosixConfigPipe(const std::string& name, QByteArray content)
        : served_(std::make_shared<Served>(name, std::move(content))) {
        const std::string what = "Failed to create the configuration pipe";
        Served& served = *served_;
        served.folder = make_locked_folder(private_base_folder(), "mossgate-", what);
        const auto give_up = [&](int error) {
            served.remove_files();
            throw_errno(what, error);
        };
        if (::mkfifoat(served.folder.lock.get(), name.c_str(), 0600) != 0) give_up(errno);
        // The pipe itself, whatever becomes of its name: the server waits on it and the release reaches it
        // through this handle.
        served.pipe = Descriptor(
            openat_retrying(served.folder.lock.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!served.pipe.valid()) give_up(errno);
        int wake[2] = {-1, -1};
        if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) give_up(errno);
        served.wake_read = Descriptor(wake[0]);
        served.wake_write = Descriptor(wake[1]);
        install_wake_handler();
        try {
            thread_ = std::thread([served = served_] { served->serve(); });
        } catch (const std::system_error& error) {
            give_up(error.code().value());
        }
    }

    ~PosixConfigPipe() override {
        Served& served = *served_;
        served.abandoned.store(true);
        const char byte = 1;
        [[maybe_unused]] const ssize_t woken = ::write(served.wake_write.get(), &byte, 1);
        // Opening the read side ourselves releases a server still waiting for its reader: through the handle,
        // never the name, which another process may have taken away meanwhile. It stays open until the
        // server ended, so a server that has not reached its open yet cannot block there either.
        Descriptor release;
        do {
            release = Descriptor(served.open_pipe(O_RDONLY | O_NONBLOCK));
        } while (!release.valid() && errno == EINTR);
        std::unique_lock lock(served.mutex);
        const auto deadline = std::chrono::steady_clock::now() + RELEASE_BOUND;
        // Without that side (no descriptor left) the server's open is interrupted instead, again until it
        // ended: a signal that came before the open does not end it.
        while (!served.ended && std::chrono::steady_clock::now() < deadline) {
            if (!release.valid()) ::pthread_kill(thread_.native_handle(), WAKE_SIGNAL);
            served.ended_changed.wait_for(lock, WAKE_INTERVAL);
        }
        const bool ended = served.ended;
        if (!ended) served.release = std::move(release);
        lock.unlock();
        if (ended) {
            thread_.join();
        } else {
            thread_.detach();
        }
    }
    PosixConfigPipe(const PosixConfigPipe&) = delete;
    PosixConfigPipe& operator=(const PosixConfigPipe&) = delete;

    QString path() const override {
        return QString::fromStdString(served_->folder.path + "/" + served_->name);
    }

private:
    const std::shared_ptr<Served> served_;
    std::thread thread_;
};

// Removes the folders of runs that are gone (one killed while a core started leaves its folder and FIFO
// behind); a folder that holds anything but FIFOs is not one of ours and stays, and so does one whose lock a
// run holds. Returns how many went.
int remove_abandoned_pipe_folders() {
    static const QRegularExpression current_form(QStringLiteral("^mossgate-\\d+-[A-Za-z0-9]{6}$"));
    // Folders of earlier versions carry the maker's id only in the name of their FIFO.
    static const QRegularExpression earlier_form(QStringLiteral("^mossgate-[A-Za-z0-9]{6}$"));
    static const QRegularExpression earlier_pipe(QStringLiteral("-(\\d+)-\\d+$"));
    const Descriptor base(open_retrying(private_base_folder().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!base.valid()) return 0;
    // Only FIFOs, in a folder of this user's.
    const auto only_pipes = [](int folder) {
        struct stat info{};
        if (::fstat(folder, &info) != 0 || info.st_uid != ::geteuid()) return false;
        for (const std::string& entry : names_in(folder)) {
            struct stat entry_info{};
            if (::fstatat(folder, entry.c_str(), &entry_info, AT_SYMLINK_NOFOLLOW) != 0 ||
                !S_ISFIFO(entry_info.st_mode)) {
                return false;
            }
        }
        return true;
    };
    int removed = 0;
    for (const std::string& entry : names_in(base.get())) {
        const QString name = QString::fromStdString(entry);
        if (!current_form.match(name).hasMatch()) {
            // Earlier versions held no lock: their maker's id is all that tells.
            if (!earlier_form.match(name).hasMatch()) continue;
            const Descriptor folder(
                openat_retrying(base.get(), entry.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            const std::vector<std::string> inside =
                folder.valid() ? names_in(folder.get()) : std::vector<std::string>();
            if (inside.size() != 1) continue;
            const auto pipe = earlier_pipe.match(QString::fromStdString(inside.front()));
            const qint64 maker = pipe.hasMatch() ? pipe.captured(1).toLongLong() : 0;
            if (maker <= 0 || process_alive(maker)) continue;
        }
        if (remove_abandoned(base.get(), entry.c_str(), only_pipes)) ++removed;
    }
    return removed;
}

}  // namespace

std::unique_ptr<Platform::ConfigPipe> serve_posix_config_once(const QString& name, QByteArray content) {
    return std::make_unique<PosixConfigPipe>(name.toStdString(), std::move(content));
}

int remove_abandoned_posix_config_pipes() {
    return remove_abandoned_pipe_folders();
}

}  // namespace mossgate::platform
