/*
 * Seals and reopens data with AES-GCM under random keys and nonces, and checks that mismatched or
 * malformed input throws std::runtime_error instead of returning data.
 */
#include <gtest/gtest.h>

#include <QByteArray>
#include <stdexcept>

#include "mossgate/platform/aes_gcm.h"

using namespace mossgate;

TEST(AesGcm, SealsAndOpensWithAssociatedData) {
    const QByteArray key = secure_random_bytes(AES_GCM_KEY_SIZE);
    const QByteArray nonce = secure_random_bytes(AES_GCM_NONCE_SIZE);
    // The empty plaintext seals to the tag alone; the second, 9 bytes with its UTF-8 character,
    // grows by just the tag.
    for (const QByteArray& plain : {QByteArray(), QByteArray("vault \xe4\xb8\xad")}) {
        const QByteArray sealed = aes_gcm_seal(key, nonce, plain, "head");
        EXPECT_EQ(sealed.size(), plain.size() + AES_GCM_TAG_SIZE);
        EXPECT_EQ(aes_gcm_open(key, nonce, sealed, "head"), plain);
        EXPECT_THROW(aes_gcm_open(key, nonce, sealed, "other"), std::runtime_error);
        EXPECT_THROW(aes_gcm_open(secure_random_bytes(AES_GCM_KEY_SIZE), nonce, sealed, "head"),
                     std::runtime_error);
    }
    // A cut key must be refused, not padded or used as a shorter AES key.
    EXPECT_THROW(aes_gcm_seal(key.left(16), nonce, "x"), std::runtime_error);
    EXPECT_THROW(aes_gcm_open(key, nonce, "short"), std::runtime_error);
}
