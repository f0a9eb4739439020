#include "mossgate/platform/child_spawner_posix.h"

#include <fcntl.h>
#include <grp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <QCoro/QCoroFuture>
#include <QFuture>
#include <QPromise>
#include <QString>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "mossgate/base/logger.h"
#include "mossgate/platform/posix_support.h"

extern char** environ;

namespace mossgate::platform {

namespace {

// Logs the exception in flight, which `what` let escape.
void log_escaped(const char* what) {
    static const Logger log = get_logger("mossgate.platform.child_spawner");
    try {
        throw;
    } catch (const std::exception& error) {
        log->error("{} failed: {}", what, error.what());
    } catch (...) {
        log->error("{} failed: unknown", what);
    }
}

// Runs jobs one after another on a thread that is never joined: it ends only with the process, so the
// children it forks lose their parent only then.
class SpawnerThread {
public:
    static SpawnerThread& instance() {
        // Never destroyed, see above. A copy of this process that a fork elsewhere made (a test's) has none
        // of its threads: it starts one of its own.
        static std::atomic<SpawnerThread*> current{nullptr};
        static std::mutex making;
        SpawnerThread* spawner = current.load();
        if (spawner != nullptr && spawner->process_ == ::getpid()) return *spawner;
        const std::lock_guard lock(making);
        spawner = current.load();
        if (spawner == nullptr || spawner->process_ != ::getpid()) {
            spawner = new SpawnerThread();
            current.store(spawner);
        }
        return *spawner;
    }

    // Queues `job` and returns at once.
    void post(std::function<void()> job) {
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(std::move(job));
        }
        wake_.notify_one();
    }

    // Queues `job` and waits for its result.
    int run(std::function<int()> job) {
        auto task = std::make_shared<std::packaged_task<int()>>(std::move(job));
        std::future<int> result = task->get_future();
        post([task] { (*task)(); });
        return result.get();
    }

private:
    SpawnerThread() {
        std::thread([this] { serve(); }).detach();
    }

    [[noreturn]] void serve() {
        // Signals for the process go to the other threads, and a child starts with every signal blocked
        // until it has put back the handlers it inherits.
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, nullptr);
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [this] { return !jobs_.empty(); });
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            try {
                job();
            } catch (...) {
                // Nothing a job lets escape may end the thread of every child: it is logged, the next job
                // runs.
                log_escaped("A child's start");
            }
        }
    }

    const pid_t process_ = ::getpid();
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
};

// A copy at 3 or above of a descriptor below 3 (the child's copies onto 0, 1 and 2 must not overwrite what
// it has still to copy), or the descriptor itself; -1 when no copy could be made.
int above_standard_streams(int fd, std::vector<int>& made) {
    if (fd < 0 || fd > STDERR_FILENO) return fd;
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (copy >= 0) made.push_back(copy);
    return copy;
}

// From fork to exec only async-signal-safe calls: another thread may have held any lock at the fork.
[[noreturn]] void become_child(const SpawnRequest& request, char* const* argv, char* const* envp,
                               pid_t parent, int report_fd, int bound) {
    const auto fail = [report_fd](int error) {
        [[maybe_unused]] const ssize_t written = ::write(report_fd, &error, sizeof error);
        ::_exit(127);
    };
    using Lifetime = SpawnRequest::Lifetime;
    // Before the parent-death signal: a change of the user id clears it.
    if (request.identity) {
        if (const int error = take_identity(*request.identity); error != 0) fail(error);
    }
#ifdef __linux__
    if (request.lifetime == Lifetime::DiesWithParent) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // A parent that went before the signal was armed would never send it.
        if (::getppid() != parent) ::_exit(127);
    }
#else
    (void)parent;
#endif
    const bool own_session = !request.terminal.empty() || request.lifetime != Lifetime::DiesWithParent;
    if (own_session && ::setsid() < 0) fail(errno);
    // Otherwise a group of its own: a terminal's Ctrl+C then reaches the program alone, which ends its
    // children in order (a core takes its routes down) instead of losing them under its feet.
    if (!own_session && ::setpgid(0, 0) < 0) fail(errno);
    if (request.lifetime == Lifetime::Detached) {
        // The go-between ends at once and the parent reaps it; the program, reparented, reports a failed
        // exec through the same pipe.
        const pid_t program = fork_bare();
        if (program < 0) fail(errno);
        if (program > 0) ::_exit(0);
    }

    const int null_input = ::open("/dev/null", O_RDONLY);
    if (null_input < 0) fail(errno);
    if (null_input != STDIN_FILENO) {
        if (::dup2(null_input, STDIN_FILENO) < 0) fail(errno);
        if (null_input > STDERR_FILENO) ::close(null_input);
    }
    if (!request.terminal.empty()) {
        // Opened by the new session's leader, the terminal becomes its controlling terminal.
        const int terminal = ::open(request.terminal.c_str(), O_RDWR);
        if (terminal < 0) fail(errno);
        if (terminal != STDOUT_FILENO) {
            if (::dup2(terminal, STDOUT_FILENO) < 0) fail(errno);
            if (terminal > STDERR_FILENO) ::close(terminal);
        }
        if (::dup2(STDOUT_FILENO, STDERR_FILENO) < 0) fail(errno);
    } else {
        if (::dup2(request.stdout_fd, STDOUT_FILENO) < 0) fail(errno);
        if (::dup2(request.stderr_fd, STDERR_FILENO) < 0) fail(errno);
    }
    if (!request.working_dir.empty() && ::chdir(request.working_dir.c_str()) != 0) fail(errno);

    // Only the three standard streams and the kept descriptor reach the program; the report pipe closes
    // itself at the exec.
    const int kept = request.kept_fd > STDERR_FILENO && request.kept_fd != report_fd ? request.kept_fd : -1;
    if (kept >= 0 && ::fcntl(kept, F_SETFD, 0) != 0) fail(errno);
    const int keep[] = {report_fd, kept};
    close_descriptors_but(STDERR_FILENO + 1, keep, kept >= 0 ? 2 : 1, bound);

    // Handlers and ignored signals would otherwise pass on; then nothing stays blocked.
    reset_signals();

    ::execve(request.program.c_str(), argv, envp != nullptr ? envp : environ);
    fail(errno);
    ::_exit(127);  // not reached
}

// Forks on the calling thread; the child's failures before its exec come back through a pipe.
int fork_and_exec(const SpawnRequest& request, char* const* argv, char* const* envp, pid_t& pid) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return errno;
    std::vector<int> copies;
    const int report_write = above_standard_streams(report[1], copies);
    if (report_write < 0) {
        const int error = errno;
        ::close(report[0]);
        ::close(report[1]);
        return error;
    }
    const pid_t parent = ::getpid();
    const int bound = descriptor_bound();
    const pid_t child = fork_bare();
    if (child == 0) become_child(request, argv, envp, parent, report_write, bound);
    const int fork_error = errno;
    ::close(report[1]);
    for (const int fd : copies) ::close(fd);
    if (child < 0) {
        ::close(report[0]);
        return fork_error;
    }
    int child_error = 0;
    ssize_t read = 0;
    do {
        read = ::read(report[0], &child_error, sizeof child_error);
    } while (read < 0 && errno == EINTR);
    ::close(report[0]);
    const bool failed = read == static_cast<ssize_t>(sizeof child_error);
    if (failed || request.lifetime == SpawnRequest::Lifetime::Detached) {
        // The child ended without running the program, or was the go-between of a detached one: reap it
        // here, nobody else knows of it.
        while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    if (failed) return child_error != 0 ? child_error : EIO;
    pid = request.lifetime == SpawnRequest::Lifetime::Detached ? 0 : child;
    return 0;
}

// A request made ready for the fork, owning all it needs until then, so that it may outlive its caller: its
// outputs copied to 3 or above (the child's copies onto 0, 1 and 2 must not overwrite what it has still to
// copy), its argument vector and environment as the exec takes them.
class PreparedSpawn {
public:
    explicit PreparedSpawn(const SpawnRequest& request) : request_(request) {
        if (request_.terminal.empty()) {
            request_.stdout_fd = owned_copy(request.stdout_fd);
            request_.stderr_fd = owned_copy(request.stderr_fd);
        }
        if (request_.arguments.empty()) request_.arguments.push_back(request_.program);
        argv_.reserve(request_.arguments.size() + 1);
        for (std::string& argument : request_.arguments) argv_.push_back(argument.data());
        argv_.push_back(nullptr);
        if (request_.environment) {
            envp_.reserve(request_.environment->size() + 1);
            for (std::string& entry : *request_.environment) envp_.push_back(entry.data());
            envp_.push_back(nullptr);
        }
    }
    ~PreparedSpawn() {
        for (const int fd : copies_) ::close(fd);
    }
    PreparedSpawn(const PreparedSpawn&) = delete;
    PreparedSpawn& operator=(const PreparedSpawn&) = delete;

    // Why the request cannot be started (an output that could not be copied), or 0.
    int error() const { return error_; }

    // Forks on the calling thread (the spawner's) and waits for the child's exec.
    int start(pid_t& pid) {
        if (error_ != 0) return error_;
        // Without one of its own, the child takes the environment as it is at the exec.
        return fork_and_exec(request_, argv_.data(), request_.environment ? envp_.data() : nullptr, pid);
    }

private:
    int owned_copy(int fd) {
        if (fd < 0) {
            if (error_ == 0) error_ = EBADF;
            return -1;
        }
        const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        if (copy < 0) {
            if (error_ == 0) error_ = errno;
            return -1;
        }
        copies_.push_back(copy);
        return copy;
    }

    SpawnRequest request_;
    std::vector<char*> argv_;
    std::vector<char*> envp_;
    std::vector<int> copies_;
    int error_ = 0;
};

// Finishes an awaited start however its job ends: one that threw before finishing would leave its coroutine
// waiting for ever. A start whose outcome was never given is reported as failed.
class FinishOnExit {
public:
    FinishOnExit(std::shared_ptr<SpawnOutcome> outcome, std::shared_ptr<QPromise<void>> done)
        : outcome_(std::move(outcome)), done_(std::move(done)) {}
    ~FinishOnExit() {
        if (!known_) *outcome_ = SpawnOutcome{EIO, 0};
        done_->finish();
    }
    FinishOnExit(const FinishOnExit&) = delete;
    FinishOnExit& operator=(const FinishOnExit&) = delete;

    void outcome_known() { known_ = true; }

private:
    std::shared_ptr<SpawnOutcome> outcome_;
    std::shared_ptr<QPromise<void>> done_;
    bool known_ = false;
};

int thread_failure(const std::system_error& error) {
    return error.code().value() != 0 ? error.code().value() : EAGAIN;
}

}  // namespace

void reset_signals() {
    for (int signal = 1; signal < NSIG; ++signal) {
        if (signal == SIGKILL || signal == SIGSTOP) continue;
        struct sigaction action{};
        action.sa_handler = SIG_DFL;
        sigemptyset(&action.sa_mask);
        ::sigaction(signal, &action, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

int take_identity(const SpawnRequest::Identity& identity) {
#ifdef __linux__
    // The system calls themselves: the C library's wrappers would hand the change to every thread of the
    // process, which a child forked from a threaded one (or sharing its memory) must not attempt.
#ifdef SYS_setuid32
    constexpr long SET_GROUPS = SYS_setgroups32, SET_GID = SYS_setgid32, SET_UID = SYS_setuid32;
#else
    constexpr long SET_GROUPS = SYS_setgroups, SET_GID = SYS_setgid, SET_UID = SYS_setuid;
#endif
    if (::syscall(SET_GROUPS, identity.groups.size(), identity.groups.data()) != 0) return errno;
    if (::syscall(SET_GID, identity.group_id) != 0) return errno;
    if (::syscall(SET_UID, identity.user_id) != 0) return errno;
#else
    if (::setgroups(static_cast<int>(identity.groups.size()), identity.groups.data()) != 0) return errno;
    if (::setgid(identity.group_id) != 0) return errno;
    if (::setuid(identity.user_id) != 0) return errno;
#endif
    return 0;
}

int spawn_child(const SpawnRequest& request, pid_t& pid) {
    PreparedSpawn prepared(request);
    if (prepared.error() != 0) return prepared.error();
    try {
        return SpawnerThread::instance().run([&prepared, &pid] { return prepared.start(pid); });
    } catch (const std::system_error& error) {  // the spawner thread could not be made
        return thread_failure(error);
    }
}

QCoro::Task<SpawnOutcome> spawn_child_async(SpawnRequest request, std::function<void(pid_t)> started) {
    const auto outcome = std::make_shared<SpawnOutcome>();
    const auto done = std::make_shared<QPromise<void>>();
    QFuture<void> future = done->future();
    done->start();
    // Read only here, never while the job may be writing the outcome.
    int unposted = 0;
    {
        // The job owns the request: this frame may be gone (never resumed) by the time it runs.
        auto prepared = std::make_shared<PreparedSpawn>(request);
        if (prepared->error() != 0) co_return SpawnOutcome{prepared->error(), 0};
        try {
            SpawnerThread::instance().post(
                [prepared = std::move(prepared), outcome, done, started = std::move(started)]() mutable {
                    FinishOnExit finish(outcome, done);
                    outcome->error = prepared->start(outcome->pid);
                    finish.outcome_known();
                    // The copies of the outputs close now: a pipe's reader sees its end with the child's.
                    prepared.reset();
                    if (outcome->error == 0 && started) {
                        try {
                            started(outcome->pid);
                        } catch (...) {
                            // The child runs all the same, and the coroutine hears of it.
                            log_escaped("Taking a started child");
                        }
                    }
                });
        } catch (const std::system_error& error) {  // the spawner thread could not be made
            unposted = thread_failure(error);
        }
    }
    if (unposted != 0) co_return SpawnOutcome{unposted, 0};
    co_await qCoro(future).waitForFinished();
    co_return *outcome;
}

void spawn_detached_child(SpawnRequest request, std::function<void(int)> failed) {
    request.lifetime = SpawnRequest::Lifetime::Detached;
    auto prepared = std::make_shared<PreparedSpawn>(request);
    if (prepared->error() != 0) {
        if (failed) failed(prepared->error());
        return;
    }
    try {
        SpawnerThread::instance().post([prepared = std::move(prepared), failed]() mutable {
            pid_t pid = 0;
            const int error = prepared->start(pid);
            prepared.reset();
            if (error != 0 && failed) failed(error);
        });
    } catch (const std::system_error& error) {  // the spawner thread could not be made
        if (failed) failed(thread_failure(error));
    }
}

}  // namespace mossgate::platform
