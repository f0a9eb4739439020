// What the start-up tells the user when it cannot write the per-user runtime folder.
#pragma once

#include <QString>
#include <functional>
#include <optional>

#include "mossgate/async.h"
#include "mossgate/files.h"
#include "mossgate/paths.h"

namespace mossgate {

class AppController;

// The message in the system's language: the runtime folder, then the path that failed and the system's
// reason. English when the catalogue cannot be read.
QString data_folder_failure_text(const AppPaths& paths, const FileWriteError& error);

// The message on standard error.
void print_data_folder_failure(const AppPaths& paths, const FileWriteError& error);

// Logs the failure and shows the message in a message box until the user closes it or `ended` is cancelled
// (the program was asked to end; then no box shows at all when that came first). An application must exist.
void show_data_folder_failure(const AppPaths& paths, const FileWriteError& error, const CancelToken& ended);

// Runs `work`. When it cannot write a data file or prepare a folder of the runtime folder (a FileWriteError),
// the failure is shown as show_data_folder_failure shows it, and the result is false. Anything else passes.
bool run_or_report(const AppPaths& paths, const std::function<void()>& work, const CancelToken& ended);

// Runs the controller's preload through run_or_report, a failed copy of the core files into the runtime
// folder counted as such a failure: nothing when it failed so (the start-up then ends with status 1),
// otherwise the preload's own result.
std::optional<bool> preload_or_report(AppController& controller, const CancelToken& ended = CancelToken());

}  // namespace mossgate
