// Nothing in the runtime folder is reached through a link, at any level, by the user's own program and by the
// elevated copy (root acting for the user who owns the folder): a link planted at one of its folders leads
// nowhere, a file read there is only ever the user's own regular file, read without waiting on a pipe, and a
// lock that another process holds stays, whoever owns it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mossgate/files.h"
#include "mossgate/logging_utils.h"
#include "mossgate/paths.h"
#include "mossgate/platform/platform.h"
#include "mossgate/services/runtime_resources.h"
#include "support/call_filter.h"
#include "support/in_a_child.h"
#include "support/invoked_by.h"
#include "support/temp_app_paths.h"
#include "support/test_files.h"

using namespace mossgate;
using namespace mossgate::testsupport;

namespace {

// The user "nobody", who owns the runtime folder of an elevated copy's test.
constexpr unsigned NOBODY_UID = 65534;

// Every entry below `folder` with its content, owner and rights, one line each, to compare before and after.
std::vector<std::string> snapshot(const QString& folder) {
    std::vector<std::string> entries;
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info(path);
        entries.push_back(
            QStringLiteral("%1 owner %2 rights %3: %4")
                .arg(QDir(folder).relativeFilePath(path))
                .arg(info.ownerId())
                .arg(static_cast<int>(info.permissions()), 0, 16)
                .arg(info.isFile() ? QString::fromUtf8(read_file(path)) : QStringLiteral("<folder>"))
                .toStdString());
    }
    std::sort(entries.begin(), entries.end());
    return entries;
}

// A folder outside the runtime folder that belongs to whoever runs the test (root in CI), holding files of
// its own, as root's folders a planted link would lead to.
void make_victim(const QString& folder) {
    ASSERT_TRUE(QDir(folder).removeRecursively());
    ASSERT_TRUE(QDir().mkpath(folder));
    for (const char* name :
         {"mossgate.log", "ip.txt", "sing-box", "geoip-cn.srs", "us.png", "a.png", "setup.bin.part"}) {
        write_file(QDir(folder).filePath(QLatin1String(name)), QByteArray("root's own ") + name);
        ASSERT_TRUE(QFile::setPermissions(QDir(folder).filePath(QLatin1String(name)),
                                          QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    }
}

// A fresh runtime folder that belongs to `owner`.
void fresh_runtime(const AppPaths& paths, std::optional<unsigned> owner) {
    ASSERT_TRUE(QDir(paths.runtime_root).removeRecursively());
    ASSERT_TRUE(QDir().mkpath(paths.runtime_root));
    if (owner) ASSERT_EQ(::chown(QFile::encodeName(paths.runtime_root).constData(), *owner, *owner), 0);
}

void plant_link(const QString& at, const QString& to, std::optional<unsigned> owner) {
    ASSERT_TRUE(QDir().mkpath(QFileInfo(at).absolutePath()));
    if (owner) {
        ASSERT_EQ(::chown(QFile::encodeName(QFileInfo(at).absolutePath()).constData(), *owner, *owner), 0);
    }
    ASSERT_TRUE(QFile::link(to, at));
    if (owner) ASSERT_EQ(::lchown(QFile::encodeName(at).constData(), *owner, *owner), 0);
}

}  // namespace

TEST(RuntimeFolderWalk, ALinkAtAnyFolderOfTheRuntimeFolderLeadsNowhere) {
    QTemporaryDir temp;
    const AppPaths paths = temp_app_paths(temp.path());
    const QString victim = temp.filePath(QStringLiteral("outside/roots-folder"));
    write_file(join_path(paths.source_core_dir, SINGBOX_EXECUTABLE_NAME), "the core");
    write_file(join_path(paths.source_core_dir, QStringLiteral("geoip-cn.srs")), "the rules");
    write_file(join_path(paths.source_core_dir, QStringLiteral("ip.txt")), "the addresses");
    const QString updates = join_path(paths.runtime_root, QStringLiteral("updates"));
    const auto write_below = [](const QString& folder, const char* name) {
        make_private_folder(folder);
        write_file_atomic(join_path(folder, QLatin1String(name)), "the user's");
    };
    // The start-up's own work, then the writes that go into the folder.
    const auto work = [&] {
        RuntimeResourceManager(paths).ensure();
        {
            RotatingFileSink sink(join_path(paths.logs_dir, QStringLiteral("mossgate.log")), 60, 2);
            const std::string name = "mossgate.tests";
            const std::string text = "a record long enough to rotate the log at once";
            for (int i = 0; i < 3; ++i) sink.log(spdlog::details::log_msg(name, spdlog::level::info, text));
        }
        write_below(paths.ads_cache_dir, "a.png");
        write_below(paths.flags_cache_dir, "us.png");
        write_below(updates, "setup.bin.part");
    };
    const char* folders[] = {"core", "logs", "ads", "ads/cache", "flags", "flags/cache", "updates"};
    for (const bool elevated : {false, true}) {
        if (elevated && ::geteuid() != 0) continue;
        std::optional<InvokedBy> user;
        if (elevated) user.emplace(NOBODY_UID);
        const std::optional<unsigned> owner =
            elevated ? std::optional<unsigned>(NOBODY_UID) : std::optional<unsigned>();
        const uint expected_owner = elevated ? NOBODY_UID : static_cast<uint>(::geteuid());
        for (const char* folder : folders) {
            SCOPED_TRACE(std::string(folder) + (elevated ? " as the elevated copy" : " as the user"));
            ASSERT_NO_FATAL_FAILURE(fresh_runtime(paths, owner));
            ASSERT_NO_FATAL_FAILURE(make_victim(victim));
            const std::vector<std::string> before = snapshot(victim);
            const QString planted = join_path(paths.runtime_root, QLatin1String(folder));
            ASSERT_NO_FATAL_FAILURE(plant_link(planted, victim, owner));

            work();

            EXPECT_EQ(snapshot(victim), before);
            const QFileInfo made(planted);
            EXPECT_FALSE(made.isSymLink());
            EXPECT_TRUE(made.isDir());
            EXPECT_EQ(made.ownerId(), expected_owner);
        }
    }
}

TEST(RuntimeFolderWalk, ARuleSetIsKeptOnlyAsTheUsersOwnRegularFile) {
    QTemporaryDir temp;
    const AppPaths paths = temp_app_paths(temp.path());
    const QString installed = join_path(paths.source_core_dir, QStringLiteral("geoip-cn.srs"));
    write_file(installed, "the installed rules", 1'700'000'000'000);
    const QString rules = join_path(paths.runtime_core_dir, QStringLiteral("geoip-cn.srs"));
    const QString elsewhere = temp.filePath(QStringLiteral("elsewhere.srs"));
    const struct {
        const char* name;
        std::function<void()> plant;
        bool kept;
    } cases[] = {
        {"a newer download of the user's is kept",
         [&] { write_file(rules, "the newer download", 1'800'000'000'000); }, true},
        {"a pipe", [&] { ASSERT_EQ(::mkfifo(QFile::encodeName(rules).constData(), 0600), 0); }, false},
        {"a hard link",
         [&] {
             write_file(elsewhere, "another name's rules", 1'800'000'000'000);
             ASSERT_EQ(::link(QFile::encodeName(elsewhere).constData(), QFile::encodeName(rules).constData()),
                       0);
         },
         false},
        {"a folder holding a link to another file and a folder of its own",
         [&] {
             write_file(elsewhere, "another name's rules", 1'800'000'000'000);
             ASSERT_TRUE(QDir().mkpath(join_path(rules, QStringLiteral("inner"))));
             write_file(join_path(rules, QStringLiteral("inner/rules")), "kept in the folder");
             ASSERT_TRUE(QFile::link(elsewhere, join_path(rules, QStringLiteral("inner/link"))));
             ASSERT_TRUE(QFile::link(temp.path(), join_path(rules, QStringLiteral("up"))));
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(fresh_runtime(paths, std::nullopt));
        paths.ensure();
        QFile::remove(elsewhere);
        c.plant();
        RuntimeResourceManager(paths).ensure();
        // Looked at before it is read: a pipe kept at the name would hold the read.
        ASSERT_TRUE(QFileInfo(rules).isFile());
        EXPECT_EQ(QFileInfo(rules).ownerId(), ::geteuid());
        EXPECT_EQ(read_file(rules), c.kept ? "the newer download" : "the installed rules");
        if (QFileInfo::exists(elsewhere)) EXPECT_EQ(read_file(elsewhere), "another name's rules");
        // What the folder's links led to is left as it was.
        EXPECT_TRUE(QFileInfo(installed).isFile());
    }
}

TEST(RuntimeFolderWalk, AFileIsReadOnlyAsTheUsersOwnRegularFileAndNeverWaitedOn) {
    QTemporaryDir temp;
    const AppPaths paths = temp_app_paths(temp.path());
    const QString secret = temp.filePath(QStringLiteral("outside/secret"));
    const QString name = paths.state_file;
    const struct {
        const char* name;
        std::function<void()> plant;
        bool read;
    } cases[] = {
        {"the user's regular file", [&] { write_file(name, "the user's"); }, true},
        {"a link to another file", [&] { ASSERT_TRUE(QFile::link(secret, name)); }, false},
        {"a pipe", [&] { ASSERT_EQ(::mkfifo(QFile::encodeName(name).constData(), 0600), 0); }, false},
        {"a folder", [&] { ASSERT_TRUE(QDir().mkpath(name)); }, false},
        {"a file of another user",
         [&] {
             write_file(name, "another user's");
             ASSERT_EQ(::chown(QFile::encodeName(name).constData(), NOBODY_UID + 1, NOBODY_UID + 1), 0);
         },
         false},
        {"a file below a linked folder",
         [&] {
             write_file(temp.filePath(QStringLiteral("outside/state.json")), "through a link");
             ASSERT_TRUE(QFile::link(temp.filePath(QStringLiteral("outside")),
                                     join_path(paths.runtime_root, QStringLiteral("logs"))));
         },
         false},
    };
    write_file(secret, "root's secret");
    for (const auto& c : cases) {
        if (std::string(c.name) == "a file of another user" && ::geteuid() != 0) continue;
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(fresh_runtime(paths, std::nullopt));
        paths.ensure();
        ASSERT_TRUE(QDir(paths.logs_dir).removeRecursively());
        c.plant();
        const QString target = std::string(c.name) == "a file below a linked folder"
                                   ? join_path(paths.logs_dir, QStringLiteral("state.json"))
                                   : name;
        const platform::PrivateFileRead read = platform::read_private_file(target, 1024);
        if (c.read) {
            EXPECT_EQ(read.outcome, platform::PrivateFileRead::Outcome::Read);
            EXPECT_EQ(read.content, "the user's");
        } else {
            EXPECT_EQ(read.outcome, platform::PrivateFileRead::Outcome::Refused);
            EXPECT_TRUE(read.content.isEmpty());
            EXPECT_EQ(read.reason.find("secret"), std::string::npos);
            EXPECT_EQ(read.reason.find("through a link"), std::string::npos);
        }
    }
}

TEST(RuntimeFolderWalk, AReadTakesWhatTheFileHoldsNotItsCap) {
    QTemporaryDir temp;
    const QString path = temp.filePath(QStringLiteral("state.json"));
    write_file(path, "{}");
    // A cap no memory could hold: reserving it fails, reading the two bytes the file holds does not.
    const qint64 cap = std::numeric_limits<qint64>::max() / 4;
    EXPECT_EQ(read_file_up_to(path, cap), "{}");
    write_file(path, QByteArray(65, 'x'));
    EXPECT_THROW(read_file_up_to(path, 64), std::runtime_error);
    EXPECT_EQ(read_file_up_to(path, 65), QByteArray(65, 'x'));
}

TEST(RuntimeFolderWalk, ALockAnotherProcessHoldsIsNeverReplacedWhoeverOwnsIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "plants files of other users: needs root";
    QTemporaryDir temp;
    const AppPaths paths = temp_app_paths(temp.path());
    const QString lock = join_path(paths.runtime_root, QStringLiteral("mossgate.lock"));
    const struct {
        const char* name;
        std::optional<unsigned> invoking;  // the copy runs elevated for this user
        unsigned folder_owner;
        unsigned lock_owner;
    } cases[] = {
        {"the user's copy, a lock of another user", std::nullopt, 0, NOBODY_UID},
        {"the elevated copy, a lock of root's", NOBODY_UID, NOBODY_UID, 0},
        {"the elevated copy, a lock of a third user", NOBODY_UID, NOBODY_UID, NOBODY_UID - 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(fresh_runtime(paths, c.folder_owner));
        std::optional<InvokedBy> user;
        if (c.invoking) user.emplace(*c.invoking);
        paths.ensure();
        write_file(lock, "777 elevated\n");
        ASSERT_EQ(::chown(QFile::encodeName(lock).constData(), c.lock_owner, c.lock_owner), 0);
        // Held by another open file, as a running copy holds it.
        const int holder = ::open(QFile::encodeName(lock).constData(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(holder, 0);
        ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
        struct stat before{};
        ASSERT_EQ(::fstat(holder, &before), 0);

        EXPECT_EQ(platform::try_lock_file(lock, "4242\n"), nullptr);

        struct stat after{};
        ASSERT_EQ(::lstat(QFile::encodeName(lock).constData(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_uid, c.lock_owner);
        EXPECT_EQ(read_file(lock), "777 elevated\n");
        ::close(holder);
        // Once nobody holds it, an unfit lock goes and the copy's own takes its place.
        const std::unique_ptr<platform::FileLock> taken = platform::try_lock_file(lock, "4242\n");
        ASSERT_NE(taken, nullptr);
        EXPECT_EQ(QFileInfo(lock).ownerId(), c.invoking.value_or(0));
        EXPECT_EQ(read_file(lock), "4242\n");
    }
}

namespace {

// What a child reports when the system would not let it refuse the call: the test cannot be made here.
constexpr char NO_REFUSAL[] = "the system does not let a process refuse its own calls";

// Runs `work` in a child process in which every rename that must not replace (renameat2 with
// RENAME_NOREPLACE) is refused with `error`, as a file system without it (NFS, CIFS, many FUSE ones) refuses
// it; `at_refusal` runs just before each refusal is given, as another process would act at that moment. Gives
// what `work` reported (empty when all was well), or NO_REFUSAL.
QByteArray with_no_replace_refused(int error, const std::function<void()>& at_refusal,
                                   const std::function<QByteArray()>& work) {
    return testsupport::in_a_child([&]() -> QByteArray {
        const int listener = testsupport::filter_calls(
            {
                BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
                BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_renameat2, 0, 3),
                BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[4])),
                BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, RENAME_NOREPLACE, 0, 1),
            },
            SECCOMP_RET_USER_NOTIF);
        if (listener < 0) return NO_REFUSAL;
        // Answers the refused calls; it ends with the child.
        std::thread([listener, error, &at_refusal] {
            for (;;) {
                seccomp_notif call{};
                if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &call) != 0) {
                    if (errno == EINTR || errno == ENOENT) continue;
                    return;
                }
                at_refusal();
                seccomp_notif_resp answer{};
                answer.id = call.id;
                answer.error = -error;
                ::ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &answer);
            }
        }).detach();
        try {
            return work();
        } catch (const std::exception& failure) {
            return QByteArray("threw: ") + failure.what();
        }
    });
}

}  // namespace

// Where the file system refuses a rename that must not replace (EINVAL on NFS, CIFS and many FUSE homes;
// ENOSYS from a kernel without the call, which the C library reports as EINVAL), the lock is still made, and
// a lock another copy put at the name at that very moment stays as it is: the copy then runs without the
// lock, as a second copy does.
TEST(RuntimeFolderWalk, TheLockIsMadeWhereTheFileSystemCannotRenameWithoutReplacing) {
    QTemporaryDir temp;
    const QString lock = temp.filePath(QStringLiteral("mossgate.lock"));
    const QByteArray lock_name = QFile::encodeName(lock);
    const auto lone_entry = [&temp] {
        const QStringList names =
            QDir(temp.path())
                .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        return names == QStringList{QStringLiteral("mossgate.lock")}
                   ? QByteArray()
                   : "the folder holds " + names.join(' ').toLocal8Bit() + "\n";
    };
    // Whether another open of the file is refused the lock, as another copy would be.
    const auto held = [&lock_name] {
        const int other = ::open(lock_name.constData(), O_RDONLY | O_CLOEXEC);
        const bool refused = other >= 0 && ::flock(other, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
        if (other >= 0) ::close(other);
        return refused;
    };
    for (const int error : {EINVAL, ENOSYS}) {
        SCOPED_TRACE(std::strerror(error));
        {
            SCOPED_TRACE("nothing at the name");
            QFile::remove(lock);
            const QByteArray problems = with_no_replace_refused(
                error, [] {},
                [&] {
                    QByteArray found;
                    const std::unique_ptr<platform::FileLock> taken = platform::try_lock_file(lock, "4242\n");
                    if (!taken) return QByteArray("no lock\n");
                    if (read_file(lock) != "4242\n") found += "note: " + read_file(lock) + "\n";
                    found += lone_entry();
                    struct stat made{};
                    if (::lstat(lock_name.constData(), &made) != 0 || !S_ISREG(made.st_mode) ||
                        made.st_nlink != 1)
                        found += "the lock is not a regular file with one name\n";
                    if (!held()) found += "the lock is not held\n";
                    // Held by this process now: a second attempt finds it so and leaves it.
                    if (platform::try_lock_file(lock, "5555\n") != nullptr) found += "locked twice\n";
                    struct stat after{};
                    if (::lstat(lock_name.constData(), &after) != 0 || after.st_ino != made.st_ino)
                        found += "the held lock was replaced\n";
                    return found;
                });
            if (problems == NO_REFUSAL) GTEST_SKIP() << NO_REFUSAL;
            EXPECT_EQ(problems.toStdString(), "");
        }
        {
            SCOPED_TRACE("another copy takes the name as the rename is refused");
            QFile::remove(lock);
            ino_t other_copys = 0;
            const auto take_name = [&] {
                const int fd = ::open(lock_name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
                if (fd < 0) return;
                [[maybe_unused]] const ssize_t written = ::write(fd, "1 other\n", 8);
                ::flock(fd, LOCK_EX | LOCK_NB);
                struct stat info{};
                ::fstat(fd, &info);
                other_copys = info.st_ino;
                // Held for as long as the child runs.
            };
            const QByteArray problems = with_no_replace_refused(error, take_name, [&] {
                QByteArray found;
                if (platform::try_lock_file(lock, "4242\n") != nullptr) found += "locked a held name\n";
                struct stat now{};
                if (::lstat(lock_name.constData(), &now) != 0 || now.st_ino != other_copys)
                    found += "the other copy's lock was replaced\n";
                if (read_file(lock) != "1 other\n") found += "note: " + read_file(lock) + "\n";
                return found + lone_entry();
            });
            EXPECT_EQ(problems.toStdString(), "");
        }
    }
}
