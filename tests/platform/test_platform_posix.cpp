#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <algorithm>
#include <array>
#include <chrono>

#include "mossgate/platform/platform.h"

using mossgate::platform::system_platform;

TEST(ProcessListingPosix, ReportsParentAndOwnerOfAChild) {
    QProcess child;
    child.start(QStringLiteral("cat"), {});  // waits on its input until the test closes it
    ASSERT_TRUE(child.waitForStarted(5000));
    const auto table = system_platform().list_processes();
    const auto it =
        std::find_if(table.begin(), table.end(), [&](const auto& p) { return p.pid == child.processId(); });
    child.closeWriteChannel();
    child.waitForFinished(5000);

    ASSERT_NE(it, table.end());
    EXPECT_EQ(it->image_name, QStringLiteral("cat"));
    EXPECT_EQ(it->parent_pid, system_platform().current_pid());
    EXPECT_TRUE(it->same_user);
}

TEST(ChildProcessPosix, TerminalOutputMergesBothStreamsOnATerminal) {
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    mossgate::platform::Platform::ChildSpec spec{
        QStringLiteral("/bin/sh"),
        {QStringLiteral("-c"),
         QStringLiteral("[ -t 1 ] && [ -t 2 ] && [ ! -t 0 ] && echo terminal; printf 'a\\rb'; "
                        "echo ' on error' >&2; pwd; exit 3")},
        folder.path(),
    };
    spec.terminal_output = true;
    const auto child = system_platform().start_hidden_child(spec);

    QByteArray output;
    std::array<char, 256> piece{};
    while (const std::size_t count = child->standard_output()->read(piece.data(), piece.size())) {
        output.append(piece.data(), static_cast<qsizetype>(count));
    }
    // The terminal turns each line feed into CR LF, as it would on screen.
    EXPECT_EQ(output, "terminal\r\na\rb on error\r\n" +
                          QFile::encodeName(QFileInfo(folder.path()).canonicalFilePath()) + "\r\n");
    EXPECT_EQ(child->standard_error()->read(piece.data(), piece.size()), 0u);
    ASSERT_TRUE(child->wait_for_exit(std::chrono::seconds(10)));
    EXPECT_EQ(child->exit_code(), 3);
}

TEST(ShellPosix, OpenUrlHandsOnlyWebAddressesToTheDesktop) {
    for (const char* address : {"file:///etc/passwd", "javascript:alert(1)", "smb://host/share"}) {
        EXPECT_FALSE(system_platform().open_url(QUrl(QString::fromUtf8(address)))) << address;
    }
}

namespace {

// Puts a stand-in "pkexec" (a shell script) first on PATH for the life of the object.
class StandInPkexec {
public:
    explicit StandInPkexec(const QByteArray& body) : old_path_(qgetenv("PATH")) {
        QFile script(dir_.filePath(QStringLiteral("pkexec")));
        if (!script.open(QIODevice::WriteOnly)) return;
        script.write("#!/bin/sh\n" + body + "\n");
        script.close();
        script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        qputenv("PATH", dir_.path().toLocal8Bit() + ':' + old_path_);
        qputenv("MOSSGATE_TEST_PID_FILE", pid_file().toLocal8Bit());
    }
    ~StandInPkexec() {
        qputenv("PATH", old_path_);
        qunsetenv("MOSSGATE_TEST_PID_FILE");
    }
    QString pid_file() const { return dir_.filePath(QStringLiteral("pid")); }

private:
    QTemporaryDir dir_;
    QByteArray old_path_;
};

}  // namespace

TEST(ShellPosix, ElevatedStartSucceedsOnlyWhenTheCopyRuns) {
    const QString sleep = QStandardPaths::findExecutable(QStringLiteral("sleep"));
    ASSERT_FALSE(sleep.isEmpty());
    {
        // The user declines the prompt.
        StandInPkexec pkexec("exit 126");
        EXPECT_FALSE(system_platform().start_elevated(sleep, {QStringLiteral("30")}));
    }
    {
        // Authorised, but the program itself cannot start.
        StandInPkexec pkexec("exec \"$@\"");
        EXPECT_FALSE(system_platform().start_elevated(QStringLiteral("/nonexistent/mossgate"), {}));
    }
    {
        StandInPkexec pkexec("echo $$ > \"$MOSSGATE_TEST_PID_FILE\"; exec \"$@\"");
        const bool started = system_platform().start_elevated(sleep, {QStringLiteral("30")});
        QFile pid_file(pkexec.pid_file());
        ASSERT_TRUE(pid_file.open(QIODevice::ReadOnly));
        const qint64 pid = pid_file.readAll().trimmed().toLongLong();
        ASSERT_GT(pid, 0);
        system_platform().kill_process(pid);
        EXPECT_TRUE(started);
    }
}
