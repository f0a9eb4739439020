#include <gtest/gtest.h>

#include <QFileInfo>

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
const QString OWN_CORE = QStringLiteral("/home/tester/AppData/Local/Mossgate/core/sing-box");

ProcessInfo process(qint64 pid, const char* name, const char* path = "", qint64 parent = 1,
                    bool same_user = true) {
    return ProcessInfo{pid, QString::fromUtf8(name), QString::fromUtf8(path), parent, same_user};
}

// This program (pid 4242) and a shell always run; the rest is the test's.
FakePlatform platform_with(std::vector<ProcessInfo> others) {
    FakePlatform fake;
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

    EXPECT_EQ(process_conflicts::find_tun_conflicts(OWN_CORE),
              QStringList({"v2rayN (PID 50)", "v2rayN (PID 60)", "sing-box (PID 40) from /opt/SB/sing-box",
                           "sing-box (PID 30)", "sing-box (PID 70) from " + OWN_CORE}));
    const auto records = process_conflicts::_collect_conflicts(OWN_CORE);
    EXPECT_EQ(records[1].name, QStringLiteral("V2RAYN"));
    EXPECT_EQ(records[1].path, QStringLiteral("/opt/v2/V2RAYN"));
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
    fake.refused_kills = {51};
    ScopedPlatform scope(fake);
    LogCapture log(LOGGER);

    const auto [terminated, failed] = process_conflicts::terminate_tun_conflicts(OWN_CORE);
    EXPECT_EQ(terminated, QStringList({"v2rayN (PID 50)", "sing-box (PID 40) from /opt/sb/sing-box"}));
    EXPECT_EQ(failed, QStringList({"v2rayN (PID 51)", "sing-box (PID 41)"}));
    EXPECT_EQ(fake.killed_pids, (std::vector<qint64>{50, 51, 40}));
    EXPECT_EQ(log.messages(spdlog::level::warn),
              (std::vector<std::string>{
                  "Failed to terminate conflict v2rayN (PID 51): the system refused to end it",
                  "Not terminating conflict sing-box (PID 41): it belongs to another user"}));
}

TEST(ProcessConflicts, ACoreFromOurOwnFoldersIsOursWhateverItsOwner) {
    // Left over from an earlier elevated run, say: owned by another user, but run from our folders.
    const QString install_core = _workspace_root() + QStringLiteral("/core/sing-box");
    const QString runtime_file = QStringLiteral("/home/tester/AppData/Local/Mossgate/sing-box");
    const QString beside_runtime = QStringLiteral("/home/tester/AppData/Local/Mossgate-old/core/sing-box");
    FakePlatform fake = platform_with({
        process(40, "sing-box", OWN_CORE.toUtf8().constData(), 1, false),
        process(41, "sing-box", install_core.toUtf8().constData(), 1, false),
        process(42, "sing-box", runtime_file.toUtf8().constData(), 1, false),
        process(43, "sing-box", beside_runtime.toUtf8().constData(), 1, false),
        process(44, "v2rayN", "", 1, false),
    });
    ScopedPlatform scope(fake);
    // A core right under the root names no runtime folder.
    for (const auto& record : process_conflicts::_collect_conflicts(QStringLiteral("/core/sing-box"))) {
        EXPECT_EQ(record.same_user, record.pid == 41) << record.pid;
    }

    const auto [terminated, failed] = process_conflicts::terminate_tun_conflicts(OWN_CORE);
    EXPECT_EQ(terminated,
              QStringList({"sing-box (PID 40) from " + OWN_CORE, "sing-box (PID 41) from " + install_core,
                           "sing-box (PID 42) from " + runtime_file}));
    EXPECT_EQ(failed, QStringList({"v2rayN (PID 44)", "sing-box (PID 43) from " + beside_runtime}));
    EXPECT_EQ(fake.killed_pids, (std::vector<qint64>{40, 41, 42}));
}

TEST(ProcessConflicts, AnElevatedRunsCoreIsOursByItsWorkingFolder) {
    // An elevated run starts its core from a file only root can change, outside our folders, but always in
    // the runtime folder's core folder.
    const QString root_copy = QStringLiteral("/run/mossgate/4321-abcdef/sing-box");
    const QString own_core_folder = QFileInfo(OWN_CORE).absolutePath();
    const auto working_in = [&](qint64 pid, const char* name, const QString& folder) {
        ProcessInfo info = process(pid, name, root_copy.toUtf8().constData(), 1, false);
        info.working_dir = folder;
        return info;
    };
    FakePlatform fake = platform_with({
        working_in(40, "sing-box", own_core_folder),
        working_in(41, "sing-box", QStringLiteral("/home/tester/AppData/Local/Mossgate-old/core")),
        working_in(42, "v2rayN", own_core_folder),
    });
    ScopedPlatform scope(fake);

    const auto [terminated, failed] = process_conflicts::terminate_tun_conflicts(OWN_CORE);
    EXPECT_EQ(terminated, QStringList({"sing-box (PID 40) from " + root_copy}));
    EXPECT_EQ(failed, QStringList({"v2rayN (PID 42)", "sing-box (PID 41) from " + root_copy}));
    EXPECT_EQ(fake.killed_pids, (std::vector<qint64>{40}));
}

TEST(ProcessConflicts, NothingToEndOrNothingReadable) {
    {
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
        EXPECT_TRUE(terminated.isEmpty() && failed.isEmpty());
        EXPECT_EQ(log.messages(spdlog::level::warn),
                  (std::vector<std::string>{
                      "Failed to inspect process conflicts: the process table cannot be read"}));
    }
}
