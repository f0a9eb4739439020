// The local test service encrypts node and account payloads the way the real service does.
#include <gtest/gtest.h>

#include "mossgate/async.h"
#include "mossgate/errors.h"
#include "mossgate/services/api_client.h"
#include "mossgate/services/payload_crypto.h"
#include "support/api_test_service.h"
#include "support/fake_platform.h"

using namespace mossgate;
using namespace mossgate::testsupport;
using ordered_json = mossgate::Json;

// Sends requests through the client to the running service and opens the answers with the private
// key, so encryption, transport and decryption are checked together.
TEST(ApiTestService, EncryptsNodesAndAccountToTheRequestKey) {
    FakePlatform fake;
    ScopedPlatform scoped(fake);
    ApiTestService service;
    ASSERT_TRUE(service.start());
    ordered_json nodes = ordered_json::array();
    for (int i = 0; i < 6; ++i) {  // long enough for several blocks
        // Each link is 86 bytes in UTF-8, so six come to 516 before the JSON around them. The two
        // Chinese characters take three bytes each, and a block edge may fall inside one.
        nodes.push_back({{"config", "vless://00000000-0000-4000-8000-00000000000" + std::to_string(i) +
                                        "@203.0.113.1:443?type=ws&path=%2Fws#节点"},
                         {"index", i + 1}});
    }
    service.set_nodes(nodes);
    service.set_account({{"account_id", "acc-1"}});

    // The public half travels in the request as PEM text; the private half stays here and opens
    // both answers.
    const RsaKeyPair keys = generate_rsa_keypair();
    const std::string pem = keys.public_key_pem.toStdString();
    ApiClient client;
    const ordered_json answer = run_to_completion(
        client.request_nodes(service.base_url(), {{"client_id", "c"}, {"client_public_key", pem}}));
    const std::string encrypted = answer["encrypted_nodes"].get<std::string>();
    // More than one block's size after base64 shows that the list was split.
    EXPECT_GT(QByteArray::fromBase64(QByteArray::fromStdString(encrypted)).size(), RSA_BLOCK_SIZE);
    EXPECT_EQ(ordered_json::parse(decrypt_chunked_base64(keys.private_key, encrypted).toStdString()), nodes);
    EXPECT_EQ(ordered_json::parse(decrypt_chunked_base64(keys.private_key,
                                                         answer["encrypted_account_info"].get<std::string>())
                                      .toStdString()),
              (ordered_json{{"account_id", "acc-1"}}));

    // Without an account the key is left out; a request without a key is refused.
    service.set_account(nullptr);
    // This request also lacks a client_id and is still answered: the key alone is enough.
    EXPECT_FALSE(run_to_completion(client.request_nodes(service.base_url(), {{"client_public_key", pem}}))
                     .contains("encrypted_account_info"));
    // The error is thrown inside the coroutine and comes out of run_to_completion.
    EXPECT_THROW(run_to_completion(client.request_nodes(service.base_url(), {{"client_id", "c"}})), ApiError);
}
