/*
 * Decrypts base64 payloads made of back-to-back RSA-OAEP blocks, and makes the key pairs and the
 * encrypted form that go with them. The text is decoded first, then the calling thread and any
 * idle pool threads claim its blocks by number from one shared job. A plain piece goes into the
 * slot of its block, so the order survives however the threads interleave. Malformed or
 * undecryptable payloads throw PayloadError; key generation and encryption throw
 * std::runtime_error.
 */
#include "mossgate/services/payload_crypto.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <QThread>
#include <QThreadPool>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace mossgate {

namespace {

// Below this many blocks the hand-over to other threads costs more than it saves.
constexpr int PARALLEL_MIN_BLOCKS = 8;

// OAEP with SHA-256 and a 32-byte seed leaves this much room per block.
constexpr int RSA_PLAIN_BLOCK = RSA_BLOCK_SIZE - 2 * 32 - 2;

// Reports the oldest queued error and drops the rest, so that a stale entry is not blamed for a
// later failure on this thread.
std::string openssl_error_text() {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) {
        return "unknown error";
    }
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    return buffer;
}

struct CtxDeleter {
    void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
using CtxPtr = std::unique_ptr<EVP_PKEY_CTX, CtxDeleter>;

struct BioDeleter {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;

// Shared by both directions, since a block decrypts only with the padding and digests it was
// encrypted with. Call it after the encrypt or decrypt init, because OpenSSL refuses these
// settings on a context without an operation.
bool set_oaep_sha256(EVP_PKEY_CTX* ctx) {
    return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) > 0 &&
           EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha256()) > 0 &&
           EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha256()) > 0;
}

// One decryption context per thread: contexts are not shareable, the key is.
CtxPtr make_decrypt_ctx(EVP_PKEY* key) {
    CtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0 || !set_oaep_sha256(ctx.get())) {
        ERR_clear_error();
        return nullptr;
    }
    return ctx;
}

// OpenSSL reads out_len as the capacity and writes back the real length, so `out` starts at full
// block size and shrinks afterwards. After a failure its contents are meaningless.
bool decrypt_block(EVP_PKEY_CTX* ctx, const char* block, QByteArray& out) {
    out.resize(RSA_BLOCK_SIZE);
    size_t out_len = RSA_BLOCK_SIZE;
    if (EVP_PKEY_decrypt(ctx, reinterpret_cast<unsigned char*>(out.data()), &out_len,
                         reinterpret_cast<const unsigned char*>(block), RSA_BLOCK_SIZE) <= 0) {
        ERR_clear_error();
        return false;
    }
    out.resize(static_cast<qsizetype>(out_len));
    return true;
}

// Shared by the calling thread and its helpers; helpers that start late find no work left
// and leave at once, so nobody waits on a helper that never got a thread.
struct DecryptJob {
    std::shared_ptr<EVP_PKEY> key;
    QByteArray data;
    int block_count = 0;
    // Sized before any worker starts and not resized after that, so threads can fill different
    // slots without the lock.
    std::vector<QByteArray> plain;
    // The next block to claim; it runs past block_count, as a worker leaves by claiming a number
    // too high.
    std::atomic<int> next{0};
    std::atomic<bool> failed{false};
    std::mutex mutex;
    std::condition_variable all_done;
    // Blocks decrypted or skipped, guarded by `mutex`.
    int finished = 0;

    void work() {
        CtxPtr ctx;
        for (;;) {
            const int index = next.fetch_add(1);
            if (index >= block_count) {
                return;
            }
            // After a failure the remaining blocks are still claimed and counted, just not
            // decrypted; otherwise `finished` would never reach block_count and the waiting caller
            // would hang.
            if (!failed.load()) {
                if (!ctx) {
                    ctx = make_decrypt_ctx(key.get());
                }
                if (!ctx || !decrypt_block(ctx.get(), data.constData() + qsizetype(index) * RSA_BLOCK_SIZE,
                                           plain[static_cast<size_t>(index)])) {
                    failed.store(true);
                }
            }
            // Taking the lock after the slot is written also makes that piece visible to the
            // waiting thread.
            std::lock_guard lock(mutex);
            if (++finished == block_count) {
                all_done.notify_all();
            }
        }
    }
};

int base64_value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') {
        return c - 'A';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 26;
    }
    if (c >= '0' && c <= '9') {
        return c - '0' + 52;
    }
    if (c == '+') {
        return 62;
    }
    if (c == '/') {
        return 63;
    }
    return -1;
}

}  // namespace

// Takes ownership: the caller must not free `owned` afterwards.
PrivateKey::PrivateKey(EVP_PKEY* owned) : key_(owned, EVP_PKEY_free) {}

RsaKeyPair generate_rsa_keypair() {
    CtxPtr ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr));
    EVP_PKEY* raw = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), 2048) <= 0 || EVP_PKEY_keygen(ctx.get(), &raw) <= 0) {
        throw std::runtime_error("RSA key generation failed: " + openssl_error_text());
    }
    PrivateKey key(raw);

    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PUBKEY(bio.get(), key.get()) != 1) {
        throw std::runtime_error("Public key export failed: " + openssl_error_text());
    }
    char* pem = nullptr;
    // `pem` points into the BIO's own memory, so the text is copied before `bio` goes out of
    // scope.
    const long length = BIO_get_mem_data(bio.get(), &pem);
    return {key, QString::fromLatin1(pem, length)};
}

// Lenient decoder: ASCII characters outside the alphabet, such as line breaks, are skipped. Six
// bits per character collect in the accumulator until four characters give three bytes.
QByteArray decode_payload_base64(std::string_view text) {
    QByteArray out;
    out.reserve(static_cast<qsizetype>(text.size() / 4 * 3 + 3));
    unsigned int accumulator = 0;
    int group_pos = 0;  // data characters of the current four-character group
    int pads = 0;       // "=" seen since the last data character
    const auto not_ascii = [](char ch) { return static_cast<unsigned char>(ch) >= 0x80; };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (not_ascii(text[i])) {
            throw PayloadError("Base64 payload contains non-ASCII characters");
        }
        if (c == '=') {
            // Two data characters need two "=", three need one. With fewer than two, the short
            // circuit leaves `pads` alone and the "=" is skipped.
            if (group_pos >= 2 && group_pos + ++pads >= 4) {
                // The padding completes the group: take its bytes and ignore the rest, which must still be
                // ASCII like the whole text.
                if (std::any_of(text.begin() + static_cast<std::ptrdiff_t>(i) + 1, text.end(), not_ascii)) {
                    throw PayloadError("Base64 payload contains non-ASCII characters");
                }
                if (group_pos == 2) {
                    out.append(static_cast<char>((accumulator >> 4) & 0xFF));
                } else {
                    // Three characters hold 18 bits, the last two unused: "TWE=" gives 19, 22, 4,
                    // so 79236, whose shifts by 10 and 2 yield 77 and 97, "Ma".
                    out.append(static_cast<char>((accumulator >> 10) & 0xFF));
                    out.append(static_cast<char>((accumulator >> 2) & 0xFF));
                }
                return out;
            }
            continue;
        }
        const int value = base64_value(c);
        if (value < 0) {
            continue;
        }
        // A data character cancels unfinished padding: "TW=E=" reads like "TWE=".
        pads = 0;
        accumulator = (accumulator << 6) | static_cast<unsigned int>(value);
        if (++group_pos == 4) {
            out.append(static_cast<char>((accumulator >> 16) & 0xFF));
            out.append(static_cast<char>((accumulator >> 8) & 0xFF));
            out.append(static_cast<char>(accumulator & 0xFF));
            accumulator = 0;
            group_pos = 0;
        }
    }
    // Missing padding is refused: "TWE" throws.
    if (group_pos != 0) {
        throw PayloadError("Base64 payload ends inside a group");
    }
    return out;
}

QByteArray decrypt_chunked_base64(const PrivateKey& private_key, std::string_view payload_b64) {
    const QByteArray data = decode_payload_base64(payload_b64);
    if (data.size() % RSA_BLOCK_SIZE != 0) {
        throw PayloadError("Invalid encrypted payload length");
    }
    const int block_count = static_cast<int>(data.size() / RSA_BLOCK_SIZE);
    // Tested before the key, so an empty payload gives an empty result even without one.
    if (block_count == 0) {
        return {};
    }
    if (!private_key) {
        throw PayloadError("No private key for the encrypted payload");
    }

    // Shared ownership, because a helper may start after this function has returned and still
    // reads the job.
    auto job = std::make_shared<DecryptJob>();
    job->key = private_key.share();
    job->data = data;
    job->block_count = block_count;
    job->plain.resize(static_cast<size_t>(block_count));

    if (block_count >= PARALLEL_MIN_BLOCKS) {
        // Only idle pool threads join in (tryStart never queues), so a busy pool cannot stall us.
        QThreadPool* pool = QThreadPool::globalInstance();
        // The caller is a worker too, hence one less than the threads and the blocks: 8 threads
        // and 10 blocks give 7 helpers.
        const int helpers = std::min(QThread::idealThreadCount() - 1, block_count - 1);
        for (int i = 0; i < helpers; ++i) {
            if (!pool->tryStart([job] { job->work(); })) {
                break;
            }
        }
    }
    job->work();
    {
        std::unique_lock lock(job->mutex);
        // Helpers may still be busy with blocks they claimed when the caller runs out of work.
        job->all_done.wait(lock, [&] { return job->finished == job->block_count; });
    }
    if (job->failed.load()) {
        throw PayloadError("Failed to decrypt encrypted payload block");
    }

    QByteArray result;
    result.reserve(qsizetype(block_count) * RSA_PLAIN_BLOCK);
    for (const QByteArray& piece : job->plain) {
        result.append(piece);
    }
    return result;
}

QByteArray decrypt_chunked_base64(const PrivateKey& private_key, const QString& payload_b64) {
    // Checked before the conversion, since toLatin1 can turn a character it cannot represent into
    // "?", which the decoder would skip unnoticed.
    for (const QChar ch : payload_b64) {
        if (ch.unicode() >= 0x80) {
            throw PayloadError("Base64 payload contains non-ASCII characters");
        }
    }
    const QByteArray ascii = payload_b64.toLatin1();
    return decrypt_chunked_base64(private_key, std::string_view(ascii.constData(), size_t(ascii.size())));
}

// Encrypts piece by piece: with 256-byte blocks a piece holds 190 bytes, so 400 bytes become
// pieces of 190, 190 and 20, and 768 bytes before base64. Empty plaintext gives empty text.
QString encrypt_chunked_base64(const QString& public_key_pem, const QByteArray& plaintext) {
    const QByteArray pem = public_key_pem.toLatin1();
    // The BIO reads `pem` in place without copying, so `pem` must outlive it.
    BioPtr bio(BIO_new_mem_buf(pem.constData(), static_cast<int>(pem.size())));
    EVP_PKEY* raw = bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr;
    if (raw == nullptr) {
        throw std::runtime_error("Unreadable public key: " + openssl_error_text());
    }
    const PrivateKey public_key(raw);  // the wrapper only owns the key here
    CtxPtr ctx(EVP_PKEY_CTX_new(public_key.get(), nullptr));
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0 || !set_oaep_sha256(ctx.get())) {
        throw std::runtime_error("Encryption set-up failed: " + openssl_error_text());
    }
    QByteArray blocks;
    for (qsizetype offset = 0; offset < plaintext.size(); offset += RSA_PLAIN_BLOCK) {
        const qsizetype piece = std::min<qsizetype>(RSA_PLAIN_BLOCK, plaintext.size() - offset);
        unsigned char block[RSA_BLOCK_SIZE];
        // Set anew for every piece, as the call overwrites the capacity with the length written.
        size_t block_len = sizeof block;
        if (EVP_PKEY_encrypt(ctx.get(), block, &block_len,
                             reinterpret_cast<const unsigned char*>(plaintext.constData() + offset),
                             static_cast<size_t>(piece)) <= 0) {
            throw std::runtime_error("Encryption failed: " + openssl_error_text());
        }
        blocks.append(reinterpret_cast<const char*>(block), static_cast<qsizetype>(block_len));
    }
    return QString::fromLatin1(blocks.toBase64());
}

}  // namespace mossgate
