#include "mossgate/services/process_conflicts.h"

#include <QDir>
#include <QFileInfo>
#include <algorithm>

#include "mossgate/conversions.h"
#include "mossgate/logging_utils.h"
#include "mossgate/paths.h"
#include "mossgate/platform/platform.h"
#include "mossgate/text_utils.h"

namespace mossgate::process_conflicts {

namespace {

const Logger& logger() {
    static const Logger logger = get_logger("mossgate.services.process_conflicts");
    return logger;
}

const QString V2RAYN = QStringLiteral("v2rayn");
const QString SINGBOX = QStringLiteral("sing-box");

// A missing, null or empty member gives the empty text, anything else its text form.
QString text_or_empty(const Json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || !truth_value(*it)) return {};
    return text_conversion(*it);
}

// `path` absolute, cleaned and with links resolved as far as it exists.
QString resolved(const QString& path) {
    const QString canonical = QFileInfo(path).canonicalFilePath();
    return canonical.isEmpty() ? QDir::cleanPath(QFileInfo(path).absoluteFilePath()) : canonical;
}

// The runtime folder that holds the folder of the program's own core; empty when there is none.
QString runtime_folder(const QString& own_core) {
    if (own_core.isEmpty()) return {};
    return QFileInfo(QFileInfo(resolved(own_core)).absolutePath()).absolutePath();
}

// The folders given, but for empty ones and the whole file system, which is nobody's own folder.
QStringList real_folders(QStringList folders) {
    folders.removeIf([](const QString& folder) { return folder.isEmpty() || QDir(folder).isRoot(); });
    return folders;
}

// The folders that only this program runs executables from: the runtime folder, which holds the folder of
// its own core, and the install folder.
QStringList own_folders(const QString& own_core) {
    return real_folders({resolved(_workspace_root()), runtime_folder(own_core)});
}

bool lies_inside(const QString& path, const QStringList& folders) {
    if (path.isEmpty()) return false;
    const QString file = resolved(path);
    return std::any_of(folders.begin(), folders.end(), [&](const QString& folder) {
        return file.startsWith(folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/'));
    });
}

}  // namespace

std::vector<Json> _query_processes() {
    auto& os = platform::platform();
    const qint64 own_pid = os.current_pid();
    const std::vector<platform::Platform::ProcessInfo> table = os.list_processes();
    // The table always holds this process; an empty one could not be read.
    if (table.empty()) {
        logger()->warn("Failed to inspect process conflicts: {}", "the process table cannot be read");
        return {};
    }
    std::vector<Json> found;
    for (const auto& process : table) {
        const QString name = process.image_name.toLower();
        if (name != V2RAYN && name != SINGBOX) continue;
        // A core this program started is stopped by its own manager, never from here.
        if (process.parent_pid == own_pid) continue;
        Json entry = Json::object();
        entry["ProcessName"] = to_utf8(process.image_name);
        entry["Id"] = process.pid;
        entry["Path"] = process.executable_path.isEmpty() ? Json() : Json(to_utf8(process.executable_path));
        entry["SameUser"] = process.same_user;
        entry["WorkingDir"] = to_utf8(process.working_dir);
        found.push_back(std::move(entry));
    }
    return found;
}

std::vector<ConflictRecord> _collect_conflicts(const QString& expected_singbox_path) {
    std::vector<ConflictRecord> records;
    const std::vector<Json> processes = _query_processes();
    if (processes.empty()) return records;
    const QStringList ours = own_folders(expected_singbox_path);
    const QStringList runtime = real_folders({runtime_folder(expected_singbox_path)});
    for (const auto& process : processes) {
        ConflictRecord record;
        record.name = text_or_empty(process, "ProcessName");
        const auto id = process.find("Id");
        record.pid = id == process.end() ? 0 : integer_or_zero(*id);
        record.path = text_or_empty(process, "Path");
        // A core run from our own folders is ours, also one an earlier elevated run left behind; such a run
        // starts its core from a file only root can change, but always in the runtime folder's core folder.
        record.same_user =
            process.value("SameUser", true) || lies_inside(record.path, ours) ||
            (record.name.toLower() == SINGBOX && lies_inside(text_or_empty(process, "WorkingDir"), runtime));
        const QString lowered = record.name.toLower();
        if (lowered == V2RAYN) {
            record.display = QStringLiteral("v2rayN (PID %1)").arg(record.pid);
        } else if (lowered == SINGBOX) {
            record.display =
                record.path.isEmpty()
                    ? QStringLiteral("sing-box (PID %1)").arg(record.pid)
                    : QStringLiteral("sing-box (PID %1) from %2").arg(record.pid).arg(record.path);
        } else {
            continue;
        }
        records.push_back(std::move(record));
    }
    std::stable_sort(records.begin(), records.end(), [](const ConflictRecord& a, const ConflictRecord& b) {
        return (a.name.toLower() == V2RAYN ? 0 : 1) < (b.name.toLower() == V2RAYN ? 0 : 1);
    });
    return records;
}

QStringList find_tun_conflicts(const QString& expected_singbox_path) {
    QStringList displays;
    for (const auto& record : _collect_conflicts(expected_singbox_path)) displays.append(record.display);
    return displays;
}

std::pair<QStringList, QStringList> terminate_tun_conflicts(const QString& expected_singbox_path) {
    QStringList terminated;
    QStringList failed;
    auto& os = platform::platform();
    for (const auto& record : _collect_conflicts(expected_singbox_path)) {
        const QString display = record.display.isEmpty() ? QString::number(record.pid) : record.display;
        if (record.pid <= 0) {
            failed.append(display);
            continue;
        }
        if (!record.same_user) {
            logger()->warn("Not terminating conflict {}: it belongs to another user", log_safe(display));
            failed.append(display);
            continue;
        }
        if (os.kill_process(record.pid)) {
            terminated.append(display);
        } else {
            logger()->warn("Failed to terminate conflict {}: {}", log_safe(display),
                           "the system refused to end it");
            failed.append(display);
        }
    }
    return {terminated, failed};
}

}  // namespace mossgate::process_conflicts
