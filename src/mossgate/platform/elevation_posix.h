// Starting the elevated copy on POSIX: pkexec of this program, with what of this environment it needs handed
// over as its arguments.
#pragma once

#include <QString>
#include <QStringList>
#include <stop_token>

#include "mossgate/platform/platform.h"

namespace mossgate::platform {

// Starts `program` with `arguments` as root through pkexec and waits for the user's answer (see
// Platform::start_elevated).
Platform::ElevationOutcome start_posix_elevated(const QString& program, const QStringList& arguments,
                                                const QString& runtime_root, std::stop_token stop,
                                                const QString& server_override_file);

}  // namespace mossgate::platform
