/*
 * Seals a small secret into one self-describing blob and opens it again. Both directions derive
 * the same key afresh from the machine id and the acting user's id, so no key is stored and the
 * blob carries everything else that opening needs. Opening checks the prefix and the lengths
 * first, then derives the key, and only then decrypts.
 */
#include "mossgate/platform/data_protection_posix.h"

#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <QFile>
#include <QtEndian>
#include <memory>
#include <stdexcept>

#include "mossgate/platform/acting_user_posix.h"
#include "mossgate/platform/aes_gcm.h"

namespace mossgate::platform {

namespace {

const QByteArray MAGIC = QByteArrayLiteral("MGDP1");
// Feeds the key derivation: with another value, blobs already written no longer open.
const QByteArray SALT = QByteArrayLiteral("mossgate-data-protection-v1");

// The first file that opens and holds more than whitespace wins; trimming keeps a trailing newline
// out of the key.
QByteArray machine_id() {
    for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
        QFile file(QString::fromLatin1(path));
        if (file.open(QIODevice::ReadOnly)) {
            const QByteArray id = file.readAll().trimmed();
            if (!id.isEmpty()) return id;
        }
    }
    throw std::runtime_error("Data protection unavailable: no machine id");
}

const unsigned char* bytes_of(const QByteArray& bytes) {
    return reinterpret_cast<const unsigned char*>(bytes.constData());
}

QByteArray wrapping_key() {
    const QByteArray secret = machine_id();
    // For user 1000 this is "uid:1000", which gives each user of one machine a different key.
    const QByteArray info =
        QByteArrayLiteral("uid:") + QByteArray::number(static_cast<qulonglong>(acting_user_id()));
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr), EVP_PKEY_CTX_free);
    QByteArray key(AES_GCM_KEY_SIZE, Qt::Uninitialized);
    size_t key_len = static_cast<size_t>(key.size());
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) <= 0 ||
        EVP_PKEY_CTX_set1_hkdf_salt(ctx.get(), bytes_of(SALT), static_cast<int>(SALT.size())) <= 0 ||
        EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), bytes_of(secret), static_cast<int>(secret.size())) <= 0 ||
        EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), bytes_of(info), static_cast<int>(info.size())) <= 0 ||
        EVP_PKEY_derive(ctx.get(), reinterpret_cast<unsigned char*>(key.data()), &key_len) <= 0) {
        throw std::runtime_error("Data protection unavailable: key derivation failed");
    }
    return key;
}

}  // namespace

QByteArray machine_protect(const QByteArray& secret, const QString& description) {
    // Cut to 65535 bytes so that the size fits its 16-bit field; a wrapped size would make opening
    // look for the nonce in the wrong place.
    const QByteArray text = description.toUtf8().left(0xFFFF);
    QByteArray header = MAGIC;
    header.append(2, '\0');
    qToBigEndian(static_cast<quint16>(text.size()), header.data() + MAGIC.size());
    header.append(text);
    // The key is the same for every blob of this user, and GCM must not see a nonce twice under
    // one key.
    const QByteArray nonce = secure_random_bytes(AES_GCM_NONCE_SIZE);
    return header + nonce + aes_gcm_seal(wrapping_key(), nonce, secret, header);
}

QByteArray machine_unprotect(const QByteArray& blob) {
    const qsizetype fixed = MAGIC.size() + 2;
    if (blob.size() < fixed || !blob.startsWith(MAGIC)) {
        throw std::runtime_error("Not a protected data blob");
    }
    // With a 10-byte description the header is 5 + 2 + 10 = 17 bytes, the nonce starts at 17 and
    // the ciphertext at 29; an empty secret gives the shortest valid blob, 45 bytes.
    const qsizetype header_size = fixed + qFromBigEndian<quint16>(blob.constData() + MAGIC.size());
    if (blob.size() < header_size + AES_GCM_NONCE_SIZE + AES_GCM_TAG_SIZE) {
        throw std::runtime_error("Protected data blob is truncated");
    }
    const QByteArrayView view(blob);
    // Derived outside the guard, so a machine without a machine id is reported as such.
    const QByteArray key = wrapping_key();
    try {
        return aes_gcm_open(key, view.sliced(header_size, AES_GCM_NONCE_SIZE),
                            view.sliced(header_size + AES_GCM_NONCE_SIZE), view.first(header_size));
    } catch (const std::runtime_error&) {
        throw std::runtime_error("Protected data was altered or belongs to another machine or user");
    }
}

}  // namespace mossgate::platform
