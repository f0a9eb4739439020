#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrl>
#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "mossgate/async.h"
#include "mossgate/platform/desktop_tool_posix.h"
#include "mossgate/platform/platform.h"
#include "mossgate/platform/posix_support.h"
#include "support/fail_safe.h"
#include "support/held_fork.h"
#include "support/in_a_child.h"
#include "support/loop_handshake.h"
#include "support/stand_in_tool.h"
#include "support/test_files.h"

using mossgate::platform::system_platform;
using mossgate::testsupport::HeldFork;
using mossgate::testsupport::LoopHandshake;
using mossgate::testsupport::StandInTool;
using ProxyResetResult = mossgate::platform::Platform::ProxyResetResult;
using Failure = ProxyResetResult::Failure;

TEST(ProcessListingPosix, ReportsParentOwnerAndWorkingFolderOfAChild) {
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    QProcess child;
    child.setWorkingDirectory(folder.path());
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
    // An elevated run's core is known by it: it runs from elsewhere, but in the runtime folder.
    EXPECT_EQ(it->working_dir, QFileInfo(folder.path()).canonicalFilePath());
}

// A process's owner is its real user, whom its signals are checked against, not the effective one that the
// system shows as the owner of its /proc folder.
TEST(ProcessListingPosix, TheOwnerIsTheRealUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "starts processes as another user: needs root";
    constexpr uid_t ROOT = 0;
    constexpr uid_t NOBODY = 65534;
    struct Case {
        const char* name;
        uid_t real;
        uid_t effective;
    };
    const Case cases[] = {
        {"another user's process with root's rights", NOBODY, ROOT},
        {"a process of this user with another user's rights", ROOT, NOBODY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QProcess child;
        child.setChildProcessModifier([c] {
            if (::setgroups(0, nullptr) != 0 || ::setresgid(c.real, c.effective, c.effective) != 0 ||
                ::setresuid(c.real, c.effective, c.effective) != 0)
                ::_exit(127);
        });
        child.start(QStringLiteral("sleep"), {QStringLiteral("30")});
        ASSERT_TRUE(child.waitForStarted(5000)) << child.errorString().toStdString();
        const unsigned folder_owner = QFileInfo(QStringLiteral("/proc/%1").arg(child.processId())).ownerId();
        const auto table = system_platform().list_processes();
        const auto it = std::find_if(table.begin(), table.end(),
                                     [&](const auto& p) { return p.pid == child.processId(); });
        const bool listed = it != table.end();
        const std::optional<unsigned> owner = listed ? it->owner_id : std::nullopt;
        const bool same_user = listed && it->same_user;
        child.kill();
        child.waitForFinished(5000);

        // The folder shows the effective user: the case tells the two apart.
        ASSERT_EQ(folder_owner, c.effective);
        ASSERT_TRUE(listed);
        EXPECT_EQ(owner, std::optional<unsigned>(c.real));
        EXPECT_EQ(same_user, c.real == ROOT);  // this test runs as root, for nobody else
    }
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

namespace {

// Reads a child's output until it holds `text` (to its end for an empty text); false when it ended first.
bool read_until(mossgate::platform::Platform::ChildProcess& child, QByteArray& output,
                const QByteArray& text) {
    std::array<char, 256> piece{};
    while (text.isEmpty() || !output.contains(text)) {
        const std::size_t count = child.standard_output()->read(piece.data(), piece.size());
        if (count == 0) return false;
        output.append(piece.data(), static_cast<qsizetype>(count));
    }
    return true;
}

}  // namespace

TEST(ChildProcessPosix, AChildStartsWithTheStandardStreamsOnlyAndEverySignalAtItsDefault) {
    // Neither an inheritable descriptor nor an ignored signal of this process may reach the child.
    QFile open_file(QStringLiteral("/dev/null"));
    ASSERT_TRUE(open_file.open(QIODevice::ReadOnly));
    const int inheritable = ::dup(open_file.handle());
    ASSERT_GE(inheritable, 0);
    struct sigaction ignore{};
    ignore.sa_handler = SIG_IGN;
    struct sigaction previous{};
    ASSERT_EQ(::sigaction(SIGUSR1, &ignore, &previous), 0);

    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    struct Case {
        QString program;
        QStringList arguments;
        QByteArray expected;
    };
    const Case cases[] = {
        // The child's own descriptors. find's directory descriptors are its own doing: they are left out.
        {"/usr/bin/find",
         {"/proc/self/fd", "-mindepth", "1", "-maxdepth", "1", "!", "-xtype", "d", "-printf", "%f "},
         "0 1 2 "},
        {"/bin/grep",
         {"-E", "^Sig(Blk|Ign)", "/proc/self/status"},
         "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n"},
        {"/bin/readlink", {"/proc/self/fd/0"}, "/dev/null\n"},
        {"/bin/pwd", {}, QFile::encodeName(QFileInfo(folder.path()).canonicalFilePath()) + "\n"},
    };
    std::vector<std::unique_ptr<mossgate::platform::Platform::ChildProcess>> children;
    for (const Case& c : cases) {
        children.push_back(system_platform().start_hidden_child({c.program, c.arguments, folder.path()}));
    }
    ::sigaction(SIGUSR1, &previous, nullptr);
    ::close(inheritable);

    for (std::size_t i = 0; i < children.size(); ++i) {
        SCOPED_TRACE(cases[i].program.toStdString());
        QByteArray output;
        read_until(*children[i], output, QByteArray());
        EXPECT_EQ(output, cases[i].expected);
        ASSERT_TRUE(children[i]->wait_for_exit(std::chrono::seconds(10)));
        EXPECT_EQ(children[i]->exit_code(), 0);
    }
}

TEST(ChildProcessPosix, AChildOutlivesTheThreadThatStartedIt) {
    // The stand-in core says which signal it got; of two pending signals the shell runs the lower-numbered
    // trap first, so an answer to SIGWINCH (28) proves that no SIGTERM (15) came before it.
    const mossgate::platform::Platform::ChildSpec spec{
        QStringLiteral("/bin/sh"),
        {QStringLiteral("-c"), QStringLiteral("trap 'echo term; exit 0' TERM; trap 'echo alive' WINCH; "
                                              "echo up; while :; do sleep 0.02; done")},
        QString(),
    };
    std::unique_ptr<mossgate::platform::Platform::ChildProcess> child;
    QString starter_task;
    // A worker thread that ends once its start is done, as a pool thread retires when idle.
    std::thread starter([&] {
        starter_task = QFileInfo(QStringLiteral("/proc/thread-self")).symLinkTarget();
        child = system_platform().start_hidden_child(spec);
    });
    starter.join();
    ASSERT_NE(child, nullptr);
    ASSERT_FALSE(starter_task.isEmpty());
    // Gone from the process's task list only after the system has dealt with the thread's children.
    const QDeadlineTimer deadline(mossgate::testsupport::FAIL_SAFE_MS);
    while (QFileInfo::exists(starter_task) && !deadline.hasExpired()) std::this_thread::yield();
    ASSERT_FALSE(QFileInfo::exists(starter_task));

    QByteArray output;
    ASSERT_TRUE(read_until(*child, output, "up\n")) << output.toStdString();
    ASSERT_EQ(::kill(static_cast<pid_t>(child->pid()), SIGWINCH), 0);
    read_until(*child, output, "alive\n");
    EXPECT_EQ(output, "up\nalive\n");

    child->terminate();
    read_until(*child, output, "term\n");
    EXPECT_EQ(output, "up\nalive\nterm\n");
    ASSERT_TRUE(child->wait_for_exit(std::chrono::seconds(10)));
}

TEST(ChildProcessPosix, AChildLeadsAProcessGroupOfItsOwn) {
    // A terminal's Ctrl+C goes to the program's whole group: a core or tool in it would end before the
    // program could stop it in order.
    const QString sleep = QStandardPaths::findExecutable(QStringLiteral("sleep"));
    ASSERT_FALSE(sleep.isEmpty());
    for (const bool terminal : {false, true}) {
        SCOPED_TRACE(terminal ? "output on a terminal" : "output on pipes");
        mossgate::platform::Platform::ChildSpec spec{sleep, {QStringLiteral("30")}, QString()};
        spec.terminal_output = terminal;
        const auto child = system_platform().start_hidden_child(spec);
        const auto pid = static_cast<pid_t>(child->pid());
        const pid_t group = ::getpgid(pid);
        child->kill();
        ASSERT_TRUE(child->wait_for_exit(std::chrono::seconds(10)));

        EXPECT_EQ(group, pid);
        EXPECT_NE(group, ::getpgrp());
    }
}

TEST(ShellPosix, OpenUrlHandsOnlyWebAddressesToTheDesktop) {
    for (const char* address : {"file:///etc/passwd", "javascript:alert(1)", "smb://host/share"}) {
        EXPECT_FALSE(system_platform().open_url(QUrl(QString::fromUtf8(address)))) << address;
    }
}

// Opening a link or a file copies this whole process for the opener and waits for the copy to run it, which
// takes longer than a window's frame: the loop turns meanwhile. The copy is held in the kernel until the test
// has seen the loop handle an event posted after the hold began. The opener is handed over at once.
TEST(ShellPosix, TheLoopTurnsWhileTheOpenerStarts) {
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString file = folder.filePath(QStringLiteral("notice.txt"));
    QFile notice(file);
    ASSERT_TRUE(notice.open(QIODevice::WriteOnly));
    notice.close();
    const struct {
        const char* name;
        std::function<bool()> open;
        QByteArray argument;
    } cases[] = {
        {"link",
         [] { return system_platform().open_url(QUrl(QStringLiteral("https://example.com/offer?id=3"))); },
         "https://example.com/offer?id=3"},
        {"file", [&] { return system_platform().open_file(file, folder.path()); },
         QUrl::fromLocalFile(QFileInfo(file).canonicalFilePath()).toEncoded()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Found before any real opener: no browser starts. The record appears whole, once.
        StandInTool xdg_open(
            "echo \"$1\" > \"$MOSSGATE_TEST_RECORD_FILE.part\"\n"
            "mv \"$MOSSGATE_TEST_RECORD_FILE.part\" \"$MOSSGATE_TEST_RECORD_FILE\"",
            QStringLiteral("xdg-open"));
        HeldFork fork;
        if (!fork.unavailable().empty()) GTEST_SKIP() << "no fork can be held here: " << fork.unavailable();
        {
            const LoopHandshake handshake([&fork] { return fork.began(); }, [&fork] { fork.release(); });
            EXPECT_TRUE(c.open());
            handshake.turn_until_released();
        }

        EXPECT_TRUE(fork.released_while_held());
        const QDeadlineTimer deadline(mossgate::testsupport::FAIL_SAFE_MS);
        while (!QFileInfo::exists(xdg_open.record_file()) && !deadline.hasExpired())
            std::this_thread::yield();
        EXPECT_EQ(xdg_open.record().toStdString(), (c.argument + '\n').toStdString());
    }
}

namespace {

// The blocking form of the proxy reset and the one a coroutine awaits must answer alike.
enum class Form { Blocking, Awaited };
constexpr Form BOTH_FORMS[] = {Form::Blocking, Form::Awaited};

const char* name_of(Form form) {
    return form == Form::Blocking ? "blocking" : "awaited";
}

ProxyResetResult clear_system_proxy(Form form) {
    if (form == Form::Blocking) return system_platform().clear_system_proxy();
    return mossgate::run_to_completion(system_platform().clear_system_proxy_async());
}

}  // namespace

TEST(ShellPosix, ElevatedStartSucceedsOnlyWhenTheCopyRuns) {
    const QString sleep = QStandardPaths::findExecutable(QStringLiteral("sleep"));
    ASSERT_FALSE(sleep.isEmpty());
    const struct {
        const char* name;
        QByteArray pkexec;  // empty: no pkexec on PATH at all
        QString program;
        const char* failure;
    } failures[] = {
        {"declined", QByteArrayLiteral("exit 126"), sleep, "pkexec exited with status 126"},
        // Authorised, but the program itself cannot start.
        {"program missing", QByteArrayLiteral("exec \"$@\""), QStringLiteral("/nonexistent/mossgate"),
         "pkexec exited with status 127"},
        {"pkexec missing", QByteArray(), sleep, "pkexec not found"},
    };
    for (const auto& c : failures) {
        SCOPED_TRACE(c.name);
        StandInTool pkexec(c.pkexec, QStringLiteral("pkexec"), c.pkexec.isEmpty());
        const auto outcome = system_platform().start_elevated(c.program, {QStringLiteral("30")});
        EXPECT_FALSE(outcome.started);
        EXPECT_EQ(outcome.failure.toStdString(), c.failure);
    }
    {
        // Becomes the program named, without the arguments that the copy itself takes.
        StandInTool pkexec("echo $$ > \"$MOSSGATE_TEST_RECORD_FILE\"; exec \"$1\" 30");
        const auto outcome = system_platform().start_elevated(sleep, {QStringLiteral("30")});
        const qint64 pid = pkexec.record().trimmed().toLongLong();
        ASSERT_GT(pid, 0);
        system_platform().kill_process(pid);
        ::waitpid(static_cast<pid_t>(pid), nullptr, 0);
        EXPECT_TRUE(outcome.started);
        EXPECT_EQ(outcome.failure.toStdString(), "");
    }
}

TEST(ShellPosix, AStopEndsAnOpenPromptAndWaitsForIt) {
    const QString sleep = QStandardPaths::findExecutable(QStringLiteral("sleep"));
    ASSERT_FALSE(sleep.isEmpty());
    const struct {
        const char* name;
        const char* traps;
    } prompts[] = {
        {"ends on SIGTERM", ""},
        {"ignores SIGTERM", "trap '' TERM\n"},
    };
    for (const auto& c : prompts) {
        SCOPED_TRACE(c.name);
        // Waits for an answer that only comes after the stop, then starts the copy as pkexec does.
        StandInTool pkexec(QByteArray(c.traps) +
                           "echo $$ > \"$MOSSGATE_TEST_RECORD_FILE\"\n"
                           "while [ ! -e \"$MOSSGATE_TEST_RECORD_FILE.answer\" ]; do sleep 0.02; done\n"
                           "exec \"$@\"");
        std::stop_source quitting;
        mossgate::platform::Platform::ElevationOutcome outcome;
        std::thread worker([&] {
            outcome = system_platform().start_elevated(sleep, {QStringLiteral("30")}, QString(),
                                                       quitting.get_token());
        });
        const QDeadlineTimer deadline(mossgate::testsupport::FAIL_SAFE_MS);
        while (pkexec.record().isEmpty() && !deadline.hasExpired()) std::this_thread::yield();
        const qint64 pid = pkexec.record().trimmed().toLongLong();
        EXPECT_GT(pid, 0);

        quitting.request_stop();
        // Gone, and reaped, once the stop returns.
        const bool gone = ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
        QFile answer(pkexec.record_file() + QStringLiteral(".answer"));
        EXPECT_TRUE(answer.open(QIODevice::WriteOnly));
        answer.close();
        worker.join();
        EXPECT_TRUE(gone);
        EXPECT_FALSE(outcome.started);
        EXPECT_EQ(outcome.failure.toStdString(), "the elevation prompt was closed as the program quits");
    }
    {
        SCOPED_TRACE("stopped before the start");
        StandInTool pkexec("echo started > \"$MOSSGATE_TEST_RECORD_FILE\"; exec \"$@\"");
        std::stop_source quitting;
        quitting.request_stop();
        EXPECT_FALSE(system_platform()
                         .start_elevated(sleep, {QStringLiteral("30")}, QString(), quitting.get_token())
                         .started);
        EXPECT_EQ(pkexec.record(), QByteArray());
    }
}

// Once authorised, pkexec runs as root and is no longer the user's to end: a quit meanwhile lets it be at
// once instead of waiting on the loop's thread for it to go, and the copy it starts counts as started.
TEST(ShellPosix, AStopLeavesAnAuthorisedPromptBeWithoutHoldingTheLoop) {
    if (::geteuid() != 0) GTEST_SKIP() << "an authorised pkexec runs as root: needs root";
    const QString sleep = QStandardPaths::findExecutable(QStringLiteral("sleep"));
    ASSERT_FALSE(sleep.isEmpty());
    // Started by this process, the stand-in runs as root, as pkexec does once the user has answered; it
    // holds before it becomes the copy.
    StandInTool pkexec("echo $$ > \"$MOSSGATE_TEST_RECORD_FILE.pid\"\n" + StandInTool::HOLD +
                       "exec \"$1\" 30");
    std::stop_source quitting;
    mossgate::platform::Platform::ElevationOutcome outcome;
    std::atomic<bool> answered = false;
    std::thread worker([&] {
        outcome =
            system_platform().start_elevated(sleep, {QStringLiteral("30")}, QString(), quitting.get_token());
        answered = true;
    });
    const QDeadlineTimer deadline(mossgate::testsupport::FAIL_SAFE_MS);
    while (!pkexec.held() && !deadline.hasExpired()) std::this_thread::yield();
    ASSERT_TRUE(pkexec.held());

    // The quit asks on the loop's thread, which runs as the user (this thread alone: the user's signal to
    // root's pkexec is refused).
    bool stopped = false;
    QTimer::singleShot(0, [&] {
        ASSERT_EQ(::syscall(SYS_setresuid, 65534, 65534, 0), 0);
        quitting.request_stop();
        ASSERT_EQ(::syscall(SYS_setresuid, 0, 0, 0), 0);
        stopped = true;
    });
    // The prompt goes on to the copy only once the loop has turned after the stop.
    mossgate::testsupport::LoopHandshake handshake([&] { return stopped; }, [&] { pkexec.release(); });
    while (!answered && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
    if (!answered) pkexec.release();
    worker.join();
    EXPECT_TRUE(handshake.released());
    EXPECT_TRUE(outcome.started) << outcome.failure.toStdString();
    const qint64 copy = mossgate::testsupport::read_file(pkexec.record_file() + QStringLiteral(".pid"))
                            .trimmed()
                            .toLongLong();
    ASSERT_GT(copy, 0);
    system_platform().kill_process(copy);
    ::waitpid(static_cast<pid_t>(copy), nullptr, 0);
}

// Where /proc hides other users' processes (hidepid), the user's copy cannot see the prompt become the copy:
// it learns it from the prompt's change of identity, at once, not at the deadline of an unanswered prompt
// (far beyond this test's waits). The stand-in is root's, as an authorised pkexec is; the user's copy here is
// a thread with the user's identity, and its stop ends a prompt still the user's even where it cannot see it:
// that stand-in runs as a setuid pkexec does before the answer, with the user's real uid and root's
// effective one, which /proc hides from the user while the user may still signal it.
TEST(ShellPosix, TheHandOverIsKnownWhereProcHidesOtherUsersProcesses) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounts /proc and starts root's stand-in: needs root";
    const QString sleep = QStandardPaths::findExecutable(QStringLiteral("sleep"));
    ASSERT_FALSE(sleep.isEmpty());
    constexpr char NO_MOUNT[] = "no private /proc with hidepid may be mounted here";
    const struct {
        const char* name;
        // The stand-in, started as root: authorised at once, or a prompt that runs as the user's process
        // (its real user the user's, as a setuid pkexec) and waits for an answer that never comes.
        QByteArray pkexec;
        bool stop;
        const char* failure;  // empty: handed over
    } cases[] = {
        {"authorised", "echo $$ > \"$MOSSGATE_TEST_RECORD_FILE\"; exec \"$1\" 30", false, ""},
        {"stopped while the prompt is open",
         "trap 'exit 126' TERM\n"
         "echo $$ > \"$MOSSGATE_TEST_RECORD_FILE\"\n"
         "while :; do sleep 0.02; done",
         true, "the elevation prompt was closed as the program quits"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray found = mossgate::testsupport::in_a_child([&]() -> QByteArray {
            if (::unshare(CLONE_NEWNS) != 0 ||
                ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, "hidepid=invisible") != 0)
                return NO_MOUNT;
            StandInTool pkexec(c.pkexec);
            // The user's thread finds it on PATH.
            const QString bin = QFileInfo(pkexec.record_file()).path();
            const auto open_to_all = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                     QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther;
            QFile::setPermissions(bin, open_to_all);
            QFile::setPermissions(QDir(bin).filePath(QStringLiteral("pkexec")), open_to_all);
            if (c.stop) {
                // The user's start of a setuid pkexec: the spawner thread, made next, takes the user's real
                // uid and keeps root's effective one, and so does the shell (-p) it runs.
                QFile script(QDir(bin).filePath(QStringLiteral("pkexec")));
                if (!script.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
                    script.write("#!/bin/sh -p\n" + c.pkexec + '\n') < 0)
                    return "cannot write the stand-in";
                script.close();
                if (::syscall(SYS_setresuid, 65534, 0, 0) != 0) return "cannot take the user's real uid";
            }
            // Children are started by root's spawner thread, as pkexec runs as root.
            mossgate::platform::Platform::ChildSpec warm_up;
            warm_up.program = QStringLiteral("/bin/true");
            system_platform().start_hidden_child(warm_up)->wait_for_exit(mossgate::testsupport::fail_safe());

            std::stop_source quitting;
            auto outcome = std::make_shared<mossgate::platform::Platform::ElevationOutcome>();
            auto answered = std::make_shared<std::atomic<bool>>(false);
            // The calling thread's alone. Groups too: /proc shows every process to the group it names
            // (root's, by default).
            const auto take_users_identity = [] {
                if (::syscall(SYS_setgroups, 0, nullptr) != 0 ||
                    ::syscall(SYS_setresgid, 65534, 65534, 0) != 0 ||
                    ::syscall(SYS_setresuid, 65534, 65534, 0) != 0)
                    std::abort();
            };
            std::thread user_copy([=] {
                take_users_identity();
                *outcome = system_platform().start_elevated(sleep, {QStringLiteral("30")}, QString(),
                                                            quitting.get_token());
                *answered = true;
            });
            const QDeadlineTimer deadline(mossgate::testsupport::FAIL_SAFE_MS);
            while (pkexec.record().isEmpty() && !deadline.hasExpired()) std::this_thread::yield();
            const pid_t pid = static_cast<pid_t>(pkexec.record().trimmed().toLongLong());
            if (c.stop) {
                // Asked as the user's copy asks it: with the user's identity.
                std::thread([&] {
                    take_users_identity();
                    quitting.request_stop();
                }).join();
            }
            while (!*answered && !deadline.hasExpired()) std::this_thread::yield();
            QByteArray report;
            if (!*answered) {
                user_copy.detach();
                report = "no answer within the test's wait\n";
            } else {
                user_copy.join();
                if (outcome->started != (c.failure[0] == '\0') ||
                    outcome->failure != QLatin1String(c.failure))
                    report = "the outcome: " + outcome->failure.toLocal8Bit() + '\n';
            }
            if (pid > 0) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
            return report;
        });
        if (found == NO_MOUNT) GTEST_SKIP() << NO_MOUNT;
        EXPECT_EQ(found.toStdString(), "");
    }
}

TEST(ProxyPosix, TheCoreMaySetOnlyAProxyTheResetCanUndo) {
    for (const Form form : BOTH_FORMS) {
        SCOPED_TRACE(name_of(form));
        {
            // A desktop without gsettings: nothing to set, nothing to reset.
            StandInTool none(QByteArray(), QString(), true);
            EXPECT_FALSE(system_platform().can_set_system_proxy());
            EXPECT_EQ(clear_system_proxy(form).failure, Failure::None);
        }
        {
            StandInTool gsettings("echo \"$@\" > \"$MOSSGATE_TEST_RECORD_FILE\"", QStringLiteral("gsettings"),
                                  true);
            EXPECT_TRUE(system_platform().can_set_system_proxy());
            EXPECT_EQ(clear_system_proxy(form).failure, Failure::None);
            EXPECT_EQ(gsettings.record(), QByteArrayLiteral("set org.gnome.system.proxy mode none\n"));
        }
    }
}

TEST(ProxyPosix, AFailedResetGivesTheToolsReason) {
    const struct {
        const char* script;
        const char* reason;
    } cases[] = {
        {"echo 'No such schema “org.gnome.system.proxy”' >&2; exit 1",
         "No such schema “org.gnome.system.proxy”"},
        {"exit 3", "gsettings exited with status 3"},
    };
    for (const Form form : BOTH_FORMS) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(name_of(form)) + ": " + c.script);
            StandInTool gsettings(c.script, QStringLiteral("gsettings"), true);
            const ProxyResetResult result = clear_system_proxy(form);
            EXPECT_EQ(result.failure, Failure::Change);
            EXPECT_EQ(result.message, QString::fromUtf8(c.reason));
        }
    }
}

// Starting a tool copies this whole process and waits for the copy to run it, which takes longer than a
// window's frame: the loop turns meanwhile. The copy is held in the kernel until the test has seen the loop
// handle an event posted after the hold began.
TEST(DesktopToolPosix, TheLoopTurnsWhileAToolStarts) {
    StandInTool gsettings("echo \"$@\" > \"$MOSSGATE_TEST_RECORD_FILE\"", QStringLiteral("gsettings"), true);
    HeldFork fork;
    if (!fork.unavailable().empty()) GTEST_SKIP() << "no fork can be held here: " << fork.unavailable();
    const LoopHandshake handshake([&fork] { return fork.began(); }, [&fork] { fork.release(); });

    const ProxyResetResult result = mossgate::run_to_completion(system_platform().clear_system_proxy_async());

    EXPECT_TRUE(fork.released_while_held());
    EXPECT_EQ(result.failure, Failure::None) << result.message.toStdString();
    EXPECT_EQ(gsettings.record(), QByteArrayLiteral("set org.gnome.system.proxy mode none\n"));
}

namespace {

// The state letter of /proc/<pid>/stat; empty once the process is gone altogether.
QByteArray process_state(qint64 pid) {
    const std::optional<mossgate::platform::ProcessStat> stat = mossgate::platform::read_process_stat(pid);
    return stat ? stat->state : QByteArray();
}

}  // namespace

// A tool that overruns its time is ended with what it started (its process group), also when it ignores
// SIGTERM, and reaped before the reset returns: nothing of it runs on, and none of it waits to be reaped.
TEST(ProxyPosix, AnOverrunningToolIsEndedWithWhatItStartedAndReaped) {
    const QString sleep = QStandardPaths::findExecutable(QStringLiteral("sleep"));
    ASSERT_FALSE(sleep.isEmpty());
    // What the tool leaves when its leader goes comes to this process instead of the system's first one, so
    // a helper left running stays in sight.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    const struct {
        Form form;
        const char* name;
        const char* traps;
    } cases[] = {
        {Form::Blocking, "blocking, ignores SIGTERM", "trap '' TERM\n"},
        {Form::Awaited, "awaited, ends on SIGTERM", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A tool that hangs in a helper of its own, as one waiting on a bus does.
        StandInTool gsettings(QByteArray(c.traps) + sleep.toLocal8Bit() +
                                  " 1000 &\n"
                                  "echo \"$$ $!\" > \"$MOSSGATE_TEST_RECORD_FILE\"\n"
                                  "wait\n",
                              QStringLiteral("gsettings"), true);
        const ProxyResetResult result = clear_system_proxy(c.form);
        EXPECT_EQ(result.failure, Failure::Change);
        EXPECT_EQ(result.message.toStdString(), "gsettings timed out");

        const QList<QByteArray> ids = gsettings.record().trimmed().split(' ');
        ASSERT_EQ(ids.size(), 2) << gsettings.record().toStdString();
        const qint64 tool = ids[0].toLongLong();
        const qint64 helper = ids[1].toLongLong();
        // The tool itself is gone and reaped.
        EXPECT_EQ(process_state(tool), QByteArray());
        // Its helper was ended with it: it ends (a zombie of this process, or gone).
        const QDeadlineTimer deadline(30000);
        while (process_state(helper) != "Z" && !process_state(helper).isEmpty() && !deadline.hasExpired()) {
            std::this_thread::yield();
        }
        const QByteArray helper_state = process_state(helper);
        EXPECT_TRUE(helper_state == "Z" || helper_state.isEmpty()) << helper_state.toStdString();
        if (helper_state != "Z" && !helper_state.isEmpty()) ::kill(static_cast<pid_t>(helper), SIGKILL);
        ::waitpid(static_cast<pid_t>(helper), nullptr, 0);
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// A program that ends while desktop tools run still ends them, with what they started, also one that ignores
// SIGTERM: a run waiting on a worker at an end without the libraries' clean-up (work still on a worker at its
// end), and a run awaited by a coroutine that the loop never resumes, whose tool was still starting when the
// loop last turned.
TEST(DesktopToolPosix, TheProgramsEndEndsTheToolsStillRunning) {
    const QString sleep = QStandardPaths::findExecutable(QStringLiteral("sleep"));
    ASSERT_FALSE(sleep.isEmpty());
    QTemporaryDir temp;
    ASSERT_TRUE(temp.isValid());
    const QString record = temp.filePath(QStringLiteral("record"));
    const QString tool = temp.filePath(QStringLiteral("tool"));
    QFile script(tool);
    ASSERT_TRUE(script.open(QIODevice::WriteOnly));
    script.write("#!/bin/sh\ntrap '' TERM\n" + sleep.toLocal8Bit() + " 1000 &\necho \"$$ $!\" > '" +
                 QFile::encodeName(record) + ".tmp'\nmv '" + QFile::encodeName(record) + ".tmp' '" +
                 QFile::encodeName(record) + "'\nwait\n");
    script.close();
    ASSERT_TRUE(script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    // What the program leaves behind comes to this process instead of the system's first one.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);

    const struct {
        const char* name;
        bool awaited;
        bool quick_exit;
    } cases[] = {
        {"blocking run on a worker, quick exit", false, true},
        {"awaited run, quick exit", true, true},
        {"awaited run, exit", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(record);
        const pid_t program = ::fork();
        ASSERT_GE(program, 0);
        if (program == 0) {
            std::optional<QCoro::Task<mossgate::platform::DesktopToolOutcome>> awaited;
            if (c.awaited) {
                // Started on this thread, whose loop never turns again: the coroutine is not resumed.
                awaited.emplace(
                    mossgate::platform::run_desktop_tool_async(tool, {}, std::chrono::minutes(5)));
            } else {
                // As the proxy reset's blocking form waits at the program's end.
                std::thread([&tool] {
                    mossgate::platform::run_desktop_tool(tool, {}, std::chrono::minutes(5));
                }).detach();
            }
            const QDeadlineTimer deadline(mossgate::testsupport::FAIL_SAFE_MS);
            while (!QFileInfo::exists(record) && !deadline.hasExpired()) std::this_thread::yield();
            if (c.quick_exit) std::quick_exit(0);
            std::exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(program, &status, 0), program);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        const QList<QByteArray> ids = [&] {
            QFile file(record);
            return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed().split(' ') : QList<QByteArray>();
        }();
        ASSERT_EQ(ids.size(), 2);
        for (const QByteArray& id : ids) {
            const qint64 pid = id.toLongLong();
            // Ended: reaped by the program, or a zombie that came to this process.
            const QDeadlineTimer deadline(mossgate::testsupport::FAIL_SAFE_MS);
            while (process_state(pid) != "Z" && !process_state(pid).isEmpty() && !deadline.hasExpired())
                std::this_thread::yield();
            const QByteArray state = process_state(pid);
            EXPECT_TRUE(state == "Z" || state.isEmpty()) << id.toStdString() << " " << state.toStdString();
            if (state != "Z" && !state.isEmpty()) ::kill(static_cast<pid_t>(pid), SIGKILL);
            ::waitpid(static_cast<pid_t>(pid), nullptr, 0);
        }
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}
