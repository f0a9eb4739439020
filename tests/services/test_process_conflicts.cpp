/*
 * Feeds invented process tables to the conflict search and checks what is listed, what is ended
 * and what is logged. Each test fills a fake platform, installs it for its scope and captures the
 * log before calling the service. Termination builds on three facts about a process: its name, its
 * owner, and whether it belongs to a run on this runtime folder. Every conflict ends up as
 * terminated or failed, and the fake's list of kill attempts shows whether the system was asked at
 * all.
 */
#include <gtest/gtest.h>

#include <QFileInfo>
#include <QTemporaryDir>
#include <optional>

#include "mossgate/paths.h"
#include "mossgate/services/process_conflicts.h"
#include "support/fake_platform.h"
#include "support/log_capture.h"

using namespace mossgate;
using mossgate::testsupport::FakePlatform;
using mossgate::testsupport::LogCapture;
using mossgate::testsupport::ScopedPlatform;
using ProcessInfo = platform::Platform::ProcessInfo;

namespace {

const std::string LOGGER = "mossgate.services.process_conflicts";
// Handed to the service as the path of the program's own core. The runtime folder is the one two
// levels above this file.
const QString OWN_CORE = QStringLiteral("/home/tester/AppData/Local/Mossgate/core/sing-box");

// The defaults describe a process of the same user with no known path and a parent other than this
// program. Owner id, working folder and runtime folder marker are left for the test to set.
ProcessInfo process(qint64 pid, const char* name, const char* path = "", qint64 parent = 1,
                    bool same_user = true) {
    return ProcessInfo{pid, QString::fromUtf8(name), QString::fromUtf8(path), parent, same_user};
}

// This program (pid 4242) and a shell always run; the rest is the test's.
FakePlatform platform_with(std::vector<ProcessInfo> others) {
    FakePlatform fake;
    // Pid 4242 is the program itself, so a process with parent 4242 counts as its child.
    fake.processes = {process(4242, "mossgate", "/opt/mossgate/mossgate"),
                      process(7, "bash", "/usr/bin/bash")};
    fake.processes.insert(fake.processes.end(), others.begin(), others.end());
    return fake;
}

}  // namespace

TEST(ProcessConflicts, V2rayNComesFirstAndEachGroupKeepsItsOrder) {
    FakePlatform fake = platform_with({process(40, "sing-box", "/opt/SB/sing-box"), process(50, "v2rayN"),
                                       process(30, "sing-box"), process(60, "V2RAYN", "/opt/v2/V2RAYN"),
                                       process(70, "sing-box", OWN_CORE.toUtf8().constData())});
    ScopedPlatform scope(fake);
    LogCapture log(LOGGER);

    // Names match without regard to case, and "V2RAYN" is shown as "v2rayN", without its path.
    // Within a group the order is that of the process table, not of the pids: 40, 30, 70. A core
    // at the program's own path is listed too when this program is not its parent.
    EXPECT_EQ(process_conflicts::find_tun_conflicts(OWN_CORE),
              QStringList({"v2rayN (PID 50)", "v2rayN (PID 60)", "sing-box (PID 40) from /opt/SB/sing-box",
                           "sing-box (PID 30)", "sing-box (PID 70) from " + OWN_CORE}));
    const auto records = process_conflicts::_collect_conflicts(OWN_CORE);
    // The record keeps the name and path as the system gave them; the uniform spelling belongs to
    // the displayed text.
    EXPECT_EQ(records[1].name, QStringLiteral("V2RAYN"));
    EXPECT_EQ(records[1].path, QStringLiteral("/opt/v2/V2RAYN"));
    // Searching has no side effects: it ends nothing and logs nothing.
    EXPECT_TRUE(fake.killed_pids.empty());
    EXPECT_TRUE(log.records().empty());
}

TEST(ProcessConflicts, TerminationTouchesOnlyThisUsersForeignProcesses) {
    FakePlatform fake = platform_with({
        process(40, "sing-box", "/opt/sb/sing-box"),
        process(41, "sing-box", "", 1, false),         // another user's core
        process(42, "sing-box", "/x/sing-box", 4242),  // a core this program started
        process(50, "v2rayN"),
        process(51, "v2rayN"),
    });
    // The fake still records a refused attempt in killed_pids, which tells "tried and refused"
    // from "not tried".
    fake.refused_kills = {51};
    ScopedPlatform scope(fake);
    LogCapture log(LOGGER);

    const auto [terminated, failed] = process_conflicts::terminate_tun_conflicts(OWN_CORE);
    EXPECT_EQ(terminated, QStringList({"v2rayN (PID 50)", "sing-box (PID 40) from /opt/sb/sing-box"}));
    // Pid 41 fails without an attempt because of its owner, and pid 51 after one. Pid 42 is in
    // neither list: a child of this program is no conflict.
    EXPECT_EQ(failed, QStringList({"v2rayN (PID 51)", "sing-box (PID 41)"}));
    // Attempts follow the listing order, v2rayN before sing-box, and a refusal does not stop the
    // ones after it.
    EXPECT_EQ(fake.killed_pids, (std::vector<qint64>{50, 51, 40}));
    EXPECT_EQ(log.messages(spdlog::level::warn),
              (std::vector<std::string>{
                  "Failed to terminate conflict v2rayN (PID 51): the system refused to end it",
                  "Not terminating conflict sing-box (PID 41): it belongs to another user"}));
}

// Every process of the user the program acts for is ours to end, and so is what a run on this runtime folder
// left: one run from the runtime folder, a core working in its core folder or in root's core folder of this
// runtime folder. An elevated copy, root acting for a user, ends nothing else: of root's only such a core,
// never another user's process, whatever it runs from. A copy that acts for itself also takes what runs from
// the install folder for the program's, whoever started it, as it takes every conflict; the system refuses
// what a user may not end.
TEST(ProcessConflicts, WhichConflictsACopyEnds) {
    constexpr unsigned ROOT = 0;
    constexpr unsigned USER = 1000;
    constexpr unsigned OTHER = 65534;
    // A real folder is needed because the identity is a device and inode pair taken from the file
    // system.
    QTemporaryDir held;
    ASSERT_TRUE(held.isValid());
    // Opening the folder sets the identity read on the next line, so the order matters. The
    // setting is process-wide and is undone at the end of the test.
    platform::open_runtime_folder(held.path());
    const std::optional<platform::FileIdentity> served = platform::runtime_folder_identity();
    ASSERT_TRUE(served.has_value());
    // Goes up twice, from ".../Mossgate/core/sing-box" to ".../Mossgate". The path rules are
    // tested against this folder, while the marker rules use the temporary one above.
    const QString runtime = QFileInfo(QFileInfo(OWN_CORE).absolutePath()).absolutePath();
    const QString install_core = _workspace_root() + QStringLiteral("/core/sing-box");
    const QString root_copy = QStringLiteral("/run/mossgate/4321-abcdef/sing-box");
    const QString nowhere = QStringLiteral("/srv/elsewhere");
    // Who the program runs as and for whom it acts. The two differ only for ELEVATED.
    enum Copy {
        ELEVATED,   // root, acting for USER
        USERS_OWN,  // USER, acting for USER
        ROOTS_OWN,  // root, acting for root
    };
    // Whether the process is tagged as the core of a runtime folder, and whether that is the one
    // opened above.
    enum Marker { NONE, THIS_FOLDER, ANOTHER_FOLDER };
    // LEFT and LEFT_ROOTS both mean no kill attempt, but their warnings differ. REFUSED means
    // there was one.
    enum Outcome {
        ENDED,
        LEFT,        // another user's, not this copy's to end: never tried
        LEFT_ROOTS,  // root's own, not this elevated copy's to end: never tried
        REFUSED,     // tried, and the system refused as it does a user
    };
    // Rows come in near pairs that change one fact. The folder runtime + "-old/core" begins with
    // the same text as the runtime folder, so a plain prefix comparison without a separator would
    // wrongly match it.
    const struct {
        const char* name;
        Copy copy;
        const char* image;
        unsigned owner;
        QString executable;
        QString working_dir;
        Marker marker;
        Outcome outcome;
    } cases[] = {
        {"the user's core anywhere", USERS_OWN, "sing-box", USER, "/opt/sb/sing-box", nowhere, NONE, ENDED},
        {"the user's v2rayN", ELEVATED, "v2rayN", USER, "", "", NONE, ENDED},
        {"root's core from a copy of root's in root's core folder of this runtime folder", ELEVATED,
         "sing-box", ROOT, root_copy, "/run/mossgate/4321-abcdef/core", THIS_FOLDER, ENDED},
        {"root's core working in the core folder", ELEVATED, "sing-box", ROOT, root_copy, runtime + "/core",
         NONE, ENDED},
        {"root's core run from the runtime folder", ELEVATED, "sing-box", ROOT, runtime + "/sing-box",
         nowhere, NONE, ENDED},
        {"root's core in root's core folder of another runtime folder", ELEVATED, "sing-box", ROOT, root_copy,
         "/run/mossgate/5555-fedcba/core", ANOTHER_FOLDER, LEFT_ROOTS},
        {"root's core from the install folder", ELEVATED, "sing-box", ROOT, install_core, nowhere, NONE,
         LEFT_ROOTS},
        {"root's core working beside the runtime folder", ELEVATED, "sing-box", ROOT, root_copy,
         runtime + "-old/core", NONE, LEFT_ROOTS},
        {"root's v2rayN working in the core folder", ELEVATED, "v2rayN", ROOT, "", runtime + "/core", NONE,
         LEFT_ROOTS},
        {"another user's core working in the core folder", ELEVATED, "sing-box", OTHER, install_core,
         runtime + "/core", NONE, LEFT},
        {"another user's core run from the runtime folder", ELEVATED, "sing-box", OTHER,
         runtime + "/sing-box", nowhere, THIS_FOLDER, LEFT},
        {"another user's core from the install folder", ELEVATED, "sing-box", OTHER, install_core, nowhere,
         NONE, LEFT},
        {"another user's core from the install folder, to the user's own copy", USERS_OWN, "sing-box", OTHER,
         install_core, nowhere, NONE, REFUSED},
        {"root's core working in the core folder, to the user's own copy", USERS_OWN, "sing-box", ROOT,
         root_copy, runtime + "/core", NONE, REFUSED},
        {"another user's core elsewhere, to the user's own copy", USERS_OWN, "sing-box", OTHER,
         "/opt/sb/sing-box", nowhere, NONE, LEFT},
        {"another user's core from the install folder, to root's own copy", ROOTS_OWN, "sing-box", OTHER,
         install_core, nowhere, NONE, ENDED},
        {"another user's core working in the core folder, to root's own copy", ROOTS_OWN, "sing-box", OTHER,
         "/opt/sb/sing-box", runtime + "/core", NONE, ENDED},
        {"another user's core elsewhere, to root's own copy", ROOTS_OWN, "sing-box", OTHER,
         "/opt/sb/sing-box", nowhere, NONE, LEFT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The user acted for, not the one the program runs as: an elevated copy acts for USER
        // although its own id is 0. Whether the process belongs to the same user is judged against
        // this id.
        const unsigned acting = c.copy == ROOTS_OWN ? ROOT : USER;
        ProcessInfo info = process(40, c.image, c.executable.toUtf8().constData(), 1, c.owner == acting);
        info.owner_id = c.owner;
        info.working_dir = c.working_dir;
        if (c.marker == THIS_FOLDER) info.core_for_runtime_folder = served;
        // Same device, next inode: the marker differs from the served folder in one number, so
        // both parts have to be compared.
        if (c.marker == ANOTHER_FOLDER)
            info.core_for_runtime_folder = platform::FileIdentity{served->device, served->inode + 1};
        FakePlatform fake = platform_with({info});
        // ELEVATED and ROOTS_OWN both run with id 0; the elevated flag is what tells them apart.
        fake.user_id_value = c.copy == USERS_OWN ? USER : ROOT;
        fake.elevated_for_user = c.copy == ELEVATED;
        // Plays the system's part, since an ordinary user may not end another user's process. It
        // also covers the LEFT rows of USERS_OWN, where no attempt is expected to reach it.
        if (c.copy == USERS_OWN && c.owner != USER) fake.refused_kills = {40};
        ScopedPlatform scope(fake);
        LogCapture log(LOGGER);

        const auto [terminated, failed] = process_conflicts::terminate_tun_conflicts(OWN_CORE);
        // The table holds one conflict per case, so it is in exactly one of the two lists.
        EXPECT_EQ(terminated.size(), c.outcome == ENDED ? 1 : 0);
        EXPECT_EQ(failed.size(), c.outcome == ENDED ? 0 : 1);
        const bool left = c.outcome == LEFT || c.outcome == LEFT_ROOTS;
        EXPECT_EQ(fake.killed_pids, left ? std::vector<qint64>{} : std::vector<qint64>{40});
        // value(0) gives an empty string when nothing failed, so the ENDED rows do not read past
        // the end; their text is not used.
        const std::string shown = failed.value(0).toStdString();
        std::vector<std::string> warnings;
        if (c.outcome == REFUSED)
            warnings = {"Failed to terminate conflict " + shown + ": the system refused to end it"};
        if (c.outcome == LEFT)
            warnings = {"Not terminating conflict " + shown + ": it belongs to another user"};
        if (c.outcome == LEFT_ROOTS) {
            warnings = {"Not terminating conflict " + shown +
                        ": it is root's own, not left by a run on this runtime folder"};
        }
        // ENDED rows leave the expected list empty, so a successful end must not warn.
        EXPECT_EQ(log.messages(spdlog::level::warn), warnings);
    }
    platform::forget_runtime_folder();
}

TEST(ProcessConflicts, NothingToEndOrNothingReadable) {
    {
        // The name has to match as a whole, so "sing-box-helper" is no conflict. The entry with
        // pid 0 does match by name and is reported as failed, though without a log line.
        FakePlatform fake = platform_with({process(9, "sing-box-helper"), process(0, "v2rayN")});
        ScopedPlatform scope(fake);
        LogCapture log(LOGGER);
        // A process id of 0 is never handed to the system.
        const auto [terminated, failed] = process_conflicts::terminate_tun_conflicts(OWN_CORE);
        EXPECT_TRUE(terminated.isEmpty());
        EXPECT_EQ(failed, QStringList({"v2rayN (PID 0)"}));
        EXPECT_TRUE(fake.killed_pids.empty());
        EXPECT_TRUE(log.records().empty());
    }
    {
        FakePlatform fake;  // an unreadable process table
        ScopedPlatform scope(fake);
        LogCapture log(LOGGER);
        const auto [terminated, failed] = process_conflicts::terminate_tun_conflicts(OWN_CORE);
        // An unreadable table raises no error for the caller: both lists are empty, and the
        // warning alone distinguishes this from having no conflicts.
        EXPECT_TRUE(terminated.isEmpty() && failed.isEmpty());
        EXPECT_EQ(log.messages(spdlog::level::warn),
                  (std::vector<std::string>{
                      "Failed to inspect process conflicts: the process table cannot be read"}));
    }
}
