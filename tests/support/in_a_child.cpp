#include "support/in_a_child.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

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
    char buffer[512];
    for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) != 0;) {
        if (n > 0) found.append(buffer, n);
        if (n < 0 && errno != EINTR) break;
    }
    ::close(report[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) found += "the child failed";
    return found;
}

}  // namespace mossgate::testsupport
