// The one-shot configuration pipe over a real FIFO.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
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
#include <functional>
#include <stdexcept>
#include <vector>

#include "mossgate/platform/platform.h"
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

// Runs `check` in a forked child, as in_a_child does, but gives up on a child that has not reported within
// the test's fail-safe (it is then ended): what a wait for ever in the child would otherwise do to the test.
QByteArray in_a_bounded_child(const std::function<QByteArray()>& check) {
    int report[2];
    if (::pipe(report) != 0) return "no pipe";
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(report[0]);
        const QByteArray found = check();
        [[maybe_unused]] const ssize_t written = ::write(report[1], found.constData(), found.size());
        ::_exit(0);
    }
    ::close(report[1]);
    QByteArray found;
    pollfd ready{report[0], POLLIN, 0};
    bool ended = false;
    while (!ended && ::poll(&ready, 1, testsupport::FAIL_SAFE_MS) > 0) {
        char buffer[512];
        const ssize_t n = ::read(report[0], buffer, sizeof buffer);
        if (n > 0) found.append(buffer, n);
        ended = n == 0 || (n < 0 && errno != EINTR);
    }
    ::close(report[0]);
    if (!ended) {
        ::kill(child, SIGKILL);
        found += "the child did not end in time";
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return found;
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
    const QByteArray found = in_a_bounded_child([] {
        const int before = open_descriptors();
        auto pipe = platform::platform().serve_config_once(QStringLiteral("mossgate-config-1-2"), "{}");
        // The server holds its place among the descriptors while it waits in its open.
        const QDeadlineTimer deadline(testsupport::FAIL_SAFE_MS);
        while (!a_thread_waits_in_open() && !deadline.hasExpired()) QThread::msleep(1);
        if (!a_thread_waits_in_open()) return QByteArray("the server never waited for its reader");
        const rlimit low{static_cast<rlim_t>(before + 16), static_cast<rlim_t>(before + 16)};
        if (::setrlimit(RLIMIT_NOFILE, &low) != 0) return QByteArray("no lower limit");
        std::vector<int> taken;
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
        if (errno != EMFILE) return QByteArray("descriptors not used up");
        pipe.reset();
        for (const int fd : taken) ::close(fd);
        const int after = open_descriptors();
        return after == before ? QByteArray()
                               : "descriptors before " + QByteArray::number(before) + ", after " +
                                     QByteArray::number(after);
    });
    EXPECT_EQ(found.toStdString(), "");
    EXPECT_EQ(pipe_folders(base.path()).join(' ').toStdString(), "");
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
        const int after = open_descriptors();
        return after == before ? QByteArray()
                               : "descriptors before " + QByteArray::number(before) + ", after " +
                                     QByteArray::number(after);
    });
    EXPECT_EQ(found.toStdString(), "");
    EXPECT_EQ(pipe_folders(base.path()).join(' ').toStdString(), "");
}
