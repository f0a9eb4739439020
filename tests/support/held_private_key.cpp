// Only the library's RSA method interface lets a test step into a decryption; it is marked deprecated, and
// nothing but this test helper uses it.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "support/held_private_key.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <stdexcept>

namespace mossgate::testsupport {

namespace {

int held_private_decrypt(int length, const unsigned char* from, unsigned char* to, RSA* rsa, int padding) {
    // The first block holds; the rest decrypt at once, so a hold that ends at its fail-safe does so once.
    auto* hold = static_cast<ThreadHold*>(RSA_get_app_data(rsa));
    if (hold != nullptr && !hold->began()) hold->hold();
    return RSA_meth_get_priv_dec(RSA_PKCS1_OpenSSL())(length, from, to, rsa, padding);
}

const RSA_METHOD* held_method() {
    static RSA_METHOD* const method = [] {
        RSA_METHOD* made = RSA_meth_dup(RSA_PKCS1_OpenSSL());
        if (made == nullptr || RSA_meth_set1_name(made, "mossgate test: held decryption") != 1 ||
            RSA_meth_set_priv_dec(made, held_private_decrypt) != 1) {
            throw std::runtime_error("Cannot make the held RSA method");
        }
        return made;
    }();
    return method;
}

}  // namespace

RsaKeyPair key_pair_held_at_decryption(const RsaKeyPair& pair, ThreadHold& hold) {
    // A copy of the key, so that the shared test keys keep their own method.
    const RSA* source = EVP_PKEY_get0_RSA(pair.private_key.get());
    RSA* copy = source != nullptr ? RSAPrivateKey_dup(source) : nullptr;
    if (copy == nullptr || RSA_set_method(copy, held_method()) != 1 || RSA_set_app_data(copy, &hold) != 1) {
        RSA_free(copy);
        throw std::runtime_error("Cannot make the held key");
    }
    EVP_PKEY* key = EVP_PKEY_new();
    if (key == nullptr || EVP_PKEY_assign_RSA(key, copy) != 1) {
        RSA_free(copy);
        EVP_PKEY_free(key);
        throw std::runtime_error("Cannot wrap the held key");
    }
    return {PrivateKey(key), pair.public_key_pem};
}

}  // namespace mossgate::testsupport
