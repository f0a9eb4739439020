// An elevated copy works on the invoking user's data: its runtime folder, its vault key, and every file and
// folder it creates there ends up owned by that user.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QRegularExpression>
#include <QSet>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <QUrl>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "mossgate/async.h"
#include "mossgate/files.h"
#include "mossgate/logging_utils.h"
#include "mossgate/paths.h"
#include "mossgate/platform/acting_user_posix.h"
#include "mossgate/platform/data_protection_posix.h"
#include "mossgate/platform/desktop_user_posix.h"
#include "mossgate/platform/handover_posix.h"
#include "mossgate/platform/platform.h"
#include "mossgate/platform/root_programs_posix.h"
#include "mossgate/platform/session_environment_posix.h"
#include "mossgate/services/api_client.h"
#include "mossgate/services/runtime_resources.h"
#include "mossgate/services/state_store.h"
#include "mossgate/services/windows_utils.h"
#include "support/api_test_service.h"
#include "support/fail_safe.h"
#include "support/fake_platform.h"
#include "support/held_fork.h"
#include "support/in_a_child.h"
#include "support/invoked_by.h"
#include "support/loop_handshake.h"
#include "support/scoped_env.h"
#include "support/temp_app_paths.h"
#include "support/test_files.h"
#include "support/user_fixtures.h"

using namespace mossgate;
using namespace mossgate::testsupport;

namespace {

// A user id that no account on the test machine has.
constexpr unsigned THROWAWAY_UID = 54321;
// The user "nobody", who owns the runtime folder of an elevated copy's test.
constexpr unsigned NOBODY_UID = 65534;

// What a first run leaves in a fresh runtime folder: the folders, state, key and vault, the core copy, a log.
void first_run(const AppPaths& paths) {
    QDir().mkpath(paths.source_core_dir);
    QFile core(join_path(paths.source_core_dir, SINGBOX_EXECUTABLE_NAME));
    ASSERT_TRUE(core.open(QIODevice::WriteOnly));
    core.write("core");
    core.close();
    RuntimeResourceManager(paths).ensure();
    StateStore store(paths);
    store.save_state(AppState());
    store.save_vault(NodeVault::empty());
    // Replacing an existing file hands the new one over too.
    store.save_state(AppState());
    RotatingFileSink sink(join_path(paths.logs_dir, QStringLiteral("mossgate.log")), 1000, 1);
}

}  // namespace

TEST(ElevatedCopy, EveryFileAndFolderItCreatesIsHandedOver) {
    FakePlatform fake;
    ScopedPlatform scope(fake);
    QTemporaryDir temp;
    const AppPaths paths = temp_app_paths(temp.path());
    ASSERT_NO_FATAL_FAILURE(first_run(paths));

    const QString runtime = paths.runtime_root;
    const QSet<QString> expected = {
        runtime,
        paths.runtime_core_dir,
        join_path(runtime, "ads"),
        paths.ads_cache_dir,
        join_path(runtime, "flags"),
        paths.flags_cache_dir,
        paths.logs_dir,
        join_path(paths.runtime_core_dir, SINGBOX_EXECUTABLE_NAME),
        paths.state_file + ".tmp",
        paths.key_file + ".tmp",
        paths.vault_file + ".tmp",
        join_path(paths.logs_dir, "mossgate.log"),
    };
    const QSet<QString> handed(fake.handed_over.begin(), fake.handed_over.end());
    EXPECT_EQ(handed, expected);
    // The temporary file is handed over before it replaces the target: twice for the replaced state.
    EXPECT_EQ(std::count(fake.handed_over.begin(), fake.handed_over.end(), paths.state_file + ".tmp"), 2);
}

TEST(ElevatedCopy, AFileThatCannotBeHandedOverIsNotWritten) {
    FakePlatform fake;
    ScopedPlatform scope(fake);
    QTemporaryDir temp;
    const AppPaths paths = temp_app_paths(temp.path());
    StateStore store(paths);
    AppState first;
    first.language = "fa";
    store.save_state(first);

    fake.hand_over_error = QStringLiteral("Operation not permitted");
    EXPECT_THROW(store.save_state(AppState()), std::runtime_error);
    EXPECT_EQ(store.load_state().language, "fa");
    EXPECT_FALSE(QFile::exists(paths.state_file + ".tmp"));
    EXPECT_THROW(make_private_folder(join_path(paths.runtime_root, "updates")), std::runtime_error);
}

TEST(ElevatedCopy, RestartNamesTheRuntimeFolderExplicitly) {
    FakePlatform fake;
    ScopedPlatform scope(fake);
    EXPECT_TRUE(run_to_completion(
        windows_utils::relaunch_as_admin_async({"--resume-connect"}, "/home/user/.mossgate")));
    ASSERT_EQ(fake.elevated_starts.size(), 1u);
    EXPECT_EQ(fake.elevated_starts[0].arguments, QStringList{"--resume-connect"});
    EXPECT_EQ(fake.elevated_starts[0].runtime_root, "/home/user/.mossgate");
}

// pkexec runs the program itself, so the prompt names it (a rule that lets users switch to TUN without a
// password names it too), and the program's arguments hand over only what the elevated copy needs: the
// runtime folder, the display and the authorities, each one argument, blanks and all; no platform plugin and
// no Wayland display go along.
TEST(ElevatedCopyPosix, ThePromptNamesTheProgramAndItsArgumentsHandOverTheSession) {
    const QString sleep = QStandardPaths::findExecutable(QStringLiteral("sleep"));
    ASSERT_FALSE(sleep.isEmpty());
    QTemporaryDir bin;
    const QString record = bin.filePath("argv");
    // Records its arguments and its id, then becomes the program named, as pkexec does, leaving out the
    // arguments that are the copy's.
    ASSERT_NO_FATAL_FAILURE(write_script(bin.path(), "pkexec",
                                         "printf '%s\\n' \"$@\" > \"" + record.toLocal8Bit() +
                                             "\"\necho $$ > \"" + bin.filePath("pid").toLocal8Bit() +
                                             "\"\nexec \"$1\" 30\n"));
    bool started = false;
    {
        const ScopedEnv path("PATH", bin.path().toLocal8Bit() + ':' + qgetenv("PATH"));
        const ScopedEnv display("DISPLAY", ":0");
        const ScopedEnv authority("XAUTHORITY", "/run/user/1000/xauth file");
        const ScopedEnv platform_name("QT_QPA_PLATFORM", "vnc:port=5900");
        const ScopedEnv wayland("WAYLAND_DISPLAY", "wayland-0");
        const ScopedEnv certificates("SSL_CERT_FILE", "/etc/ssl/certs/ca-certificates.crt");
        const ScopedEnv no_folder("SSL_CERT_DIR", nullptr);
        const ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", nullptr);
        const ScopedEnv no_override("MOSSGATE_SERVER_OVERRIDE", nullptr);
        started = platform::system_platform().start_elevated(sleep, {"30"}, "/home/user/My Mossgate").started;
    }
    QFile pid_file(bin.filePath("pid"));
    ASSERT_TRUE(pid_file.open(QIODevice::ReadOnly));
    platform::system_platform().kill_process(pid_file.readAll().trimmed().toLongLong());
    EXPECT_TRUE(started);

    QFile recorded(record);
    ASSERT_TRUE(recorded.open(QIODevice::ReadOnly));
    const QStringList argv = QString::fromLocal8Bit(recorded.readAll()).split('\n', Qt::SkipEmptyParts);
    ASSERT_FALSE(argv.isEmpty());
    EXPECT_EQ(argv.first(), sleep);
    const QStringList handed = argv.mid(1, argv.size() - 2);
    EXPECT_EQ(handed.join('\n').toStdString(),
              QStringList({"--elevated-display=:0", "--elevated-xauthority=/run/user/1000/xauth file",
                           "--elevated-cert-file=/etc/ssl/certs/ca-certificates.crt",
                           "--elevated-runtime-root=/home/user/My Mossgate"})
                  .join('\n')
                  .toStdString());
    EXPECT_EQ(argv.last(), "30");
}

// The elevated copy takes each handed value only in its form; anything else is refused, said, never used.
TEST(ElevatedCopyPosix, HandedValuesOfTheWrongFormAreRefused) {
    const struct {
        QString argument;
        bool taken;
    } cases[] = {
        {"--elevated-display=:0", true},
        {"--elevated-display=:12.1", true},
        {"--elevated-display=attacker.example:0", false},
        {"--elevated-display=/tmp/.X11-unix/X0", false},
        {"--elevated-display=:0 -platform vnc", false},
        {"--elevated-xauthority=/home/user/.Xauthority", true},
        {"--elevated-xauthority=.Xauthority", false},
        {"--elevated-cert-file=/etc/ssl/cert.pem", true},
        {"--elevated-cert-dir=certs", false},
        // The override itself never goes as an argument, which every local user reads: only its file does.
        {"--elevated-server-override=https://127.0.0.1:8787", false},
        {"--elevated-server-override-file=/run/user/1000/mossgate/elevated-server-override", true},
        {"--elevated-server-override-file=run/override", false},
        {"--elevated-bus=unix:path=/run/user/1000/bus", true},
        {"--elevated-bus=unix:path=/run/user/1000/bus\nX", false},
        {"--elevated-runtime-root=/home/user/My Mossgate", true},
        {"--elevated-platform=vnc", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.argument.toStdString());
        const platform::ParsedHandover parsed = platform::parse_handover(
            {QStringLiteral("/opt/mossgate/mossgate"), c.argument, "--resume-connect"});
        EXPECT_EQ(parsed.refused.isEmpty(), c.taken) << parsed.refused.join(' ').toStdString();
        EXPECT_EQ(parsed.rest, QStringList({"/opt/mossgate/mossgate", "--resume-connect"}));
        const platform::Handover& h = parsed.handover;
        const bool kept = !(h.display + h.xauthority + h.bus + h.server_override_file + h.server_override +
                            h.cert_file + h.cert_dir + h.runtime_root)
                               .isEmpty();
        EXPECT_EQ(kept, c.taken);
        // A refusal never quotes the value.
        EXPECT_FALSE(parsed.refused.join(' ').contains(c.argument.mid(c.argument.indexOf('=') + 1)));
    }
}

// The elevated copy takes the service override from the file the user's copy names, read as the user, in the
// form the service takes an override (https, or plain http to this machine only); a file the user may not
// read, anything but a regular file, and a value of another form are refused, said, and never quoted.
TEST(ElevatedCopyPosix, TheServerOverrideIsReadAsTheUserFromTheFileNamed) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    QTemporaryDir temp;
    ASSERT_TRUE(QFile::setPermissions(temp.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                                       QFile::ExeGroup | QFile::ExeOther));
    const QString pipe = temp.filePath("pipe");
    ASSERT_EQ(::mkfifo(QFile::encodeName(pipe).constData(), 0666), 0);
    const QString refused =
        "Refused an argument handed to the elevated copy: --elevated-server-override-file: not an https "
        "address, nor an http one to this machine";
    const struct {
        const char* name;
        QByteArray content;  // empty: `pipe`
        std::optional<unsigned> owner;
        QString taken;
        QString problem;
    } cases[] = {
        {"with a password", "http://user:s3cret@127.0.0.1:8787/", NOBODY_UID,
         "http://user:s3cret@127.0.0.1:8787/", ""},
        {"https elsewhere", "https://service.example/v1", NOBODY_UID, "https://service.example/v1", ""},
        {"loopback by name", "http://localhost:8787", NOBODY_UID, "http://localhost:8787", ""},
        {"plain http elsewhere", "http://user:s3cret@10.0.0.1:8787", NOBODY_UID, "", refused},
        {"not a web address", "file:///etc/shadow", NOBODY_UID, "", refused},
        {"two lines", "https://service.example\nhttps://other.example", NOBODY_UID, "", refused},
        {"only root may read it", "https://user:s3cret@service.example", std::nullopt, "",
         "The server override handed over cannot be read as user 65534: Permission denied"},
        {"a pipe", "", NOBODY_UID, "",
         "The server override handed over cannot be read as user 65534: not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QString file = pipe;
        if (!c.content.isEmpty()) {
            file = temp.filePath(
                QStringLiteral("override-%1").arg(QString::fromLatin1(c.name).replace(' ', '-')));
            write_file(file, c.content);
            ASSERT_TRUE(QFile::setPermissions(file, QFile::ReadOwner | QFile::WriteOwner));
            if (c.owner) ASSERT_EQ(::chown(QFile::encodeName(file).constData(), *c.owner, *c.owner), 0);
        }
        const QByteArray found = testsupport::in_a_child([&] {
            qputenv("PKEXEC_UID", QByteArray::number(NOBODY_UID));
            qputenv("MOSSGATE_SERVER_OVERRIDE", "https://root.example");
            const QStringList problems = platform::system_platform().settle_session_environment(
                {temp.filePath("program"), "--elevated-server-override-file=" + file});
            const std::optional<QString> taken =
                platform::system_platform().environment(QStringLiteral("MOSSGATE_SERVER_OVERRIDE"));
            return (problems.join('\n') + "|" + (c.taken.isEmpty() ? QString() : taken.value_or("none")))
                .toLocal8Bit();
        });
        EXPECT_EQ(found.toStdString(), (c.problem + "|" + c.taken).toStdString());
        platform::posix_remove_abandoned_runs();
    }
}

// Root's own children (the core) take nothing a user's copy hands over: neither the display and its
// authority, nor the service override, nor the authorities' files. The user's own copy passes its
// environment on as it is.
TEST(ElevatedCopyPosix, RootsOwnChildrenTakeNothingHandedOver) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    const QString env = QStandardPaths::findExecutable(QStringLiteral("env"));
    ASSERT_FALSE(env.isEmpty());
    const char* const names[] = {"SSL_CERT_FILE", "SSL_CERT_DIR", "DISPLAY", "XAUTHORITY",
                                 "MOSSGATE_SERVER_OVERRIDE"};
    std::vector<std::unique_ptr<ScopedEnv>> set;
    for (const char* name : names) set.push_back(std::make_unique<ScopedEnv>(name, "/somewhere"));
    for (const bool elevated : {false, true}) {
        SCOPED_TRACE(elevated ? "the elevated copy" : "the user's own copy");
        std::optional<InvokedBy> user;
        if (elevated) user.emplace(NOBODY_UID);
        const auto child = platform::system_platform().start_hidden_child({env, {}, QString()});
        QByteArray output;
        char buffer[4096];
        for (std::size_t n; (n = child->standard_output()->read(buffer, sizeof buffer)) > 0;)
            output.append(buffer, static_cast<qsizetype>(n));
        EXPECT_TRUE(child->wait_for_exit(std::chrono::milliseconds(FAIL_SAFE_MS)));
        const QList<QByteArray> lines = output.split('\n');
        for (const char* name : names) {
            EXPECT_EQ(lines.contains(QByteArray(name) + "=/somewhere"), !elevated) << name;
        }
    }
}

// The same rule on the real system. CI runs as root, so the test acts as an elevated copy for a user id that
// no account has; pkexec itself cannot run unattended.
TEST(ElevatedCopyPosix, FilesBelongToTheInvokingUserAndTheKeyIsTheirs) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    QTemporaryDir temp;
    const AppPaths paths = temp_app_paths(temp.path());
    QByteArray key_blob;
    // The user's own runtime folder: the elevated copy makes nothing at or above it.
    ASSERT_TRUE(QDir().mkpath(paths.runtime_root));
    ASSERT_EQ(::chown(QFile::encodeName(paths.runtime_root).constData(), THROWAWAY_UID, THROWAWAY_UID), 0);
    {
        InvokedBy user(THROWAWAY_UID);
        ASSERT_EQ(platform::invoking_user_id(), THROWAWAY_UID);
        ASSERT_NO_FATAL_FAILURE(first_run(paths));
        QFile key(paths.key_file);
        ASSERT_TRUE(key.open(QIODevice::ReadOnly));
        key_blob = key.readAll();
        // The elevated copy reads the vault it wrote, under the invoking user's key.
        EXPECT_NO_THROW(platform::machine_unprotect(key_blob));
    }
    const QStringList owned = {
        paths.runtime_root,
        paths.runtime_core_dir,
        paths.ads_cache_dir,
        paths.flags_cache_dir,
        paths.logs_dir,
        paths.state_file,
        paths.vault_file,
        paths.key_file,
        join_path(paths.logs_dir, "mossgate.log"),
        join_path(paths.runtime_core_dir, SINGBOX_EXECUTABLE_NAME),
    };
    for (const QString& path : owned) {
        EXPECT_EQ(QFileInfo(path).ownerId(), THROWAWAY_UID) << path.toStdString();
    }
    EXPECT_TRUE(QDir(paths.runtime_root).entryList({"*.tmp"}, QDir::Files).isEmpty());

    // Root's own key is another one.
    EXPECT_THROW(platform::machine_unprotect(key_blob), std::runtime_error);
    // The invoking user's unelevated program opens it.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::setgid(THROWAWAY_UID) != 0 || ::setuid(THROWAWAY_UID) != 0) ::_exit(2);
        try {
            platform::machine_unprotect(key_blob);
        } catch (...) {
            ::_exit(1);
        }
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(ElevatedCopyPosix, HomeFolderIsTheInvokingUsersNotRoots) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    const auto nobody = platform::user_entry(65534);
    if (!nobody || nobody->home.isEmpty()) GTEST_SKIP() << "no account with id 65534";
    const QByteArray old_home = qgetenv("HOME");
    qputenv("HOME", "/root");
    {
        InvokedBy user(65534);
        EXPECT_EQ(platform::system_platform().home_folder(), nobody->home);
    }
    {
        // An account the system does not know has no home to fall back on: never root's.
        InvokedBy user(THROWAWAY_UID);
        EXPECT_THROW(platform::system_platform().home_folder(), std::runtime_error);
    }
    EXPECT_EQ(platform::system_platform().home_folder(), "/root");
    qputenv("HOME", old_home);
}

TEST(ElevatedCopyPosix, AStrayInvokingUserChangesNothingOutsideAnElevatedCopy) {
    if (::geteuid() == 0) GTEST_SKIP() << "needs an ordinary user";
    InvokedBy user(THROWAWAY_UID);
    EXPECT_EQ(platform::invoking_user_id(), std::nullopt);
    EXPECT_EQ(platform::acting_user_id(), static_cast<unsigned>(::getuid()));
}

// A link planted at a temporary name of the store leads nowhere: as the user's own program and as the
// elevated copy (root acting for a user), a file outside the runtime folder keeps its content, owner and
// rights, and the store's files are written in their place.
TEST(ElevatedCopyPosix, LinksPlantedAtTheTemporaryNamesAreNotFollowed) {
    QTemporaryDir temp;
    const AppPaths paths = temp_app_paths(temp.path());
    const QString victim = temp.filePath(QStringLiteral("outside/owned-by-root"));
    const struct {
        const char* name;
        QString temporary;
    } writes[] = {
        {"state", paths.state_file + QStringLiteral(".tmp")},
        {"vault", paths.vault_file + QStringLiteral(".tmp")},
        {"key", paths.key_file + QStringLiteral(".tmp")},
    };
    for (const bool elevated : {false, true}) {
        if (elevated && ::geteuid() != 0) continue;
        std::optional<InvokedBy> user;
        if (elevated) user.emplace(THROWAWAY_UID);
        for (const auto& write : writes) {
            SCOPED_TRACE(std::string(write.name) + (elevated ? " as the elevated copy" : " as the user"));
            ASSERT_TRUE(QDir(paths.runtime_root).removeRecursively());
            if (elevated) {
                // The user's own runtime folder: the elevated copy makes nothing at or above it.
                ASSERT_TRUE(QDir().mkpath(paths.runtime_root));
                ASSERT_EQ(
                    ::chown(QFile::encodeName(paths.runtime_root).constData(), THROWAWAY_UID, THROWAWAY_UID),
                    0);
            }
            StateStore store(paths);
            QDir().mkpath(QFileInfo(victim).absolutePath());
            QFile::remove(victim);
            QFile outside(victim);
            ASSERT_TRUE(outside.open(QIODevice::WriteOnly));
            outside.write("root's own");
            outside.close();
            ASSERT_TRUE(QFile::setPermissions(
                victim, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadOther));
            const QFileDevice::Permissions rights = QFile::permissions(victim);
            const uint owner = QFileInfo(victim).ownerId();
            ASSERT_TRUE(QFile::link(victim, write.temporary));

            AppState state;
            state.language = QStringLiteral("fa");
            store.save_state(state);  // the key's and the vault's writes come with the vault
            store.save_vault(NodeVault::empty());

            QFile check(victim);
            ASSERT_TRUE(check.open(QIODevice::ReadOnly));
            EXPECT_EQ(check.readAll(), "root's own");
            EXPECT_EQ(QFile::permissions(victim), rights);
            EXPECT_EQ(QFileInfo(victim).ownerId(), owner);
            EXPECT_EQ(store.load_state().language, "fa");
            EXPECT_EQ(store.load_vault(), NodeVault::empty());
            for (const QString& file : {paths.state_file, paths.vault_file, paths.key_file}) {
                EXPECT_FALSE(QFileInfo(file).isSymLink()) << file.toStdString();
                if (elevated) EXPECT_EQ(QFileInfo(file).ownerId(), THROWAWAY_UID) << file.toStdString();
            }
            EXPECT_FALSE(QFileInfo(write.temporary).isSymLink());
        }
    }
}

namespace {

constexpr unsigned NOBODY = 65534;

// Puts a stand-in desktop tool `name` into `bin`: it notes who runs it, in which session and with what, and
// makes what dconf makes on first use in the session's folder.
void write_desktop_tool(const QString& bin, const QString& name) {
    ASSERT_NO_FATAL_FAILURE(write_script(
        bin, name,
        "mkdir -p \"$XDG_RUNTIME_DIR/dconf\" && : > \"$XDG_RUNTIME_DIR/dconf/user\"\n"
        "printf '%s\\n' \"$(id -u) $(id -g) $(id -G)\" \"HOME=$HOME\" \"XDG_RUNTIME_DIR=$XDG_RUNTIME_DIR\" "
        "\"$*\" > \"$XDG_RUNTIME_DIR/" +
            name.toLocal8Bit() + ".tmp\"\n" + "mv \"$XDG_RUNTIME_DIR/" + name.toLocal8Bit() +
            ".tmp\" \"$XDG_RUNTIME_DIR/" + name.toLocal8Bit() + ".record\"\n"));
}

// Opens `root` to all and makes in it the folder `bin` (open to all too) of the stand-in desktop tools.
void make_desktop_tools(const QString& root, QString& bin) {
    const auto open_to_all = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup |
                             QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther;
    ASSERT_TRUE(QFile::setPermissions(root, open_to_all));
    bin = join_path(root, "bin");
    ASSERT_TRUE(QDir().mkdir(bin));
    ASSERT_TRUE(QFile::setPermissions(bin, open_to_all));
    for (const QString tool : {"gsettings", "xdg-open"})
        ASSERT_NO_FATAL_FAILURE(write_desktop_tool(bin, tool));
}

// A fresh session folder of the user below `root`, where nothing has made dconf's folder yet.
void make_user_session(const QString& root, const char* name, QString& runtime) {
    runtime = join_path(root, QStringLiteral("run-%1").arg(name).replace(' ', '-'));
    ASSERT_TRUE(QDir().mkdir(runtime));
    ASSERT_EQ(::chown(QFile::encodeName(runtime).constData(), NOBODY, NOBODY), 0);
    ASSERT_TRUE(QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
}

// The stand-in tools first on the search path and `runtime` as the session's folder, while it lives.
class DesktopSession {
public:
    DesktopSession(const QString& bin, const QString& runtime)
        : old_path_(qgetenv("PATH")), old_runtime_(qgetenv("XDG_RUNTIME_DIR")) {
        qputenv("PATH", bin.toLocal8Bit() + ':' + old_path_);
        qputenv("XDG_RUNTIME_DIR", runtime.toLocal8Bit());
    }
    ~DesktopSession() {
        qputenv("PATH", old_path_);
        qputenv("XDG_RUNTIME_DIR", old_runtime_);
    }
    DesktopSession(const DesktopSession&) = delete;
    DesktopSession& operator=(const DesktopSession&) = delete;

private:
    const QByteArray old_path_;
    const QByteArray old_runtime_;
};

// The record a stand-in tool left, once it is complete; empty when none came within a few seconds.
QStringList tool_record(const QString& runtime, const QString& name) {
    QFile record(join_path(runtime, name + ".record"));
    const QDeadlineTimer deadline(mossgate::testsupport::FAIL_SAFE_MS);
    while (!record.exists() && !deadline.hasExpired()) QThread::msleep(10);
    if (!record.open(QIODevice::ReadOnly)) return {};
    return QString::fromLocal8Bit(record.readAll()).split('\n', Qt::SkipEmptyParts);
}

// Everything below `folder` whose owner is not `uid`.
QStringList not_owned_by(const QString& folder, unsigned uid) {
    QStringList foreign;
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (QFileInfo(path).ownerId() != uid) foreign.append(path);
    }
    return foreign;
}

}  // namespace

// The elevated copy's desktop tools (the proxy reset in both forms, the opener of links and files) run as
// the invoking user, in that user's session and home: what they make in the session's folder is the user's,
// and nothing there is root's.
TEST(ElevatedCopyPosix, DesktopToolsRunAsTheInvokingUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    const auto nobody = platform::user_entry(NOBODY);
    if (!nobody) GTEST_SKIP() << "no account with id 65534";
    QTemporaryDir temp;
    QString bin;
    ASSERT_NO_FATAL_FAILURE(make_desktop_tools(temp.path(), bin));
    const QString files = temp.filePath("files");
    ASSERT_TRUE(QDir().mkdir(files));
    QFile opened(join_path(files, "notice.txt"));
    ASSERT_TRUE(opened.open(QIODevice::WriteOnly));
    opened.close();

    const QString expected_ids = QStringLiteral("%1 %2 %2").arg(NOBODY).arg(nobody->group_id);
    const struct {
        const char* name;
        const char* tool;
        std::function<void()> act;
        QString arguments;
    } cases[] = {
        {"proxy reset, blocking", "gsettings", [] { platform::system_platform().clear_system_proxy(); },
         "set org.gnome.system.proxy mode none"},
        {"proxy reset, awaited", "gsettings",
         [] { run_to_completion(platform::system_platform().clear_system_proxy_async()); },
         "set org.gnome.system.proxy mode none"},
        {"link", "xdg-open",
         [] { EXPECT_TRUE(platform::system_platform().open_url(QUrl("https://example.com/offer?id=1"))); },
         "https://example.com/offer?id=1"},
        {"file", "xdg-open",
         [&] { EXPECT_TRUE(platform::system_platform().open_file(opened.fileName(), files)); },
         QUrl::fromLocalFile(opened.fileName()).toString()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QString runtime;
        ASSERT_NO_FATAL_FAILURE(make_user_session(temp.path(), c.name, runtime));
        {
            const DesktopSession session(bin, runtime);
            InvokedBy user(NOBODY);
            c.act();
        }

        const QStringList record = tool_record(runtime, c.tool);
        const QStringList expected = {expected_ids, "HOME=" + nobody->home, "XDG_RUNTIME_DIR=" + runtime,
                                      c.arguments};
        EXPECT_EQ(record.join('\n').toStdString(), expected.join('\n').toStdString());
        EXPECT_TRUE(QFileInfo::exists(join_path(runtime, "dconf/user")));
        EXPECT_EQ(not_owned_by(runtime, NOBODY).join(' ').toStdString(), "");
    }
}

// The elevated copy starts its desktop tools as the invoking user while the loop turns: the copy of this
// process that becomes the tool is held in the kernel until the test has seen the loop handle an event posted
// after the hold began. The link's opener is handed over at once; its start follows.
TEST(ElevatedCopyPosix, TheLoopTurnsWhileADesktopToolStartsAsTheUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    if (!platform::user_entry(NOBODY)) GTEST_SKIP() << "no account with id 65534";
    QTemporaryDir temp;
    QString bin;
    ASSERT_NO_FATAL_FAILURE(make_desktop_tools(temp.path(), bin));

    const struct {
        const char* name;
        const char* tool;
        std::function<void()> act;
        QString arguments;
    } cases[] = {
        {"proxy reset", "gsettings",
         [] { run_to_completion(platform::system_platform().clear_system_proxy_async()); },
         "set org.gnome.system.proxy mode none"},
        {"link", "xdg-open",
         [] { EXPECT_TRUE(platform::system_platform().open_url(QUrl("https://example.com/offer?id=2"))); },
         "https://example.com/offer?id=2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QString runtime;
        ASSERT_NO_FATAL_FAILURE(make_user_session(temp.path(), c.name, runtime));
        HeldFork fork;
        if (!fork.unavailable().empty()) GTEST_SKIP() << "no fork can be held here: " << fork.unavailable();
        {
            const DesktopSession session(bin, runtime);
            const LoopHandshake handshake([&fork] { return fork.began(); }, [&fork] { fork.release(); });
            {
                InvokedBy user(NOBODY);
                c.act();
            }
            handshake.turn_until_released();
        }

        EXPECT_TRUE(fork.released_while_held());
        const QStringList record = tool_record(runtime, c.tool);
        EXPECT_EQ(record.value(3).toStdString(), c.arguments.toStdString())
            << record.join('\n').toStdString();
    }
}

// The elevated copy's configuration pipe lives in a folder of root's: in the user's runtime folder it would
// be a root-owned folder in the user's session, and one the user could move aside for their own.
TEST(ElevatedCopyPosix, TheConfigurationPipeKeepsOutOfTheUsersRuntimeFolder) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    QTemporaryDir runtime;
    const QByteArray old_runtime = qgetenv("XDG_RUNTIME_DIR");
    qputenv("XDG_RUNTIME_DIR", runtime.path().toLocal8Bit());
    for (const bool elevated : {false, true}) {
        SCOPED_TRACE(elevated ? "elevated copy" : "the user's own copy");
        std::optional<InvokedBy> user;
        if (elevated) user.emplace(NOBODY);
        const auto pipe = platform::system_platform().serve_config_once(QStringLiteral("config.json"), "{}");
        EXPECT_EQ(pipe->path().startsWith(runtime.path() + '/'), !elevated) << pipe->path().toStdString();
    }
    qputenv("XDG_RUNTIME_DIR", old_runtime);
}

// pkexec drops the session bus's address: the desktop tools of the elevated copy (and its notifications) find
// the user's bus in the user's runtime folder, and no bus at all where there is none (the bus library would
// otherwise start one of its own).
TEST(ElevatedCopyPosix, DesktopToolsFindTheUsersSessionBus) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    QTemporaryDir temp;
    const QString runtime = temp.filePath("run time");
    ASSERT_TRUE(QDir().mkdir(runtime));
    const QByteArray old_runtime = qgetenv("XDG_RUNTIME_DIR");
    const QByteArray old_bus = qgetenv("DBUS_SESSION_BUS_ADDRESS");
    qputenv("XDG_RUNTIME_DIR", runtime.toLocal8Bit());
    qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    const auto bus_of = [] {
        InvokedBy user(NOBODY);
        const auto desktop = platform::desktop_user();
        if (!desktop) return QStringLiteral("no desktop user");
        const QStringList bus = desktop->environment.filter(QRegularExpression("^DBUS_SESSION_BUS_ADDRESS="));
        return bus.join(' ');
    };
    // None at all: a tool given no address would start a bus of its own.
    EXPECT_EQ(bus_of().toStdString(), "DBUS_SESSION_BUS_ADDRESS=disabled:");
    QLocalServer bus;
    ASSERT_TRUE(bus.listen(join_path(runtime, "bus")));
    const QString sessions_bus = "unix:path=" + temp.path() + "/run%20time/bus";
    EXPECT_EQ(bus_of().toStdString(), ("DBUS_SESSION_BUS_ADDRESS=" + sessions_bus).toStdString());
    // The user's own copy runs its tools as it runs itself.
    EXPECT_FALSE(platform::desktop_user().has_value());
    // An address that can lead anywhere but to a socket (a bus started that outlives the run, a program run,
    // the network) gives way to the session's own bus, in the elevated copy's tools and in the user's copy.
    const struct {
        const char* address;
        bool kept;
    } cases[] = {
        {"autolaunch:", false},
        {"unix:path=/nonexistent/bus;autolaunch:", false},
        {"unixexec:path=/bin/sh", false},
        {"tcp:host=127.0.0.1,port=1", false},
        {"unix:tmpdir=/tmp", false},
        {"unix:path=/run/user/65534/bus,guid=0123456789abcdef0123456789abcdef", true},
        {"unix:abstract=/tmp/dbus-x", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        qputenv("DBUS_SESSION_BUS_ADDRESS", c.address);
        const std::string expected = "DBUS_SESSION_BUS_ADDRESS=" +
                                     (c.kept ? QString::fromLatin1(c.address) : sessions_bus).toStdString();
        EXPECT_EQ(bus_of().toStdString(), expected);
        EXPECT_EQ(testsupport::in_a_child([] {
                      platform::settle_session_environment({});
                      return "DBUS_SESSION_BUS_ADDRESS=" + qgetenv("DBUS_SESSION_BUS_ADDRESS");
                  }).toStdString(),
                  expected);
    }
    bus.close();
    qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    qputenv("XDG_RUNTIME_DIR", old_runtime);
    if (!old_bus.isNull()) qputenv("DBUS_SESSION_BUS_ADDRESS", old_bus);
}

// A link planted at a name that the program writes in the runtime folder leads nowhere: as the user's own
// program and as the elevated copy (root acting for the user who owns the folder), a root-owned file outside
// keeps its content, owner and rights, and the copy, the log, the download and the lock each go on in a new
// regular file of the user's.
TEST(ElevatedCopyPosix, LinksPlantedAtTheRuntimeFilesAreNotFollowed) {
    FakePlatform fake;
    fake.system_file_ownership = true;
    ScopedPlatform scope(fake);
    ApiTestService service;
    ASSERT_TRUE(service.start());
    ScriptedResponse installer;
    installer.body = "the installer";
    installer.content_type = "application/octet-stream";
    service.set_response("/files/setup.bin", installer);

    QTemporaryDir temp;
    const AppPaths paths = temp_app_paths(temp.path());
    const QString victim = temp.filePath(QStringLiteral("outside/owned-by-root"));
    const QString core_source = join_path(paths.source_core_dir, SINGBOX_EXECUTABLE_NAME);
    write_file(core_source, "the core", 1'700'000'000'000);
    ASSERT_TRUE(QFile::setPermissions(core_source, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                       QFileDevice::ExeOwner | QFileDevice::ReadOther |
                                                       QFileDevice::ExeOther));
    write_file(join_path(paths.source_core_dir, QStringLiteral("geoip-cn.srs")), "the rules");
    const QString log = join_path(paths.logs_dir, QStringLiteral("mossgate.log"));
    const QString updates = join_path(paths.runtime_root, QStringLiteral("updates"));
    const QString lock = join_path(paths.runtime_root, QStringLiteral("mossgate.lock"));
    const QFileDevice::Permissions owner_only = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

    const struct {
        const char* name;
        QString planted;
        // Does the work that writes at the planted name and checks its outcome there.
        std::function<void()> work;
        QFileDevice::Permissions rights;
    } cases[] = {
        {"the core", join_path(paths.runtime_core_dir, SINGBOX_EXECUTABLE_NAME),
         [&] {
             RuntimeResourceManager(paths).ensure();
             const QString copy = join_path(paths.runtime_core_dir, SINGBOX_EXECUTABLE_NAME);
             EXPECT_EQ(read_file(copy), "the core");
             EXPECT_EQ(QFileInfo(copy).lastModified().toMSecsSinceEpoch(), 1'700'000'000'000);
         },
         QFile::permissions(core_source) &
             ~QFileDevice::Permissions(QFileDevice::ReadUser | QFileDevice::WriteUser |
                                       QFileDevice::ExeUser)},
        {"a rule set", join_path(paths.runtime_core_dir, QStringLiteral("geoip-cn.srs")),
         [&] {
             RuntimeResourceManager(paths).ensure();
             EXPECT_EQ(read_file(join_path(paths.runtime_core_dir, QStringLiteral("geoip-cn.srs"))),
                       "the rules");
         },
         QFile::permissions(join_path(paths.source_core_dir, QStringLiteral("geoip-cn.srs"))) &
             ~QFileDevice::Permissions(QFileDevice::ReadUser | QFileDevice::WriteUser |
                                       QFileDevice::ExeUser)},
        {"the log", log,
         [&] {
             {
                 RotatingFileSink sink(log, LOG_FILE_MAX_BYTES, 5);
                 const std::string name = "mossgate.tests";
                 const std::string text = "logged after the link";
                 sink.log(spdlog::details::log_msg(name, spdlog::level::info, text));
                 sink.flush();
             }
             const QByteArray written = read_file(log);
             EXPECT_TRUE(written.contains("[WARNING] mossgate.logging_utils: Removed a symbolic link at"))
                 << written.toStdString();
             EXPECT_TRUE(written.endsWith("mossgate.tests: logged after the link\n"))
                 << written.toStdString();
         },
         owner_only},
        {"a download", join_path(updates, QStringLiteral("setup.bin.part")),
         [&] {
             ApiClient client;
             const QString target = join_path(updates, QStringLiteral("setup.bin"));
             run_to_completion(
                 client.download_file(service.base_url() + QStringLiteral("/files/setup.bin"), target));
             EXPECT_EQ(read_file(target), "the installer");
             EXPECT_FALSE(QFileInfo::exists(target + QStringLiteral(".part")));
             EXPECT_FALSE(QFileInfo(target + QStringLiteral(".part")).isSymLink());
         },
         owner_only},
        {"the lock", lock,
         [&] {
             const std::unique_ptr<platform::FileLock> held = platform::try_lock_file(lock, "4242\n");
             ASSERT_NE(held, nullptr);
             held->hand_over_to_user();
             EXPECT_EQ(read_file(lock), "4242\n");
         },
         owner_only},
    };
    for (const bool elevated : {false, true}) {
        if (elevated && ::geteuid() != 0) continue;
        std::optional<InvokedBy> user;
        if (elevated) user.emplace(NOBODY_UID);
        const uint expected_owner = elevated ? NOBODY_UID : static_cast<uint>(::geteuid());
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (elevated ? " as the elevated copy" : " as the user"));
            // The user's own runtime folder; the file outside belongs to whoever runs the test (root in CI).
            ASSERT_TRUE(QDir(paths.runtime_root).removeRecursively());
            for (const QString& folder : {paths.runtime_core_dir, paths.logs_dir, updates}) {
                ASSERT_TRUE(QDir().mkpath(folder));
            }
            if (elevated) {
                for (const QString& folder :
                     {paths.runtime_root, paths.runtime_core_dir, paths.logs_dir, updates}) {
                    ASSERT_EQ(::chown(QFile::encodeName(folder).constData(), NOBODY_UID, NOBODY_UID), 0);
                }
            }
            write_file(victim, "root's own");
            ASSERT_TRUE(QFile::setPermissions(
                victim, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadOther));
            const QFileDevice::Permissions rights = QFile::permissions(victim);
            const uint owner = QFileInfo(victim).ownerId();
            ASSERT_TRUE(QFile::link(victim, c.planted));
            if (elevated)
                ASSERT_EQ(::lchown(QFile::encodeName(c.planted).constData(), NOBODY_UID, NOBODY_UID), 0);

            c.work();

            EXPECT_EQ(read_file(victim), "root's own");
            EXPECT_EQ(QFile::permissions(victim), rights);
            EXPECT_EQ(QFileInfo(victim).ownerId(), owner);
            const QString made = c.planted.endsWith(QStringLiteral(".part"))
                                     ? c.planted.chopped(static_cast<qsizetype>(std::strlen(".part")))
                                     : c.planted;
            const QFileInfo result(made);
            EXPECT_FALSE(result.isSymLink());
            EXPECT_TRUE(result.isFile());
            EXPECT_EQ(result.ownerId(), expected_owner);
            EXPECT_EQ(QFile::permissions(made) &
                          ~QFileDevice::Permissions(QFileDevice::ReadUser | QFileDevice::WriteUser |
                                                    QFileDevice::ExeUser),
                      c.rights);
        }
    }
}

// The elevated copy settles its session before anything reads it: its own runtime folder is a real folder of
// root's, open to root only, outside /tmp (never the user's, which Qt refuses for root); it talks to no bus
// of its own accord; it shows on the local display handed to it, and on no Wayland display of the user's;
// its desktop tools get the bus the user's copy handed over, and the user's runtime folder where the system
// keeps it (never one the user names).
TEST(ElevatedCopyPosix, TheElevatedCopyTakesARuntimeFolderOfRootsAndNoBusButItsToolsTheUsers) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    QTemporaryDir temp;
    const QString user_runtime = temp.filePath("run");
    ASSERT_TRUE(QDir().mkdir(user_runtime));
    ASSERT_EQ(::chown(QFile::encodeName(user_runtime).constData(), NOBODY, NOBODY), 0);
    ASSERT_TRUE(QFile::setPermissions(user_runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    // In a folder everybody may write: what runs of it as root is a copy in a folder of root's.
    const QString program = temp.filePath("program");
    write_file(program, "#!/bin/sh\n");
    const QByteArray problems = testsupport::in_a_child([&user_runtime, &program] {
        qputenv("PKEXEC_UID", QByteArray::number(NOBODY));
        qputenv("XDG_RUNTIME_DIR", user_runtime.toLocal8Bit());
        qputenv("WAYLAND_DISPLAY", "wayland-7");
        platform::system_platform().settle_session_environment(
            {program, "--elevated-bus=unix:path=/elsewhere/bus", "--elevated-display=:7"});
        QByteArray found;
        const QByteArray own = qgetenv("XDG_RUNTIME_DIR");
        struct stat info{};
        if (own.isEmpty() || own.startsWith("/tmp/") || own == user_runtime.toLocal8Bit() ||
            ::lstat(own.constData(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != 0 ||
            (info.st_mode & 07777) != 0700) {
            found += "own runtime folder: " + own + "\n";
        }
        const QString qt_runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
        if (qt_runtime.toLocal8Bit() != own)
            found += "Qt's runtime folder: " + qt_runtime.toLocal8Bit() + "\n";
        // Beside the folders of the programs it runs as root, never around them: neither ever takes or
        // clears what the other keeps.
        try {
            const QString copy = platform::system_platform().root_only_program(program)->path();
            const QByteArray copies = QFileInfo(copy).absolutePath().toLocal8Bit();
            if ((copies + '/').startsWith(own + '/') || (own + '/').startsWith(copies + '/'))
                found += "runtime folder " + own + " and the copies' " + copies + " overlap\n";
            QFile::remove(copy);
            QDir().rmdir(QString::fromLocal8Bit(copies));
        } catch (const std::runtime_error& error) {
            found += QByteArray("no copy: ") + error.what() + "\n";
        }
        if (qgetenv("DBUS_SESSION_BUS_ADDRESS") != "disabled:")
            found += "own bus: " + qgetenv("DBUS_SESSION_BUS_ADDRESS") + "\n";
        // Its display connection's authority is a file of root's own, in a folder open to root only (which
        // goes with the run: the next start's sweep removes what this child, ending without its clean-up,
        // leaves).
        const QByteArray authority = qgetenv("XAUTHORITY");
        struct stat folder{};
        if (::lstat(authority.constData(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != 0 ||
            (info.st_mode & 07777) != 0600 ||
            ::lstat(QFileInfo(QString::fromLocal8Bit(authority)).absolutePath().toLocal8Bit().constData(),
                    &folder) != 0 ||
            !S_ISDIR(folder.st_mode) || folder.st_uid != 0 || (folder.st_mode & 07777) != 0700) {
            found += "authority: " + authority + "\n";
        }
        if (qEnvironmentVariableIsSet("WAYLAND_DISPLAY") || qgetenv("DISPLAY") != ":7")
            found += "display: " + qgetenv("WAYLAND_DISPLAY") + " " + qgetenv("DISPLAY") + "\n";
        const auto desktop = platform::desktop_user();
        const QStringList tools = desktop ? desktop->environment : QStringList();
        if (!tools.contains(QStringLiteral("DBUS_SESSION_BUS_ADDRESS=unix:path=/elsewhere/bus")))
            found += "tools lack the handed bus\n";
        const QString system_runtime = QStringLiteral("/run/user/%1").arg(NOBODY);
        const QStringList tool_runtime = tools.filter(QRegularExpression("^XDG_RUNTIME_DIR="));
        const QStringList expected_runtime = QFileInfo(system_runtime).isDir()
                                                 ? QStringList{"XDG_RUNTIME_DIR=" + system_runtime}
                                                 : QStringList();
        if (tool_runtime != expected_runtime)
            found += "tools' runtime: " + tool_runtime.join(' ').toLocal8Bit();
        return found;
    });
    EXPECT_EQ(problems.toStdString(), "");
    platform::posix_remove_abandoned_runs();
}

// The desktop tools that the elevated copy runs as the user (a link's opener here) get the user's own X
// authority, one the user can read: the one the user's copy handed over, else the one in the user's home;
// never the copy that root's own display connection uses, which only root may read.
TEST(ElevatedCopyPosix, DesktopToolsGetTheUsersOwnXAuthority) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    const auto nobody = platform::user_entry(NOBODY);
    if (!nobody) GTEST_SKIP() << "no account with id 65534";
    QTemporaryDir temp;
    const auto open_to_all = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup |
                             QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther;
    ASSERT_TRUE(QFile::setPermissions(temp.path(), open_to_all));
    const QString bin = temp.filePath("bin");
    ASSERT_TRUE(QDir().mkdir(bin));
    ASSERT_TRUE(QFile::setPermissions(bin, open_to_all));
    const QString records = temp.filePath("records");
    ASSERT_TRUE(QDir().mkdir(records));
    ASSERT_EQ(::chown(QFile::encodeName(records).constData(), NOBODY, NOBODY), 0);
    const QString record = join_path(records, "xdg-open.record");
    write_file(join_path(bin, "xdg-open"),
               "#!/bin/sh\n{ echo \"XAUTHORITY=$XAUTHORITY\"; if [ -r \"$XAUTHORITY\" ]; then echo readable; "
               "else echo unreadable; fi; } > '" +
                   record.toLocal8Bit() + ".tmp'\nmv '" + record.toLocal8Bit() + ".tmp' '" +
                   record.toLocal8Bit() + "'\n");
    ASSERT_TRUE(QFile::setPermissions(join_path(bin, "xdg-open"), open_to_all));
    const QString users = temp.filePath("user-authority");
    write_file(users, "the user's cookie");
    ASSERT_EQ(::chown(QFile::encodeName(users).constData(), NOBODY, NOBODY), 0);
    ASSERT_TRUE(QFile::setPermissions(users, QFile::ReadOwner | QFile::WriteOwner));

    const struct {
        const char* name;
        QString handed;  // empty: none
        QString expected;
    } cases[] = {
        {"handed over", users, "XAUTHORITY=" + users + "\nreadable"},
        {"the user's home", QString(), "XAUTHORITY=" + nobody->home + "/.Xauthority"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(record);
        const QByteArray found = testsupport::in_a_child([&] {
            qputenv("PKEXEC_UID", QByteArray::number(NOBODY));
            qputenv("PATH", bin.toLocal8Bit() + ':' + qgetenv("PATH"));
            QStringList arguments = {temp.filePath("program")};
            if (!c.handed.isEmpty()) arguments.append("--elevated-xauthority=" + c.handed);
            platform::system_platform().settle_session_environment(arguments);
            if (!platform::system_platform().open_url(QUrl("https://example.com/offer?id=3")))
                return QByteArray("not opened");
            const QDeadlineTimer deadline(mossgate::testsupport::FAIL_SAFE_MS);
            while (!QFileInfo::exists(record) && !deadline.hasExpired()) QThread::msleep(10);
            return read_file(record).trimmed();
        });
        if (c.handed.isEmpty()) {
            EXPECT_TRUE(found.startsWith(c.expected.toLocal8Bit() + '\n')) << found.toStdString();
        } else {
            EXPECT_EQ(found.toStdString(), c.expected.toStdString());
        }
        platform::posix_remove_abandoned_runs();
    }
}
