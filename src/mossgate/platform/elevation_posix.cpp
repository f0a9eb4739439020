// Elevation on POSIX: pkexec of this program with the variables that go along to the elevated copy, and the
// prompt that waits for the user's answer (ElevationPrompt).
#include "mossgate/platform/elevation_posix.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDeadlineTimer>
#include <QFile>
#include <QStandardPaths>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "mossgate/platform/child_spawner_posix.h"
#include "mossgate/platform/handover_posix.h"
#include "mossgate/platform/posix_support.h"

namespace mossgate::platform {

namespace {

using ElevationOutcome = Platform::ElevationOutcome;

// A pkexec of this process, from its start until the user's answer turns it into the elevated copy or
// ends it. pkexec asks for authorisation as this user's process (setuid, its real user is still this one, so
// this user may signal it), then takes root's identity for the program and turns into it in the same
// process: from then on this user's signal is refused, which tells the answer without reading the process in
// /proc (a /proc mounted hidepid hides it). A refused authorisation, or a program that cannot start, ends the
// process while it is still pkexec: its end comes through a process descriptor at once.
class ElevationPrompt {
public:
    static inline const QString ENDED =
        QStringLiteral("the elevation prompt was closed as the program quits");

    ElevationPrompt() = default;
    ~ElevationPrompt() {
        if (pidfd_ >= 0) ::close(pidfd_);
    }
    ElevationPrompt(const ElevationPrompt&) = delete;
    ElevationPrompt& operator=(const ElevationPrompt&) = delete;

    // Starts pkexec; ECANCELED once ended, else 0 or the error number of the start. Under the lock, so
    // that an end() meanwhile either comes first and keeps it from starting, or finds it started.
    int start(const SpawnRequest& request) {
        std::lock_guard lock(mutex_);
        if (stopped_) return ECANCELED;
        pid_t pid = 0;
        const int error = spawn_child(request, pid);
        if (error != 0) return error;
        pid_ = pid;
        pidfd_ = open_pidfd(pid);
        return 0;
    }

    // Like the system's own elevation prompt, this waits for the user's answer; a prompt left unanswered
    // for too long is given up and ended.
    ElevationOutcome wait_for_answer() {
        const QDeadlineTimer deadline(ANSWER_WAIT_MS);
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                if (reap_locked()) return {false, ended_by_stop_ ? ENDED : describe_end()};
                if (authorised_locked()) return {true, {}};
            }
            if (deadline.hasExpired()) {
                end_prompt();
                std::lock_guard lock(mutex_);
                if (!reap_locked() && authorised_locked()) return {true, {}};
                return {false, QStringLiteral("no answer to the elevation prompt within %1 s")
                                   .arg(ANSWER_WAIT_MS / 1000)};
            }
            // Its end wakes the wait at once; its change of identity is looked for between waits.
            wait_for_child(pid_, pidfd_, std::chrono::milliseconds(POLL_MS));
        }
    }

    // The program quits: a prompt still open is ended and waited for. Once authorised, pkexec runs as
    // root and is no longer a prompt (this user may no longer signal it): the copy is on its way and is
    // left alone at once.
    void end() {
        {
            std::lock_guard lock(mutex_);
            stopped_ = true;
            if (pid_ == 0 || reap_locked() || authorised_locked()) return;
            ended_by_stop_ = true;
        }
        end_prompt();
    }

private:
    static constexpr int ANSWER_WAIT_MS = 120'000;
    static constexpr int POLL_MS = 20;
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
                if (reap_locked() || authorised_locked()) return;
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
                wait_for_child(pid_, pidfd_, std::chrono::milliseconds(deadline.remainingTime()));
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

    // Whether the prompt has become the copy: it took root's identity (this user's signal is refused), or,
    // where /proc shows it, it no longer bears pkexec's name.
    bool authorised_locked() const {
        if (::kill(pid_, 0) != 0 && errno == EPERM) return true;
        const std::optional<ProcessStat> stat = read_process_stat(pid_);
        return stat && !stat->name.isEmpty() && stat->name != "pkexec";
    }

    QString describe_end() const {
        if (WIFSIGNALED(*status_))
            return QStringLiteral("pkexec was ended by signal %1").arg(WTERMSIG(*status_));
        return QStringLiteral("pkexec exited with status %1").arg(WEXITSTATUS(*status_));
    }

    std::mutex mutex_;
    pid_t pid_ = 0;
    int pidfd_ = -1;
    std::optional<int> status_;
    bool stopped_ = false;
    bool ended_by_stop_ = false;
};

}  // namespace

Platform::ElevationOutcome start_posix_elevated(const QString& program, const QStringList& arguments,
                                                const QString& runtime_root, std::stop_token stop,
                                                const QString& server_override_file) {
    const QString pkexec = QStandardPaths::findExecutable(QStringLiteral("pkexec"));
    if (pkexec.isEmpty()) return {false, QStringLiteral("pkexec not found")};
    // pkexec runs the program itself, so its prompt names the program. It clears the environment: what the
    // elevated copy needs of this one goes along as arguments, which that copy checks (see Handover): the
    // local display and its authority, so it can show its window; the session's bus, for the desktop tools
    // it runs as this user; the file that holds the service override (never the override, which may carry a
    // password) and the authorities this user trusts, so it reaches the same service; and the runtime
    // folder, named explicitly so that it works in this user's folder and not in root's. Every value stays
    // one argument of its own.
    SpawnRequest request;
    request.program = QFile::encodeName(pkexec).toStdString();
    request.arguments = {request.program, QFile::encodeName(program).toStdString()};
    for (std::string& handed :
         handover_arguments(QFile::encodeName(runtime_root), QFile::encodeName(server_override_file)))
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

}  // namespace mossgate::platform
