// The program's child processes on POSIX: started hidden, their output read through pipes or a terminal.
#pragma once

#include <memory>

#include "mossgate/platform/platform.h"

namespace mossgate::platform {

// Starts the child `spec` describes (see Platform::start_hidden_child).
std::unique_ptr<Platform::ChildProcess> start_posix_child(const Platform::ChildSpec& spec);

}  // namespace mossgate::platform
