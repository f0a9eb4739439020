// Runs the built program in its uninstaller modes against harmless stand-ins named like its processes, also
// as pkexec starts it for a user.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include "mossgate/platform/platform.h"
#include "support/fail_safe.h"
#include "support/invoked_by.h"
#include "support/scratch_mount.h"

namespace {

// A folder shown at a second place by a bind mount for as long as this lives.
class BindMount {
public:
    BindMount(const QString& folder, const QString& at) : at_(QFile::encodeName(at)) {
        mounted_ =
            ::mount(QFile::encodeName(folder).constData(), at_.constData(), nullptr, MS_BIND, nullptr) == 0;
    }
    ~BindMount() {
        if (mounted_) ::umount2(at_.constData(), MNT_DETACH);
    }
    BindMount(const BindMount&) = delete;
    BindMount& operator=(const BindMount&) = delete;
    bool mounted() const { return mounted_; }

private:
    QByteArray at_;
    bool mounted_ = false;
};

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

    // Starts a long-running stand-in from a copy of `sleep` at `path` (relative to the test folder), as the
    // user `uid` when set (the test then runs as root).
    QProcess* start_stand_in(const QString& path, std::optional<unsigned> uid = std::nullopt) {
        const QString executable = temp.filePath(path);
        QDir().mkpath(QFileInfo(executable).absolutePath());
        if (!QFileInfo::exists(executable)) QFile::copy(sleep_program, executable);
        auto process = std::make_unique<QProcess>();
        process->setChildProcessModifier([uid] {
            if (!uid) return;
            if (::setgroups(0, nullptr) != 0 || ::setgid(*uid) != 0 || ::setuid(*uid) != 0) ::_exit(127);
        });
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
        process.setProcessEnvironment(environment);
        return run_to_end(process, arguments);
    }

    // Runs the program as pkexec starts it for the user `uid`: as root, with PKEXEC_UID and nothing of this
    // process's environment. The user's runtime folder is named, since this user's home is not the test's.
    Outcome run_program_for(unsigned uid, const QStringList& arguments, const QString& runtime_root) {
        QProcess process;
        process.setProcessEnvironment(mossgate::testsupport::pkexec_environment(uid, runtime_root));
        return run_to_end(process, arguments);
    }

    Outcome run_to_end(QProcess& process, const QStringList& arguments) {
        QProcessEnvironment environment = process.processEnvironment();
        if (environment.isEmpty()) environment = QProcessEnvironment::systemEnvironment();
        // Should a mode not be recognised, the window start-up fails at once instead of running on.
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("no-such-platform"));
        process.setProcessEnvironment(environment);
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(program, arguments);
        if (!process.waitForFinished(mossgate::testsupport::FAIL_SAFE_MS)) {
            process.kill();
            process.waitForFinished(5000);
            return {};
        }
        return {process.exitStatus(), process.exitCode(), process.readAll()};
    }

    // Makes `path` and every folder from the test folder down to it passable (and readable) for every user.
    void open_way_to(const QString& path) const {
        const auto passable = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup |
                              QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther;
        for (QString at = path; at.startsWith(temp.path()); at = QFileInfo(at).absolutePath()) {
            ASSERT_TRUE(QFile::setPermissions(at, passable)) << at.toStdString();
            if (at == temp.path()) break;
        }
    }

    static void give_to(const QString& path, unsigned uid) {
        ASSERT_EQ(::lchown(QFile::encodeName(path).constData(), uid, uid), 0) << path.toStdString();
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
    // A window of the program under the name it is installed as.
    QProcess* installed_copy = start_stand_in(QStringLiteral("install/mossgate-client"));
    QProcess* sibling = start_stand_in(QStringLiteral("runtimeOld/core/sing-box"));
    QProcess* elsewhere = start_stand_in(QStringLiteral("elsewhere/sing-box"));
    QProcess* unrelated = start_stand_in(QStringLiteral("runtime/core/helper"));
    for (QProcess* process : {core, tool, other_copy, installed_copy, sibling, elsewhere, unrelated})
        ASSERT_TRUE(running(process));

    const Outcome outcome = run_program({QStringLiteral("--prepare-uninstall")}, runtime_dir);

    // The runner spared itself: it ended normally with 0, and said nothing.
    EXPECT_EQ(outcome.status, QProcess::NormalExit);
    EXPECT_EQ(outcome.code, 0);
    EXPECT_EQ(outcome.output, QByteArray());
    for (QProcess* process : {core, tool, other_copy, installed_copy})
        EXPECT_TRUE(process->waitForFinished(5000));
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

// Root that runs the cleanup for itself (a package's removal) removes the runtime folder's own files, also
// where the folder is itself a mount point, but never what a file system mounted inside it holds (a folder
// bound there from the same file system included), nor a tree deeper than a removal goes; these stay, and so
// does the way to them, and the mode still ends with 0.
TEST_F(EntryPoint, CleanupLeavesWhatAFileSystemMountedInsideHolds) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: a file system mounted inside the runtime folder";
    for (const bool own_mount : {false, true}) {
        SCOPED_TRACE(own_mount ? "the runtime folder a mount point" : "the runtime folder a plain folder");
        const QString runtime =
            temp.filePath(own_mount ? QStringLiteral("mounted") : QStringLiteral("plain"));
        ASSERT_TRUE(QDir().mkpath(runtime));
        std::optional<mossgate::testsupport::ScratchMount> runtime_mount;
        if (own_mount) runtime_mount.emplace(runtime, 1024);
        const QString disk = runtime + QStringLiteral("/logs/disk");
        ASSERT_TRUE(QDir().mkpath(disk));
        mossgate::testsupport::ScratchMount mount(disk, 64);
        const QString elsewhere = runtime + QStringLiteral("-elsewhere");
        const QString bound = runtime + QStringLiteral("/bound");
        for (const QString& folder : {elsewhere, bound}) ASSERT_TRUE(QDir().mkpath(folder));
        const BindMount bind(elsewhere, bound);
        if (!mount.mounted() || !bind.mounted() || (runtime_mount && !runtime_mount->mounted()))
            GTEST_SKIP() << "cannot mount a file system here";
        QString deep = runtime + QStringLiteral("/deep");
        for (int level = 0; level < 70; ++level) deep += QStringLiteral("/d");
        for (const QString& folder : {disk + QStringLiteral("/inside"), deep})
            ASSERT_TRUE(QDir().mkpath(folder));
        const QString mounted_file = disk + QStringLiteral("/inside/kept");
        const QString deep_file = deep + QStringLiteral("/kept");
        const QString state = runtime + QStringLiteral("/state.json");
        const QString bound_file = elsewhere + QStringLiteral("/kept");
        for (const QString& path : {mounted_file, deep_file, bound_file, state}) {
            QFile file(path);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        }

        QProcess process;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.remove(QStringLiteral("PKEXEC_UID"));
        environment.insert(QStringLiteral("MOSSGATE_RUNTIME_ROOT"), runtime);
        process.setProcessEnvironment(environment);
        const Outcome outcome = run_to_end(process, {QStringLiteral("--cleanup-runtime")});

        EXPECT_EQ(outcome.status, QProcess::NormalExit);
        EXPECT_EQ(outcome.code, 0);
        EXPECT_EQ(outcome.output, QByteArray());
        EXPECT_TRUE(QFileInfo::exists(mounted_file));
        EXPECT_TRUE(QFileInfo::exists(deep_file));
        EXPECT_TRUE(QFileInfo::exists(bound_file));
        EXPECT_FALSE(QFileInfo::exists(state));
    }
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

constexpr unsigned NOBODY = 65534;
// An id without an account: another user, whose processes the user may not end.
constexpr unsigned OTHER_USER = 4242;

// Started by pkexec for a user who made the runtime folder's way lead into a folder of root's (the user's
// AppData a link to it), each mode does only what that user may: root's file there and root's core there
// stay, and so does another user's copy run from the install folder. The user's own copy from there is
// stopped.
TEST_F(EntryPoint, ModesStartedForAUserReachOnlyWhatTheUserMay) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: processes and folders of root's and of other users";
    const QString service = temp.filePath(QStringLiteral("service/Local/Mossgate"));
    ASSERT_TRUE(QDir().mkpath(service));
    QFile kept(service + QStringLiteral("/state.json"));
    ASSERT_TRUE(kept.open(QIODevice::WriteOnly));
    kept.close();
    QProcess* root_core = start_stand_in(QStringLiteral("service/Local/Mossgate/core/sing-box"));
    const QString home = temp.filePath(QStringLiteral("home"));
    ASSERT_TRUE(QDir().mkpath(home));
    ASSERT_TRUE(QFile::link(temp.filePath(QStringLiteral("service")), home + QStringLiteral("/AppData")));
    ASSERT_NO_FATAL_FAILURE(give_to(home, NOBODY));
    ASSERT_NO_FATAL_FAILURE(give_to(home + QStringLiteral("/AppData"), NOBODY));
    const QString runtime_root = home + QStringLiteral("/AppData/Local/Mossgate");
    ASSERT_NO_FATAL_FAILURE(open_way_to(service + QStringLiteral("/core")));
    ASSERT_TRUE(QDir().mkpath(install_dir + QStringLiteral("/core")));
    ASSERT_NO_FATAL_FAILURE(open_way_to(install_dir + QStringLiteral("/core")));
    ASSERT_NO_FATAL_FAILURE(open_way_to(home));
    const QString stand_in_core = QStringLiteral("install/core/sing-box");
    const QString stand_in_tool = QStringLiteral("install/core/cfst");
    for (const QString& path : {stand_in_core, stand_in_tool}) {
        ASSERT_TRUE(QFile::copy(sleep_program, temp.filePath(path)));
        ASSERT_TRUE(QFile::setPermissions(
            temp.filePath(path), QFile::ReadOwner | QFile::ExeOwner | QFile::ReadOther | QFile::ExeOther));
    }
    QProcess* others_core = start_stand_in(stand_in_core, OTHER_USER);
    for (QProcess* process : {root_core, others_core}) ASSERT_TRUE(running(process));

    for (const QString& mode : {QStringLiteral("--prepare-uninstall"), QStringLiteral("--cleanup-runtime")}) {
        SCOPED_TRACE(mode.toStdString());
        QProcess* users_tool = start_stand_in(stand_in_tool, NOBODY);
        ASSERT_TRUE(running(users_tool));

        const Outcome outcome = run_program_for(NOBODY, {mode}, runtime_root);

        EXPECT_EQ(outcome.status, QProcess::NormalExit);
        EXPECT_EQ(outcome.code, 0);
        EXPECT_EQ(outcome.output, QByteArray());
        EXPECT_TRUE(users_tool->waitForFinished(5000));
        EXPECT_TRUE(running(root_core));
        EXPECT_TRUE(running(others_core));
        EXPECT_TRUE(QFileInfo::exists(service + QStringLiteral("/state.json")));
    }
}

// Root that runs a mode for itself (a package's removal) with a user's home as its HOME, as sudo may leave
// it, does there what it always did: the user's core in that runtime folder and another user's tool in the
// install folder stop, and the cleanup removes the user's runtime folder.
TEST_F(EntryPoint, ModesRootRunsForItselfReachEveryUserInTheFolderItsHomeNames) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: processes and folders of other users";
    const QString home = temp.filePath(QStringLiteral("user-home"));
    const QString runtime_root = home + QStringLiteral("/AppData/Local/Mossgate");
    ASSERT_TRUE(QDir().mkpath(runtime_root + QStringLiteral("/core")));
    QFile state(runtime_root + QStringLiteral("/state.json"));
    ASSERT_TRUE(state.open(QIODevice::WriteOnly));
    state.close();
    const QString users_core = QStringLiteral("user-home/AppData/Local/Mossgate/core/sing-box");
    const QString others_tool = QStringLiteral("install/core/cfst");
    for (const QString& path : {users_core, others_tool}) {
        ASSERT_TRUE(QDir().mkpath(QFileInfo(temp.filePath(path)).absolutePath()));
        ASSERT_TRUE(QFile::copy(sleep_program, temp.filePath(path)));
        ASSERT_NO_FATAL_FAILURE(open_way_to(temp.filePath(path)));
    }
    for (const QString& path :
         {home, home + QStringLiteral("/AppData"), home + QStringLiteral("/AppData/Local"), runtime_root,
          runtime_root + QStringLiteral("/core"), temp.filePath(users_core), state.fileName()})
        ASSERT_NO_FATAL_FAILURE(give_to(path, NOBODY));

    for (const QString& mode : {QStringLiteral("--prepare-uninstall"), QStringLiteral("--cleanup-runtime")}) {
        SCOPED_TRACE(mode.toStdString());
        QProcess* core = start_stand_in(users_core, NOBODY);
        QProcess* tool = start_stand_in(others_tool, OTHER_USER);
        for (QProcess* process : {core, tool}) ASSERT_TRUE(running(process));

        QProcess process;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        for (const QString& name : {QStringLiteral("MOSSGATE_RUNTIME_ROOT"), QStringLiteral("LOCALAPPDATA"),
                                    QStringLiteral("PKEXEC_UID")})
            environment.remove(name);
        environment.insert(QStringLiteral("HOME"), home);
        process.setProcessEnvironment(environment);
        const Outcome outcome = run_to_end(process, {mode});

        EXPECT_EQ(outcome.status, QProcess::NormalExit);
        EXPECT_EQ(outcome.code, 0);
        EXPECT_EQ(outcome.output, QByteArray());
        for (QProcess* stopped : {core, tool}) EXPECT_TRUE(stopped->waitForFinished(5000));
        EXPECT_EQ(QFileInfo::exists(runtime_root), mode == QStringLiteral("--prepare-uninstall"));
    }
}

// Root that may not change its user (both rights gone from its bounding set) cannot become the user pkexec
// named: the mode ends with 1 and stops nothing of root's and deletes nothing.
TEST_F(EntryPoint, AModeThatCannotBecomeTheUserEndsWithOneAndDoesNothing) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: a root process the user may not end";
    QFile state(runtime_dir + QStringLiteral("/state.json"));
    ASSERT_TRUE(state.open(QIODevice::WriteOnly));
    state.close();
    QProcess* root_core = start_stand_in(QStringLiteral("install/core/sing-box"));
    ASSERT_TRUE(running(root_core));

    for (const QString& mode : {QStringLiteral("--prepare-uninstall"), QStringLiteral("--cleanup-runtime")}) {
        SCOPED_TRACE(mode.toStdString());
        QProcess process;
        process.setProcessEnvironment(mossgate::testsupport::pkexec_environment(NOBODY, runtime_dir));
        process.setChildProcessModifier([] {
            if (::prctl(PR_CAPBSET_DROP, CAP_SETUID, 0, 0, 0) != 0 ||
                ::prctl(PR_CAPBSET_DROP, CAP_SETGID, 0, 0, 0) != 0)
                ::_exit(127);
        });
        const Outcome outcome = run_to_end(process, {mode});

        EXPECT_EQ(outcome.status, QProcess::NormalExit);
        EXPECT_EQ(outcome.code, 1);
        EXPECT_EQ(outcome.output, QByteArray());
        EXPECT_TRUE(running(root_core));
        EXPECT_TRUE(QFileInfo::exists(state.fileName()));
    }
}

// Holds every open of one folder by the program until the test has looked at it, through fanotify: the first
// one is held while the test swaps the folder for a link, as a user racing a removal would.
class HeldFolderOpen {
public:
    explicit HeldFolderOpen(const QString& folder) {
        fd_ = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC);
        if (fd_ < 0) {
            unavailable_ = std::string("fanotify: ") + std::strerror(errno);
            return;
        }
        if (::fanotify_mark(fd_, FAN_MARK_ADD, FAN_OPEN_PERM | FAN_ONDIR, AT_FDCWD,
                            QFile::encodeName(folder).constData()) != 0) {
            unavailable_ = std::string("fanotify mark: ") + std::strerror(errno);
        }
    }
    // Lets every open still held go on.
    ~HeldFolderOpen() {
        if (fd_ >= 0) ::close(fd_);
    }
    HeldFolderOpen(const HeldFolderOpen&) = delete;
    HeldFolderOpen& operator=(const HeldFolderOpen&) = delete;

    const std::string& unavailable() const { return unavailable_; }

    // Answers the opens asked for within `wait_ms`: the first one by `pid` runs `swap` before it goes on.
    template <typename Swap>
    void serve(qint64 pid, int wait_ms, Swap&& swap) {
        pollfd ready{fd_, POLLIN, 0};
        if (::poll(&ready, 1, wait_ms) <= 0) return;
        alignas(fanotify_event_metadata) char buffer[4096];
        const ssize_t length = ::read(fd_, buffer, sizeof buffer);
        auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
        for (ssize_t left = length; FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left)) {
            if ((event->mask & FAN_OPEN_PERM) != 0) {
                if (!swapped_ && event->pid == pid) {
                    swap();
                    swapped_ = true;
                }
                const fanotify_response allow{event->fd, FAN_ALLOW};
                EXPECT_EQ(::write(fd_, &allow, sizeof allow), static_cast<ssize_t>(sizeof allow));
            }
            if (event->fd >= 0) ::close(event->fd);
        }
    }

    bool swapped() const { return swapped_; }

private:
    int fd_ = -1;
    std::string unavailable_;
    bool swapped_ = false;
};

// A folder deep in the runtime folder swapped for a link to a folder only root may enter, just as the removal
// opens it: what that folder holds stays, whether root runs the mode for itself (a package's removal) or
// pkexec ran it for the user; the rest of the runtime folder still goes.
TEST_F(EntryPoint, CleanupLeavesWhatAFolderSwappedForALinkLeadsTo) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: a folder only root may enter, and fanotify";
    const struct {
        const char* name;
        std::optional<unsigned> invoking;
    } cases[] = {{"root for itself", std::nullopt}, {"for a user through pkexec", NOBODY}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString base =
            temp.filePath(QString::fromLatin1(c.name).replace(QLatin1Char(' '), QLatin1Char('-')));
        const QString root_only = base + QStringLiteral("/root-only");
        ASSERT_TRUE(QDir().mkpath(root_only));
        ASSERT_TRUE(QFile::setPermissions(root_only, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        QFile root_file(root_only + QStringLiteral("/kept"));
        ASSERT_TRUE(root_file.open(QIODevice::WriteOnly));
        root_file.close();
        // The user's own folder holds the runtime folder, as AppData/Local does.
        const QString local = base + QStringLiteral("/Local");
        const QString runtime_root = local + QStringLiteral("/Mossgate");
        const QString swapped = runtime_root + QStringLiteral("/logs/old");
        ASSERT_TRUE(QDir().mkpath(swapped));
        QFile users_file(swapped + QStringLiteral("/kept"));
        ASSERT_TRUE(users_file.open(QIODevice::WriteOnly));
        users_file.close();
        const unsigned owner = c.invoking.value_or(0);
        for (const QString& path : {local, runtime_root, runtime_root + QStringLiteral("/logs"), swapped,
                                    swapped + QStringLiteral("/kept")})
            ASSERT_NO_FATAL_FAILURE(give_to(path, owner));
        ASSERT_NO_FATAL_FAILURE(open_way_to(runtime_root));

        HeldFolderOpen held(swapped);
        if (!held.unavailable().empty()) GTEST_SKIP() << held.unavailable();
        QProcess process;
        QProcessEnvironment environment =
            c.invoking ? mossgate::testsupport::pkexec_environment(*c.invoking, runtime_root)
                       : QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("MOSSGATE_RUNTIME_ROOT"), runtime_root);
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("no-such-platform"));
        process.setProcessEnvironment(environment);
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(program, {QStringLiteral("--cleanup-runtime")});
        ASSERT_TRUE(process.waitForStarted(10000));
        const QDeadlineTimer deadline(mossgate::testsupport::fail_safe());
        bool moved = true;
        while (!process.waitForFinished(10) && !deadline.hasExpired()) {
            held.serve(process.processId(), 10, [&] {
                moved = QFile::rename(swapped, swapped + QStringLiteral("-moved")) &&
                        QFile::link(root_only, swapped);
            });
        }
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(5000);
        }

        EXPECT_TRUE(held.swapped());
        EXPECT_TRUE(moved);
        EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(process.exitCode(), 0);
        EXPECT_TRUE(QFileInfo::exists(root_only + QStringLiteral("/kept")));
        EXPECT_FALSE(QFileInfo::exists(runtime_root));
    }
}

}  // namespace
