// The local test service encrypts node and account payloads the way the real service does.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <memory>

#include "mossgate/async.h"
#include "mossgate/errors.h"
#include "mossgate/services/api_client.h"
#include "support/api_test_service.h"
#include "support/fake_platform.h"

using namespace mossgate;
using namespace mossgate::testsupport;
using nlohmann::ordered_json;

namespace {

struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
    void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
    void operator()(BIO* bio) const { BIO_free(bio); }
};

QByteArray public_pem(EVP_PKEY* key) {
    std::unique_ptr<BIO, KeyFree> bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_PUBKEY(bio.get(), key);
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio.get(), &data);
    return QByteArray(data, len);
}

QByteArray decrypt_blocks(EVP_PKEY* key, const std::string& b64) {
    const QByteArray raw = QByteArray::fromBase64(QByteArray::fromStdString(b64));
    EXPECT_EQ(raw.size() % 256, 0);
    QByteArray out;
    for (qsizetype pos = 0; pos < raw.size(); pos += 256) {
        std::unique_ptr<EVP_PKEY_CTX, KeyFree> ctx(EVP_PKEY_CTX_new(key, nullptr));
        EVP_PKEY_decrypt_init(ctx.get());
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING);
        EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256());
        EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256());
        unsigned char plain[256];
        size_t len = sizeof plain;
        EXPECT_EQ(EVP_PKEY_decrypt(ctx.get(), plain, &len, reinterpret_cast<const unsigned char*>(raw.constData() + pos),
                                   256),
                  1);
        out.append(reinterpret_cast<const char*>(plain), static_cast<qsizetype>(len));
    }
    return out;
}

}  // namespace

TEST(ApiTestService, EncryptsNodesAndAccountToTheRequestKey) {
    FakePlatform fake;
    ScopedPlatform scoped(fake);
    ApiTestService service;
    ASSERT_TRUE(service.start());
    ordered_json nodes = ordered_json::array();
    for (int i = 0; i < 6; ++i) {  // long enough for several blocks
        nodes.push_back({{"config", "vless://00000000-0000-4000-8000-00000000000" + std::to_string(i) +
                                        "@203.0.113.1:443?type=ws&path=%2Fws#节点"},
                         {"index", i + 1}});
    }
    service.set_nodes(nodes);
    service.set_account({{"account_id", "acc-1"}});

    std::unique_ptr<EVP_PKEY, KeyFree> key(EVP_RSA_gen(2048));
    ApiClient client;
    const ordered_json answer = run_to_completion(client.request_nodes(
        service.base_url(), {{"client_id", "c"}, {"client_public_key", public_pem(key.get()).toStdString()}}));
    const QByteArray plain_nodes = decrypt_blocks(key.get(), answer["encrypted_nodes"].get<std::string>());
    EXPECT_GT(QByteArray::fromBase64(QByteArray::fromStdString(answer["encrypted_nodes"].get<std::string>())).size(),
              256);
    EXPECT_EQ(ordered_json::parse(plain_nodes.toStdString()), nodes);
    EXPECT_EQ(ordered_json::parse(decrypt_blocks(key.get(), answer["encrypted_account_info"].get<std::string>())
                                      .toStdString()),
              (ordered_json{{"account_id", "acc-1"}}));

    // Without an account the key is left out; a request without a key is refused.
    service.set_account(nullptr);
    EXPECT_FALSE(run_to_completion(client.request_nodes(service.base_url(),
                                                        {{"client_public_key", public_pem(key.get()).toStdString()}}))
                     .contains("encrypted_account_info"));
    EXPECT_THROW(run_to_completion(client.request_nodes(service.base_url(), {{"client_id", "c"}})), ApiError);
}
