/*
 * Forks, runs the check in the child and brings its report back through a pipe. The parent reads
 * until the pipe closes or stays silent too long, then reaps the child and adds a note to the
 * report if it ended badly or late.
 */
#include "support/in_a_child.h"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "support/fail_safe.h"

namespace mossgate::testsupport {

QByteArray in_a_child(const std::function<QByteArray()>& check) {
    int report[2];
    if (::pipe(report) != 0) return "no pipe";
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(report[0]);
        const QByteArray found = check();
        [[maybe_unused]] const ssize_t written = ::write(report[1], found.constData(), found.size());
        ::_exit(0);
    }
    ::close(report[1]);
    QByteArray found;
    pollfd ready{report[0], POLLIN, 0};
    bool ended = false;
    while (!ended && ::poll(&ready, 1, FAIL_SAFE_MS) > 0) {
        char buffer[512];
        const ssize_t n = ::read(report[0], buffer, sizeof buffer);
        if (n > 0) found.append(buffer, n);
        // A read of 0 means that no write end is open any more, which is why the parent closes its
        // own before this loop.
        ended = n == 0 || (n < 0 && errno != EINTR);
    }
    ::close(report[0]);
    // A child that waits for ever would hold the test: it is ended at the fail-safe.
    if (!ended) {
        ::kill(child, SIGKILL);
        found += "the child did not end in time";
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // A child killed above is left out, as its note is already in the report.
    if (ended && (!WIFEXITED(status) || WEXITSTATUS(status) != 0)) found += "the child failed";
    return found;
}

}  // namespace mossgate::testsupport
