/*
 * Asks whether a child has ended without blocking (WNOHANG) and without reaping it (WNOWAIT).
 */
#include "support/log_hook.h"

#include <sys/wait.h>

#include <cerrno>

namespace mossgate::testsupport {

bool child_has_ended(long pid) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
        return errno == ECHILD;
    // While the child still runs, the call succeeds and leaves this id 0.
    return info.si_pid == pid;
}

}  // namespace mossgate::testsupport
