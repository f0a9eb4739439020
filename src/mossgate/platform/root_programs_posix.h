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

// Writes `content` as the file `name` in this run's folder (see posix_root_only_program), root's and open to
// root only, in place of an earlier one; it goes with the folder, and a run that ends otherwise leaves it to
// the next start. Returns its path; throws std::runtime_error when it cannot be written.
std::string posix_run_file(const std::string& name, const QByteArray& content);

// Removes the per-run folders that no run holds any more (see posix_root_only_program) with what they hold,
// the shared runtime folder (see posix_shared_runtime_folder) when no run holds it, and the folder of both
// once it is empty. What every elevated start does first.
void posix_remove_abandoned_runs();

// The runtime folder of root's own that elevated copies share where the system keeps none for root:
// "runtime" beside the per-run folders, 0700 and root's. This run holds it (a shared lock) until it ends;
// the last run to end, or a later start, removes it. Nothing when it cannot be had.
std::optional<std::string> posix_shared_runtime_folder();

// Platform::root_core_folder on POSIX: "core" in this run's folder of copies, made 0700 and root's, with a
// note of the runtime folder's device and inode for the clean-up of a later run.
QString posix_root_core_folder(const std::vector<std::pair<QString, QByteArray>>& files);

// The runtime folder that a core working in the open folder `working_folder` serves, as root_core_folder
// noted it there; nothing for any other folder.
std::optional<FileIdentity> runtime_folder_of_core(int working_folder);

// Whether the absolute `path`, reached from "/" one level at a time without following a link, is a regular
// file (a folder with `folder`) that belongs to root, in folders that belong to root, none of them writable
// by its group or by others.
bool only_root_can_change(const std::string& path, bool folder = false);

}  // namespace mossgate::platform
