#include "mossgate/uninstaller.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <stdexcept>

#include "mossgate/paths.h"
#include "mossgate/text_utils.h"

namespace mossgate {

using namespace std::chrono_literals;

const QString PREPARE_UNINSTALL_OPTION = QStringLiteral("--prepare-uninstall");
const QString CLEANUP_RUNTIME_OPTION = QStringLiteral("--cleanup-runtime");

const QString STOP_ACTION_LINE =
    QStringLiteral("Stop-Process -Id $_.ProcessId -Force -ErrorAction SilentlyContinue");
const QString PROBE_ACTION_LINE = QStringLiteral("Write-Output $_.ProcessId");

const QStringList UNINSTALL_IMAGE_NAMES = {QStringLiteral("mossgate"), QStringLiteral("sing-box"),
                                           QStringLiteral("cfst")};

namespace {

constexpr int UNINSTALL_PROBE_COUNT = 20;
constexpr auto UNINSTALL_PROBE_INTERVAL = 250ms;
constexpr int CLEANUP_ATTEMPT_COUNT = 20;
constexpr auto CLEANUP_ATTEMPT_INTERVAL = 500ms;

bool folder_present(const QString& folder) {
    const QFileInfo info(folder);
    return info.exists() || info.isSymLink();
}

// Deletes what it can and ignores the rest; the next attempt retries.
void remove_tree(const QString& folder) {
    const QFileInfo info(folder);
    // A link is removed itself: following it would empty a folder the program does not own.
    if (info.isSymLink() || info.isFile()) {
        QFile::remove(folder);
        return;
    }
    if (info.isDir()) QDir(folder).removeRecursively();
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

int _prepare_uninstall(const PauseFn& pause) {
    const AppPaths paths = build_paths();
    const QStringList roots = {_comparable_folder(paths.runtime_root), executable_folder()};
    const auto& os = platform::platform();
    const qint64 own_pid = os.current_pid();
    for (const qint64 pid : _select_processes(os.list_processes(), roots, own_pid)) os.kill_process(pid);
    for (int probe = 0; probe < UNINSTALL_PROBE_COUNT; ++probe) {
        if (_select_processes(os.list_processes(), roots, own_pid).empty()) break;
        run_to_completion(pause(UNINSTALL_PROBE_INTERVAL, CancelToken()));
    }
    return 0;
}

int _cleanup_runtime(const PauseFn& pause) {
    const QString runtime_root = build_paths().runtime_root;
    _prepare_uninstall(pause);
    if (_is_protected_folder(runtime_root)) return 0;
    for (int attempt = 0; attempt < CLEANUP_ATTEMPT_COUNT; ++attempt) {
        remove_tree(runtime_root);
        if (!folder_present(runtime_root)) break;
        run_to_completion(pause(CLEANUP_ATTEMPT_INTERVAL, CancelToken()));
    }
    return 0;
}

QString _escape_single_quotes(const QString& text) {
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
    return QStringLiteral("Remove-Item -LiteralPath '") + _escape_single_quotes(runtime_root) +
           QStringLiteral("' -Recurse -Force -ErrorAction SilentlyContinue");
}

QStringList _powershell_arguments(const QString& command) {
    return {QStringLiteral("-NoProfile"), QStringLiteral("-ExecutionPolicy"), QStringLiteral("Bypass"),
            QStringLiteral("-Command"), command};
}

bool _path_inside(const QString& path, const QString& root) {
    if (root.isEmpty()) return false;
    const QString prefix = root.endsWith(QLatin1Char('/')) ? root : root + QLatin1Char('/');
    return path.size() > prefix.size() && path.startsWith(prefix, Qt::CaseSensitive);
}

std::vector<qint64> _select_processes(const std::vector<platform::Platform::ProcessInfo>& processes,
                                      const QStringList& roots, qint64 own_pid) {
    std::vector<qint64> selected;
    for (const auto& process : processes) {
        if (process.executable_path.isEmpty()) continue;
        if (!UNINSTALL_IMAGE_NAMES.contains(process.image_name, Qt::CaseSensitive)) continue;
        for (const QString& root : roots) {
            if (!_path_inside(process.executable_path, root)) continue;
            if (process.pid != own_pid) selected.push_back(process.pid);
            break;
        }
    }
    return selected;
}

QString _comparable_folder(const QString& folder) {
    const QFileInfo info(folder);
    const QString canonical = info.canonicalFilePath();
    return canonical.isEmpty() ? QDir::cleanPath(info.absoluteFilePath()) : canonical;
}

bool _is_protected_folder(const QString& folder) {
    if (strip(folder).isEmpty()) return true;
    const QString comparable = _comparable_folder(folder);
    if (QDir(comparable).isRoot()) return true;
    QString home;
    try {
        home = platform::platform().home_folder();
    } catch (const std::runtime_error&) {
        home = QDir::homePath();
    }
    return comparable == _comparable_folder(home);
}

}  // namespace mossgate
