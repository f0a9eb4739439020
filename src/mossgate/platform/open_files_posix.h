// The open-file limit on POSIX: raising the soft limit to the hard one, and the room left under it.
#pragma once

#include <cstddef>
#include <optional>

#include "mossgate/platform/platform.h"

namespace mossgate::platform {

// Sets the soft RLIMIT_NOFILE to the hard one (where the hard one is unlimited, to the most the kernel
// allows a process); the soft limit before and after, or nothing when the limit cannot be read.
std::optional<Platform::OpenFileLimit> raise_posix_open_file_limit();

// The soft limit less the descriptors open now (counted in the process's descriptor folder); nothing when
// the soft limit is unlimited or either figure cannot be had. A process that cannot open even the folder
// has no room.
std::optional<std::size_t> posix_open_file_room();

}  // namespace mossgate::platform
