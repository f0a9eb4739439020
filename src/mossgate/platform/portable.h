// The parts of the platform layer that Qt alone provides, shared by every system's implementation.
#pragma once

#include <QByteArray>
#include <QList>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QString>
#include <optional>

#include "mossgate/platform/platform.h"

namespace mossgate::platform {

// The canonical path of `path` when it names an existing regular file inside `folder` (at any depth, links
// resolved on both); nothing otherwise. The folder itself, a folder inside it and a link that leads out of it
// give nothing.
std::optional<QString> regular_file_inside(const QString& path, const QString& folder);

// The authorities that SSL_CERT_FILE (a bundle) and SSL_CERT_DIR (a folder of PEM files) name, read as the
// user the program acts for (Platform::read_user_file and read_user_folder: regular files only, within
// bounds, never waiting on what stands there; what is refused is logged); empty when neither names any. Every
// https client of the program trusts them in place of the system's, so that one setting makes a private
// service (the demo's, a company's) trusted everywhere. Read when first asked for and kept for the run (per
// value of the two variables), each certificate once; safe to call from any thread.
QList<QSslCertificate> environment_ca_certificates();

// What the readings above have cost so far in this run.
struct EnvironmentAuthorityReads {
    int reads = 0;                // readings of the files
    int certificates_parsed = 0;  // certificates those readings parsed
};
EnvironmentAuthorityReads environment_authority_reads();

// Has `config` trust `environment` (the authorities above, each once), else the system's, and those of
// `extra` that the list lacks besides; with both lists empty it keeps Qt's default trust.
void trust_authorities(QSslConfiguration& config, QList<QSslCertificate> environment,
                       const QList<QSslCertificate>& extra);

// Platform::fetch_image on the calling thread: a network manager and an event loop of its own, so the
// caller's thread need not run a loop. Never call it on the loop thread, which it would stall. Trusts the
// environment's authorities (above), else the system's, and the fetch's extra ones.
QByteArray fetch_image_blocking(const Platform::ImageFetch& fetch);

}  // namespace mossgate::platform
