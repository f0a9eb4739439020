// Decryption of a 1,024-block payload against the machine's RSA limit, measured in the same run.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <QThread>
#include <chrono>
#include <memory>

#include "mossgate/services/payload_crypto.h"

namespace {

using mossgate::RsaKeyPair;

constexpr int PAYLOAD_BLOCKS = 1024;

// The key pair is a member initialiser, so it exists before the constructor body encrypts with its
// public half. The plain text is 1,024 × 190 = 194,560 bytes.
struct Fixture {
    RsaKeyPair pair = mossgate::generate_rsa_keypair();
    QString payload;
    Fixture() {
        const QByteArray plain(PAYLOAD_BLOCKS * 190, 'n');
        payload = mossgate::encrypt_chunked_base64(pair.public_key_pem, plain);
    }
};

const Fixture& fixture() {
    // Built on the first call and kept, so key generation and encryption are paid once even when
    // the library runs the benchmark function several times.
    static const Fixture instance;
    return instance;
}

// Single-thread raw RSA-2048 private operations per second: the work in one block without padding.
double private_ops_per_second(EVP_PKEY* key, const QByteArray& block) {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key, nullptr),
                                                                    EVP_PKEY_CTX_free);
    EVP_PKEY_decrypt_init(ctx.get());
    // Without padding the input must be exactly as long as the modulus, 256 bytes, and numerically
    // below it; a real ciphertext block meets both.
    EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING);
    unsigned char out[256];
    const auto start = std::chrono::steady_clock::now();
    constexpr int OPS = 300;
    for (int i = 0; i < OPS; ++i) {
        // Reset before each call, because the call reads it as the buffer's capacity and
        // overwrites it with the length written.
        size_t out_len = sizeof out;
        EVP_PKEY_decrypt(ctx.get(), out, &out_len, reinterpret_cast<const unsigned char*>(block.constData()),
                         256);
        benchmark::DoNotOptimize(out);
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    return OPS / elapsed.count();
}

void BM_DecryptPayload1024Blocks(benchmark::State& state) {
    const Fixture& f = fixture();
    // 256 bytes take 344 Base64 characters: 85 full triples and one leftover byte make 86 groups
    // of four.
    const QByteArray first_block = QByteArray::fromBase64(f.payload.left(344).toLatin1());
    const double single = private_ops_per_second(f.pair.private_key.get(), first_block);
    // Assumes perfect scaling over the threads: 1,500 operations per second on 8 threads give a
    // limit of 12,000.
    const double limit = single * QThread::idealThreadCount();

    double seconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(mossgate::decrypt_chunked_base64(f.pair.private_key, f.payload));
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    // With 4 iterations in 0.5 s this is 8,192 blocks per second, a ratio of 0.68 to a limit of
    // 12,000.
    const double blocks_per_second = PAYLOAD_BLOCKS * state.iterations() / seconds;
    state.counters["blocks_per_s"] = blocks_per_second;
    state.counters["limit_blocks_per_s"] = limit;
    state.counters["cores"] = QThread::idealThreadCount();
    state.counters["ratio_to_limit"] = blocks_per_second / limit;
}
// Wall time matches a limit that counts all threads; the calling thread's CPU time would leave out
// work done on others.
BENCHMARK(BM_DecryptPayload1024Blocks)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace
