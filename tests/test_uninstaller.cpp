/*
 * Checks the uninstall helpers in two layers. The plain tests call pure functions: how arguments
 * choose an entry mode, how PowerShell text is quoted and built, and which processes belong to the
 * program. The UninstallerModes fixture then runs _prepare_uninstall and _cleanup_runtime on a
 * FakePlatform and real folders in a temporary directory. Its tests finish filling in the fake's
 * fields, hand it to a ScopedPlatform and only then call the code under test; pauses are recorded
 * instead of waited for.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "mossgate/uninstaller.h"
#include "support/fake_platform.h"

using namespace mossgate;
using namespace std::chrono_literals;
using mossgate::testsupport::FakePlatform;
using mossgate::testsupport::ScopedPlatform;
using ProcessInfo = mossgate::platform::Platform::ProcessInfo;

namespace {

// Finishes without suspending, so a loop that awaits its pause goes on at once and the twenty 250
// ms pauses of the stubborn case cost no real time.
QCoro::Task<> no_pause() {
    co_return;
}

}  // namespace

// Prepare-uninstall wins over cleanup-runtime in either order, and cleanup-runtime wins over a
// resume argument. A changed case, a trailing space or an "=1" suffix is no match and leaves gui.
// The one-element list shows that even the first argument is looked at.
TEST(Uninstaller, EntryModeMatchesWholeArgumentsExactly) {
    const struct {
        QStringList arguments;
        EntryMode expected;
    } cases[] = {
        {{"mossgate"}, EntryMode::gui},
        {{"mossgate", "--resume-connect", "--cleanup-runtime"}, EntryMode::cleanup_runtime},
        {{"mossgate", "--cleanup-runtime", "--prepare-uninstall"}, EntryMode::prepare_uninstall},
        {{"mossgate", "--prepare-uninstall", "--cleanup-runtime"}, EntryMode::prepare_uninstall},
        {{"--prepare-uninstall"}, EntryMode::prepare_uninstall},
        {{"mossgate", "--Prepare-Uninstall"}, EntryMode::gui},
        {{"mossgate", "--cleanup-runtime "}, EntryMode::gui},
        {{"mossgate", "--prepare-uninstall=1"}, EntryMode::gui},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(entry_mode(c.arguments), c.expected) << c.arguments.join(' ').toStdString();
    }
}

// PowerShell also takes the typographic quotes U+2018 to U+201B as single quotes, so each is
// doubled with itself; doubling the ASCII one alone would let a folder name end the string literal
// early.
TEST(Uninstaller, EveryPowerShellSingleQuoteIsDoubled) {
    EXPECT_EQ(_escape_single_quotes(QStringLiteral("C:\\Users\\Plain")), QStringLiteral("C:\\Users\\Plain"));
    EXPECT_EQ(_escape_single_quotes(QStringLiteral("a'b\u2018c\u2019d\u201Ae\u201Bf")),
              QStringLiteral("a''b\u2018\u2018c\u2019\u2019d\u201A\u201Ae\u201B\u201Bf"));
}

TEST(Uninstaller, ProcessScriptText) {
    // One root holds an ASCII quote and the other a typographic one, so the comparison below
    // covers the escaping too. Each root gains a trailing separator, without which StartsWith
    // would also match a sibling folder with a longer name.
    const QString script =
        _script(STOP_ACTION_LINE, 1234, QStringLiteral("C:\\Users\\O'Brien\\AppData\\Local\\Mossgate"),
                QStringLiteral("C:\\Program Files\\Moss\u2019gate"));
    const QString expected = QStringLiteral(
        "\n"
        "$currentPid = 1234\n"
        "$roots = @('C:\\Users\\O''Brien\\AppData\\Local\\Mossgate\\','C:\\Program "
        "Files\\Moss\u2019\u2019gate\\')\n"
        "Get-CimInstance Win32_Process -Filter \"Name='Mossgate.exe' OR Name='sing-box.exe' OR "
        "Name='cfst.exe'\" "
        "| ForEach-Object {\n"
        "    $path = $_.ExecutablePath\n"
        "    if ($path) {\n"
        "        foreach ($root in $roots) {\n"
        "            if ($path.StartsWith($root, [System.StringComparison]::OrdinalIgnoreCase)) {\n"
        "                if ($_.ProcessId -ne $currentPid) {\n"
        "                    Stop-Process -Id $_.ProcessId -Force -ErrorAction SilentlyContinue\n"
        "                }\n"
        "                break\n"
        "            }\n"
        "        }\n"
        "    }\n"
        "}\n");
    EXPECT_EQ(script, expected);
    // A root that already ends in a separator gets no second one.
    EXPECT_TRUE(_script(PROBE_ACTION_LINE, 1, QStringLiteral("D:\\"), QStringLiteral("E:\\Apps\\"))
                    .contains(QStringLiteral("$roots = @('D:\\','E:\\Apps\\')\n")));
    // The probe line takes the place of the stop line at the same twenty-space depth, writing the
    // process id out instead of ending the process.
    EXPECT_TRUE(_script(PROBE_ACTION_LINE, 1, QStringLiteral("D:\\"), QStringLiteral("E:\\"))
                    .contains(QStringLiteral("\n                    Write-Output $_.ProcessId\n")));
}

TEST(Uninstaller, RemovalCommandAndHiddenRunArguments) {
    const QString command = _removal_command(QStringLiteral("C:\\Users\\D\u2019Arcy's\\Mossgate"));
    EXPECT_EQ(command,
              QStringLiteral("Remove-Item -LiteralPath 'C:\\Users\\D\u2019\u2019Arcy''s\\Mossgate' -Recurse "
                             "-Force -ErrorAction SilentlyContinue"));
    // The command stays a single list element, so its spaces and quotes are not split into further
    // arguments.
    EXPECT_EQ(_powershell_arguments(command),
              (QStringList{"-NoProfile", "-ExecutionPolicy", "Bypass", "-Command", command}));
}

TEST(Uninstaller, SelectsProcessesInsideTheRootsOnly) {
    // The runtime folder is judged by the platform (by identity); here by its path, to show the choice alone.
    const auto in_runtime = [](const ProcessInfo& process) {
        return _path_inside(process.executable_path, QStringLiteral("/home/u/.local/Mossgate"));
    };
    const std::vector<ProcessInfo> processes = {
        {1, "sing-box", "/home/u/.local/Mossgate/core/sing-box"},  // inside the runtime root
        {2, "cfst", "/home/u/.local/Mossgate/core/cfst"},
        {3, "mossgate", "/opt/mossgate/mossgate"},                    // another copy of the program
        {4, "mossgate", "/opt/mossgate/mossgate"},                    // the running process itself
        {5, "sing-box", "/home/u/.local/MossgateOld/core/sing-box"},  // sibling folder with a longer name
        {6, "sing-box", "/usr/bin/sing-box"},                         // elsewhere
        {7, "sing-box", ""},                                          // executable not shown
        {8, "bash", "/opt/mossgate/bash"},                            // not one of the names
        {9, "Sing-Box", "/opt/mossgate/Sing-Box"},                    // names are exact
        {10, "sing-box", "/opt/mossgateway/sing-box"},
        {11, "sing-box", "/opt/mossgate"},                         // the root itself is no file inside it
        {12, "mossgate-client", "/opt/mossgate/mossgate-client"},  // the program as installed
    };
    // Pids 1 and 2 come in through the runtime callback, 3 and 12 through the install root, and 4
    // is left out because it is passed as the current pid. The result keeps the order of the
    // input.
    EXPECT_EQ(_select_processes(processes, "/opt/mossgate", in_runtime, 4),
              (std::vector<qint64>{1, 2, 3, 12}));
    // A process under both roots is taken once.
    const std::vector<ProcessInfo> nested = {{20, "cfst", "/opt/mossgate/rt/cfst"}};
    // The callback accepts the process and its path lies under the install root as well, so
    // collecting the two roots separately would list pid 20 twice.
    EXPECT_EQ(_select_processes(
                  nested, "/opt/mossgate", [](const ProcessInfo&) { return true; }, 4),
              (std::vector<qint64>{20}));
    // The root "/" already ends in a separator; adding another would give "//", which "/bin/cfst"
    // does not start with.
    EXPECT_TRUE(_path_inside(QStringLiteral("/bin/cfst"), QStringLiteral("/")));
}

// Lays out an install folder with an empty executable and a runtime folder with a core subfolder,
// then points the fake at both: through the executable path and through the MOSSGATE_RUNTIME_ROOT
// variable.
class UninstallerModes : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(temp.isValid());
        install_dir = temp.filePath(QStringLiteral("install"));
        runtime_dir = temp.filePath(QStringLiteral("runtime"));
        ASSERT_TRUE(QDir().mkpath(install_dir));
        ASSERT_TRUE(QDir().mkpath(runtime_dir + QStringLiteral("/core")));
        QFile executable(install_dir + QStringLiteral("/mossgate"));
        ASSERT_TRUE(executable.open(QIODevice::WriteOnly));
        fake.executable_path_value = executable.fileName();
        fake.environment_values.insert(QStringLiteral("MOSSGATE_RUNTIME_ROOT"), runtime_dir);
        fake.home_folder_value = temp.filePath(QStringLiteral("home"));
    }

    // The returned function holds a pointer to the fixture, so it must not be used after the test.
    // It ignores the cancel token and notes each requested duration in order.
    PauseFn recording_pause() {
        return [this](std::chrono::milliseconds duration, CancelToken) {
            pauses.push_back(duration);
            return no_pause();
        };
    }

    QTemporaryDir temp;
    QString install_dir;
    QString runtime_dir;
    FakePlatform fake;
    std::vector<std::chrono::milliseconds> pauses;
};

// The two listings are the stop pass and the first probe. The one process lies outside both roots,
// so the probe comes back empty and no pause follows.
TEST_F(UninstallerModes, NothingToStopMeansOneStopPassAndOneProbe) {
    fake.processes = {{7, "sing-box", "/usr/bin/sing-box"}};
    ScopedPlatform scope(fake);
    EXPECT_EQ(_prepare_uninstall(recording_pause()), 0);
    EXPECT_EQ(fake.list_calls, 2);
    EXPECT_TRUE(fake.killed_pids.empty());
    EXPECT_TRUE(pauses.empty());
}

TEST_F(UninstallerModes, StopsOnceThenProbesUntilGone) {
    // The temporary folder may itself be reached through a link, so the process paths are built
    // from the resolved folder.
    const QString core = QDir(runtime_dir).canonicalPath() + QStringLiteral("/core/");
    fake.processes = {{10, "sing-box", core + "sing-box"},
                      {11, "mossgate", QDir(install_dir).canonicalPath() + "/mossgate"},
                      {fake.pid_value, "mossgate", QDir(install_dir).canonicalPath() + "/mossgate"}};
    ScopedPlatform scope(fake);
    EXPECT_EQ(_prepare_uninstall(recording_pause()), 0);
    // The third process carries the fake's own pid and must survive although its path matches.
    EXPECT_EQ(fake.killed_pids, (std::vector<qint64>{10, 11}));
    EXPECT_EQ(fake.list_calls, 2);
    EXPECT_TRUE(pauses.empty());
}

TEST_F(UninstallerModes, StubbornProcessEndsAfterTwentyProbes) {
    fake.kills_take_effect = false;
    fake.processes = {{10, "cfst", QDir(runtime_dir).canonicalPath() + "/core/cfst"}};
    ScopedPlatform scope(fake);
    EXPECT_EQ(_prepare_uninstall(recording_pause()), 0);
    EXPECT_EQ(fake.killed_pids, (std::vector<qint64>{10}));
    // One stop pass plus twenty probes make 21 listings, while the kill is sent once. A pause
    // follows every probe, the last included, so the wait ends after 20 x 250 ms = 5 s and the
    // result is still 0.
    EXPECT_EQ(fake.list_calls, 21);
    EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>(20, 250ms));
}

TEST_F(UninstallerModes, CleanupRemovesTheRuntimeFolder) {
    QFile state(runtime_dir + QStringLiteral("/state.json"));
    ASSERT_TRUE(state.open(QIODevice::WriteOnly));
    state.close();
    ScopedPlatform scope(fake);
    EXPECT_EQ(_cleanup_runtime(recording_pause()), 0);
    EXPECT_FALSE(QFileInfo::exists(runtime_dir));
    EXPECT_TRUE(pauses.empty());
}

TEST_F(UninstallerModes, CleanupLeavesAFolderLinkTargetAlone) {
    const QString target = temp.filePath(QStringLiteral("target"));
    ASSERT_TRUE(QDir().mkpath(target));
    QFile kept(target + QStringLiteral("/kept"));
    ASSERT_TRUE(kept.open(QIODevice::WriteOnly));
    kept.close();
    const QString link = temp.filePath(QStringLiteral("linked-runtime"));
    ASSERT_TRUE(QFile::link(target, link));
    fake.environment_values.insert(QStringLiteral("MOSSGATE_RUNTIME_ROOT"), link);
    ScopedPlatform scope(fake);
    EXPECT_EQ(_cleanup_runtime(recording_pause()), 0);
    // Asks about the link itself, since exists() would follow it to the target.
    EXPECT_FALSE(QFileInfo(link).isSymLink());
    EXPECT_TRUE(QFileInfo::exists(target + QStringLiteral("/kept")));
}

TEST_F(UninstallerModes, CleanupNeverDeletesTheHomeFolder) {
    // The runtime folder becomes the home folder, so the cleanup has to refuse it; it still
    // returns 0.
    fake.home_folder_value = runtime_dir;
    ScopedPlatform scope(fake);
    EXPECT_EQ(_cleanup_runtime(recording_pause()), 0);
    EXPECT_TRUE(QFileInfo::exists(runtime_dir + QStringLiteral("/core")));
    EXPECT_TRUE(_is_protected_folder(QStringLiteral("/")));
    // The folder is compared after its ".." parts are resolved: this one comes out as the home
    // folder, and "/tmp/../" below as the file system root.
    EXPECT_TRUE(_is_protected_folder(runtime_dir + QStringLiteral("/core/..")));
    EXPECT_TRUE(_is_protected_folder(QStringLiteral("/tmp/../")));
    EXPECT_FALSE(_is_protected_folder(runtime_dir + QStringLiteral("/core")));
}
