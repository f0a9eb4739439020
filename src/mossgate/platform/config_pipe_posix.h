// The configuration pipe on POSIX: a FIFO that hands the core its configuration once, and the clearing of
// pipes that runs which are gone left behind.
#pragma once

#include <QByteArray>
#include <QString>
#include <memory>

#include "mossgate/platform/platform.h"

namespace mossgate::platform {

// Serves `content` once through a FIFO named `name` (see Platform::serve_config_once).
std::unique_ptr<Platform::ConfigPipe> serve_posix_config_once(const QString& name, QByteArray content);

// Removes the pipes' folders of runs that are gone; how many went.
int remove_abandoned_posix_config_pipes();

}  // namespace mossgate::platform
