// The programs an elevated copy runs as root: never a file that the user it acts for can change.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <algorithm>
#include <functional>
#include <optional>
#include <string>

#include "mossgate/async.h"
#include "mossgate/json.h"
#include "mossgate/models.h"
#include "mossgate/paths.h"
#include "mossgate/platform/platform.h"
#include "mossgate/platform/root_programs_posix.h"
#include "mossgate/services/config_builder.h"
#include "mossgate/services/local_preferred_service.h"
#include "mossgate/services/runtime_resources.h"
#include "mossgate/services/singbox_manager.h"
#include "support/fail_safe.h"
#include "support/in_a_child.h"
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
// (root acting for the user) runs the installed core instead, and never the user's file as root: the tool,
// which needs no root, runs as the user.
TEST(ElevatedCopyPosix, APlantedCoreOrToolNeverRunsAsRoot) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    const struct {
        const char* name;
        QString file;
        QByteArray rest;
        bool as_user;  // what the elevated copy runs it as
        std::function<void(RuntimeResourceManager&)> launch;
    } programs[] = {
        {"the core", SINGBOX_EXECUTABLE_NAME, "echo 'sing-box started'\nexec sleep 60\n", false,
         [](RuntimeResourceManager& resources) {
             SingboxManager::Timings timings;
             timings.settle_pause = 0ms;
             timings.ready_settle = 0ms;
             SingboxManager manager(resources, nullptr, {}, timings);
             run_to_completion(manager.start(QStringLiteral("{}")));
             manager.stop_sync();
         }},
        {"the speed-test tool", CFST_EXECUTABLE_NAME, "exit 0\n", true,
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
            // The user's programs reach their folder and the record.
            ASSERT_TRUE(QFile::setPermissions(temp.path(), RUNNABLE));
            const AppPaths paths = temp_app_paths(temp.path());
            const QString record = temp.filePath(QStringLiteral("record"));
            write_file(record, "");
            ASSERT_NO_FATAL_FAILURE(chown_path(record, NOBODY_UID));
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

            const char* expected = !elevated         ? "user-made 0\n"
                                   : program.as_user ? "user-made 65534\n"
                                                     : "installed 0\n";
            EXPECT_EQ(read_file(record).toStdString(), expected);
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

namespace {

// The copies of `cookie` that stand in root's folders (the run folders and the runtime folders).
QStringList copies_of(const QByteArray& cookie) {
    QStringList found;
    for (const QString& folder : {COPIES, QStringLiteral("/run/user/0")}) {
        QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            if (read_file(path).contains(cookie)) found.append(path);
        }
    }
    return found;
}

// other_run settled as an elevated copy handed the X authority `authority` (in a process-id namespace of its
// own with `own_namespace`); the copy of it that the run keeps, once it said which.
QString start_settled(QProcess& run, const QString& authority, bool own_namespace, bool abort = false) {
    QStringList arguments = {QStringLiteral("--settle"), authority};
    if (abort) arguments.append(QStringLiteral("--abort"));
    if (own_namespace) {
        arguments.prepend(QStringLiteral(OTHER_RUN_PATH));
        arguments =
            QStringList{QStringLiteral("--pid"), QStringLiteral("--fork"), QStringLiteral("--mount-proc")} +
            arguments;
        run.start(QStandardPaths::findExecutable(QStringLiteral("unshare")), arguments);
    } else {
        run.start(QStringLiteral(OTHER_RUN_PATH), arguments);
    }
    QByteArray said;
    while (!said.contains('\n') && run.waitForReadyRead(FAIL_SAFE_MS)) said += run.readAllStandardOutput();
    if (!said.startsWith("authority ")) return QString();
    return QFile::decodeName(said.mid(10, said.indexOf('\n') - 10));
}

}  // namespace

// An elevated copy keeps its copy of the user's X authority in its own run folder: one that aborts before its
// window leaves it only until the next start, which removes it, and nothing of it stays once that run ends.
// Two runs with the same process id in two process-id namespaces each keep their own, whenever the other
// ends.
TEST(ElevatedCopyPosix, ARunsCopyOfTheUsersCookieGoesWithTheRun) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    const QString unshare = QStandardPaths::findExecutable(QStringLiteral("unshare"));
    if (unshare.isEmpty()) GTEST_SKIP() << "no unshare(1) on this system";
    QTemporaryDir temp;
    ASSERT_TRUE(QFile::setPermissions(temp.path(), RUNNABLE));
    const QByteArray cookies[] = {"first cookie of the user's", "second cookie of the user's"};
    QString authorities[2];
    for (int i = 0; i < 2; ++i) {
        authorities[i] = temp.filePath(QStringLiteral("authority-%1").arg(i));
        write_file(authorities[i], cookies[i]);
        ASSERT_NO_FATAL_FAILURE(chown_path(authorities[i], NOBODY_UID));
        ASSERT_TRUE(QFile::setPermissions(authorities[i], QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    }

    // Whatever starts next removes it: an elevated copy, or a copy that root runs for itself.
    for (const bool elevated_next : {false, true}) {
        SCOPED_TRACE(elevated_next ? "an elevated start" : "root's own start");
        QProcess aborted;
        const QString left = start_settled(aborted, authorities[0], false, true);
        ASSERT_TRUE(aborted.waitForFinished(FAIL_SAFE_MS));
        EXPECT_EQ(read_file(left), cookies[0]) << left.toStdString();
        if (!elevated_next) {
            EXPECT_EQ(in_a_child([] {
                          qunsetenv("PKEXEC_UID");
                          platform::system_platform().settle_session_environment({QStringLiteral("program")});
                          return QByteArray();
                      }).toStdString(),
                      "");
            EXPECT_EQ(copies_of(cookies[0]).join(' ').toStdString(), "");
            continue;
        }
        QProcess next;
        const QString own = start_settled(next, authorities[1], false);
        EXPECT_EQ(read_file(own), cookies[1]) << own.toStdString();
        EXPECT_EQ(copies_of(cookies[0]).join(' ').toStdString(), "");
        next.closeWriteChannel();
        ASSERT_TRUE(next.waitForFinished(FAIL_SAFE_MS));
        EXPECT_EQ(next.exitCode(), 0) << next.readAllStandardError().toStdString();
        EXPECT_EQ(copies_of(cookies[1]).join(' ').toStdString(), "");
    }

    QProcess first;
    QProcess second;
    const QString firsts = start_settled(first, authorities[0], true);
    const QString seconds = start_settled(second, authorities[1], true);
    EXPECT_NE(firsts, seconds);
    EXPECT_EQ(read_file(firsts), cookies[0]) << firsts.toStdString();
    EXPECT_EQ(read_file(seconds), cookies[1]) << seconds.toStdString();
    second.closeWriteChannel();
    ASSERT_TRUE(second.waitForFinished(FAIL_SAFE_MS));
    EXPECT_EQ(read_file(firsts), cookies[0]) << firsts.toStdString();
    first.closeWriteChannel();
    ASSERT_TRUE(first.waitForFinished(FAIL_SAFE_MS));
    EXPECT_EQ((copies_of(cookies[0]) + copies_of(cookies[1])).join(' ').toStdString(), "");
}

// During a scan of the elevated copy, the user puts a link at the tool's result file, to a file of root's
// that others may read. The tool runs as the user, in the user's folder, so its write cannot reach the file
// the link leads to.
TEST(ElevatedCopyPosix, TheSpeedTestToolRunsAsTheUserAndALinkAtItsResultReachesNothingOfRoots) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    QTemporaryDir temp;
    ASSERT_TRUE(QFile::setPermissions(temp.path(), RUNNABLE));
    const AppPaths paths = temp_app_paths(temp.path());
    ASSERT_TRUE(QDir().mkpath(paths.source_core_dir));
    ASSERT_TRUE(QFile::copy(QStringLiteral(FAKE_CFST_PATH), join_path(paths.source_core_dir, "cfst")));
    ASSERT_TRUE(QDir().mkpath(paths.runtime_core_dir));
    write_file(join_path(paths.runtime_core_dir, "fake_cfst_script.txt"),
               "line checkpoint\nawait go\nresult 1.1.1.1,4,4,0.00,10.00,1.00,SJC\\n\nexit 0\n");
    for (const QString& path : {paths.runtime_root, paths.runtime_core_dir,
                                join_path(paths.runtime_core_dir, "fake_cfst_script.txt")}) {
        ASSERT_NO_FATAL_FAILURE(chown_path(path, NOBODY_UID));
    }
    const QString roots_file = temp.filePath(QStringLiteral("outside/roots-file"));
    ASSERT_TRUE(QDir().mkpath(QFileInfo(roots_file).absolutePath()));
    write_file(roots_file, "root's own\n");
    ASSERT_TRUE(QFile::setPermissions(roots_file, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                      QFileDevice::ReadGroup | QFileDevice::ReadOther));
    const QString result = join_path(paths.runtime_core_dir, "result.csv");
    const QString go = join_path(paths.runtime_core_dir, "go");

    {
        const InvokedBy invoked(NOBODY_UID);
        RuntimeResourceManager resources(paths);
        LocalPreferredService service(resources);
        bool planted = false;
        try {
            run_to_completion(service.run(
                [&](const QString& line) {
                    if (line != QStringLiteral("checkpoint")) return;
                    // The tool runs and waits: its result's name leads to root's file now.
                    planted = QFile::link(roots_file, result);
                    write_file(go, "");
                },
                60s));
        } catch (const std::exception&) {
            // The result never arrives through the link; only what happened outside matters here.
        }
        EXPECT_TRUE(planted);
    }

    EXPECT_EQ(read_file(roots_file), "root's own\n");
    EXPECT_EQ(QFileInfo(roots_file).ownerId(), 0u);
    // What the tool made in its working folder is the user's.
    const QFileInfo recorded(join_path(paths.runtime_core_dir, "fake_cfst_args.txt"));
    ASSERT_TRUE(recorded.exists());
    EXPECT_EQ(recorded.ownerId(), NOBODY_UID);
}

// The elevated copy connects in TUN mode while a rule set of the user's runtime folder is a link to a file
// only root may read, put there after the check of the runtime copies. Root's core works and keeps its data
// in a folder only root can change, loads only rule sets there (the user's regular file copied, the link
// never followed), gets a fixed environment, and the folder names the runtime folder it works for.
TEST(ElevatedCopyPosix, RootsCoreWorksOnlyInFoldersOfRoots) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    QTemporaryDir temp;
    ASSERT_TRUE(QFile::setPermissions(temp.path(), RUNNABLE));
    AppPaths paths = temp_app_paths(temp.path());
    paths.template_dir = QStringLiteral(MOSSGATE_TEST_DATA_DIR "/../../docs/config-templates");
    const QString record = temp.filePath(QStringLiteral("record"));
    const QString received = temp.filePath(QStringLiteral("received"));
    const QString environment = temp.filePath(QStringLiteral("environment"));
    // "run -c <pipe> -D <folder>": where it works, who it is, what it was given and its environment.
    const QByteArray core =
        "#!/bin/sh\n{ echo \"cwd $(pwd -P)\"; echo \"uid $(id -u)\"; echo \"data $5\"; } > '" +
        QFile::encodeName(record) + "'\nenv > '" + QFile::encodeName(environment) + "'\ncat \"$3\" > '" +
        QFile::encodeName(received) + "'\necho 'sing-box started'\nexec sleep 60\n";
    ASSERT_TRUE(QDir().mkpath(paths.source_core_dir));
    const QString installed = join_path(paths.source_core_dir, SINGBOX_EXECUTABLE_NAME);
    write_file(installed, core);
    ASSERT_TRUE(QFile::setPermissions(installed, RUNNABLE));
    ASSERT_TRUE(QDir().mkpath(paths.runtime_core_dir));
    write_file(join_path(paths.runtime_core_dir, "geoip-cn.srs"), "the user's geoip rules");
    const QString secret = temp.filePath(QStringLiteral("outside/shadow"));
    ASSERT_TRUE(QDir().mkpath(QFileInfo(secret).absolutePath()));
    write_file(secret, "SECRET of root's");
    ASSERT_TRUE(QFile::setPermissions(secret, QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    QDirIterator every(paths.runtime_root, QDir::AllEntries | QDir::NoDotAndDotDot,
                       QDirIterator::Subdirectories);
    ASSERT_NO_FATAL_FAILURE(chown_path(paths.runtime_root, NOBODY_UID));
    while (every.hasNext()) ASSERT_NO_FATAL_FAILURE(chown_path(every.next(), NOBODY_UID));
    qputenv("MOSSGATE_TEST_USER_VALUE", "handed on by the user");

    std::vector<platform::Platform::ProcessInfo> processes;
    std::optional<platform::FileIdentity> runtime_folder;
    bool core_holds_run_folder = false;
    {
        const InvokedBy invoked(NOBODY_UID);
        platform::open_runtime_folder(paths.runtime_root);
        runtime_folder = platform::runtime_folder_identity();
        RuntimeResourceManager resources(paths);
        resources.ensure();
        // After the check of the runtime copies, before the launch.
        ASSERT_TRUE(QFile::link(secret, join_path(paths.runtime_core_dir, "geosite-cn.srs")));
        ConfigBuilder builder(paths);
        NodeRecord node;
        node.uuid = QStringLiteral("11111111-2222-4333-8444-555555555555");
        node.address = QStringLiteral("198.18.0.1");
        node.port = 443;
        const QString config = builder.build(node, QStringLiteral("rules"), QStringLiteral("tun"));
        SingboxManager::Timings timings;
        timings.settle_pause = 0ms;
        timings.ready_settle = 0ms;
        SingboxManager manager(resources, nullptr, {}, timings);
        run_to_completion(manager.start(config));
        processes = platform::system_platform().list_processes();
        // The core holds its run folder, and with it the folder's lock, whatever becomes of this copy.
        for (const auto& process : processes) {
            if (!runtime_folder || process.core_for_runtime_folder != runtime_folder) continue;
            struct stat run_folder{};
            ASSERT_EQ(::stat(QFile::encodeName(process.working_dir + QStringLiteral("/..")).constData(),
                             &run_folder),
                      0);
            const QString fds = QStringLiteral("/proc/%1/fd").arg(process.pid);
            for (const QString& fd :
                 QDir(fds).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System)) {
                struct stat held{};
                if (::stat(QFile::encodeName(fds + QLatin1Char('/') + fd).constData(), &held) == 0 &&
                    held.st_dev == run_folder.st_dev && held.st_ino == run_folder.st_ino) {
                    core_holds_run_folder = true;
                }
            }
        }
        manager.stop_sync();
        platform::forget_runtime_folder();
    }
    qunsetenv("MOSSGATE_TEST_USER_VALUE");

    const QStringList lines = QString::fromUtf8(read_file(record)).split(QLatin1Char('\n'));
    ASSERT_GE(lines.size(), 3) << read_file(record).toStdString();
    const QString cwd = lines[0].mid(4);
    EXPECT_EQ(lines[1], QStringLiteral("uid 0"));
    EXPECT_EQ(lines[2].mid(5), cwd);
    EXPECT_TRUE(platform::only_root_can_change(QFile::encodeName(cwd).toStdString(), true))
        << cwd.toStdString();

    const Json received_config = Json::parse(read_file(received).toStdString());
    int rule_sets = 0;
    for (const Json& rule_set : received_config["route"]["rule_set"]) {
        const QString path = QString::fromStdString(rule_set["path"].get<std::string>());
        SCOPED_TRACE(path.toStdString());
        ++rule_sets;
        EXPECT_EQ(QFileInfo(path).absolutePath(), cwd);
    }
    EXPECT_EQ(rule_sets, 2);
    // The user's regular file is copied; the link is never followed, and nothing stands in its place.
    const QString geoip = join_path(cwd, "geoip-cn.srs");
    EXPECT_EQ(read_file(geoip), "the user's geoip rules");
    EXPECT_TRUE(platform::only_root_can_change(QFile::encodeName(geoip).toStdString()));
    EXPECT_FALSE(QFileInfo::exists(join_path(cwd, "geosite-cn.srs")));

    const QByteArray environment_text = read_file(environment);
    EXPECT_FALSE(environment_text.contains("MOSSGATE_TEST_USER_VALUE")) << environment_text.toStdString();
    EXPECT_FALSE(environment_text.contains("PKEXEC_UID")) << environment_text.toStdString();

    // The core was known by its folder as the runtime folder's own.
    ASSERT_TRUE(runtime_folder.has_value());
    const bool known = std::any_of(processes.begin(), processes.end(), [&](const auto& process) {
        return process.working_dir == cwd && process.core_for_runtime_folder == runtime_folder;
    });
    EXPECT_TRUE(known);
    // So another run's start-up, which removes only the run folders whose lock it can take, leaves the folder
    // and its marker to this runtime folder's next start-up, which ends the core.
    EXPECT_TRUE(core_holds_run_folder);
}

// Root's core folder holds the rule sets of this start only: one that the user's folder and the install no
// longer have is gone from it too, as it would be for the user's core, instead of an earlier start's copy.
TEST(ElevatedCopyPosix, RootsCoreFolderKeepsNoRuleSetOfAnEarlierStart) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    const platform::Platform& os = platform::system_platform();
    const QString first = os.root_core_folder({{QStringLiteral("geoip-cn.srs"), QByteArray("old rules")},
                                               {QStringLiteral("geosite-cn.srs"), QByteArray("site rules")}});
    const QString second = os.root_core_folder({{QStringLiteral("geosite-cn.srs"), QByteArray("new rules")}});
    EXPECT_EQ(first, second);
    EXPECT_FALSE(QFileInfo::exists(join_path(second, "geoip-cn.srs")));
    EXPECT_EQ(read_file(join_path(second, "geosite-cn.srs")), "new rules");
}
