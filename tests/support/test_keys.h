// Key pairs for the synchronisations of tests: a fresh RSA key costs seconds of processor time on a busy
// machine, so two are made once per test program and handed out in turn. Consecutive synchronisations still
// get different keys, so a test can tell one's key from the next.
#pragma once

#include "mossgate/services/payload_crypto.h"

namespace mossgate::testsupport {

RsaKeyPair next_test_key_pair();

}  // namespace mossgate::testsupport
