// One running copy per runtime folder: the lock, the show request of a second start, the elevated copy that
// waits for its starter to quit, and a lock file that cannot be used.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "mossgate/single_instance.h"
#include "support/temp_app_paths.h"
#include "support/test_files.h"

using namespace mossgate;
using namespace std::chrono_literals;

namespace {

QCoro::Task<> no_pause() {
    co_return;
}

class SingleInstanceTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(temp.isValid());
        paths = testsupport::temp_app_paths(temp.path());
        paths.ensure();
    }

    QString runtime_file(const QString& name) const { return QDir(paths.runtime_root).filePath(name); }

    // The holder's note: the lock file's first line. The file is never truncated, so a longer note of an
    // earlier holder may follow.
    QByteArray lock_note() const {
        QFile file(runtime_file(SingleInstance::LOCK_FILE_NAME));
        return file.open(QIODevice::ReadOnly) ? file.readLine() : QByteArray();
    }

    QTemporaryDir temp;
    AppPaths paths;
};

TEST_F(SingleInstanceTest, ASecondStartAsksTheRunningCopyToShowItsWindowAndEnds) {
    // Left by a copy that was killed: its lock is gone with it, its socket file is not.
    QFile stale_lock(runtime_file(SingleInstance::LOCK_FILE_NAME));
    ASSERT_TRUE(stale_lock.open(QIODevice::WriteOnly));
    stale_lock.write("999999 elevated\n");
    stale_lock.close();
    QFile stale_socket(runtime_file(SingleInstance::SOCKET_FILE_NAME));
    ASSERT_TRUE(stale_socket.open(QIODevice::WriteOnly));
    stale_socket.close();

    std::unique_ptr<SingleInstance> running = SingleInstance::acquire(paths, false);
    ASSERT_NE(running, nullptr);
    EXPECT_TRUE(running->holds_lock());
    EXPECT_TRUE(running->is_listening());
    EXPECT_EQ(lock_note(), QByteArray::number(QCoreApplication::applicationPid()) + '\n');
    QSignalSpy shows(running.get(), &SingleInstance::show_requested);

    for (int start = 1; start <= 2; ++start) {
        EXPECT_EQ(SingleInstance::acquire(paths, false), nullptr);
        ASSERT_TRUE(shows.count() >= start || shows.wait(5000)) << start;
        EXPECT_EQ(shows.count(), start);
    }
    EXPECT_EQ(lock_note(), QByteArray::number(QCoreApplication::applicationPid()) + '\n');

    // Once the running copy is gone the next start runs.
    running.reset();
    EXPECT_NE(SingleInstance::acquire(paths, false), nullptr);
}

TEST_F(SingleInstanceTest, AnElevatedRunningCopyTakesNoShowRequestsAndASecondStartOnlyEnds) {
    std::unique_ptr<SingleInstance> elevated = SingleInstance::acquire(paths, true);
    ASSERT_NE(elevated, nullptr);
    EXPECT_TRUE(elevated->holds_lock());
    EXPECT_FALSE(elevated->is_listening());
    EXPECT_TRUE(lock_note().endsWith(" elevated\n")) << lock_note().toStdString();

    // Whatever listens at the socket's place is not asked.
    QLocalServer listener;
    ASSERT_TRUE(listener.listen(runtime_file(SingleInstance::SOCKET_FILE_NAME)));
    EXPECT_EQ(SingleInstance::acquire(paths, false), nullptr);
    EXPECT_FALSE(listener.waitForNewConnection(0));
    EXPECT_FALSE(listener.hasPendingConnections());
}

TEST_F(SingleInstanceTest, AnElevatedCopyWaitsForItsStarterToQuitButNotForever) {
    struct Case {
        const char* name;
        int starter_quits_after;  // pauses; 0: never
        bool runs;
        int pauses;
    };
    const Case cases[] = {
        {"the starter quits", 3, true, 3},
        {"the starter stays", 0, false, 300},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<SingleInstance> starter = SingleInstance::acquire(paths, false);
        ASSERT_NE(starter, nullptr);
        std::vector<std::chrono::milliseconds> pauses;
        SingleInstance::Options options;
        options.pause = [&](std::chrono::milliseconds duration, CancelToken) {
            pauses.push_back(duration);
            if (static_cast<int>(pauses.size()) == c.starter_quits_after) starter.reset();
            return no_pause();
        };
        std::unique_ptr<SingleInstance> elevated = SingleInstance::acquire(paths, true, options);
        EXPECT_EQ(elevated != nullptr, c.runs);
        EXPECT_EQ(static_cast<int>(pauses.size()), c.pauses);
        std::chrono::milliseconds waited{0};
        for (const auto pause : pauses) waited += pause;
        EXPECT_LE(waited, 30s);
        if (elevated) EXPECT_FALSE(elevated->is_listening());
    }
}

TEST_F(SingleInstanceTest, ALockFileThatCannotBeUsedLeavesTheCopyRunningUnguarded) {
    const QString lock_path = runtime_file(SingleInstance::LOCK_FILE_NAME);
    const QString elsewhere = QDir(temp.path()).filePath(QStringLiteral("elsewhere"));
    struct Case {
        const char* name;
        std::function<void()> plant;
    };
    const Case cases[] = {
        {"a folder in its place", [&] { ASSERT_TRUE(QDir().mkpath(lock_path)); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QFile target(elsewhere);
        ASSERT_TRUE(target.open(QIODevice::WriteOnly));
        target.write("keep");
        target.close();
        c.plant();
        std::unique_ptr<SingleInstance> copy = SingleInstance::acquire(paths, false);
        ASSERT_NE(copy, nullptr);
        EXPECT_FALSE(copy->holds_lock());
        EXPECT_FALSE(copy->is_listening());
        ASSERT_TRUE(target.open(QIODevice::ReadOnly));
        EXPECT_EQ(target.readAll(), "keep");
        target.close();
        QFile::remove(lock_path);
        QDir(lock_path).removeRecursively();
    }
}

// A lock file that is not a regular file of the user's with no other name is replaced, never written
// through, and the guard holds; the user's own lock, which a running copy holds, is never replaced.
TEST_F(SingleInstanceTest, AnUnfitLockFileIsReplacedAndTheGuardHolds) {
    const QString lock_path = runtime_file(SingleInstance::LOCK_FILE_NAME);
    const QString elsewhere = QDir(temp.path()).filePath(QStringLiteral("elsewhere"));
    const QByteArray lock_name = QFile::encodeName(lock_path);
    struct Case {
        const char* name;
        std::function<void()> plant;
        bool needs_root = false;
    };
    const Case cases[] = {
        {"a link", [&] { ASSERT_TRUE(QFile::link(elsewhere, lock_path)); }},
        {"a dangling link",
         [&] { ASSERT_TRUE(QFile::link(QDir(temp.path()).filePath(QStringLiteral("missing")), lock_path)); }},
        {"a second name of another file",
         [&] { ASSERT_TRUE(::link(QFile::encodeName(elsewhere), lock_name) == 0); }},
        {"another user's file",
         [&] {
             testsupport::write_file(lock_path, "1 elevated\n");
             ASSERT_EQ(::chown(lock_name.constData(), 65534, 65534), 0);
         },
         true},
        {"a pipe", [&] { ASSERT_EQ(::mkfifo(lock_name.constData(), 0600), 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_root && ::geteuid() != 0) continue;
        QFile::remove(lock_path);
        QFile::remove(elsewhere);
        testsupport::write_file(elsewhere, "keep");
        ASSERT_TRUE(QFile::setPermissions(elsewhere, QFileDevice::ReadOwner | QFileDevice::WriteOwner));
        const QFileDevice::Permissions rights = QFile::permissions(elsewhere);
        c.plant();

        std::unique_ptr<SingleInstance> running = SingleInstance::acquire(paths, false);
        ASSERT_NE(running, nullptr);
        EXPECT_TRUE(running->holds_lock());
        EXPECT_EQ(testsupport::read_file(elsewhere), "keep");
        EXPECT_EQ(QFile::permissions(elsewhere), rights);
        struct stat made{};
        ASSERT_EQ(::lstat(lock_name.constData(), &made), 0);
        if (!S_ISREG(made.st_mode)) {
            ADD_FAILURE() << "not a regular file";  // nothing more to read there
            continue;
        }
        EXPECT_EQ(made.st_nlink, 1u);
        EXPECT_EQ(made.st_uid, ::geteuid());
        EXPECT_EQ(made.st_mode & 07777, 0600u);
        EXPECT_EQ(lock_note(), QByteArray::number(QCoreApplication::applicationPid()) + '\n');

        // The lock now in place is the running copy's: a second start keeps it and ends.
        EXPECT_EQ(SingleInstance::acquire(paths, false), nullptr);
        struct stat kept{};
        ASSERT_EQ(::lstat(lock_name.constData(), &kept), 0);
        EXPECT_EQ(kept.st_ino, made.st_ino);
    }
}

}  // namespace
