// Finds and ends the processes that fight a TUN connection: the v2rayN client and any sing-box core.
#pragma once

#include <QString>
#include <QStringList>
#include <utility>
#include <vector>

#include "mossgate/json.h"

namespace mossgate::process_conflicts {

struct ConflictRecord {
    qint64 pid = 0;
    QString name;     // as the system reports it
    QString path;     // executable path, empty when not shown
    QString display;  // the line shown to the user
    // Whether this program may end it: a process of the user it acts for, or one that a run on this runtime
    // folder left (for an elevated copy only a core of root's), known by the identity of the folders it works
    // and runs in, never by a path resolved again; for a copy that acts for itself, also one run from the
    // install folder, whoever started it.
    bool ours = true;
    // For an elevated copy: a process of root's own, which is not the user's nor another user's.
    bool roots_own = false;
};

// The candidate processes, one object each with "ProcessName", "Id", "Path" (null when not shown), "Ours" and
// "RootsOwn" (see ConflictRecord), in the system's order; `expected_singbox_path`, the program's own core,
// names the runtime folder and its core folder, reached from the runtime folder this copy holds. Processes
// this program started itself are left out. An unreadable process table gives an empty list and a warning.
std::vector<Json> _query_processes(const QString& expected_singbox_path);

// The conflicting processes, v2rayN first, each group in query order. Every sing-box counts, also one
// started from this program's own core folder; `expected_singbox_path` only tells which of them are ours.
std::vector<ConflictRecord> _collect_conflicts(const QString& expected_singbox_path);

// The display line of each conflict. Ends nothing.
QStringList find_tun_conflicts(const QString& expected_singbox_path);

// Ends every conflict that is ours, one after the other: (ended, left running), each in report order. Any
// other (another user's process, and for an elevated copy a core of root's not left by this runtime folder's
// runs) is never touched and counts as left running. Blocking; run it off the loop thread.
std::pair<QStringList, QStringList> terminate_tun_conflicts(const QString& expected_singbox_path);

}  // namespace mossgate::process_conflicts
