// RuntimeResourceManager: keeps the per-user copies of the core files and names the two executables.
#pragma once

#include <QString>
#include <memory>

#include "mossgate/paths.h"
#include "mossgate/platform/platform.h"

namespace mossgate {

// The file names of the two executables on this system.
extern const QString SINGBOX_EXECUTABLE_NAME;
extern const QString CFST_EXECUTABLE_NAME;
// A fallback location of the speed-test tool for a set-up whose install folder lacks it; empty: none.
extern const QString EXTERNAL_CFST;

class RuntimeResourceManager {
public:
    explicit RuntimeResourceManager(AppPaths paths, QString external_cfst = EXTERNAL_CFST);

    // Creates the per-user folders and brings every runtime copy up to date with the install folder.
    // A missing source is logged and skipped; any other file-system failure is thrown at once.
    void ensure() const;

    // Where the runtime copies live, whether or not they exist yet.
    QString singbox_path() const;
    QString cfst_path() const;

    // What a launch runs of the core and of the speed-test tool: the runtime copy for a copy of the program
    // that runs as its user, and for the tool, which runs as the user in every copy; for the core of one
    // elevated for a user, who can change anything in their runtime folder, a file that only the
    // administrator can change, made from the installed one (see platform::Platform::root_only_program).
    // Blocks while it reads or copies; throws std::runtime_error when none can be had.
    std::unique_ptr<platform::Platform::ProgramFile> singbox_to_run() const;
    std::unique_ptr<platform::Platform::ProgramFile> cfst_to_run() const;

    // Copies `source` over `target` unless the target is already up to date (same size, and not older by
    // whole seconds). With `keep_newer_target` a target newer by whole seconds is kept whatever its size.
    void _sync_file(const QString& source, const QString& target, bool keep_newer_target = false) const;

    const AppPaths paths;

private:
    // The speed-test tool that the install offers (its folder's, else the external one); empty: none.
    QString installed_cfst() const;

    QString external_cfst_;
};

}  // namespace mossgate
