#include <gtest/gtest.h>

#include <QByteArray>
#include <stdexcept>

#include "mossgate/platform/aes_gcm.h"
#include "mossgate/platform/platform.h"

using namespace mossgate;

TEST(DataProtectionPosix, RoundTripsAndRefusesDamagedBlobs) {
    const platform::Platform& system = platform::system_platform();
    const QByteArray secret = secure_random_bytes(32);
    QByteArray blob;
    try {
        blob = system.protect_data(secret, QStringLiteral("Mossgate Vault Key"));
    } catch (const std::runtime_error& error) {
        GTEST_SKIP() << error.what();  // a machine without a machine id
    }
    EXPECT_EQ(system.unprotect_data(blob), secret);
    EXPECT_FALSE(blob.contains(secret));
    // Each protection uses a fresh nonce.
    EXPECT_NE(system.protect_data(secret, QStringLiteral("Mossgate Vault Key")), blob);

    // Any changed byte (description, nonce, ciphertext or tag) and any truncation is refused.
    for (qsizetype i = 0; i < blob.size(); ++i) {
        QByteArray damaged = blob;
        damaged[i] = static_cast<char>(damaged[i] ^ 0x01);
        EXPECT_THROW(system.unprotect_data(damaged), std::runtime_error) << "byte " << i;
    }
    EXPECT_THROW(system.unprotect_data(blob.chopped(1)), std::runtime_error);
    EXPECT_THROW(system.unprotect_data(QByteArray()), std::runtime_error);
}
