// Child processes on POSIX: starting one with its outputs on pipes or on a terminal of its own, reading those
// outputs, waiting for its end and ending it.
#include "mossgate/platform/child_process_posix.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QFile>
#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mossgate/platform/acting_user_posix.h"
#include "mossgate/platform/child_spawner_posix.h"
#include "mossgate/platform/desktop_user_posix.h"
#include "mossgate/platform/posix_support.h"
#include "mossgate/platform/root_programs_posix.h"
#include "mossgate/platform/spawn_as_user_posix.h"

namespace mossgate::platform {

namespace {

using ChildProcess = Platform::ChildProcess;
using ChildSpec = Platform::ChildSpec;
using OutputStream = Platform::OutputStream;

constexpr unsigned short TERMINAL_ROWS = 24;
constexpr unsigned short TERMINAL_COLUMNS = 80;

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
          pidfd_(open_pidfd(pid)),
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
        return wait_for_child(pid_, pidfd_, timeout) && has_exited();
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

// The environment of a program an elevated copy runs as root: the system's, never a value the user handed on.
std::vector<std::string> roots_environment() {
    const std::optional<UserEntry> root = user_entry(0);
    const QString home = root && !root->home.isEmpty() ? root->home : QStringLiteral("/");
    return {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
            "HOME=" + QFile::encodeName(home).toStdString()};
}

// The program, its arguments, its working folder and, in an elevated copy, whom it runs as and with what
// environment; the outputs are the caller's.
SpawnRequest spawn_request(const ChildSpec& spec) {
    SpawnRequest request;
    request.program = spec.program.toStdString();
    request.arguments.push_back(request.program);
    for (const QString& argument : spec.arguments) request.arguments.push_back(argument.toStdString());
    request.working_dir = spec.working_dir.toStdString();
    if (!invoking_user_id()) return request;
    if (!spec.as_acting_user) {
        request.environment = roots_environment();
        // The run's folder (root's core works in it) stays locked while a root child of the run lives, even
        // when this copy was killed: another run's start-up removes only folders whose lock it can take.
        request.kept_fd = posix_run_folder_lock();
        return request;
    }
    // What needs no root runs as the user, in their session, as desktop tools do.
    if (const std::optional<DesktopUser> user = desktop_user()) run_as(request, *user);
    return request;
}

// The child in a session of its own, with a fresh pseudo-terminal as its controlling terminal and as its
// standard output and standard error; standard input stays /dev/null. When the child ends, what it
// started on the terminal receives SIGHUP, so the stream ends with it; when this program goes away
// first, the closed terminal sends the child SIGHUP.
std::unique_ptr<ChildProcess> start_terminal_child(const ChildSpec& spec) {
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
    // A child of another user's opens the terminal after it took that identity: the terminal is theirs.
    if (request.identity &&
        ::chown(terminal_name.data(), request.identity->user_id, static_cast<gid_t>(-1)) != 0) {
        const int error = errno;
        ::close(terminal);
        throw_errno(failure, error);
    }
    request.terminal = terminal_name.data();
    const int result = spawn_child(request, pid);
    if (result != 0) {
        ::close(terminal);
        throw_errno(failure, result);
    }
    return std::make_unique<PosixChildProcess>(pid, terminal, -1);
}

}  // namespace

std::unique_ptr<Platform::ChildProcess> start_posix_child(const Platform::ChildSpec& spec) {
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

}  // namespace mossgate::platform
