/*
 * Stops the program's processes, waits for them to be gone and, in the cleanup mode, deletes the
 * runtime folder as well. entry_mode picks the mode from the arguments, and _cleanup_runtime goes
 * through the whole of _prepare_uninstall before it deletes. Both modes wait for a bounded number
 * of rounds and return 0 even when something is left over. The process selection works on lists
 * from the platform layer, while the PowerShell functions only build text and run nothing
 * themselves.
 */
#include "mossgate/uninstaller.h"

#include <QDir>
#include <QFileInfo>
#include <stdexcept>

#include "mossgate/paths.h"
#include "mossgate/text_utils.h"

namespace mossgate {

using namespace std::chrono_literals;

const QString PREPARE_UNINSTALL_OPTION = QStringLiteral("--prepare-uninstall");
const QString CLEANUP_RUNTIME_OPTION = QStringLiteral("--cleanup-runtime");

// This line and the probe line below fit the same slot in _script: one stops each process found,
// the other prints its id. Both rely on $_ being the process in the pipeline.
const QString STOP_ACTION_LINE =
    QStringLiteral("Stop-Process -Id $_.ProcessId -Force -ErrorAction SilentlyContinue");
const QString PROBE_ACTION_LINE = QStringLiteral("Write-Output $_.ProcessId");

const QStringList UNINSTALL_IMAGE_NAMES = {QStringLiteral("mossgate"), QStringLiteral("mossgate-client"),
                                           QStringLiteral("sing-box"), QStringLiteral("cfst")};

namespace {

// Twenty pauses of 250 ms bound the wait for processes at about 5 seconds; the cleanup attempts
// below add at most about 10 more.
constexpr int UNINSTALL_PROBE_COUNT = 20;
constexpr auto UNINSTALL_PROBE_INTERVAL = 250ms;
constexpr int CLEANUP_ATTEMPT_COUNT = 20;
constexpr auto CLEANUP_ATTEMPT_INTERVAL = 500ms;

// The runtime folder held as the program holds it, for as long as a mode looks at it; forgotten afterwards,
// so that nothing later reaches names through a folder this mode may have removed.
class HeldRuntimeFolder {
public:
    explicit HeldRuntimeFolder(const QString& path) {
        try {
            platform::open_existing_runtime_folder(path);
            held_ = true;
        } catch (const std::runtime_error&) {
            // Missing, or not a folder of the user's (a link on the way that leads to someone else's):
            // nothing runs from it that is the user's to stop.
        }
    }
    ~HeldRuntimeFolder() {
        // Forgets only what this object opened; after a failed open there is nothing to let go.
        if (held_) platform::forget_runtime_folder();
    }
    HeldRuntimeFolder(const HeldRuntimeFolder&) = delete;
    HeldRuntimeFolder& operator=(const HeldRuntimeFolder&) = delete;

    bool held() const { return held_; }

private:
    bool held_ = false;
};

bool copies_ended(const platform::EndingProcesses* copies) {
    return copies == nullptr || copies->all_ended();
}

// A root as it stands in the script: escaped, with the separator that makes it match only as a folder.
QString script_root(const QString& root) {
    QString text = root;
    if (!text.endsWith(QLatin1Char('\\')) && !text.endsWith(QLatin1Char('/'))) text += QLatin1Char('\\');
    return _escape_single_quotes(text);
}

}  // namespace

EntryMode entry_mode(const QStringList& arguments) {
    if (arguments.contains(PREPARE_UNINSTALL_OPTION, Qt::CaseSensitive)) return EntryMode::prepare_uninstall;
    if (arguments.contains(CLEANUP_RUNTIME_OPTION, Qt::CaseSensitive)) return EntryMode::cleanup_runtime;
    return EntryMode::gui;
}

int _prepare_uninstall(const PauseFn& pause, const platform::EndingProcesses* elevated_copies) {
    const AppPaths paths = build_paths();
    const QString install_root = executable_folder();
    // Lives until this function returns, so _cleanup_runtime starts deleting with the folder
    // already forgotten.
    const HeldRuntimeFolder runtime_folder(paths.runtime_root);
    const auto& os = platform::platform();
    // Judged by the files the processes run, compared with the folder held, never by its path resolved again.
    const auto runs_from_runtime_folder = [&](const platform::Platform::ProcessInfo& process) {
        return runtime_folder.held() && os.runs_from_folder(process, paths.runtime_root);
    };
    const qint64 own_pid = os.current_pid();
    // Takes a new process list at each call, so the probes see what still runs and not what ran at
    // the start.
    const auto select = [&] {
        return _select_processes(os.list_processes(), install_root, runs_from_runtime_folder, own_pid);
    };
    // Each process is killed once; the probes below only look again.
    for (const qint64 pid : select()) os.kill_process(pid);
    for (int probe = 0; probe < UNINSTALL_PROBE_COUNT; ++probe) {
        // Checked before the pause, so nothing is waited for when all have ended already. After
        // the last probe the mode goes on regardless.
        if (select().empty() && copies_ended(elevated_copies)) break;
        run_to_completion(pause(UNINSTALL_PROBE_INTERVAL, CancelToken()));
    }
    // Placed after the probes, which give the stopped runs time to end.
    platform::remove_abandoned_elevated_runs();
    return 0;
}

int _cleanup_runtime(const PauseFn& pause, const platform::EndingProcesses* elevated_copies) {
    const QString runtime_root = build_paths().runtime_root;
    _prepare_uninstall(pause, elevated_copies);
    // The processes have been stopped by now even for a protected folder; only the deletion is
    // skipped.
    if (_is_protected_folder(runtime_root)) return 0;
    for (int attempt = 0; attempt < CLEANUP_ATTEMPT_COUNT; ++attempt) {
        // A copy still quitting may write there yet (its state, its log).
        if (copies_ended(elevated_copies) &&
            platform::remove_runtime_folder(runtime_root) != platform::RuntimeFolderRemoval::Partly) {
            break;
        }
        run_to_completion(pause(CLEANUP_ATTEMPT_INTERVAL, CancelToken()));
    }
    return 0;
}

QString _escape_single_quotes(const QString& text) {
    // Inside a single-quoted PowerShell text a doubled quote stands for one, so O'Brien is written
    // O''Brien and cannot end the text early.
    static const QString marks = QStringLiteral("'\u2018\u2019\u201A\u201B");
    QString escaped;
    escaped.reserve(text.size() + 8);
    for (const QChar c : text) {
        escaped += c;
        if (marks.contains(c)) escaped += c;
    }
    return escaped;
}

QString _script(const QString& action, qint64 own_pid, const QString& runtime_root,
                const QString& install_root) {
    // Paths are compared without regard to case, and a process without a known path is passed
    // over. The break leaves the loop over the roots, so a process that lies inside both of them
    // is acted on once. The empty first entry makes the script start with a line break.
    const QStringList lines = {
        QString(),
        QStringLiteral("$currentPid = ") + QString::number(own_pid),
        QStringLiteral("$roots = @('") + script_root(runtime_root) + QStringLiteral("','") +
            script_root(install_root) + QStringLiteral("')"),
        QStringLiteral(
            "Get-CimInstance Win32_Process -Filter \"Name='Mossgate.exe' OR Name='sing-box.exe' OR "
            "Name='cfst.exe'\" | ForEach-Object {"),
        QStringLiteral("    $path = $_.ExecutablePath"),
        QStringLiteral("    if ($path) {"),
        QStringLiteral("        foreach ($root in $roots) {"),
        QStringLiteral(
            "            if ($path.StartsWith($root, [System.StringComparison]::OrdinalIgnoreCase)) {"),
        QStringLiteral("                if ($_.ProcessId -ne $currentPid) {"),
        QStringLiteral("                    ") + action,
        QStringLiteral("                }"),
        QStringLiteral("                break"),
        QStringLiteral("            }"),
        QStringLiteral("        }"),
        QStringLiteral("    }"),
        QStringLiteral("}"),
    };
    return lines.join(QLatin1Char('\n')) + QLatin1Char('\n');
}

QString _removal_command(const QString& runtime_root) {
    // LiteralPath keeps brackets in a folder name from being read as wildcards.
    return QStringLiteral("Remove-Item -LiteralPath '") + _escape_single_quotes(runtime_root) +
           QStringLiteral("' -Recurse -Force -ErrorAction SilentlyContinue");
}

QStringList _powershell_arguments(const QString& command) {
    // The command has to come last, since PowerShell takes everything after -Command as part of
    // it.
    return {QStringLiteral("-NoProfile"), QStringLiteral("-ExecutionPolicy"), QStringLiteral("Bypass"),
            QStringLiteral("-Command"), command};
}

bool _path_inside(const QString& path, const QString& root) {
    // An empty root would otherwise give the prefix "/", which matches every absolute path. With
    // the root /opt/app, /opt/app/bin/x is inside, while /opt/app-old/x and the folder itself are
    // not.
    if (root.isEmpty()) return false;
    const QString prefix = root.endsWith(QLatin1Char('/')) ? root : root + QLatin1Char('/');
    return path.size() > prefix.size() && path.startsWith(prefix, Qt::CaseSensitive);
}

std::vector<qint64> _select_processes(
    const std::vector<platform::Platform::ProcessInfo>& processes, const QString& install_root,
    const std::function<bool(const platform::Platform::ProcessInfo&)>& runs_from_runtime_folder,
    qint64 own_pid) {
    std::vector<qint64> selected;
    for (const auto& process : processes) {
        if (process.executable_path.isEmpty() || process.pid == own_pid) continue;
        if (!UNINSTALL_IMAGE_NAMES.contains(process.image_name, Qt::CaseSensitive)) continue;
        // The callback is asked last, only for listed programs that are outside the install
        // folder.
        if (_path_inside(process.executable_path, install_root) || runs_from_runtime_folder(process))
            selected.push_back(process.pid);
    }
    return selected;
}

QString _comparable_folder(const QString& folder) {
    const QFileInfo info(folder);
    const QString canonical = info.canonicalFilePath();
    // The canonical path is empty for a folder that does not exist; the cleaned absolute path then
    // stands in, with links unresolved.
    return canonical.isEmpty() ? QDir::cleanPath(info.absoluteFilePath()) : canonical;
}

bool _is_protected_folder(const QString& folder) {
    // A blank path counts as protected, so a missing setting never leads to a deletion.
    if (strip(folder).isEmpty()) return true;
    const QString comparable = _comparable_folder(folder);
    if (QDir(comparable).isRoot()) return true;
    QString home;
    try {
        home = platform::platform().home_folder();
    } catch (const std::runtime_error&) {
        home = QDir::homePath();
    }
    // Both sides take the same form, so a home folder reached through a link still matches. A
    // folder below home is not equal to it and may be removed.
    return comparable == _comparable_folder(home);
}

}  // namespace mossgate
