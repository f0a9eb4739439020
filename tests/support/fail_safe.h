// The bound of a test's waits for a condition: far beyond what any of them takes on a busy machine, so only a
// test that has already failed reaches it, and it then ends instead of hanging.
#pragma once

namespace mossgate::testsupport {

inline constexpr int FAIL_SAFE_MS = 60000;

}  // namespace mossgate::testsupport
