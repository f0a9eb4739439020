// A copy of a key pair whose private key holds the thread that decrypts with it until the test releases a
// ThreadHold: a test can see where the decryption runs, whatever the machine's speed.
#pragma once

#include "mossgate/services/payload_crypto.h"
#include "support/loop_handshake.h"

namespace mossgate::testsupport {

// The first block decrypted with the returned private key waits at `hold` (which must outlive the key);
// every block then decrypts as with `pair`, which itself is left as it was.
RsaKeyPair key_pair_held_at_decryption(const RsaKeyPair& pair, ThreadHold& hold);

}  // namespace mossgate::testsupport
