// Runs the built program in its uninstaller modes against harmless stand-ins named like its processes.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <memory>

#include "mossgate/platform/platform.h"
#include "support/scratch_mount.h"

namespace {

class EntryPoint : public ::testing::Test {
protected:
    struct Outcome {
        QProcess::ExitStatus status = QProcess::CrashExit;
        int code = -1;
        QByteArray output;  // standard output and standard error together
    };

    void SetUp() override {
        ASSERT_TRUE(temp.isValid());
        // The program works from a copy, so its install root is this test's folder and not the build tree.
        install_dir = temp.filePath(QStringLiteral("install"));
        runtime_dir = temp.filePath(QStringLiteral("runtime"));
        ASSERT_TRUE(QDir().mkpath(install_dir));
        ASSERT_TRUE(QDir().mkpath(runtime_dir));
        program = install_dir + QStringLiteral("/mossgate");
        ASSERT_TRUE(QFile::copy(QStringLiteral(MOSSGATE_EXECUTABLE_PATH), program));
        sleep_program = QStandardPaths::findExecutable(QStringLiteral("sleep"));
        ASSERT_FALSE(sleep_program.isEmpty());
    }

    void TearDown() override {
        for (auto& process : stand_ins) {
            process->kill();
            process->waitForFinished(5000);
        }
    }

    // Starts a long-running stand-in from a copy of `sleep` at `path` (relative to the test folder).
    QProcess* start_stand_in(const QString& path) {
        const QString executable = temp.filePath(path);
        QDir().mkpath(QFileInfo(executable).absolutePath());
        if (!QFileInfo::exists(executable)) QFile::copy(sleep_program, executable);
        auto process = std::make_unique<QProcess>();
        process->start(executable, {QStringLiteral("300")});
        process->waitForStarted(5000);
        stand_ins.push_back(std::move(process));
        return stand_ins.back().get();
    }

    Outcome run_program(const QStringList& arguments, const QString& runtime_root,
                        const QString& locale = QString()) {
        QProcess process;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("MOSSGATE_RUNTIME_ROOT"), runtime_root);
        if (!locale.isEmpty()) environment.insert(QStringLiteral("LC_ALL"), locale);
        // Should a mode not be recognised, the window start-up fails at once instead of running on.
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("no-such-platform"));
        process.setProcessEnvironment(environment);
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(program, arguments);
        if (!process.waitForFinished(30000)) {
            process.kill();
            process.waitForFinished(5000);
            return {};
        }
        return {process.exitStatus(), process.exitCode(), process.readAll()};
    }

    // Alive and still showing its executable (a killed child not yet reaped shows none).
    static bool running(const QProcess* process) {
        const qint64 pid = process->processId();
        if (pid <= 0) return false;
        for (const auto& info : mossgate::platform::system_platform().list_processes()) {
            if (info.pid == pid) return !info.executable_path.isEmpty();
        }
        return false;
    }

    QTemporaryDir temp;
    QString install_dir;
    QString runtime_dir;
    QString program;
    QString sleep_program;
    std::vector<std::unique_ptr<QProcess>> stand_ins;
};

TEST_F(EntryPoint, PrepareStopsOnlyProcessesInsideTheRoots) {
    QProcess* core = start_stand_in(QStringLiteral("runtime/core/sing-box"));
    QProcess* tool = start_stand_in(QStringLiteral("runtime/core/cfst"));
    QProcess* other_copy = start_stand_in(QStringLiteral("install/bin/mossgate"));
    QProcess* sibling = start_stand_in(QStringLiteral("runtimeOld/core/sing-box"));
    QProcess* elsewhere = start_stand_in(QStringLiteral("elsewhere/sing-box"));
    QProcess* unrelated = start_stand_in(QStringLiteral("runtime/core/helper"));
    for (QProcess* process : {core, tool, other_copy, sibling, elsewhere, unrelated})
        ASSERT_TRUE(running(process));

    const Outcome outcome = run_program({QStringLiteral("--prepare-uninstall")}, runtime_dir);

    // The runner spared itself: it ended normally with 0, and said nothing.
    EXPECT_EQ(outcome.status, QProcess::NormalExit);
    EXPECT_EQ(outcome.code, 0);
    EXPECT_EQ(outcome.output, QByteArray());
    for (QProcess* process : {core, tool, other_copy}) EXPECT_TRUE(process->waitForFinished(5000));
    for (QProcess* process : {sibling, elsewhere, unrelated}) EXPECT_TRUE(running(process));
    EXPECT_TRUE(QFileInfo::exists(runtime_dir));
}

TEST_F(EntryPoint, ModeChoiceFromTheCommandLine) {
    const struct {
        QStringList arguments;
        bool uninstaller_mode;
        bool runtime_removed;
    } cases[] = {
        {{"--cleanup-runtime"}, true, true},
        {{"--resume-connect", "--cleanup-runtime"}, true, true},
        {{"--prepare-uninstall", "--cleanup-runtime"}, true, false},
        {{"--cleanup-runtime", "--prepare-uninstall"}, true, false},
        {{"--Prepare-Uninstall"}, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments.join(' ').toStdString());
        ASSERT_TRUE(QDir().mkpath(runtime_dir + QStringLiteral("/logs")));
        QProcess* core = start_stand_in(QStringLiteral("runtime/core/sing-box"));
        ASSERT_TRUE(running(core));

        const Outcome outcome = run_program(c.arguments, runtime_dir);

        if (c.uninstaller_mode) {
            EXPECT_EQ(outcome.status, QProcess::NormalExit);
            EXPECT_EQ(outcome.code, 0);
            EXPECT_EQ(outcome.output, QByteArray());
            EXPECT_TRUE(core->waitForFinished(5000));
        } else {
            EXPECT_FALSE(outcome.status == QProcess::NormalExit && outcome.code == 0);
            EXPECT_TRUE(running(core));
            core->kill();
            core->waitForFinished(5000);
        }
        EXPECT_EQ(QFileInfo::exists(runtime_dir), !c.runtime_removed);
    }
}

TEST_F(EntryPoint, TheWindowStartRaisesTheOpenFileLimitFirst) {
    QProcess hard_limit;
    hard_limit.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("ulimit -Hn")});
    ASSERT_TRUE(hard_limit.waitForFinished(5000));
    const QString hard = QString::fromUtf8(hard_limit.readAllStandardOutput()).trimmed();
    if (hard == QStringLiteral("unlimited") || hard.toULongLong() <= 200)
        GTEST_SKIP() << "hard limit " << hard.toStdString();

    // The window cannot start here (no such display platform); the limit is raised before it is tried.
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("MOSSGATE_RUNTIME_ROOT"), runtime_dir);
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("no-such-platform"));
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral("/bin/sh"),
                  {QStringLiteral("-c"), QStringLiteral("ulimit -Sn 200 && exec \"$0\""), program});
    ASSERT_TRUE(process.waitForFinished(30000));

    QFile log(runtime_dir + QStringLiteral("/logs/mossgate.log"));
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    EXPECT_TRUE(
        log.readAll().contains("mossgate.app: Open-file limit raised from 200 to " + hard.toUtf8() + "\n"));
}

TEST_F(EntryPoint, CleanupWithoutRuntimeFolderEndsWithZero) {
    const QString missing = temp.filePath(QStringLiteral("missing"));
    const Outcome outcome = run_program({QStringLiteral("--cleanup-runtime")}, missing);
    EXPECT_EQ(outcome.status, QProcess::NormalExit);
    EXPECT_EQ(outcome.code, 0);
    EXPECT_EQ(outcome.output, QByteArray());
    EXPECT_FALSE(QFileInfo::exists(missing));
}

// Before the application exists there is no message box: the reason goes to standard error, in the
// system's language, and the program ends with 1 instead of an abort.
TEST_F(EntryPoint, ARuntimeFolderThatCannotBeMadeEndsWithItsReasonOnStandardError) {
    const QString plain = temp.filePath(QStringLiteral("plain"));
    QFile file(plain);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    const QString disk = temp.filePath(QStringLiteral("disk"));
    ASSERT_TRUE(QDir().mkpath(disk));
    // Tests run as root, whom file modes do not stop: a read-only mount does, where mounting is allowed.
    mossgate::testsupport::ScratchMount mount(disk, 64);
    const bool read_only = mount.mounted() && mount.make_read_only();

    const struct {
        const char* locale;
        QString runtime_root;
        const char* text;  // %1 the runtime folder
    } cases[] = {
        {"C", plain + QStringLiteral("/runtime"),
         "Mossgate cannot write to its data folder %1.\n%1: Not a directory\n"},
        {"zh_CN.UTF-8", plain + QStringLiteral("/runtime"),
         "Mossgate 无法写入其数据文件夹 %1。\n%1：Not a directory\n"},
        {"C", disk + QStringLiteral("/runtime"),
         "Mossgate cannot write to its data folder %1.\n%1: Read-only file system\n"},
    };
    for (const auto& c : cases) {
        if (c.runtime_root.startsWith(disk) && !read_only) continue;
        SCOPED_TRACE(c.runtime_root.toStdString() + " " + c.locale);
        const Outcome outcome = run_program({}, c.runtime_root, QString::fromLatin1(c.locale));
        EXPECT_EQ(outcome.status, QProcess::NormalExit);
        EXPECT_EQ(outcome.code, 1);
        EXPECT_EQ(outcome.output.toStdString(), QString::fromUtf8(c.text).arg(c.runtime_root).toStdString());
    }
}

}  // namespace
