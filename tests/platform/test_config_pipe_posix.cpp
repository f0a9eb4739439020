// The one-shot configuration pipe over a real FIFO.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <cstddef>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <vector>

#include "mossgate/platform/platform.h"
#include "support/call_filter.h"
#include "support/fail_safe.h"
#include "support/in_a_child.h"
#include "support/scoped_env.h"

using namespace mossgate;

namespace {

QByteArray large_content() {
    QByteArray content;
    for (int i = 0; content.size() < 1'000'000; ++i) content += "{\"line\": " + QByteArray::number(i) + "}\n";
    return content;
}

// How many descriptors this process has open.
int open_descriptors() {
    return static_cast<int>(QDir(QStringLiteral("/proc/self/fd"))
                                .entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)
                                .size()) -
           1;  // the listing's own
}

// Empty while this process has the `before` descriptors open it had, else what changed.
QByteArray descriptors_changed(int before) {
    const int after = open_descriptors();
    return after == before
               ? QByteArray()
               : "descriptors before " + QByteArray::number(before) + ", after " + QByteArray::number(after);
}

// Lowers this process's limit a little above the `before` descriptors it has open and takes every one left,
// into `taken`: what went wrong, or empty.
QByteArray use_up_descriptors(int before, std::vector<int>& taken) {
    const rlimit low{static_cast<rlim_t>(before + 16), static_cast<rlim_t>(before + 16)};
    if (::setrlimit(RLIMIT_NOFILE, &low) != 0) return "no lower limit";
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
    return errno == EMFILE ? QByteArray() : QByteArray("descriptors not used up");
}

// Whether another thread of this process waits in an open(2): the pipe's server waiting for its reader.
bool a_thread_waits_in_open() {
    const QByteArray own = QByteArray::number(static_cast<qint64>(::gettid()));
    for (const QString& thread :
         QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        if (thread.toLatin1() == own) continue;
        QFile call(QStringLiteral("/proc/self/task/%1/syscall").arg(thread));
        if (!call.open(QIODevice::ReadOnly)) continue;
        const QByteArray number = call.readAll().split(' ').value(0);
        if (number == QByteArray::number(SYS_openat) || number == QByteArray::number(SYS_open)) return true;
    }
    return false;
}

// The sanitizers' check of a call through a type probes memory through a pipe the first time it meets that
// type: a pipe served and released once lets it do so while descriptors are left.
void meet_the_pipes_type() {
    platform::platform().serve_config_once(QStringLiteral("mossgate-config-0-0"), "{}");
}

// The folders that pipes left in `base`.
QStringList pipe_folders(const QString& base) {
    return QDir(base).entryList({QStringLiteral("mossgate-*")}, QDir::AllEntries | QDir::NoDotAndDotDot);
}

}  // namespace

TEST(ConfigPipe, ServesItsContentOnceFromAPrivateFolderAndRemovesBoth) {
    const QByteArray content = large_content();  // more than a pipe buffer holds
    QString path;
    QString folder;
    {
        auto pipe = platform::platform().serve_config_once(QStringLiteral("mossgate-config-1-2"), content);
        path = pipe->path();
        folder = QFileInfo(path).absolutePath();
        EXPECT_EQ(QFileInfo(path).fileName(), QStringLiteral("mossgate-config-1-2"));
        const auto others = QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup |
                            QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther;
        EXPECT_EQ(QFileInfo(folder).permissions() & others, QFileDevice::Permissions());
        QFile reader(path);
        ASSERT_TRUE(reader.open(QIODevice::ReadOnly));
        EXPECT_TRUE(reader.readAll() == content);  // read to the end: the server closed its side
    }
    EXPECT_FALSE(QFileInfo::exists(path));
    EXPECT_FALSE(QFileInfo::exists(folder));
}

TEST(ConfigPipe, ReleasingItEndsTheServingWhenNobodyCameOrTheReaderStalled) {
    QString unopened_path;
    {
        auto unopened = platform::platform().serve_config_once(QStringLiteral("never-opened"), "{}");
        unopened_path = unopened->path();
    }
    EXPECT_FALSE(QFileInfo::exists(unopened_path));

    auto stalled = platform::platform().serve_config_once(QStringLiteral("stalled"), large_content());
    QFile reader(stalled->path());
    ASSERT_TRUE(reader.open(QIODevice::ReadOnly));
    stalled.reset();  // returns although nobody reads the rest
    EXPECT_FALSE(QFileInfo::exists(reader.fileName()));
}

TEST(ConfigPipe, FoldersLeftByRunsThatAreGoneAreRemovedAndNothingElse) {
    QTemporaryDir base;
    ASSERT_TRUE(base.isValid());
    const testsupport::ScopedEnv runtime_dir("XDG_RUNTIME_DIR", QFile::encodeName(base.path()));
    QProcess ended;
    ended.start(QStringLiteral("true"), {});
    ASSERT_TRUE(ended.waitForStarted(5000));
    const QString gone = QString::number(ended.processId());
    ASSERT_TRUE(ended.waitForFinished(5000));
    const QString alive = QString::number(QCoreApplication::applicationPid());

    // A live pipe of this process: its folder names its maker.
    auto serving = platform::platform().serve_config_once(QStringLiteral("mossgate-config-1-2"), "{}");
    const QString serving_folder = QFileInfo(serving->path()).absolutePath();
    EXPECT_EQ(QFileInfo(serving_folder).absolutePath(), QFileInfo(base.path()).absoluteFilePath());
    EXPECT_TRUE(QFileInfo(serving_folder).fileName().startsWith("mossgate-" + alive + "-"));

    struct Case {
        QString folder;
        QStringList fifos;
        QStringList files;
        bool removed;
    };
    const Case cases[] = {
        {"mossgate-" + gone + "-aB3dE5", {"mossgate-config-" + gone + "-17"}, {}, true},
        {"mossgate-" + gone + "-aB3dE6", {}, {}, true},  // killed before its FIFO was made
        // The maker's id tells nothing (a run in another process-id namespace shows none): only a run's own
        // lock on its folder keeps it.
        {"mossgate-" + alive + "-aB3dE5", {"mossgate-config-" + alive + "-17"}, {}, true},
        // Folders of earlier versions name their maker only in the FIFO's name.
        {"mossgate-Xy12Zw", {"mossgate-config-" + gone + "-17"}, {}, true},
        {"mossgate-Xy12Zv", {"mossgate-config-" + alive + "-17"}, {}, false},
        {"mossgate-Xy12Zu", {}, {}, false},
        // Not a pipe folder of ours.
        {"mossgate-" + gone + "-aB3dE7", {"mossgate-config-" + gone + "-17"}, {"notes.txt"}, false},
        {"mossgate-notes", {}, {"notes.txt"}, false},
        {"mossgate-" + gone, {}, {}, false},
    };
    const QDir folder(base.path());
    for (const Case& c : cases) {
        ASSERT_TRUE(folder.mkdir(c.folder));
        for (const QString& fifo : c.fifos) {
            ASSERT_EQ(::mkfifo(QFile::encodeName(folder.filePath(c.folder + "/" + fifo)).constData(), 0600),
                      0);
        }
        for (const QString& file : c.files) {
            QFile plain(folder.filePath(c.folder + "/" + file));
            ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
        }
    }
    // A link is never followed into the folder it names.
    const QString linked = "mossgate-" + gone + "-aB3dE8";
    ASSERT_TRUE(QFile::link(folder.filePath(cases[0].folder), folder.filePath(linked)));

    EXPECT_EQ(platform::platform().remove_abandoned_config_pipes(), 4);
    for (const Case& c : cases) EXPECT_EQ(folder.exists(c.folder), !c.removed) << c.folder.toStdString();
    EXPECT_TRUE(QFileInfo(folder.filePath(linked)).isSymLink());
    EXPECT_TRUE(QFileInfo::exists(serving_folder));
}

// With no descriptor left to open the pipe's other side (a latency run took them all), the release still
// frees the server waiting for its reader, within its bound, and leaves neither the folder nor a descriptor.
TEST(ConfigPipe, ReleasedWithNoDescriptorLeftItStillEndsAndLeavesNothing) {
    QTemporaryDir base;
    ASSERT_TRUE(base.isValid());
    const testsupport::ScopedEnv runtime_dir("XDG_RUNTIME_DIR", QFile::encodeName(base.path()));
    const QByteArray found = testsupport::in_a_child([] {
        meet_the_pipes_type();
        const int before = open_descriptors();
        auto pipe = platform::platform().serve_config_once(QStringLiteral("mossgate-config-1-2"), "{}");
        // The server holds its place among the descriptors while it waits in its open.
        const QDeadlineTimer deadline(testsupport::FAIL_SAFE_MS);
        while (!a_thread_waits_in_open() && !deadline.hasExpired()) QThread::msleep(1);
        if (!a_thread_waits_in_open()) return QByteArray("the server never waited for its reader");
        std::vector<int> taken;
        if (QByteArray problem = use_up_descriptors(before, taken); !problem.isEmpty()) return problem;
        pipe.reset();
        for (const int fd : taken) ::close(fd);
        return descriptors_changed(before);
    });
    EXPECT_EQ(found.toStdString(), "");
    EXPECT_EQ(pipe_folders(base.path()).join(' ').toStdString(), "");
}

// A server that reaches its open only after the release gave up waiting for it (a busy machine held it back)
// still ends by itself and removes its folder, rather than waiting for ever: where the release could open the
// pipe's other side, and where no descriptor was left for that (the server's wake then came too early).
TEST(ConfigPipe, AServerThatReachesItsOpenAfterTheReleaseGaveUpStillEnds) {
    const struct {
        const char* name;
        bool descriptors_left;
        std::vector<sock_filter> held;  // where the server is held
    } cases[] = {
        {"held in its open, the other side open",
         true,
         {
             BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
             BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat, 0, 3),
             BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[2])),
             BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, O_WRONLY, 0, 1),
         }},
        // Every signal blocked in the thread that makes the pipe, so the server starts with its wake
        // blocked and is held where it lets it through.
        {"held before its open, no descriptor left",
         false,
         {
             BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
             BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_rt_sigprocmask, 0, 3),
             BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
             BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SIG_UNBLOCK, 0, 1),
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir base;
        ASSERT_TRUE(base.isValid());
        const testsupport::ScopedEnv runtime_dir("XDG_RUNTIME_DIR", QFile::encodeName(base.path()));
        const QByteArray found = testsupport::in_a_child([&] {
            meet_the_pipes_type();
            const int listener = testsupport::filter_calls(c.held, SECCOMP_RET_USER_NOTIF);
            if (listener < 0) return QByteArray("skip: no seccomp user notification here");
            sigset_t all;
            sigfillset(&all);
            if (!c.descriptors_left) pthread_sigmask(SIG_BLOCK, &all, nullptr);
            const int before = open_descriptors();
            auto pipe = platform::platform().serve_config_once(QStringLiteral("mossgate-config-1-2"), "{}");
            seccomp_notif held{};
            if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &held) != 0)
                return QByteArray("the server was never held");
            std::vector<int> taken;
            if (!c.descriptors_left) {
                if (QByteArray problem = use_up_descriptors(before, taken); !problem.isEmpty())
                    return problem;
            }
            pipe.reset();
            for (const int fd : taken) ::close(fd);
            seccomp_notif_resp go_on{};
            go_on.id = held.id;
            go_on.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
            if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &go_on) != 0)
                return QByteArray("not let through");
            ::close(listener);
            const QDeadlineTimer deadline(testsupport::FAIL_SAFE_MS / 2);
            while (!pipe_folders(base.path()).isEmpty() && !deadline.hasExpired()) QThread::msleep(5);
            return pipe_folders(base.path()).isEmpty() ? QByteArray()
                                                       : QByteArray("the server waits for ever");
        });
        if (found.startsWith("skip: ")) GTEST_SKIP() << found.mid(6).toStdString();
        EXPECT_EQ(found.toStdString(), "");
        EXPECT_EQ(pipe_folders(base.path()).join(' ').toStdString(), "");
    }
}

// A pipe whose serving thread cannot start (the user's process limit is reached) throws and leaves neither
// its folder nor a descriptor behind.
TEST(ConfigPipe, AServerThatCannotStartLeavesNothing) {
    QTemporaryDir base;
    ASSERT_TRUE(base.isValid());
    // The limit binds no process of root's: the child runs as nobody.
    constexpr unsigned NOBODY = 65534;
    if (::geteuid() == 0) ASSERT_EQ(::chown(QFile::encodeName(base.path()).constData(), NOBODY, NOBODY), 0);
    const testsupport::ScopedEnv runtime_dir("XDG_RUNTIME_DIR", QFile::encodeName(base.path()));
    const QByteArray found = testsupport::in_a_child([] {
        if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(NOBODY, NOBODY, NOBODY) != 0 ||
                                 ::setresuid(NOBODY, NOBODY, NOBODY) != 0)) {
            return QByteArray("cannot become nobody");
        }
        const rlimit none{0, 0};
        if (::setrlimit(RLIMIT_NPROC, &none) != 0) return QByteArray("no process limit");
        const int before = open_descriptors();
        try {
            platform::platform().serve_config_once(QStringLiteral("mossgate-config-1-2"), "{}");
            return QByteArray("served without a thread");
        } catch (const std::runtime_error&) {
        }
        return descriptors_changed(before);
    });
    EXPECT_EQ(found.toStdString(), "");
    EXPECT_EQ(pipe_folders(base.path()).join(' ').toStdString(), "");
}
