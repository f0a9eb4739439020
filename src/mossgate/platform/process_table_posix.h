// Listing and ending the system's processes on POSIX, as /proc shows them.
#pragma once

#include <vector>

#include "mossgate/platform/platform.h"

namespace mossgate::platform {

// Every process /proc shows (see Platform::list_processes).
std::vector<Platform::ProcessInfo> list_posix_processes();

// Sends SIGKILL; whether the system took it.
bool kill_posix_process(qint64 pid);

}  // namespace mossgate::platform
