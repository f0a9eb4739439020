// Termination requests on POSIX: SIGTERM, SIGINT and SIGHUP turned into a call on the GUI thread's loop.
#pragma once

#include <functional>
#include <memory>

#include "mossgate/platform/platform.h"

namespace mossgate::platform {

// Catches the three signals with a handler that only notes the request and writes a byte into a socket pair;
// once `on_request` is given (here or through deliver), a notifier on the calling thread reads it there and
// calls it. A signal that was ignored when the watch began (a program started under nohup) stays ignored, and
// one whose handler cannot be set keeps its disposition. Releasing the watch restores the previous handlers,
// unless it was told to hold until the exit: the handler then stays and only notes. Throws std::runtime_error
// when the socket pair cannot be made or another watch is active.
std::unique_ptr<Platform::TerminationWatch> watch_posix_termination_signals(
    std::function<void()> on_request = {});

}  // namespace mossgate::platform
