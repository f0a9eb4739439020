// temp_app_paths: a complete path record below one temporary folder, install side and per-user side apart.
#pragma once

#include <QString>

#include "mossgate/paths.h"

namespace mossgate::testsupport {

// The install folder is `root`/install (core files in install/core), the per-user runtime folder
// `root`/runtime; nothing is created.
AppPaths temp_app_paths(const QString& root);

}  // namespace mossgate::testsupport
