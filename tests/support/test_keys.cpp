/*
 * Keeps two key pairs in static slots behind one mutex, makes each at its first use and
 * alternates: slots 0, 1, 0, 1.
 */
#include "support/test_keys.h"

#include <array>
#include <mutex>
#include <optional>

namespace mossgate::testsupport {

RsaKeyPair next_test_key_pair() {
    static std::mutex mutex;
    static std::array<std::optional<RsaKeyPair>, 2> pairs;
    static std::size_t next = 0;
    const std::lock_guard lock(mutex);
    std::optional<RsaKeyPair>& pair = pairs[next];
    next = (next + 1) % pairs.size();
    if (!pair) pair = generate_rsa_keypair();
    return *pair;
}

}  // namespace mossgate::testsupport
