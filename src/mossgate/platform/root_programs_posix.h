// The programs that an elevated copy runs on POSIX: files that only root can change.
#pragma once

#include <QByteArray>
#include <QString>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mossgate/platform/platform.h"

namespace mossgate::platform {

// Platform::root_only_program on POSIX. The copies live in "mossgate" below /run (else /var/lib), a 0700
// folder of root's, in a folder of this process's own that goes when it ends; what a run that is gone left
// there is removed when the next run makes its folder.
std::unique_ptr<Platform::ProgramFile> posix_root_only_program(const QString& installed);

// The descriptor that holds this run's folder's lock, once the folder was made; -1 before. Root's children
// inherit it, so the folder outlives a killed run for as long as they live.
int posix_run_folder_lock();

// Platform::root_core_folder on POSIX: "core" in this run's folder of copies, made 0700 and root's, with a
// note of the runtime folder's device and inode for the clean-up of a later run.
QString posix_root_core_folder(const std::vector<std::pair<QString, QByteArray>>& files);

// The runtime folder that a core working in the open folder `working_folder` serves, as root_core_folder
// noted it there; nothing for any other folder.
std::optional<FileIdentity> runtime_folder_of_core(int working_folder);

// The names in the folder open as `folder` (without "." and ".."); none when it cannot be listed. The
// descriptor stays the caller's.
std::vector<std::string> names_in(int folder);

// Removes `name` in `parent` with everything in it, each level from its parent's descriptor and never
// through a link (a link is removed itself). Failures leave the rest as it is.
void remove_tree(int parent, const char* name);

// Whether the absolute `path`, reached from "/" one level at a time without following a link, is a regular
// file (a folder with `folder`) that belongs to root, in folders that belong to root, none of them writable
// by its group or by others.
bool only_root_can_change(const std::string& path, bool folder = false);

}  // namespace mossgate::platform
