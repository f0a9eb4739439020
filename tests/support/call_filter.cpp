/*
 * Builds BPF programs for seccomp and installs them on the calling thread. call_with makes the
 * matching part, which falls through its last step on a selected call and otherwise jumps one step
 * further. filter_calls sets an architecture check before it and two returns behind it, so the
 * fall-through lands on the action and the jump on the allow.
 */
#include "support/call_filter.h"

#include <linux/audit.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>

namespace mossgate::testsupport {

namespace {

#if defined(__x86_64__)
constexpr std::uint32_t THIS_ARCH = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t THIS_ARCH = AUDIT_ARCH_AARCH64;
#else
constexpr std::uint32_t THIS_ARCH = 0;
#endif

}  // namespace

int filter_calls(std::vector<sock_filter> match, std::uint32_t action) {
    if (THIS_ARCH == 0) return -1;
    // A call of another architecture has other numbers: it goes through untested.
    std::vector<sock_filter> code = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, THIS_ARCH, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    code.insert(code.end(), match.begin(), match.end());
    code.push_back(BPF_STMT(BPF_RET | BPF_K, action));
    code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    // The program only points into `code`, so the vector must stay unchanged until the system call
    // below has copied it.
    const sock_fprog program{static_cast<unsigned short>(code.size()), code.data()};
    // An unprivileged thread may install a filter only with this flag set. The flag cannot be
    // cleared again, so it stays even where the filter is then refused.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return -1;
    const bool notify = action == SECCOMP_RET_USER_NOTIF;
    const long result = ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER,
                                  notify ? SECCOMP_FILTER_FLAG_NEW_LISTENER : 0U, &program);
    if (result < 0) return -1;
    // With the listener flag the call gives a new descriptor, which the caller has to close.
    return notify ? static_cast<int>(result) : 0;
}

std::vector<sock_filter> call_with(long number, int argument, std::uint32_t value) {
    const auto call = static_cast<std::uint32_t>(number);
    if (argument < 0) {
        return {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, call, 0, 1),
        };
    }
    // A wrong number jumps 3 steps, over the load, the compare and the action, to the allow.
    // Arguments are 8 bytes wide from offset 16, so argument 2 is loaded from offset 32, its low
    // half on a little-endian machine.
    return {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, call, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS,
                 static_cast<std::uint32_t>(offsetof(seccomp_data, args) +
                                            8 * static_cast<std::size_t>(argument))),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, 0, 1),
    };
}

}  // namespace mossgate::testsupport
