// The POSIX implementation of the platform layer.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDeadlineTimer>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QThread>
#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "mossgate/platform/acting_user_posix.h"
#include "mossgate/platform/child_spawner_posix.h"
#include "mossgate/platform/data_protection_posix.h"
#include "mossgate/platform/desktop_notifications_posix.h"
#include "mossgate/platform/desktop_tool_posix.h"
#include "mossgate/platform/handover_posix.h"
#include "mossgate/platform/open_files_posix.h"
#include "mossgate/platform/platform.h"
#include "mossgate/platform/portable.h"
#include "mossgate/platform/root_programs_posix.h"
#include "mossgate/platform/termination_requests_posix.h"
#include "mossgate/platform/user_files_posix.h"

namespace mossgate::platform {

namespace {

// open(2), again when a signal interrupts it.
int open_retrying(const char* name, int flags, mode_t mode = 0) {
    int fd = -1;
    do {
        fd = ::open(name, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Where one of /proc/<pid>'s links (its executable, its working folder) leads; unreadable for other users'
// processes and for zombies.
QString proc_link(const QString& folder, const QString& name) {
    std::array<char, 4096> buffer{};
    const QByteArray link = (folder + QLatin1Char('/') + name).toLocal8Bit();
    const ssize_t length = ::readlink(link.constData(), buffer.data(), buffer.size() - 1);
    if (length <= 0) return {};
    QString path = QString::fromLocal8Bit(buffer.data(), static_cast<qsizetype>(length));
    // A file or folder replaced or removed meanwhile still names its old path.
    static const QString deleted_mark = QStringLiteral(" (deleted)");
    if (path.endsWith(deleted_mark) && !QFileInfo::exists(path)) path.chop(deleted_mark.size());
    return path;
}

QString proc_executable(const QString& folder) {
    return proc_link(folder, QStringLiteral("exe"));
}

// The parent's id, the fourth field of /proc/<pid>/stat; counted after the name's closing parenthesis, since
// the name itself may hold blanks and parentheses.
qint64 proc_parent_pid(const QString& folder) {
    QFile stat(folder + QStringLiteral("/stat"));
    if (!stat.open(QIODevice::ReadOnly)) return 0;
    const QByteArray text = stat.readAll();
    const qsizetype close = text.lastIndexOf(')');
    if (close < 0) return 0;
    const QList<QByteArray> fields = text.mid(close + 1).trimmed().split(' ');
    return fields.size() > 1 ? fields[1].toLongLong() : 0;
}

// The process's real user, the first number of the "Uid:" line of /proc/<pid>/status: the user who started
// it, whom the system checks a signal against. The owner of /proc/<pid> is the effective user instead, root
// for a user's program that runs with root's rights.
std::optional<unsigned> proc_owner(const QString& folder) {
    QFile status(folder + QStringLiteral("/status"));
    if (!status.open(QIODevice::ReadOnly)) return std::nullopt;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (!line.startsWith("Uid:")) continue;
        const QList<QByteArray> ids = line.mid(4).simplified().split(' ');
        bool ok = false;
        const uint id = ids.value(0).toUInt(&ok);
        return ok ? std::optional<unsigned>(id) : std::nullopt;
    }
    return std::nullopt;
}

class PosixPlatform final : public Platform {
public:
    // ---- Process environment -------------------------------------------------------------------------
    QString executable_path() const override {
        QString path = QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget();
        if (path.isEmpty() && QCoreApplication::instance() != nullptr) {
            path = QCoreApplication::applicationFilePath();
        }
        return path;
    }

    std::optional<QString> environment(const QString& name) const override {
        // What the user's copy handed an elevated copy, checked, stands for what pkexec cleared.
        std::optional<QByteArray> handed;
        if (handed_variable(name.toLocal8Bit(), handed)) return QString::fromLocal8Bit(*handed);
        const char* value = std::getenv(name.toLocal8Bit().constData());
        if (value == nullptr) return std::nullopt;
        return QString::fromLocal8Bit(value);
    }

    QString home_folder() const override {
        // An elevated copy's HOME is root's: it works in the folders of the user it acts for.
        if (const std::optional<unsigned> invoking = invoking_user_id()) {
            const std::optional<UserEntry> entry = user_entry(*invoking);
            if (!entry || entry->home.isEmpty()) {
                throw std::runtime_error("Cannot determine the home folder of user " +
                                         std::to_string(*invoking));
            }
            return entry->home;
        }
        if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
            return QString::fromLocal8Bit(home);
        }
        if (const passwd* entry = ::getpwuid(::geteuid()); entry != nullptr && entry->pw_dir != nullptr) {
            return QString::fromLocal8Bit(entry->pw_dir);
        }
        throw std::runtime_error("Cannot determine the home folder");
    }

    qint64 current_pid() const override { return static_cast<qint64>(::getpid()); }
    unsigned current_user_id() const override { return static_cast<unsigned>(::geteuid()); }
    QStringList settle_session_environment(const QStringList& arguments) override {
        return platform::settle_session_environment(arguments);
    }

    // ---- Processes: list and terminate -----------------------------------------------------------------
    std::vector<ProcessInfo> list_processes() const override {
        std::vector<ProcessInfo> processes;
        const QStringList entries =
            QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        for (const QString& entry : entries) {
            bool numeric = false;
            const qint64 pid = entry.toLongLong(&numeric);
            if (!numeric || pid <= 0) continue;
            const QString folder = QStringLiteral("/proc/") + entry;
            ProcessInfo info;
            info.pid = pid;
            info.executable_path = proc_executable(folder);
            if (!info.executable_path.isEmpty()) {
                info.image_name = QFileInfo(info.executable_path).fileName();
            } else {
                QFile comm(folder + QStringLiteral("/comm"));
                // A process that ended between the listing and this read is simply left out.
                if (!comm.open(QIODevice::ReadOnly)) continue;
                info.image_name = QString::fromLocal8Bit(comm.readAll()).trimmed();
            }
            info.parent_pid = proc_parent_pid(folder);
            info.owner_id = proc_owner(folder);
            info.working_dir = proc_link(folder, QStringLiteral("cwd"));
            info.same_user = info.owner_id.value_or(QFileInfo(folder).ownerId()) == acting_user_id();
            processes.push_back(std::move(info));
        }
        return processes;
    }

    bool kill_process(qint64 pid) const override {
        if (pid <= 0) return false;
        return ::kill(static_cast<pid_t>(pid), SIGKILL) == 0;
    }

    // ---- Child processes and the configuration pipe ----------------------------------------------------
    std::unique_ptr<ChildProcess> start_hidden_child(const ChildSpec& spec) override {
        if (spec.terminal_output) return start_terminal_child(spec);
        const std::string program = spec.program.toStdString();
        int out[2];
        int err[2];
        if (::pipe2(out, O_CLOEXEC) != 0) throw_errno("Failed to start " + program, errno);
        if (::pipe2(err, O_CLOEXEC) != 0) {
            const int error = errno;
            ::close(out[0]);
            ::close(out[1]);
            throw_errno("Failed to start " + program, error);
        }

        pid_t pid = 0;
        SpawnRequest request = spawn_request(spec);
        request.stdout_fd = out[1];
        request.stderr_fd = err[1];
        const int result = spawn_child(request, pid);
        ::close(out[1]);
        ::close(err[1]);
        if (result != 0) {
            ::close(out[0]);
            ::close(err[0]);
            throw_errno("Failed to start " + program, result);
        }
        return std::make_unique<PosixChildProcess>(pid, out[0], err[0]);
    }

    std::unique_ptr<ConfigPipe> serve_config_once(const QString& name, QByteArray content) override {
        return std::make_unique<PosixConfigPipe>(name.toStdString(), std::move(content));
    }

private:
    [[noreturn]] static void throw_errno(const std::string& what, int error) {
        throw std::runtime_error(what + ": " + std::strerror(error));
    }

    // The program, its arguments and its working folder; the outputs are the caller's.
    static SpawnRequest spawn_request(const ChildSpec& spec) {
        SpawnRequest request;
        request.program = spec.program.toStdString();
        request.arguments.push_back(request.program);
        for (const QString& argument : spec.arguments) request.arguments.push_back(argument.toStdString());
        request.working_dir = spec.working_dir.toStdString();
        // Root's own children (the core) take nothing the user's copy handed over.
        request.environment = root_child_environment();
        return request;
    }

    // The child in a session of its own, with a fresh pseudo-terminal as its controlling terminal and as its
    // standard output and standard error; standard input stays /dev/null. When the child ends, what it
    // started on the terminal receives SIGHUP, so the stream ends with it; when this program goes away
    // first, the closed terminal sends the child SIGHUP.
    static std::unique_ptr<ChildProcess> start_terminal_child(const ChildSpec& spec) {
        const std::string program = spec.program.toStdString();
        const std::string failure = "Failed to start " + program;
        const int terminal = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (terminal < 0) throw_errno(failure, errno);
        std::array<char, 128> terminal_name{};
        if (::grantpt(terminal) != 0 || ::unlockpt(terminal) != 0 ||
            ::ptsname_r(terminal, terminal_name.data(), terminal_name.size()) != 0) {
            const int error = errno;
            ::close(terminal);
            throw_errno(failure, error);
        }
        // A terminal without a size makes width-filling output (progress bars) collapse or wrap oddly.
        const winsize size{TERMINAL_ROWS, TERMINAL_COLUMNS, 0, 0};
        ::ioctl(terminal, TIOCSWINSZ, &size);

        pid_t pid = 0;
        SpawnRequest request = spawn_request(spec);
        request.terminal = terminal_name.data();
        const int result = spawn_child(request, pid);
        if (result != 0) {
            ::close(terminal);
            throw_errno(failure, result);
        }
        return std::make_unique<PosixChildProcess>(pid, terminal, -1);
    }

    static constexpr unsigned short TERMINAL_ROWS = 24;
    static constexpr unsigned short TERMINAL_COLUMNS = 80;

    // A read end of a pipe or a pseudo-terminal; without a descriptor (-1), a stream that ends at once.
    class PosixOutputStream final : public OutputStream {
    public:
        explicit PosixOutputStream(int fd) : fd_(fd) {}
        ~PosixOutputStream() override {
            if (fd_ >= 0) ::close(fd_);
        }
        PosixOutputStream(const PosixOutputStream&) = delete;
        PosixOutputStream& operator=(const PosixOutputStream&) = delete;

        std::size_t read(char* buffer, std::size_t size) override {
            if (fd_ < 0) return 0;
            for (;;) {
                const ssize_t n = ::read(fd_, buffer, size);
                if (n >= 0) return static_cast<std::size_t>(n);
                // A pseudo-terminal reports the end, once every writer has gone, as EIO.
                if (errno == EIO) return 0;
                if (errno != EINTR) throw_errno("Failed to read child output", errno);
            }
        }

    private:
        const int fd_;
    };

    class PosixChildProcess final : public ChildProcess {
    public:
        PosixChildProcess(pid_t pid, int stdout_fd, int stderr_fd)
            : pid_(pid),
              pidfd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))),
              stdout_(std::make_shared<PosixOutputStream>(stdout_fd)),
              stderr_(std::make_shared<PosixOutputStream>(stderr_fd)) {}
        ~PosixChildProcess() override {
            has_exited();  // reaps a finished child, so it leaves no zombie
            if (pidfd_ >= 0) ::close(pidfd_);
        }
        PosixChildProcess(const PosixChildProcess&) = delete;
        PosixChildProcess& operator=(const PosixChildProcess&) = delete;

        qint64 pid() const override { return pid_; }

        bool has_exited() override {
            std::lock_guard lock(mutex_);
            return reap_locked();
        }

        bool wait_for_exit(std::chrono::milliseconds timeout) override {
            const auto deadline = std::chrono::steady_clock::now() + timeout;
            for (;;) {
                if (has_exited()) return true;
                const auto left =
                    std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
                if (left.count() <= 0) return false;
                if (pidfd_ >= 0) {
                    // The pidfd turns readable the moment the process exits.
                    pollfd fd{pidfd_, POLLIN, 0};
                    ::poll(&fd, 1, static_cast<int>(std::min<qint64>(left.count(), 60'000)));
                } else {
                    std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(5)));
                }
            }
        }

        std::optional<int> exit_code() override {
            std::lock_guard lock(mutex_);
            reap_locked();
            return exit_code_;
        }

        void terminate() override { send(SIGTERM); }
        void kill() override { send(SIGKILL); }

        std::shared_ptr<OutputStream> standard_output() override { return stdout_; }
        std::shared_ptr<OutputStream> standard_error() override { return stderr_; }

    private:
        bool reap_locked() {
            if (exit_code_) return true;
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
            exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
            return true;
        }

        void send(int signal) {
            // Under the lock the child cannot be reaped, and its id reused, between the test and the signal.
            std::lock_guard lock(mutex_);
            if (!reap_locked()) ::kill(pid_, signal);
        }

        const pid_t pid_;
        const int pidfd_;
        std::mutex mutex_;
        std::optional<int> exit_code_;
        const std::shared_ptr<PosixOutputStream> stdout_;
        const std::shared_ptr<PosixOutputStream> stderr_;
    };

    // A FIFO in a fresh 0700 folder (so no other user can open it), served by its own thread and removed
    // with the folder when the serving ends.
    class PosixConfigPipe final : public ConfigPipe {
    public:
        PosixConfigPipe(const std::string& name, QByteArray content) : content_(std::move(content)) {
            // The process id in the name tells a later run whether the folder's maker is gone.
            std::string folder =
                private_base_folder() + "/mossgate-" + std::to_string(::getpid()) + "-XXXXXX";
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
                    only_pipes = only_pipes && ::lstat(path.constData(), &entry_info) == 0 &&
                                 S_ISFIFO(entry_info.st_mode);
                }
                if (!only_pipes) continue;
                for (const QString& entry : entries)
                    ::unlink((folder + '/' + QFile::encodeName(entry)).constData());
                if (::rmdir(folder.constData()) == 0) ++removed;
            }
            return removed;
        }

    private:
        // Another user's process still counts: the system refuses the signal, it does not deny the process.
        static bool process_alive(qint64 pid) {
            return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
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
                const ssize_t n = ::write(fd, content_.constData() + done,
                                          static_cast<std::size_t>(content_.size() - done));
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

public:
    int remove_abandoned_config_pipes() const override { return PosixConfigPipe::remove_abandoned(); }

    std::unique_ptr<ProgramFile> root_only_program(const QString& installed) const override {
        return posix_root_only_program(installed);
    }

    // ---- Data protection: protect and unprotect a small secret ------------------------------------------
    QByteArray protect_data(const QByteArray& secret, const QString& description) const override {
        return machine_protect(secret, description);
    }
    QByteArray unprotect_data(const QByteArray& blob) const override { return machine_unprotect(blob); }

    // ---- Shell: administrator rights, elevated restart, URLs and files ---------------------------------
    bool is_admin() const override { return ::geteuid() == 0; }
    // Started through pkexec: root, working for the user named in PKEXEC_UID. A desktop run as root is not.
    bool runs_elevated_for_user() const override { return invoking_user_id().has_value(); }

    ElevationOutcome start_elevated(const QString& program, const QStringList& arguments,
                                    const QString& runtime_root, std::stop_token stop) const override {
        const QString pkexec = QStandardPaths::findExecutable(QStringLiteral("pkexec"));
        if (pkexec.isEmpty()) return {false, QStringLiteral("pkexec not found")};
        // pkexec runs the program itself, so its prompt names the program. It clears the environment: what
        // the elevated copy needs of this one goes along as arguments, which that copy checks (see Handover):
        // the local display and its authority, so it can show its window; the session's bus, for the
        // desktop tools it runs as this user; the service override and the authorities this user trusts, so
        // it reaches the same service; and the runtime folder, named explicitly so that it works in this
        // user's folder and not in root's. Every value stays one argument of its own.
        SpawnRequest request;
        request.program = QFile::encodeName(pkexec).toStdString();
        request.arguments = {request.program, QFile::encodeName(program).toStdString()};
        for (std::string& handed : handover_arguments(QFile::encodeName(runtime_root)))
            request.arguments.push_back(std::move(handed));
        for (const QString& argument : arguments)
            request.arguments.push_back(argument.toLocal8Bit().toStdString());
        // The copy outlives this one; it reports to the same error stream.
        request.lifetime = SpawnRequest::Lifetime::OutlivesParent;
        const int null_output = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        const int output = ::fcntl(STDERR_FILENO, F_GETFD) >= 0 ? STDERR_FILENO : null_output;
        request.stdout_fd = output;
        request.stderr_fd = output;
        ElevationPrompt prompt;
        // A stop ends the prompt on the thread that asks for it, or keeps it from starting.
        const std::stop_callback ending(stop, [&prompt] { prompt.end(); });
        const int error = output < 0 ? EBADF : prompt.start(request);
        if (null_output >= 0) ::close(null_output);
        if (error == ECANCELED) return {false, ElevationPrompt::ENDED};
        if (error != 0)
            return {false,
                    QStringLiteral("cannot start pkexec: ") + QString::fromLocal8Bit(std::strerror(error))};
        return prompt.wait_for_answer();
    }

    // A pkexec of this process, from its start until the user's answer turns it into the elevated copy or
    // ends it. pkexec asks for authorisation, then turns into the program in the same process: the copy runs
    // once the process no longer bears pkexec's name. A refused authorisation or a program that cannot start
    // ends the process while it still is pkexec.
    class ElevationPrompt {
    public:
        static inline const QString ENDED =
            QStringLiteral("the elevation prompt was closed as the program quits");

        ElevationPrompt() = default;
        ElevationPrompt(const ElevationPrompt&) = delete;
        ElevationPrompt& operator=(const ElevationPrompt&) = delete;

        // Starts pkexec; ECANCELED once ended, else 0 or the error number of the start. Under the lock, so
        // that an end() meanwhile either comes first and keeps it from starting, or finds it started.
        int start(const SpawnRequest& request) {
            std::lock_guard lock(mutex_);
            if (stopped_) return ECANCELED;
            pid_t pid = 0;
            const int error = spawn_child(request, pid);
            if (error == 0) pid_ = pid;
            return error;
        }

        // Like the system's own elevation prompt, this waits for the user's answer; a prompt left unanswered
        // for too long is given up and ended.
        ElevationOutcome wait_for_answer() {
            const QDeadlineTimer deadline(ANSWER_WAIT_MS);
            for (;;) {
                {
                    std::lock_guard lock(mutex_);
                    if (reap_locked()) return {false, ended_by_stop_ ? ENDED : describe_end()};
                    const QByteArray name = name_locked();
                    if (!name.isEmpty() && name != "pkexec") return {true, {}};
                }
                if (deadline.hasExpired()) {
                    end_prompt();
                    std::lock_guard lock(mutex_);
                    if (!reap_locked() && name_locked() != "pkexec") return {true, {}};
                    return {false, QStringLiteral("no answer to the elevation prompt within %1 s")
                                       .arg(ANSWER_WAIT_MS / 1000)};
                }
                QThread::msleep(POLL_MS);
            }
        }

        // The program quits: a prompt still open is ended and waited for. Once authorised, pkexec runs as
        // root and is no longer a prompt (this user may no longer signal it): the copy is on its way and is
        // left alone at once.
        void end() {
            {
                std::lock_guard lock(mutex_);
                stopped_ = true;
                if (pid_ == 0 || reap_locked() || name_locked() != "pkexec") return;
                ended_by_stop_ = true;
            }
            end_prompt();
        }

    private:
        static constexpr int ANSWER_WAIT_MS = 120'000;
        static constexpr unsigned long POLL_MS = 20;
        // How long the prompt has to go after SIGTERM, and then after SIGKILL.
        static constexpr int TERMINATE_WAIT_MS = 2000;
        static constexpr int KILL_WAIT_MS = 1000;

        // Asks the prompt to go, then forces it; returns once it has gone or the waits passed, and at once
        // when it can no longer be ended: authorised, pkexec is root, and this user's signal is refused.
        void end_prompt() {
            for (const auto& [signal, wait_ms] :
                 {std::pair{SIGTERM, TERMINATE_WAIT_MS}, std::pair{SIGKILL, KILL_WAIT_MS}}) {
                {
                    std::lock_guard lock(mutex_);
                    if (reap_locked()) return;
                    if (name_locked() != "pkexec") return;
                    if (::kill(pid_, signal) != 0 && errno == EPERM) {
                        ended_by_stop_ = false;
                        return;
                    }
                }
                const QDeadlineTimer deadline(wait_ms);
                while (!deadline.hasExpired()) {
                    {
                        std::lock_guard lock(mutex_);
                        if (reap_locked()) return;
                    }
                    QThread::msleep(5);
                }
            }
        }

        // Under the lock the child cannot be reaped, and its id reused, between a test and a signal.
        bool reap_locked() {
            if (status_) return true;
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
            status_ = status;
            return true;
        }

        // "pid (name) state ...": the name may hold blanks and parentheses. Empty when unreadable.
        QByteArray name_locked() const {
            QFile stat(QStringLiteral("/proc/%1/stat").arg(pid_));
            if (!stat.open(QIODevice::ReadOnly)) return {};
            const QByteArray text = stat.readAll();
            const qsizetype open = text.indexOf('(');
            const qsizetype close = text.lastIndexOf(')');
            if (open < 0 || close < open) return {};
            return text.mid(open + 1, close - open - 1);
        }

        QString describe_end() const {
            if (WIFSIGNALED(*status_))
                return QStringLiteral("pkexec was ended by signal %1").arg(WTERMSIG(*status_));
            return QStringLiteral("pkexec exited with status %1").arg(WEXITSTATUS(*status_));
        }

        std::mutex mutex_;
        pid_t pid_ = 0;
        std::optional<int> status_;
        bool stopped_ = false;
        bool ended_by_stop_ = false;
    };

    void hand_over_to_user(const QString& path) const override {
        const std::optional<unsigned> invoking = invoking_user_id();
        if (!invoking) return;
        // The folder itself, opened without following a link: a name swapped meanwhile never passes
        // something else to the user.
        const int fd = open_retrying(QFile::encodeName(path).constData(),
                                     O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) throw_hand_over_failure(path, *invoking, errno);
        const int error = change_owner(fd, *invoking);
        ::close(fd);
        if (error != 0) throw_hand_over_failure(path, *invoking, error);
    }

    void hand_over_open_file(const QFileDevice& file, const QString& path) const override {
        const std::optional<unsigned> invoking = invoking_user_id();
        if (!invoking) return;
        const int error = change_owner(file.handle(), *invoking);
        if (error != 0) throw_hand_over_failure(path, *invoking, error);
    }

    // 0, or the system's error.
    static int change_owner(int fd, unsigned user) {
        const std::optional<UserEntry> entry = user_entry(user);
        const gid_t group = entry ? static_cast<gid_t>(entry->group_id) : static_cast<gid_t>(-1);
        return ::fchown(fd, static_cast<uid_t>(user), group) == 0 ? 0 : errno;
    }

    [[noreturn]] static void throw_hand_over_failure(const QString& path, unsigned user, int error) {
        throw std::runtime_error("Cannot hand " + path.toStdString() + " over to user " +
                                 std::to_string(user) + ": " + std::strerror(error));
    }

    bool open_url(const QUrl& url) const override {
        // A desktop handler would also open local files and run other schemes; only web addresses go through.
        const QString scheme = url.scheme().toLower();
        if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) return false;
        return open_on_desktop(url);
    }

    bool open_file(const QString& path, const QString& folder) const override {
        const auto file = regular_file_inside(path, folder);
        // The desktop opens it with the handler for its type, as a double click would; nothing runs it here.
        return file && open_on_desktop(QUrl::fromLocalFile(*file));
    }

    // An elevated copy hands the address to the desktop's opener run as the user it acts for: a browser or
    // viewer started as root would write root's files into that user's session.
    static bool open_on_desktop(const QUrl& url) {
        const std::optional<DesktopUser> user = desktop_user();
        if (!user) return QDesktopServices::openUrl(url);
        const QString opener = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
        if (opener.isEmpty()) return false;
        SpawnRequest request;
        request.program = QFile::encodeName(opener).toStdString();
        request.arguments = {request.program, url.toString(QUrl::FullyEncoded).toStdString()};
        request.working_dir = "/";
        request.identity = identity_of(*user);
        request.environment = environment_of(*user);
        // The handler lives on after this program, and nobody waits for it.
        request.lifetime = SpawnRequest::Lifetime::Detached;
        const int null_output = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null_output < 0) return false;
        request.stdout_fd = null_output;
        request.stderr_fd = null_output;
        pid_t pid = 0;
        const int error = spawn_child(request, pid);
        ::close(null_output);
        return error == 0;
    }

    static SpawnRequest::Identity identity_of(const DesktopUser& user) {
        return {static_cast<uid_t>(user.user_id), static_cast<gid_t>(user.group_id),
                std::vector<gid_t>(user.groups.begin(), user.groups.end())};
    }

    static std::vector<std::string> environment_of(const DesktopUser& user) {
        std::vector<std::string> environment;
        environment.reserve(static_cast<std::size_t>(user.environment.size()));
        for (const QString& entry : user.environment)
            environment.push_back(entry.toLocal8Bit().toStdString());
        return environment;
    }

    // ---- Small downloads: a blocking fetch for images ----------------------------------------------------
    QByteArray fetch_image(const ImageFetch& fetch) const override { return fetch_image_blocking(fetch); }

    // ---- Files the user names ---------------------------------------------------------------------------
    UserFileRead read_user_file(const QString& path, qint64 limit) const override {
        return read_file_as_user(QFile::encodeName(path), limit);
    }
    UserFolderRead read_user_folder(const QString& path, const UserFolderLimits& limits) const override {
        return read_folder_as_user(QFile::encodeName(path), limits);
    }

    // ---- System proxy settings -------------------------------------------------------------------------
    ProxyResetResult clear_system_proxy() const override {
        // Only a GNOME-style desktop keeps a system proxy the core may have set; elsewhere there is nothing
        // to reset.
        const QString gsettings = gsettings_program();
        if (gsettings.isEmpty()) return {};
        return proxy_reset_outcome(run_desktop_tool(gsettings, PROXY_RESET_ARGUMENTS, GSETTINGS_WAIT));
    }

    QCoro::Task<ProxyResetResult> clear_system_proxy_async() const override {
        const QString gsettings = gsettings_program();
        if (gsettings.isEmpty()) co_return ProxyResetResult{};
        auto running = run_desktop_tool_async(gsettings, PROXY_RESET_ARGUMENTS, GSETTINGS_WAIT);
        const DesktopToolOutcome outcome = co_await std::move(running);
        co_return proxy_reset_outcome(outcome);
    }

    using Failure = ProxyResetResult::Failure;
    static inline const QStringList PROXY_RESET_ARGUMENTS{QStringLiteral("set"),
                                                          QStringLiteral("org.gnome.system.proxy"),
                                                          QStringLiteral("mode"), QStringLiteral("none")};
    // How long gsettings may take before it is ended.
    static constexpr std::chrono::milliseconds GSETTINGS_WAIT{10'000};

    // What a gsettings run reports.
    static ProxyResetResult proxy_reset_outcome(const DesktopToolOutcome& outcome) {
        switch (outcome.end) {
            case DesktopToolOutcome::End::FailedToStart:
                return {Failure::Change, QStringLiteral("cannot start gsettings: ") + outcome.failure};
            case DesktopToolOutcome::End::TimedOut:
                return {Failure::Change, QStringLiteral("gsettings timed out")};
            case DesktopToolOutcome::End::Exited:
                break;
        }
        if (outcome.signal == 0 && outcome.exit_code == 0) return {};
        QString message = QString::fromUtf8(outcome.error_output).trimmed();
        if (message.isEmpty()) {
            message = outcome.signal != 0
                          ? QStringLiteral("gsettings was ended by signal %1").arg(outcome.signal)
                          : QStringLiteral("gsettings exited with status %1").arg(outcome.exit_code);
        }
        return {Failure::Change, message};
    }

    // The core would also set a desktop's proxy through other tools, but only what the reset above can undo
    // may be set: a proxy left behind by a core that died would cut the user off.
    bool can_set_system_proxy() const override { return !gsettings_program().isEmpty(); }

    static QString gsettings_program() { return QStandardPaths::findExecutable(QStringLiteral("gsettings")); }

    // ---- The tunnel core -------------------------------------------------------------------------------
    // The core creates its interface through the kernel, which refuses a name in use with EBUSY.
    QString tun_name_taken_text() const override { return QStringLiteral("device or resource busy"); }

    // ---- Desktop notifications -------------------------------------------------------------------------
    // The freedesktop notification service on the session bus.
    void show_notification(const QString& app_name, const QString& title, const QString& message,
                           NotificationFailure on_failure) override {
        send_desktop_notification(session_bus(), app_name, title, message, std::move(on_failure));
    }

    // pkexec drops the session bus's address, and the bus library would then start a bus of root's own
    // (dbus-launch, as root): an elevated copy talks to the invoking user's bus, which lets root in, or to
    // none.
    static QDBusConnection session_bus() {
        const std::optional<DesktopUser> user = desktop_user();
        if (!user) return QDBusConnection::sessionBus();
        static const QString variable = QStringLiteral("DBUS_SESSION_BUS_ADDRESS=");
        for (const QString& entry : user->environment) {
            if (entry.startsWith(variable)) {
                return QDBusConnection::connectToBus(entry.mid(variable.size()),
                                                     QStringLiteral("mossgate-user-session"));
            }
        }
        return QDBusConnection(QStringLiteral("mossgate-no-user-session"));
    }

    // ---- Open files ------------------------------------------------------------------------------------
    std::optional<OpenFileLimit> raise_open_file_limit() override { return raise_posix_open_file_limit(); }
    std::optional<std::size_t> open_file_room() const override { return posix_open_file_room(); }

    // ---- Termination requests --------------------------------------------------------------------------
    std::unique_ptr<TerminationWatch> watch_termination_requests(std::function<void()> on_request) override {
        return watch_posix_termination_signals(std::move(on_request));
    }

    // ---- User-interface languages ----------------------------------------------------------------------
    // POSIX has no UI language ids; the default locale comes from the environment as the C library reads it
    // (LC_ALL, then LC_CTYPE, then LANG), the current one from the character-type category.
    QStringList user_interface_languages() const override {
        QStringList names;
        for (const char* variable : {"LC_ALL", "LC_CTYPE", "LANG"}) {
            const char* value = std::getenv(variable);
            if (value == nullptr || value[0] == '\0') continue;
            if (auto name = locale_language(value)) names.append(*name);
            break;
        }
        if (const char* current = std::setlocale(LC_CTYPE, nullptr); current != nullptr) {
            if (auto name = locale_language(current)) names.append(*name);
        }
        return names;
    }

    // The language part of a locale name such as "zh_CN.UTF-8" or "sr_RS@latin"; nothing for the C locale.
    static std::optional<QString> locale_language(const char* locale_name) {
        const std::string_view name(locale_name);
        const std::string_view language = name.substr(0, name.find_first_of(".@"));
        if (language.empty() || language == "C" || language == "POSIX") return std::nullopt;
        return QString::fromLocal8Bit(language.data(), static_cast<qsizetype>(language.size()));
    }
};

Platform* g_replacement = nullptr;

}  // namespace

Platform& system_platform() {
    static PosixPlatform instance;
    return instance;
}

Platform& platform() {
    return g_replacement != nullptr ? *g_replacement : system_platform();
}

void set_platform(Platform* replacement) {
    g_replacement = replacement;
}

namespace {

[[noreturn]] void fail_with(int code) {
    throw std::runtime_error(std::generic_category().message(code));
}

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

// One descriptor, closed with the object.
class Descriptor {
public:
    Descriptor() = default;
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() { reset(); }
    Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

// A folder on the way to a name is missing: nothing can stand at the name.
class MissingFolder : public std::runtime_error {
public:
    MissingFolder() : std::runtime_error(std::generic_category().message(ENOENT)) {}
};

int openat_retrying(int folder, const char* name, int flags, mode_t mode = 0) {
    int fd = -1;
    do {
        fd = ::openat(folder, name, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Gives what this process has just made to the user it acts for, through its descriptor; 0 or the error.
int hand_over_descriptor(int fd) {
    const std::optional<unsigned> invoking = invoking_user_id();
    if (!invoking) return 0;
    const std::optional<UserEntry> entry = user_entry(*invoking);
    const gid_t group = entry ? static_cast<gid_t>(entry->group_id) : static_cast<gid_t>(-1);
    return ::fchown(fd, static_cast<uid_t>(*invoking), group) == 0 ? 0 : errno;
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

// A path as the walk compares it: absolute and without "." and ".." parts; links are left as they are.
QString clean_absolute(const QString& path) {
    return QDir::cleanPath(QFileInfo(path).absoluteFilePath());
}

// The runtime folder: its path as given and the descriptor opened once for it.
struct RuntimeFolder {
    QString path;
    Descriptor folder;
};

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
        open_runtime_folder(root->path);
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

// The folder that holds the last part of `path`, and that part.
struct Located {
    Descriptor folder;
    QByteArray name;
};

// Reaches the folder that holds `path`: below the runtime folder from its descriptor, one level at a time and
// never through a link (creating missing or unfit levels when asked); elsewhere as the system resolves it.
Located locate(const QString& path, bool create = false, std::vector<RemovedFolderEntry>* removed = nullptr) {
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

bool same_entry(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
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

// Empties the folder open as `fd`, never following a link and never leaving the file system `device`; a
// folder inside is emptied the same way before it goes. `depth` bounds how far down it goes.
void empty_folder(int fd, dev_t device, int depth) {
    constexpr int MAX_DEPTH = 64;
    if (depth > MAX_DEPTH) fail_with(ELOOP);
    // The names first, then the removals: a listing that changes under it may skip or repeat names.
    std::vector<QByteArray> names;
    {
        const int listing = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (listing < 0) fail_with(errno);
        DIR* dir = ::fdopendir(listing);
        if (dir == nullptr) {
            const int code = errno;
            ::close(listing);
            fail_with(code);
        }
        ::rewinddir(dir);
        while (const dirent* entry = ::readdir(dir)) {
            const QByteArray name(entry->d_name);
            if (name != "." && name != "..") names.push_back(name);
        }
        ::closedir(dir);
    }
    for (const QByteArray& name : names) {
        struct stat found{};
        if (::fstatat(fd, name.constData(), &found, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;
            fail_with(errno);
        }
        if (S_ISDIR(found.st_mode)) {
            if (found.st_dev != device) fail_with(EXDEV);
            Descriptor inner(openat_retrying(fd, name.constData(),
                                             O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
            if (inner.get() < 0) fail_with(errno);
            struct stat opened{};
            if (::fstat(inner.get(), &opened) != 0) fail_with(errno);
            if (!same_entry(opened, found)) fail_with(EAGAIN);
            empty_folder(inner.get(), device, depth + 1);
            if (::unlinkat(fd, name.constData(), AT_REMOVEDIR) != 0 && errno != ENOENT) fail_with(errno);
        } else if (::unlinkat(fd, name.constData(), 0) != 0 && errno != ENOENT) {
            fail_with(errno);
        }
    }
}

}  // namespace

void open_runtime_folder(const QString& path) {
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
    if (!invoking_user_id()) create_resolved_folders(clean);
    auto folder = std::make_shared<RuntimeFolder>();
    folder->path = clean;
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
    if (info.st_uid != acting_user_id()) {
        throw std::runtime_error("it belongs to user " + std::to_string(info.st_uid) + ", not to user " +
                                 std::to_string(acting_user_id()));
    }
    std::lock_guard lock(runtime_folder_mutex());
    runtime_folder_slot() = std::move(folder);
}

void forget_runtime_folder() {
    std::lock_guard lock(runtime_folder_mutex());
    runtime_folder_slot().reset();
}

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
        if (::renameat2(folder, fresh.constData(), folder, name.constData(), RENAME_NOREPLACE) != 0) {
            const int error = errno;
            discard();
            if (error == EEXIST) continue;  // another copy was first: examined in the next round
            throw failure(std::strerror(error));
        }
        return std::make_unique<PosixFileLock>(path, made.release());
    }
    throw failure(std::strerror(EAGAIN));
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
    const int parent = located.folder.get();
    const char* name = located.name.constData();
    struct stat found{};
    if (::fstatat(parent, name, &found, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return false;
        fail_with(errno);
    }
    if (!S_ISDIR(found.st_mode)) return false;
    struct stat above{};
    if (::fstat(parent, &above) != 0) fail_with(errno);
    if (found.st_dev != above.st_dev) fail_with(EXDEV);  // something mounted there is not ours to empty
    const Descriptor folder(
        openat_retrying(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (folder.get() < 0) fail_with(errno);
    struct stat opened{};
    if (::fstat(folder.get(), &opened) != 0) fail_with(errno);
    // Swapped for another folder meanwhile: nothing is removed from one that was never looked at.
    if (!same_entry(opened, found)) fail_with(EAGAIN);
    empty_folder(folder.get(), opened.st_dev, 0);
    if (::unlinkat(parent, name, AT_REMOVEDIR) != 0 && errno != ENOENT) fail_with(errno);
    return true;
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
    // As much room as the file holds now, and one byte more to see it grow.
    QByteArray content;
    content.resize(static_cast<qsizetype>(info.st_size) + 1);
    qint64 done = 0;
    for (;;) {
        if (done == content.size()) {
            if (done > limit) return too_large(done);
            content.resize(static_cast<qsizetype>(std::min<qint64>(done * 2 + 1, limit + 1)));
        }
        const ssize_t n =
            ::read(fd.get(), content.data() + done, static_cast<std::size_t>(content.size() - done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return refuse(std::generic_category().message(errno));
        }
        if (n == 0) break;
        done += n;
    }
    if (done > limit) return too_large(done);
    content.truncate(static_cast<qsizetype>(done));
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
