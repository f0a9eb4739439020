#pragma once

// Key pair of one synchronisation and decryption of the service's encrypted payloads.

#include <openssl/types.h>

#include <QByteArray>
#include <QString>
#include <memory>
#include <stdexcept>
#include <string_view>

namespace mossgate {

// An encrypted payload that cannot be decoded or decrypted.
class PayloadError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// RSA modulus size in bytes: every encrypted block is exactly this long.
inline constexpr int RSA_BLOCK_SIZE = 256;

// An RSA private key held in memory only; copies share the key.
class PrivateKey {
public:
    PrivateKey() = default;
    explicit PrivateKey(EVP_PKEY* owned);

    EVP_PKEY* get() const { return key_.get(); }
    // Keeps the key alive for work that may outlast the caller's copy.
    std::shared_ptr<EVP_PKEY> share() const { return key_; }
    explicit operator bool() const { return key_ != nullptr; }

private:
    std::shared_ptr<EVP_PKEY> key_;
};

struct RsaKeyPair {
    PrivateKey private_key;
    QString public_key_pem;  // SubjectPublicKeyInfo in PEM, each line ending in "\n"
};

// A fresh RSA-2048 key pair (e = 65537); throws std::runtime_error when the library fails.
RsaKeyPair generate_rsa_keypair();

// Base64 with the payload rules: ASCII only, characters outside the alphabet skipped, decoding
// stops at the "=" that completes a group, an "=" completing none is skipped, an unfinished
// group is an error. Throws PayloadError.
QByteArray decode_payload_base64(std::string_view text);

// Decodes the payload and decrypts its 256-byte RSA-OAEP (SHA-256) blocks, joined in order.
// Many blocks are decrypted in parallel on the thread pool. Throws PayloadError.
QByteArray decrypt_chunked_base64(const PrivateKey& private_key, std::string_view payload_b64);
QByteArray decrypt_chunked_base64(const PrivateKey& private_key, const QString& payload_b64);

// The inverse, as the service does it: plaintext cut into 190-byte pieces, each encrypted to
// the public key, Base64 of the joined blocks. Throws std::runtime_error.
QString encrypt_chunked_base64(const QString& public_key_pem, const QByteArray& plaintext);

}  // namespace mossgate
