// The uninstaller's two command-line modes: stop the program's processes, and also remove the runtime folder.
#pragma once

#include <QString>
#include <QStringList>
#include <functional>
#include <vector>

#include "mossgate/async.h"
#include "mossgate/platform/platform.h"

namespace mossgate {

extern const QString PREPARE_UNINSTALL_OPTION;
extern const QString CLEANUP_RUNTIME_OPTION;

enum class EntryMode { prepare_uninstall, cleanup_runtime, gui };

// Looks at every argument (the program path included); exact, case-sensitive, the prepare option first.
EntryMode entry_mode(const QStringList& arguments);

// Stops every other process of the program, the core and the speed-test tool whose executable lies inside the
// runtime root or the install root, then probes up to 20 times until none is left and `elevated_copies` (the
// user's elevated copies asked to quit before the mode took the user's identity, see
// platform::end_invoking_users_elevated_copies; none when null) have all ended. The runtime root counts only
// as the program holds it (a folder of the user's, or of anyone when root runs the mode for itself) and a
// process only by the file it runs. Root that runs the mode for itself then removes what the elevated runs it
// stopped left. Always returns 0; an error that escapes (the path record cannot be built) is the caller's.
// Both modes block the calling thread, running each `pause` to its end on a nested event loop, so a Qt
// application must exist.
int _prepare_uninstall(const PauseFn& pause = sleep_for,
                       const platform::EndingProcesses* elevated_copies = nullptr);
// The prepare mode, then up to 20 attempts to delete the runtime root, never through a link (see
// platform::remove_runtime_folder), none while one of `elevated_copies`, which may work in it, still runs.
// Always returns 0.
int _cleanup_runtime(const PauseFn& pause = sleep_for,
                     const platform::EndingProcesses* elevated_copies = nullptr);

// ---- Text forms run by the Windows implementation through a hidden PowerShell
// --------------------------------

extern const QString STOP_ACTION_LINE;
extern const QString PROBE_ACTION_LINE;

// Doubles every mark PowerShell reads as a single quote: U+0027 and U+2018 to U+201B.
QString _escape_single_quotes(const QString& text);
// The process script around one action line; roots are native path texts, runtime root first. A root matches
// only as a folder: the script holds each root with a trailing separator.
QString _script(const QString& action, qint64 own_pid, const QString& runtime_root,
                const QString& install_root);
// The PowerShell command that removes the runtime root's folder tree.
QString _removal_command(const QString& runtime_root);
// The argument list of a hidden PowerShell run of `command`.
QStringList _powershell_arguments(const QString& command);

// ---- Process selection on POSIX
// ----------------------------------------------------------------------------

// Executable file names of the program (as built and as installed), the core and the speed-test tool (POSIX
// executables carry no ".exe").
extern const QStringList UNINSTALL_IMAGE_NAMES;

// True when `path` lies inside the folder `root`, not merely beside it under a longer name.
bool _path_inside(const QString& path, const QString& root);
// The ids of the processes to stop: a listed image name, an executable inside `install_root` (by its path,
// which the system gives) or one that `runs_from_runtime_folder` accepts, and not `own_pid`. Processes
// without a known executable are passed over.
std::vector<qint64> _select_processes(
    const std::vector<platform::Platform::ProcessInfo>& processes, const QString& install_root,
    const std::function<bool(const platform::Platform::ProcessInfo&)>& runs_from_runtime_folder,
    qint64 own_pid);
// The absolute form of a folder as the system reports executables in it (links resolved when it exists).
QString _comparable_folder(const QString& folder);
// True for a filesystem root or the user's home folder itself: cleanup never deletes those.
bool _is_protected_folder(const QString& folder);

}  // namespace mossgate
