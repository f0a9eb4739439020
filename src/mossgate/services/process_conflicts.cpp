#include "mossgate/services/process_conflicts.h"

#include <QDir>
#include <QFileInfo>
#include <algorithm>

#include "mossgate/base/logger.h"
#include "mossgate/conversions.h"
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

// The user this copy acts for could end their own processes anyway. Any other is ended only where this copy
// can tell it for the program's by identity, never by a path resolved again (a link the user put at core/ or
// core/sing-box must lead nowhere): so both folders are named from the own core's path as given and reached
// from the runtime folder this copy holds. Root acting for a user must not become that user's means to end
// what is not theirs: of root's own it ends only the cores its runs on this runtime folder left, not one from
// the install folder, which any user may start. A copy acting for itself needs no such care: the system
// refuses what it may not end.
bool is_ours(const platform::Platform& os, const platform::Platform::ProcessInfo& process,
             const QString& own_core) {
    if (process.same_user) return true;
    const bool core = process.image_name.toLower() == SINGBOX;
    if (os.runs_elevated_for_user()) {
        if (process.owner_id != os.current_user_id() || !core) return false;
    } else if (os.runs_from_folder(process, _workspace_root())) {
        return true;
    }
    if (own_core.isEmpty()) return false;
    const QString core_folder = QFileInfo(own_core).absolutePath();
    const QString runtime_folder = QFileInfo(core_folder).absolutePath();
    // The whole file system is nobody's runtime folder.
    if (QDir(runtime_folder).isRoot()) return false;
    return core ? platform::left_by_runtime_folder_run(os, process, runtime_folder, core_folder)
                : os.runs_from_folder(process, runtime_folder);
}

}  // namespace

std::vector<Json> _query_processes(const QString& expected_singbox_path) {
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
        entry["Ours"] = is_ours(os, process, expected_singbox_path);
        entry["RootsOwn"] = os.runs_elevated_for_user() && process.owner_id == os.current_user_id();
        found.push_back(std::move(entry));
    }
    return found;
}

std::vector<ConflictRecord> _collect_conflicts(const QString& expected_singbox_path) {
    std::vector<ConflictRecord> records;
    const std::vector<Json> processes = _query_processes(expected_singbox_path);
    for (const auto& process : processes) {
        ConflictRecord record;
        record.name = text_or_empty(process, "ProcessName");
        const auto id = process.find("Id");
        record.pid = id == process.end() ? 0 : integer_or_zero(*id);
        record.path = text_or_empty(process, "Path");
        record.ours = process.value("Ours", false);
        record.roots_own = process.value("RootsOwn", false);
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
        if (!record.ours) {
            const char* whose = record.roots_own
                                    ? "it is root's own, not left by a run on this runtime folder"
                                    : "it belongs to another user";
            logger()->warn("Not terminating conflict {}: {}", log_safe(display), whose);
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
