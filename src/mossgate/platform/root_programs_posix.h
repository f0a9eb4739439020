// The programs that an elevated copy runs on POSIX: files that only root can change.
#pragma once

#include <QString>
#include <memory>
#include <string>

#include "mossgate/platform/platform.h"

namespace mossgate::platform {

// Platform::root_only_program on POSIX. The copies live in "mossgate" below /run (else /var/lib), a 0700
// folder of root's, in a folder of this process's own that goes when it ends; what a run that is gone left
// there is removed when the next run makes its folder.
std::unique_ptr<Platform::ProgramFile> posix_root_only_program(const QString& installed);

// Whether the absolute `path`, reached from "/" one level at a time without following a link, is a regular
// file (a folder with `folder`) that belongs to root, in folders that belong to root, none of them writable
// by its group or by others.
bool only_root_can_change(const std::string& path, bool folder = false);

}  // namespace mossgate::platform
