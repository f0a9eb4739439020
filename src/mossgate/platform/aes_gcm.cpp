/*
 * Seals and opens byte strings with OpenSSL's EVP interface for AES-256-GCM. Both directions begin
 * with start, which checks the sizes and sets up a context, then feed the associated data before
 * the text, the order GCM demands. The sealed form carries the tag at its end but not the nonce,
 * so the caller must supply the same key, nonce and associated data again to open it. Each call
 * has its own context, and failures surface as std::runtime_error.
 */
#include "mossgate/platform/aes_gcm.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>
#include <stdexcept>

namespace mossgate {

namespace {

// Lets the context be freed on every way out, the throws included.
struct CipherCtxDeleter {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

const unsigned char* bytes(QByteArrayView view) {
    return reinterpret_cast<const unsigned char*>(view.data());
}

// The cipher set-up gets bare pointers without lengths and reads 32 and 12 bytes through them; a
// shorter view would be read past its end.
void check_sizes(QByteArrayView key, QByteArrayView nonce) {
    if (key.size() != AES_GCM_KEY_SIZE) {
        throw std::runtime_error("AES-GCM key must be 32 bytes");
    }
    if (nonce.size() != AES_GCM_NONCE_SIZE) {
        throw std::runtime_error("AES-GCM nonce must be 12 bytes");
    }
}

CipherCtxPtr start(QByteArrayView key, QByteArrayView nonce, bool encrypt) {
    check_sizes(key, nonce);
    CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    // A 12-byte nonce is the cipher's default IV length, so no length control is needed.
    if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes(key), bytes(nonce),
                                  encrypt ? 1 : 0) != 1) {
        throw std::runtime_error("AES-GCM set-up failed");
    }
    return ctx;
}

// A null output pointer tells the library that the input is associated data: covered by the tag
// but not encrypted. Leaving out empty data changes nothing, as GCM gives the same tag for none.
void add_associated_data(EVP_CIPHER_CTX* ctx, QByteArrayView associated_data) {
    int unused = 0;
    if (!associated_data.isEmpty() && EVP_CipherUpdate(ctx, nullptr, &unused, bytes(associated_data),
                                                       static_cast<int>(associated_data.size())) != 1) {
        throw std::runtime_error("AES-GCM failed");
    }
}

}  // namespace

// A nonce must not be used twice with the same key, or GCM loses its protection; nothing here
// checks that.
QByteArray aes_gcm_seal(QByteArrayView key, QByteArrayView nonce, QByteArrayView plaintext,
                        QByteArrayView associated_data) {
    CipherCtxPtr ctx = start(key, nonce, true);
    add_associated_data(ctx.get(), associated_data);
    // GCM does not pad, so 10 bytes of plaintext give 26 bytes: the ciphertext at 0 to 9 and the
    // tag from 10. The tag can be fetched only after the final step.
    QByteArray out(plaintext.size() + AES_GCM_TAG_SIZE, Qt::Uninitialized);
    auto* dest = reinterpret_cast<unsigned char*>(out.data());
    int written = 0;
    int final_len = 0;
    if (EVP_EncryptUpdate(ctx.get(), dest, &written, bytes(plaintext), static_cast<int>(plaintext.size())) !=
            1 ||
        EVP_EncryptFinal_ex(ctx.get(), dest + written, &final_len) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, AES_GCM_TAG_SIZE, dest + plaintext.size()) !=
            1) {
        throw std::runtime_error("AES-GCM encryption failed");
    }
    return out;
}

QByteArray aes_gcm_open(QByteArrayView key, QByteArrayView nonce, QByteArrayView sealed,
                        QByteArrayView associated_data) {
    // Keeps cipher_len from going negative. Exactly 16 bytes is valid input: the tag of an empty
    // plaintext.
    if (sealed.size() < AES_GCM_TAG_SIZE) {
        throw std::runtime_error("AES-GCM data shorter than its tag");
    }
    CipherCtxPtr ctx = start(key, nonce, false);
    add_associated_data(ctx.get(), associated_data);
    const qsizetype cipher_len = sealed.size() - AES_GCM_TAG_SIZE;
    QByteArray out(cipher_len, Qt::Uninitialized);
    auto* dest = reinterpret_cast<unsigned char*>(out.data());
    int written = 0;
    int final_len = 0;
    // The library takes the expected tag through a non-const pointer; it only reads it.
    QByteArray tag = sealed.sliced(cipher_len).toByteArray();
    // The update already writes plaintext to `out` before anything is verified; the final step
    // compares the tag, which must be set by then. On a mismatch the throw discards `out`, so
    // unverified bytes do not reach the caller.
    if (EVP_DecryptUpdate(ctx.get(), dest, &written, bytes(sealed), static_cast<int>(cipher_len)) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, AES_GCM_TAG_SIZE, tag.data()) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), dest + written, &final_len) != 1) {
        throw std::runtime_error("AES-GCM authentication failed");
    }
    return out;
}

QByteArray secure_random_bytes(qsizetype count) {
    QByteArray out(count, Qt::Uninitialized);
    // A failure throws, so the uninitialised buffer is never handed out as random bytes.
    if (count > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1) {
        throw std::runtime_error("Random source failed");
    }
    return out;
}

}  // namespace mossgate
