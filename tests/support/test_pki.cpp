/*
 * Builds a test certificate authority and a server certificate signed by it, once per process, and
 * returns both certificates and the server's key as PEM. The authority comes first because its
 * name and key go into the server certificate. Its private key is freed when build_pki() returns,
 * so no further certificate can be signed with it.
 */
#include "support/test_pki.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace mossgate::testsupport {
namespace {

// One deleter with an overload per OpenSSL type, so the objects are freed also when check()
// throws.
struct Free {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(X509* p) const { X509_free(p); }
    void operator()(BIO* p) const { BIO_free(p); }
    void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, Free>;
using Cert = std::unique_ptr<X509, Free>;
using Bio = std::unique_ptr<BIO, Free>;
using Ext = std::unique_ptr<X509_EXTENSION, Free>;

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

PKey make_ec_key() {
    PKey key(EVP_EC_gen("P-256"));
    check(key != nullptr, "EC key generation failed");
    return key;
}

void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // "hash" is computed from the key of cert and "keyid" is taken from the issuer, so cert needs
    // its public key, and the issuer its key identifier, before this runs.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    Ext ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
    check(ext != nullptr, "extension");
    // X509_add_ext stores a copy, so ext still frees its own; -1 appends at the end.
    check(X509_add_ext(cert, ext.get(), -1) == 1, "add extension");
}

Cert make_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, long serial, bool ca) {
    Cert cert(X509_new());
    check(cert != nullptr, "X509_new");
    // Versions count from zero: 2 means X.509 v3, which extensions need.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    // Valid from an hour ago until 3600 * 24 * 30 = 2,592,000 seconds, or 30 days, from now.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600L * 24 * 30);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1,
                               0);
    // Without an issuer the certificate names itself as issuer and is signed with its own key.
    X509* signer = issuer ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    if (ca) {
        add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        add_ext(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
        add_ext(cert.get(), signer, NID_subject_key_identifier, "hash");
    } else {
        add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        add_ext(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
        add_ext(cert.get(), signer, NID_ext_key_usage, "serverAuth");
        // Clients compare the host they connect to with these names, so both spellings of the
        // loopback host match.
        add_ext(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
        add_ext(cert.get(), signer, NID_authority_key_identifier, "keyid");
    }
    // Signed last, because the signature covers all that was set above; the result is the
    // signature's size, or 0 on failure.
    check(X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) > 0, "sign");
    return cert;
}

QByteArray bio_bytes(BIO* bio) {
    char* data = nullptr;
    // The pointer leads into the BIO's own buffer, so the bytes are copied before the BIO is
    // freed.
    long len = BIO_get_mem_data(bio, &data);
    return QByteArray(data, static_cast<qsizetype>(len));
}

QByteArray cert_pem(X509* cert) {
    Bio bio(BIO_new(BIO_s_mem()));
    check(PEM_write_bio_X509(bio.get(), cert) == 1, "write cert");
    return bio_bytes(bio.get());
}

QByteArray key_pem(EVP_PKEY* key) {
    Bio bio(BIO_new(BIO_s_mem()));
    check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "write key");
    return bio_bytes(bio.get());
}

TestPki build_pki() {
    PKey ca_key = make_ec_key();
    Cert ca = make_cert(ca_key.get(), "Mossgate Test CA", nullptr, nullptr, 1, true);
    PKey server_key = make_ec_key();
    Cert server = make_cert(server_key.get(), "127.0.0.1", ca.get(), ca_key.get(), 2, false);
    return TestPki{cert_pem(ca.get()), cert_pem(server.get()), key_pem(server_key.get())};
}

}  // namespace

const TestPki& test_pki() {
    static const TestPki pki = build_pki();
    return pki;
}

}  // namespace mossgate::testsupport
