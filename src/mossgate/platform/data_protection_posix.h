// Data protection on POSIX: small secrets wrapped with AES-256-GCM under a key bound to this machine.
#pragma once

#include <QByteArray>
#include <QString>

namespace mossgate::platform {

// The wrapping key is derived (HKDF-SHA256) from the machine id (/etc/machine-id) and the id of the user the
// program acts for (the invoking user in a copy elevated through pkexec, whose key it must share). Neither is
// secret: anyone on this machine who can read the blob and knows whose it is can derive the key. That is the
// scope of the machine-wide Windows data protection the program uses there, and no more: a blob copied to
// another machine, or opened under another user id, does not open, and a damaged blob is refused.
// Confidentiality on the machine itself rests on the file's owner-only rights.

// Blob: "MGDP1", big-endian 16-bit description length, description (UTF-8), 12-byte nonce, ciphertext,
// 16-byte tag; everything before the nonce is authenticated too. Throws std::runtime_error.
QByteArray machine_protect(const QByteArray& secret, const QString& description);
// Throws std::runtime_error for a damaged or foreign blob, or when no machine id is available.
QByteArray machine_unprotect(const QByteArray& blob);

}  // namespace mossgate::platform
