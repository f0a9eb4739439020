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
    // Whether this program's user may end it: the process belongs to that user, or its executable lies in
    // this program's runtime or install folder, whoever owns it.
    bool same_user = true;
};

// The candidate processes, one object each with "ProcessName", "Id", "Path" (null when not shown) and
// "SameUser", in the system's order. Processes this program started itself are left out. An unreadable
// process table gives an empty list and a warning.
std::vector<Json> _query_processes();

// The conflicting processes, v2rayN first, each group in query order. Every sing-box counts, also one
// started from this program's own core folder by someone else; `expected_singbox_path`, the program's own
// core, names the runtime folder whose executables are the program's whoever runs them.
std::vector<ConflictRecord> _collect_conflicts(const QString& expected_singbox_path);

// The display line of each conflict. Ends nothing.
QStringList find_tun_conflicts(const QString& expected_singbox_path);

// Ends every conflict of this user, one after the other: (ended, left running), each in report order. Another
// user's process is never touched and counts as left running. Blocking; run it off the loop thread.
std::pair<QStringList, QStringList> terminate_tun_conflicts(const QString& expected_singbox_path);

}  // namespace mossgate::process_conflicts
