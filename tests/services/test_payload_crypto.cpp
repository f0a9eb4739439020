/*
 * Checks the encrypted payload format from the outside in: the lenient base64 reader, the PEM form
 * of the public key, then encryption and decryption as a round trip. Payloads are a row of
 * 256-byte RSA blocks joined before the base64 step, and several tests take that row apart to
 * damage it. Failures have to surface as PayloadError, with a message of its own for a wrong
 * length.
 */
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <QStringList>
#include <optional>
#include <string>

#include "mossgate/services/payload_crypto.h"

namespace mossgate {
namespace {

// Key generation is slow; the suite shares two keys.
const RsaKeyPair& key_a() {
    // Generated on the first call and kept for the rest of the process, so a test run by itself
    // pays just for the keys it uses.
    static const RsaKeyPair pair = generate_rsa_keypair();
    return pair;
}

const RsaKeyPair& key_b() {
    static const RsaKeyPair pair = generate_rsa_keypair();
    return pair;
}

// The alphabet repeats every 26 bytes while a full block carries 190, so each block starts 8
// letters after the one before. Neighbouring blocks therefore differ, and swapping them would show
// in the result.
QByteArray text_of_length(qsizetype length) {
    QByteArray out;
    for (qsizetype i = 0; i < length; ++i) {
        out.append(static_cast<char>('a' + i % 26));
    }
    return out;
}

// Undoes the base64 step alone, leaving the still encrypted blocks to be cut at multiples of 256.
std::string raw_blocks(const QString& b64) {
    return QByteArray::fromBase64(b64.toLatin1()).toStdString();
}

QString as_b64(const std::string& bytes) {
    return QString::fromLatin1(QByteArray::fromStdString(bytes).toBase64());
}

TEST(PayloadBase64, DecodesByThePayloadRules) {
    struct Case {
        std::string input;
        // Optional, because an empty string is itself a valid result and could not stand for an
        // error.
        std::optional<std::string> expected;  // none: a decoding error
    };
    // Padding counts only where it completes a group of four. In "QU=JD" one "=" after two
    // characters is not enough, so it is skipped and J and D finish the group as "ABC"; in
    // "QQ=\n=" the second "=" completes it and decoding ends with "A".
    const Case cases[] = {
        {"", ""},
        {" \r\n\t ", ""},
        {"QUJD", "ABC"},
        {"QUI=", "AB"},
        {"QQ==", "A"},
        {"QU\r\nJD", "ABC"},
        {"QU-_JD", "ABC"},  // URL-safe characters are skipped, not translated
        {"QQ==QUJD", "A"},  // data after completing padding is ignored
        {"QUI=QUJD", "AB"},
        {"=QUJD", "ABC"},  // "=" completing no group is skipped
        {"Q=Q==", "A"},
        {"QU=JD", "ABC"},
        {"QQ=\n=", "A"},
        {"Q", std::nullopt},  // unfinished groups
        {"QQ", std::nullopt},
        {"QUJ", std::nullopt},
        {"QUJDQ===", std::nullopt},
        {"QUJD\xc3\xa9", std::nullopt},  // not ASCII, wherever it stands
        {"QQ==\xc3\xa9", std::nullopt},
        {"QUI=QUJD\xff", std::nullopt},
        {"\x80QUJD", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        if (c.expected) {
            EXPECT_EQ(decode_payload_base64(c.input).toStdString(), *c.expected);
        } else {
            EXPECT_THROW(decode_payload_base64(c.input), PayloadError);
        }
    }
}

TEST(PayloadCrypto, PublicKeyIsSpkiPemOfRsa2048) {
    const QString pem = key_a().public_key_pem;
    ASSERT_TRUE(pem.startsWith("-----BEGIN PUBLIC KEY-----\n"));
    ASSERT_TRUE(pem.endsWith("-----END PUBLIC KEY-----\n"));
    // Dropping the empty part after the last newline makes the END line the last entry, so the
    // loop below covers just the base64 lines between the two markers.
    const QStringList lines = pem.split('\n', Qt::SkipEmptyParts);
    for (qsizetype i = 1; i + 1 < lines.size(); ++i) {
        EXPECT_LE(lines[i].size(), 64);
    }

    const QByteArray bytes = pem.toLatin1();
    // The BIO reads from the array without copying it, so bytes has to stay alive until BIO_free.
    BIO* bio = BIO_new_mem_buf(bytes.constData(), static_cast<int>(bytes.size()));
    EVP_PKEY* parsed = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
    // Freed before the assertion, which would otherwise return from the test and leak it.
    BIO_free(bio);
    ASSERT_NE(parsed, nullptr);
    EXPECT_EQ(EVP_PKEY_get_bits(parsed), 2048);
    // Starting from null makes OpenSSL allocate the number, which the test then owns and frees.
    BIGNUM* e = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(parsed, OSSL_PKEY_PARAM_RSA_E, &e), 1);
    EXPECT_EQ(BN_get_word(e), 65537u);
    BN_free(e);
    EVP_PKEY_free(parsed);

    EXPECT_NE(pem, key_b().public_key_pem);
}

TEST(PayloadCrypto, DecryptsBlocksInOrder) {
    // 1 block; 2 blocks (halves of one text); enough blocks to go parallel.
    for (const qsizetype length : {qsizetype(5), qsizetype(300), qsizetype(190 * 37 + 11)}) {
        SCOPED_TRACE(length);
        const QByteArray plain = text_of_length(length);
        const QString payload = encrypt_chunked_base64(key_a().public_key_pem, plain);
        EXPECT_EQ(decrypt_chunked_base64(key_a().private_key, payload), plain);
    }
}

TEST(PayloadCrypto, OneBlockIs344CharactersWithPadding) {
    const QString payload = encrypt_chunked_base64(key_a().public_key_pem, "{}");
    // 256 bytes are 85 groups of three and one byte over, so 86 groups of four characters, 344 in
    // all, with the last one ending in "==".
    ASSERT_EQ(payload.size(), 344);
    ASSERT_TRUE(payload.endsWith("=="));
    EXPECT_EQ(decrypt_chunked_base64(key_a().private_key, payload), "{}");
    // Without its two "=" the last group has two characters and stays unfinished, which is an
    // error and not a shorter result.
    EXPECT_THROW(decrypt_chunked_base64(key_a().private_key, payload.chopped(2)), PayloadError);
    // Text outside ASCII fails wherever it stands, also where a Latin-1 conversion would make it "?".
    EXPECT_THROW(decrypt_chunked_base64(key_a().private_key,
                                        payload.left(10) + QStringLiteral("中") + payload.mid(10)),
                 PayloadError);
    // Anything after the completing padding is ignored.
    EXPECT_EQ(decrypt_chunked_base64(key_a().private_key, payload + "QUJD"), "{}");
}

TEST(PayloadCrypto, LineBreaksDoNotChangeTheBytes) {
    const QByteArray plain = text_of_length(700);
    const QString payload = encrypt_chunked_base64(key_a().public_key_pem, plain);
    QString wrapped;
    // 700 bytes take four blocks, so 1024 bytes or 1368 base64 characters, which makes 18 lines of
    // 76.
    for (qsizetype i = 0; i < payload.size(); i += 76) {
        wrapped += payload.mid(i, 76) + "\r\n";
    }
    EXPECT_EQ(decrypt_chunked_base64(key_a().private_key, wrapped), plain);
}

TEST(PayloadCrypto, RejectsLengthsThatAreNotWholeBlocks) {
    // Zero blocks is a whole number of blocks: empty text, or text of nothing but whitespace,
    // decrypts to nothing without an error.
    EXPECT_TRUE(decrypt_chunked_base64(key_a().private_key, QString()).isEmpty());
    EXPECT_TRUE(decrypt_chunked_base64(key_a().private_key, QString(" \n\r\n")).isEmpty());
    // A single byte, then one less and one more than a block, then one less than two blocks.
    for (const int length : {1, 255, 257, 511}) {
        SCOPED_TRACE(length);
        try {
            decrypt_chunked_base64(key_a().private_key, as_b64(std::string(size_t(length), 'x')));
            FAIL() << "no error";
        } catch (const PayloadError& error) {
            EXPECT_STREQ(error.what(), "Invalid encrypted payload length");
        }
    }
}

TEST(PayloadCrypto, ABlockForAnotherKeyFailsTheWholePayload) {
    const QByteArray plain = text_of_length(190 * 20);
    std::string mine = raw_blocks(encrypt_chunked_base64(key_a().public_key_pem, plain));
    const std::string foreign = raw_blocks(encrypt_chunked_base64(key_b().public_key_pem, plain));
    // Swap in one foreign block; in a short payload (sequential) and a long one (parallel).
    for (const size_t blocks : {size_t(2), size_t(20)}) {
        SCOPED_TRACE(blocks);
        std::string mixed = mine.substr(0, blocks * 256);
        // The foreign block comes from the same position and is whole, so the length check passes
        // and the key is the one thing wrong with it.
        mixed.replace(256, 256, foreign.substr(256, 256));
        try {
            decrypt_chunked_base64(key_a().private_key, as_b64(mixed));
            FAIL() << "no error";
        } catch (const PayloadError& error) {
            // The failure must come from decrypting, not from the length check; otherwise the
            // swapped block would not have been tested.
            EXPECT_STRNE(error.what(), "Invalid encrypted payload length");
        }
    }
}

}  // namespace
}  // namespace mossgate
