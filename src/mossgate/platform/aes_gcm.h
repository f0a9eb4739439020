#pragma once

// AES-256-GCM sealing of small byte strings (vault file, protected secrets).

#include <QByteArray>
#include <QByteArrayView>

namespace mossgate {

inline constexpr qsizetype AES_GCM_KEY_SIZE = 32;
inline constexpr qsizetype AES_GCM_NONCE_SIZE = 12;
inline constexpr qsizetype AES_GCM_TAG_SIZE = 16;

// Ciphertext followed by the 16-byte tag. Throws std::runtime_error (bad key or nonce size,
// library failure).
QByteArray aes_gcm_seal(QByteArrayView key, QByteArrayView nonce, QByteArrayView plaintext,
                        QByteArrayView associated_data = {});

// The plaintext of ciphertext-plus-tag; throws std::runtime_error when the tag does not verify.
QByteArray aes_gcm_open(QByteArrayView key, QByteArrayView nonce, QByteArrayView sealed,
                        QByteArrayView associated_data = {});

// Bytes from the cryptographically strong random source; throws std::runtime_error.
QByteArray secure_random_bytes(qsizetype count);

}  // namespace mossgate
