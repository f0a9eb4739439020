// Listing and ending the system's processes on POSIX, as /proc shows them.
#pragma once

#include <QString>
#include <vector>

#include "mossgate/platform/platform.h"

namespace mossgate::platform {

// Every process /proc shows (see Platform::list_processes).
std::vector<Platform::ProcessInfo> list_posix_processes();

// Platform::works_in_folder and Platform::runs_from_folder: by the identity of the process's working folder
// and executable, compared with what stands at those names as the runtime folder's walk reaches them.
bool posix_process_works_in(const Platform::ProcessInfo& process, const QString& folder);
bool posix_process_runs_from(const Platform::ProcessInfo& process, const QString& folder);

// Sends SIGKILL; whether the system took it.
bool kill_posix_process(qint64 pid);

// Platform::executable_path: this process's executable as /proc shows it, else as Qt knows it.
QString posix_executable_path();

}  // namespace mossgate::platform
