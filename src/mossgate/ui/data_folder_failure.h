// What the start-up tells the user when it cannot write the per-user runtime folder.
#pragma once

#include <QString>
#include <optional>

#include "mossgate/async.h"
#include "mossgate/files.h"
#include "mossgate/paths.h"

namespace mossgate {

class AppController;

// The message in the system's language: the runtime folder, then the path that failed and the system's
// reason. English when the catalogue cannot be read.
QString data_folder_failure_text(const AppPaths& paths, const FileWriteError& error);

// For a failure before the application exists: the message on standard error.
void print_data_folder_failure(const AppPaths& paths, const FileWriteError& error);

// Runs the controller's preload. When it cannot write a data file or copy the core files into the runtime
// folder, the failure is logged and shown in a message box until the user closes it or `ended` is cancelled
// (the program was asked to end; then no box shows at all when that came first), and the result is nothing:
// the start-up then ends with status 1. Otherwise the preload's own result.
std::optional<bool> preload_or_report(AppController& controller, const CancelToken& ended = CancelToken());

}  // namespace mossgate
