// The programs an elevated copy runs as root: never a file that the user it acts for can change.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <functional>
#include <optional>
#include <string>

#include "mossgate/async.h"
#include "mossgate/paths.h"
#include "mossgate/platform/platform.h"
#include "mossgate/platform/root_programs_posix.h"
#include "mossgate/services/local_preferred_service.h"
#include "mossgate/services/runtime_resources.h"
#include "mossgate/services/singbox_manager.h"
#include "support/fail_safe.h"
#include "support/invoked_by.h"
#include "support/scoped_env.h"
#include "support/temp_app_paths.h"
#include "support/test_files.h"

using namespace mossgate;
using namespace mossgate::testsupport;
using namespace std::chrono_literals;

namespace {

// The user "nobody", who owns the runtime folder of an elevated copy's test.
constexpr unsigned NOBODY_UID = 65534;
const QString COPIES = QStringLiteral("/run/mossgate");

const auto RUNNABLE = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                      QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther |
                      QFileDevice::ExeOther;

// A program that notes `tag` and the user it runs as in `record`, then goes on with `rest`. Tags of one
// length make programs of one size.
QByteArray noting_program(const QByteArray& tag, const QString& record, const QByteArray& rest) {
    return "#!/bin/sh\necho \"" + tag + " $(id -u)\" >> '" + QFile::encodeName(record) + "'\n" + rest;
}

void chown_path(const QString& path, unsigned uid) {
    ASSERT_EQ(::chown(QFile::encodeName(path).constData(), uid, uid), 0) << path.toStdString();
}

// The folders for copies that this process made.
QStringList own_copy_folders() {
    return QDir(COPIES).entryList({QStringLiteral("%1-*").arg(::getpid())},
                                  QDir::Dirs | QDir::NoDotAndDotDot);
}

}  // namespace

// The user's runtime folder holds a core and a speed-test tool of the user's, of the installed file's size
// and newer: the runtime copies are kept as up to date, and the user's own copy runs them. The elevated copy
// (root acting for the user) runs the installed program instead, and never the user's file.
TEST(ElevatedCopyPosix, APlantedCoreOrToolNeverRunsAsRoot) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    const struct {
        const char* name;
        QString file;
        QByteArray rest;
        std::function<void(RuntimeResourceManager&)> launch;
    } programs[] = {
        {"the core", SINGBOX_EXECUTABLE_NAME, "echo 'sing-box started'\nexec sleep 60\n",
         [](RuntimeResourceManager& resources) {
             SingboxManager::Timings timings;
             timings.settle_pause = 0ms;
             timings.ready_settle = 0ms;
             SingboxManager manager(resources, nullptr, {}, timings);
             run_to_completion(manager.start(QStringLiteral("{}")));
             manager.stop_sync();
         }},
        {"the speed-test tool", CFST_EXECUTABLE_NAME, "exit 0\n",
         [](RuntimeResourceManager& resources) {
             LocalPreferredService service(resources);
             // The stand-in writes no result: only who ran matters here.
             EXPECT_THROW(run_to_completion(service.run()), FileNotFoundError);
         }},
    };
    for (const bool elevated : {false, true}) {
        for (const auto& program : programs) {
            SCOPED_TRACE(std::string(program.name) +
                         (elevated ? " of the elevated copy" : " of the user's copy"));
            QTemporaryDir temp;
            const AppPaths paths = temp_app_paths(temp.path());
            const QString record = temp.filePath(QStringLiteral("record"));
            const QString installed = join_path(paths.source_core_dir, program.file);
            const QString planted = join_path(paths.runtime_core_dir, program.file);
            write_file(installed, noting_program("installed", record, program.rest), 1'700'000'000'000);
            ASSERT_TRUE(QFile::setPermissions(installed, RUNNABLE));
            ASSERT_TRUE(QDir().mkpath(paths.runtime_core_dir));
            write_file(planted, noting_program("user-made", record, program.rest));
            ASSERT_TRUE(QFile::setPermissions(planted, RUNNABLE));
            ASSERT_EQ(QFileInfo(planted).size(), QFileInfo(installed).size());
            // The folder and what is in it belong to the user the program acts for.
            const unsigned user = elevated ? NOBODY_UID : ::geteuid();
            for (const QString& path : {paths.runtime_root, paths.runtime_core_dir, planted})
                ASSERT_NO_FATAL_FAILURE(chown_path(path, user));

            {
                std::optional<InvokedBy> invoked;
                if (elevated) invoked.emplace(NOBODY_UID);
                RuntimeResourceManager resources(paths);
                program.launch(resources);
            }

            EXPECT_EQ(read_file(record).toStdString(), elevated ? "installed 0\n" : "user-made 0\n");
            // Kept as an up-to-date copy, as the user's own copy expects.
            EXPECT_EQ(read_file(planted), noting_program("user-made", record, program.rest));
        }
    }
}

// Where the installed file and every folder above it are root's and nobody else may write them, it runs
// where it stands; anywhere else, a copy of it in this run's folder of root's does, which follows the
// installed file's content.
TEST(ElevatedCopyPosix, RootOnlyProgramIsTheInstalledFileOrAPrivateCopyOfIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    const QString shell = QFileInfo(QStringLiteral("/bin/sh")).canonicalFilePath();
    if (!platform::only_root_can_change(QFile::encodeName(shell).toStdString()))
        GTEST_SKIP() << "this system's shell is not root's alone";
    QTemporaryDir temp;  // below the temporary folder, which everybody may write
    const QString users = temp.filePath(QStringLiteral("users"));
    ASSERT_TRUE(QDir().mkpath(users));
    ASSERT_NO_FATAL_FAILURE(chown_path(users, NOBODY_UID));
    const QString users_program = join_path(users, QStringLiteral("sing-box"));
    write_file(users_program, "#!/bin/sh\necho the user's program\n");
    ASSERT_TRUE(QFile::setPermissions(users_program, RUNNABLE));
    ASSERT_NO_FATAL_FAILURE(chown_path(users_program, NOBODY_UID));
    const QString roots_program = temp.filePath(QStringLiteral("cfst"));
    write_file(roots_program, "root's own, in a folder others may write");
    const QString link_to_shell = join_path(users, QStringLiteral("shell"));
    ASSERT_TRUE(QFile::link(shell, link_to_shell));

    // The folder that a run killed while it launched left behind.
    const pid_t gone = ::fork();
    ASSERT_GE(gone, 0);
    if (gone == 0) ::_exit(0);
    ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
    const QString left_behind = join_path(COPIES, QStringLiteral("%1-abcdef").arg(gone));

    const struct {
        const char* name;
        QString installed;
        bool copied;
    } cases[] = {
        {"a system program", shell, false},
        {"a link to it in the user's folder", link_to_shell, false},
        {"a program of the user's", users_program, true},
        {"root's program in a folder others may write", roots_program, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.copied) {
            ASSERT_TRUE(QDir().mkpath(left_behind));
            write_file(join_path(left_behind, QStringLiteral("sing-box")), "an old copy");
        }
        const QString made = platform::system_platform().root_only_program(c.installed)->path();
        if (!c.copied) {
            EXPECT_EQ(made, shell);
            continue;
        }
        EXPECT_EQ(QFileInfo(made).fileName(), QFileInfo(c.installed).fileName());
        EXPECT_EQ(QFileInfo(made).absolutePath(), join_path(COPIES, own_copy_folders().value(0)));
        EXPECT_TRUE(platform::only_root_can_change(QFile::encodeName(made).toStdString()));
        EXPECT_EQ(QFile::permissions(made), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                QFileDevice::ExeOwner | QFileDevice::ReadUser |
                                                QFileDevice::WriteUser | QFileDevice::ExeUser);
        EXPECT_EQ(read_file(made), read_file(c.installed));
        EXPECT_FALSE(QFileInfo::exists(left_behind));
    }
    EXPECT_EQ(own_copy_folders().size(), 1);

    // The copy follows the installed file by content, whatever its size and time say.
    const QString copy = platform::system_platform().root_only_program(users_program)->path();
    const qint64 stamp = QFileInfo(users_program).lastModified().toMSecsSinceEpoch();
    write_file(users_program, "#!/bin/sh\necho the user's PROGRAM\n", stamp - 60'000);
    EXPECT_EQ(platform::system_platform().root_only_program(users_program)->path(), copy);
    EXPECT_EQ(read_file(copy), "#!/bin/sh\necho the user's PROGRAM\n");

    // Neither a missing file nor a pipe at the name (which would hold an open for reading) yields a program.
    const QString pipe = join_path(users, QStringLiteral("pipe"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(pipe).constData(), 0600), 0);
    for (const QString& path : {join_path(users, QStringLiteral("missing")), pipe}) {
        SCOPED_TRACE(path.toStdString());
        EXPECT_THROW(platform::system_platform().root_only_program(path), std::runtime_error);
    }
}

// Runs share /run and /dev/shm across process-id namespaces (a container, a toolbox, a sandbox), where one
// run cannot see another's process id. What a run keeps there for itself, its configuration pipe's folder and
// its folder of program copies, stays while it runs, whatever another run's start-up and launch in another
// namespace take for abandoned.
TEST(ElevatedCopyPosix, ARunsPipeAndProgramCopySurviveARunInAnotherPidNamespace) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    const QString unshare = QStandardPaths::findExecutable(QStringLiteral("unshare"));
    if (unshare.isEmpty()) GTEST_SKIP() << "no unshare(1) on this system";
    QTemporaryDir temp;
    const QString pipes = temp.filePath(QStringLiteral("pipes"));
    ASSERT_TRUE(QDir().mkpath(pipes));
    const ScopedEnv runtime_dir("XDG_RUNTIME_DIR", QFile::encodeName(pipes));
    // A program of the user's: every run runs a copy of its own.
    const QString users = temp.filePath(QStringLiteral("users"));
    ASSERT_TRUE(QDir().mkpath(users));
    const QString users_program = join_path(users, QStringLiteral("sing-box"));
    write_file(users_program, "#!/bin/sh\necho the user's program\n");
    ASSERT_TRUE(QFile::setPermissions(users_program, RUNNABLE));
    for (const QString& path : {users, users_program}) ASSERT_NO_FATAL_FAILURE(chown_path(path, NOBODY_UID));

    const QByteArray content = "{\"log\": {\"level\": \"info\"}}";
    auto pipe = platform::system_platform().serve_config_once(QStringLiteral("mossgate-config-1-2"), content);
    const QString pipe_folder = QFileInfo(pipe->path()).absolutePath();
    // The pipe stays reachable whatever becomes of its name, so that a failure leaves no server waiting.
    const int pipe_handle = ::open(QFile::encodeName(pipe->path()).constData(), O_PATH | O_CLOEXEC);
    ASSERT_GE(pipe_handle, 0);
    const QString copy = platform::system_platform().root_only_program(users_program)->path();
    ASSERT_NE(copy, users_program);

    QProcess other;
    other.start(unshare, {QStringLiteral("--pid"), QStringLiteral("--fork"), QStringLiteral("--mount-proc"),
                          QStringLiteral(OTHER_RUN_PATH), users_program});
    ASSERT_TRUE(other.waitForFinished(FAIL_SAFE_MS));
    const QByteArray said = other.readAllStandardOutput();
    EXPECT_EQ(other.exitCode(), 0) << said.toStdString() << other.readAllStandardError().toStdString();
    EXPECT_TRUE(said.startsWith("removed 0\ncopy /")) << said.toStdString();

    EXPECT_TRUE(QFileInfo::exists(pipe_folder));
    EXPECT_EQ(read_file(copy), read_file(users_program));
    if (QFileInfo::exists(pipe->path())) {
        // Still served, to its end.
        QFile reader(pipe->path());
        ASSERT_TRUE(reader.open(QIODevice::ReadOnly));
        EXPECT_EQ(reader.readAll(), content);
    } else {
        // Its name went: the server is freed through the pipe itself.
        const int release =
            ::open(QStringLiteral("/proc/self/fd/%1").arg(pipe_handle).toLocal8Bit().constData(),
                   O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        pipe.reset();
        if (release >= 0) ::close(release);
    }
    ::close(pipe_handle);
}
