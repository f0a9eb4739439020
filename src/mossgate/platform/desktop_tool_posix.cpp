#include "mossgate/platform/desktop_tool_posix.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoro/QCoroFuture>
#include <QDeadlineTimer>
#include <QFile>
#include <QObject>
#include <QPromise>
#include <QSocketNotifier>
#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "mossgate/platform/acting_user_posix.h"
#include "mossgate/platform/child_spawner_posix.h"
#include "mossgate/platform/desktop_user_posix.h"
#include "mossgate/platform/posix_support.h"
#include "mossgate/platform/spawn_as_user_posix.h"

namespace mossgate::platform {

namespace {

// How long an overrunning tool's group has to end after SIGTERM, and then after SIGKILL.
constexpr std::chrono::milliseconds TERMINATE_WAIT{1000};
constexpr std::chrono::milliseconds KILL_WAIT{1000};
// How much of the tool's error output is kept for the report.
constexpr qsizetype ERROR_OUTPUT_CAP = 16 * 1024;
// Where the system offers no process descriptor, how often a wait looks at the tool.
constexpr int POLL_MS = 10;

// Waits up to `bound` for the tool behind `pidfd` to end, then reaps it; false when it still runs.
bool reap_within(pid_t pid, int pidfd, std::chrono::milliseconds bound) {
    wait_for_child(pid, pidfd, bound);
    int status = 0;
    return ::waitpid(pid, &status, WNOHANG) != 0;
}

// The tools whose run has not reaped them yet. A run awaited by a coroutine that the loop never resumes (the
// program quit meanwhile) would leave its tool behind: what is left here as the program ends is ended with
// its group and reaped, also by an end that skips the libraries' clean-up (std::quick_exit). A tool that
// comes in after that end (its start was under way) is ended at once.
class RunningTools {
public:
    static RunningTools& instance() {
        // Never destroyed: the spawner thread may hand in a tool while the program's statics go.
        static RunningTools* const tools = new RunningTools();
        return *tools;
    }

    void end_all() {
        const std::lock_guard lock(mutex_);
        ended_ = true;
        for (const pid_t pid : pids_) end(pid);
        pids_.clear();
    }

    void add(pid_t pid) {
        const std::lock_guard lock(mutex_);
        if (ended_) {
            end(pid);
            return;
        }
        pids_.insert(pid);
    }
    void remove(pid_t pid) {
        const std::lock_guard lock(mutex_);
        pids_.erase(pid);
    }

    RunningTools(const RunningTools&) = delete;
    RunningTools& operator=(const RunningTools&) = delete;

private:
    RunningTools() {
        std::atexit([] { instance().end_all(); });
        std::at_quick_exit([] { instance().end_all(); });
    }

    static void end(pid_t pid) {
        const int pidfd = open_pidfd(pid);
        ::kill(-pid, SIGKILL);
        reap_within(pid, pidfd, KILL_WAIT);
        if (pidfd >= 0) ::close(pidfd);
    }

    std::mutex mutex_;
    std::set<pid_t> pids_;
    bool ended_ = false;
};

// One run of a tool, from its start until it is reaped.
class ToolRun {
public:
    ToolRun() = default;

    // Starts the tool, the calling thread waiting until it runs.
    void start(const QString& program, const QStringList& arguments) {
        const std::optional<SpawnRequest> request = prepare(program, arguments);
        if (!request) return;
        pid_t pid = 0;
        const int error = spawn_child(*request, pid);
        if (error == 0) RunningTools::instance().add(pid);
        adopt(error, pid);
    }

    // The same for a coroutine on the loop's thread, which turns while the tool starts. The tool is in
    // RunningTools as soon as it runs, before this resumes (if ever).
    QCoro::Task<> start_async(QString program, QStringList arguments) {
        std::optional<SpawnRequest> request = prepare(program, arguments);
        if (!request) co_return;
        RunningTools::instance();  // its ends are registered before any tool may need them
        auto starting =
            spawn_child_async(std::move(*request), [](pid_t pid) { RunningTools::instance().add(pid); });
        // The start holds copies of the outputs: the tool's error output ends with the tool.
        release_outputs();
        const SpawnOutcome outcome = co_await std::move(starting);
        adopt(outcome.error, outcome.pid);
    }

    // A run left before the tool's end (an exception on the way) still ends it.
    ~ToolRun() {
        release_outputs();
        if (pid_ > 0 && !finished_) {
            ::kill(-pid_, SIGKILL);
            if (reap_within(pid_, pidfd_, KILL_WAIT)) RunningTools::instance().remove(pid_);
        }
        if (pidfd_ >= 0) ::close(pidfd_);
        if (errors_ >= 0) ::close(errors_);
    }

    ToolRun(const ToolRun&) = delete;
    ToolRun& operator=(const ToolRun&) = delete;

    bool started() const { return pid_ > 0; }

    DesktopToolOutcome failed_start() const {
        DesktopToolOutcome outcome;
        outcome.end = DesktopToolOutcome::End::FailedToStart;
        outcome.failure = failure_;
        return outcome;
    }

    // Whether the tool has ended; it stays unreaped, so its id (and its group's) cannot be taken meanwhile.
    bool ended() {
        if (status_ || reaped_elsewhere_) return true;
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
            reaped_elsewhere_ = errno == ECHILD;
            return reaped_elsewhere_;
        }
        return info.si_pid == pid_;
    }

    void signal_group(int signal) {
        if (!status_ && !reaped_elsewhere_) ::kill(-pid_, signal);
    }

    bool wait_blocking(std::chrono::milliseconds bound) {
        const QDeadlineTimer deadline(bound);
        for (;;) {
            read_errors();
            if (ended()) return true;
            if (deadline.hasExpired()) return false;
            std::vector<pollfd> fds;
            if (pidfd_ >= 0) fds.push_back({pidfd_, POLLIN, 0});
            if (errors_ >= 0 && !errors_ended_) fds.push_back({errors_, POLLIN, 0});
            qint64 wait_ms = std::min<qint64>(deadline.remainingTime(), 60'000);
            if (pidfd_ < 0) wait_ms = std::min<qint64>(wait_ms, POLL_MS);
            ::poll(fds.data(), static_cast<nfds_t>(fds.size()), static_cast<int>(wait_ms));
        }
    }

    // Waits on the loop for the tool's end, up to `bound`; false when it still runs.
    QCoro::Task<bool> wait_async(std::chrono::milliseconds bound) {
        read_errors();
        if (ended()) co_return true;
        const auto done = std::make_shared<QPromise<void>>();
        done->start();
        const auto finish = [done] {
            if (!done->future().isFinished()) done->finish();
        };
        QObject context;
        QTimer::singleShot(bound, &context, finish);
        std::unique_ptr<QSocketNotifier> end_watch;
        QTimer poll;
        if (pidfd_ >= 0) {
            end_watch = std::make_unique<QSocketNotifier>(pidfd_, QSocketNotifier::Read);
            QObject::connect(end_watch.get(), &QSocketNotifier::activated, &context, finish);
        } else {
            QObject::connect(&poll, &QTimer::timeout, &context, [this, finish] {
                if (ended()) finish();
            });
            poll.start(POLL_MS);
        }
        std::unique_ptr<QSocketNotifier> error_watch;
        if (errors_ >= 0 && !errors_ended_) {
            error_watch = std::make_unique<QSocketNotifier>(errors_, QSocketNotifier::Read);
            QObject::connect(error_watch.get(), &QSocketNotifier::activated, &context,
                             [this, watch = error_watch.get()] {
                                 // At the end of the output the descriptor stays readable: no more watching.
                                 if (!read_errors()) watch->setEnabled(false);
                             });
        }
        co_await qCoro(done->future()).waitForFinished();
        error_watch.reset();
        read_errors();
        co_return ended();
    }

    // Once the tool has ended: what its group still holds goes too, and the tool is reaped. A tool that has
    // not ended (a kill the system has yet to carry out) is left to the end of the program.
    DesktopToolOutcome finish(DesktopToolOutcome::End end) {
        finished_ = true;
        DesktopToolOutcome outcome;
        outcome.end = end;
        read_errors();
        outcome.error_output = error_output_;
        if (!ended()) return outcome;
        // The unreaped leader still holds the group's id: the signal reaches its group and no other.
        signal_group(SIGKILL);
        int status = 0;
        if (!reaped_elsewhere_ && ::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
        RunningTools::instance().remove(pid_);
        if (status_ && WIFEXITED(*status_)) outcome.exit_code = WEXITSTATUS(*status_);
        if (status_ && WIFSIGNALED(*status_)) outcome.signal = WTERMSIG(*status_);
        return outcome;
    }

private:
    // The request for the tool: its output to /dev/null, its error output into a pipe this run reads;
    // nothing when these could not be made (see failure_).
    std::optional<SpawnRequest> prepare(const QString& program, const QStringList& arguments) {
        int errors[2];
        if (::pipe2(errors, O_CLOEXEC) != 0) {
            failure_ = QString::fromLocal8Bit(std::strerror(errno));
            return std::nullopt;
        }
        errors_ = errors[0];
        error_writer_ = errors[1];
        null_output_ = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null_output_ < 0) {
            adopt(errno, 0);
            return std::nullopt;
        }
        SpawnRequest request;
        request.program = QFile::encodeName(program).toStdString();
        request.arguments.push_back(request.program);
        for (const QString& argument : arguments) request.arguments.push_back(argument.toStdString());
        request.stdout_fd = null_output_;
        request.stderr_fd = error_writer_;
        // An elevated copy runs it as the user it acts for, in that user's session (see DesktopUser).
        if (const std::optional<DesktopUser> user = desktop_user()) {
            request.working_dir = "/";
            run_as(request, *user);
        }
        return request;
    }

    // Closes this run's ends of the tool's outputs: the tool has its own, or never started.
    void release_outputs() {
        for (int* fd : {&null_output_, &error_writer_}) {
            if (*fd >= 0) ::close(*fd);
            *fd = -1;
        }
    }

    // Takes the outcome of the start: the tool's id, or why it did not start.
    void adopt(int error, pid_t pid) {
        release_outputs();
        if (error != 0) {
            failure_ = QString::fromLocal8Bit(std::strerror(error));
            if (errors_ >= 0) ::close(errors_);
            errors_ = -1;
            return;
        }
        pid_ = pid;
        pidfd_ = open_pidfd(pid_);
        ::fcntl(errors_, F_SETFL, ::fcntl(errors_, F_GETFL) | O_NONBLOCK);
    }

    // Takes what the tool has written to its error output so far; false once that output has ended (the
    // descriptor stays open until the run ends: a watch on it may still be armed).
    bool read_errors() {
        if (errors_ < 0 || errors_ended_) return false;
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(errors_, buffer, sizeof buffer);
            if (n > 0) {
                const qsizetype room = ERROR_OUTPUT_CAP - error_output_.size();
                if (room > 0) error_output_.append(buffer, std::min<qsizetype>(room, n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == EAGAIN) return true;
            errors_ended_ = true;
            return false;
        }
    }

    pid_t pid_ = 0;
    int pidfd_ = -1;
    int errors_ = -1;
    // This run's ends of the tool's outputs, until the tool has its own.
    int error_writer_ = -1;
    int null_output_ = -1;
    QString failure_;
    QByteArray error_output_;
    std::optional<int> status_;
    bool errors_ended_ = false;
    bool reaped_elsewhere_ = false;
    bool finished_ = false;
};

}  // namespace

DesktopToolOutcome run_desktop_tool(const QString& program, const QStringList& arguments,
                                    std::chrono::milliseconds bound) {
    ToolRun run;
    run.start(program, arguments);
    if (!run.started()) return run.failed_start();
    if (run.wait_blocking(bound)) return run.finish(DesktopToolOutcome::End::Exited);
    run.signal_group(SIGTERM);
    const bool ended = run.wait_blocking(TERMINATE_WAIT);
    // Also for what it started and what ignores SIGTERM.
    run.signal_group(SIGKILL);
    if (!ended) run.wait_blocking(KILL_WAIT);
    return run.finish(DesktopToolOutcome::End::TimedOut);
}

QCoro::Task<DesktopToolOutcome> run_desktop_tool_async(QString program, QStringList arguments,
                                                       std::chrono::milliseconds bound) {
    ToolRun run;
    auto starting = run.start_async(std::move(program), std::move(arguments));
    co_await std::move(starting);
    if (!run.started()) co_return run.failed_start();
    auto running = run.wait_async(bound);
    const bool exited = co_await std::move(running);
    if (exited) co_return run.finish(DesktopToolOutcome::End::Exited);
    run.signal_group(SIGTERM);
    auto terminating = run.wait_async(TERMINATE_WAIT);
    const bool ended = co_await std::move(terminating);
    run.signal_group(SIGKILL);
    if (!ended) {
        auto killing = run.wait_async(KILL_WAIT);
        co_await std::move(killing);
    }
    co_return run.finish(DesktopToolOutcome::End::TimedOut);
}

}  // namespace mossgate::platform
