// Seccomp filters that the platform tests put on a child of their own, to refuse or hold chosen calls.
#pragma once

#include <linux/filter.h>

#include <cstdint>
#include <vector>

namespace mossgate::testsupport {

// Puts on the calling thread (and the threads it starts later) a filter that gives `action` to the calls
// `match` selects and lets every other call through. `match` is the start of a program that, looking at a
// call of this architecture, goes on past its last step for a call it selects and jumps one step further for
// one it does not. Gives the listener's descriptor for SECCOMP_RET_USER_NOTIF, 0 for any other action, -1
// where the system refuses filters.
int filter_calls(std::vector<sock_filter> match, std::uint32_t action);

// The start of a program for filter_calls that selects the call `number` when its argument `argument` (its
// low 32 bits) is `value`, or every call `number` when `argument` < 0.
std::vector<sock_filter> call_with(long number, int argument = -1, std::uint32_t value = 0);

}  // namespace mossgate::testsupport
