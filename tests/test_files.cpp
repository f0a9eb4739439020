// The one writer of rewritten data files: it follows no planted link, and each failure names the path and
// the system's reason while the old file stays as it was.
#include "support/test_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <functional>
#include <optional>
#include <string>

#include "mossgate/files.h"
#include "mossgate/platform/platform.h"
#include "support/scratch_mount.h"

using namespace mossgate;
using testsupport::read_file;
using testsupport::write_file;

namespace {

// The failure that `write` throws, or nothing when it succeeds.
std::optional<FileWriteError> failure_of(const std::function<void()>& write) {
    // Only FileWriteError is turned into a value; any other exception passes through and fails the
    // calling test.
    try {
        write();
    } catch (const FileWriteError& error) {
        return error;
    }
    return std::nullopt;
}

// Path and reason are compared apart from the full sentence, so a caller that shows them
// separately can rely on both. The ASSERT leaves this helper only: the calling test goes on to its
// next check.
void expect_failure(const std::function<void()>& write, const std::string& what, const QString& path,
                    const QString& reason) {
    const std::optional<FileWriteError> failure = failure_of(write);
    ASSERT_TRUE(failure) << "no failure for " << what;
    EXPECT_EQ(std::string(failure->what()), what);
    EXPECT_EQ(failure->path(), path);
    EXPECT_EQ(failure->reason(), reason);
}

// Qt's User flags tell what the current user may do, not what is stored in the mode, so they are
// masked out. A file with mode 0600 then gives just ReadOwner and WriteOwner, which can be
// compared exactly.
QFileDevice::Permissions owner_bits(const QString& path) {
    return QFile::permissions(path) &
           ~QFileDevice::Permissions(QFileDevice::ReadUser | QFileDevice::WriteUser | QFileDevice::ExeUser);
}

TEST(WriteFileAtomic, PlantedLinksAreNeverFollowed) {
    QTemporaryDir temp;
    const QString folder = temp.filePath(QStringLiteral("runtime"));
    const QString target = folder + QStringLiteral("/state.json");
    const QString victim = temp.filePath(QStringLiteral("outside/victim"));
    const QString missing = temp.filePath(QStringLiteral("outside/not-there"));
    // Each case plants one link at a name that the writer uses, either its final name or the .tmp
    // name beside it. The dangling link matters on its own, because opening it for creation would
    // make a new file where it points.
    const struct {
        const char* name;
        QString link;
        QString leads_to;
    } cases[] = {
        {"a link at the temporary name", target + QStringLiteral(".tmp"), victim},
        {"a dangling link at the temporary name", target + QStringLiteral(".tmp"), missing},
        {"a link at the target", target, victim},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The folder is rebuilt for every case so that no link or saved file of the previous one
        // remains. On the first pass there is no folder yet, and removeRecursively still returns
        // true.
        ASSERT_TRUE(QDir(folder).removeRecursively());
        ASSERT_TRUE(QDir().mkpath(folder));
        write_file(victim, "not yours");
        // Group and others get read access so that narrowing the rights through a link would show
        // up as a change. With a victim already at 0600 such a change would go unseen.
        ASSERT_TRUE(QFile::setPermissions(victim, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                      QFileDevice::ReadGroup | QFileDevice::ReadOther));
        const QFileDevice::Permissions victim_rights = owner_bits(victim);
        ASSERT_TRUE(QFile::link(c.leads_to, c.link));

        write_file_atomic(target, "saved");

        EXPECT_EQ(read_file(victim), "not yours");
        EXPECT_EQ(owner_bits(victim), victim_rights);
        EXPECT_FALSE(QFileInfo::exists(missing));
        // The link itself must have been replaced by a regular file; reading the content alone
        // would not show this, since reading follows links.
        EXPECT_FALSE(QFileInfo(target).isSymLink());
        EXPECT_EQ(read_file(target), "saved");
        EXPECT_EQ(owner_bits(target), PRIVATE_FILE_PERMISSIONS);
        // Both checks are needed: exists() follows a link and is false for a dangling one, which
        // only isSymLink() then finds.
        EXPECT_FALSE(QFileInfo(target + QStringLiteral(".tmp")).exists());
        EXPECT_FALSE(QFileInfo(target + QStringLiteral(".tmp")).isSymLink());
    }
}

// What stands at the name between the clean-up and the creation is refused, never written through.
TEST(WriteFileAtomic, CreationRefusesAnythingAlreadyThere) {
    // create_new_file is called directly, without the clean-up that write_file_atomic does first,
    // so the things planted here are still in place when it runs.
    QTemporaryDir temp;
    const QString victim = temp.filePath(QStringLiteral("victim"));
    const QString missing = temp.filePath(QStringLiteral("not-there"));
    write_file(victim, "not yours");
    const QString file = temp.filePath(QStringLiteral("file.tmp"));
    write_file(file, "appeared");
    const QString link = temp.filePath(QStringLiteral("link.tmp"));
    ASSERT_TRUE(QFile::link(victim, link));
    const QString dangling = temp.filePath(QStringLiteral("dangling.tmp"));
    ASSERT_TRUE(QFile::link(missing, dangling));

    for (const QString& path : {file, link, dangling}) {
        SCOPED_TRACE(path.toStdString());
        try {
            QFile created;
            platform::create_new_file(created, path, PRIVATE_FILE_PERMISSIONS);
            ADD_FAILURE() << "written";
        } catch (const std::runtime_error& error) {
            // At this level the error carries the system's reason alone, without the path. The
            // dangling link gives the same answer as the file: the name is taken, whatever it
            // leads to.
            EXPECT_EQ(std::string(error.what()), "File exists");
        }
    }
    EXPECT_EQ(read_file(file), "appeared");
    EXPECT_EQ(read_file(victim), "not yours");
    EXPECT_FALSE(QFileInfo::exists(missing));
}

TEST(WriteFileAtomic, FailuresNameThePathAndTheSystemsReason) {
    QTemporaryDir temp;
    const QString folder = temp.filePath(QStringLiteral("runtime"));
    const QString target = folder + QStringLiteral("/state.json");
    const QString temporary = target + QStringLiteral(".tmp");
    const QString plain_file = temp.filePath(QStringLiteral("plain"));
    write_file(plain_file, "a file, not a folder");
    write_file(target, "old");

    // A folder in the target's place.
    const QString folder_target = folder + QStringLiteral("/vault.bin");
    // The folder is not empty, so it also stands for one whose content would be lost if it were
    // cleared away to make room.
    ASSERT_TRUE(QDir().mkpath(folder_target + QStringLiteral("/inside")));
    // The new content could be written beside the target and only the last step fails, so the
    // message says "replace" and names the target rather than the temporary file.
    expect_failure([&] { write_file_atomic(folder_target, "new"); },
                   "Cannot replace " + folder_target.toStdString() + ": Is a directory", folder_target,
                   QStringLiteral("Is a directory"));
    // A failed replacement must not leave its temporary file behind.
    EXPECT_FALSE(QFileInfo::exists(folder_target + QStringLiteral(".tmp")));

    // A folder at the temporary name is not removed; the target keeps its content.
    ASSERT_TRUE(QDir().mkpath(temporary));
    // This fails before the target is touched, so the message says "write" and names the temporary
    // path.
    expect_failure([&] { write_file_atomic(target, "new"); },
                   "Cannot write " + temporary.toStdString() + ": Is a directory", temporary,
                   QStringLiteral("Is a directory"));
    EXPECT_EQ(read_file(target), "old");

    // A file where a folder should be.
    const QString below_file = plain_file + QStringLiteral("/state.json");
    // The parent of this path is a plain file, so the temporary file cannot be created and is the
    // path named.
    expect_failure([&] { write_file_atomic(below_file, "new"); },
                   "Cannot write " + below_file.toStdString() + ".tmp: Not a directory",
                   below_file + QStringLiteral(".tmp"), QStringLiteral("Not a directory"));
    // The path named is the first folder that could not be made, plain/runtime, and not the longer
    // plain/runtime/logs that was asked for.
    expect_failure([&] { make_private_folder(plain_file + QStringLiteral("/runtime/logs")); },
                   "Cannot create folder " + plain_file.toStdString() + "/runtime: Not a directory",
                   plain_file + QStringLiteral("/runtime"), QStringLiteral("Not a directory"));
    // When the file stands at the requested name itself, the reason is the program's own wording
    // and not a system text.
    expect_failure([&] { make_private_folder(plain_file); },
                   "Cannot create folder " + plain_file.toStdString() + ": a file is in the way", plain_file,
                   QStringLiteral("a file is in the way"));
}

// Tests run as root, whom file modes do not stop: a small file system of its own shows a full disk and a
// read-only mount.
TEST(WriteFileAtomic, AFullDiskOrAReadOnlyMountKeepsTheOldFile) {
    QTemporaryDir temp;
    const QString disk = temp.filePath(QStringLiteral("disk"));
    ASSERT_TRUE(QDir().mkpath(disk));
    testsupport::ScratchMount mount(disk, 64);
    // Mounting needs rights that some environments do not give; the test is then skipped instead
    // of failing.
    if (!mount.mounted()) GTEST_SKIP() << "cannot mount a file system here";
    const QString target = disk + QStringLiteral("/state.json");
    // The old file has to be written while the disk still has room and accepts writes; both
    // failures below are judged by whether it survives.
    write_file_atomic(target, "old");

    // The 262144 bytes must be more than the mounted file system can hold. If the mount is made
    // larger, this size has to grow with it.
    expect_failure([&] { write_file_atomic(target, QByteArray(256 * 1024, 'x')); },
                   "Cannot write " + target.toStdString() + ".tmp: No space left on device",
                   target + QStringLiteral(".tmp"), QStringLiteral("No space left on device"));
    EXPECT_EQ(read_file(target), "old");
    // The partly written temporary file must go too, or it would keep the small disk full.
    EXPECT_FALSE(QFileInfo::exists(target + QStringLiteral(".tmp")));

    // This comes after the full-disk step, which needs a writable mount to reach its own error.
    ASSERT_TRUE(mount.make_read_only());
    expect_failure([&] { write_file_atomic(target, "new"); },
                   "Cannot write " + target.toStdString() + ".tmp: Read-only file system",
                   target + QStringLiteral(".tmp"), QStringLiteral("Read-only file system"));
    EXPECT_EQ(read_file(target), "old");
    const QString logs = disk + QStringLiteral("/logs");
    expect_failure([&] { make_private_folder(logs); },
                   "Cannot create folder " + logs.toStdString() + ": Read-only file system", logs,
                   QStringLiteral("Read-only file system"));
}

}  // namespace

namespace {

// What open_for_writing makes of each thing that may stand at the name, in both of its ways: a kept file
// of the user's goes on, anything else that can go is removed (never followed) and the file made afresh with
// a warning, and a folder is an error with its reason.
TEST(OpenForWriting, EachThingAtTheNameIsKeptReplacedOrRefused) {
    QTemporaryDir temp;
    const QString victim = temp.filePath(QStringLiteral("victim"));
    const QString name = temp.filePath(QStringLiteral("runtime-file"));
    // link and mkfifo are system calls that take the file name as encoded bytes, not as a QString.
    const QByteArray native = QFile::encodeName(name);
    // Fresh means a new private file holding only what is written now, Kept means the earlier
    // content followed by the new, and Refused means an error with the folder left in place.
    enum class Outcome { Fresh, Kept, Refused };
    struct Case {
        const char* name;
        std::function<void()> plant;
        platform::ExistingFile existing;
        Outcome outcome;
        bool warns;
    };
    // The trailing blank lets the appended "now" read as "earlier now". An ASSERT in these lambdas
    // ends only the lambda, so the test itself runs on after a failed plant.
    const auto own_file = [&] { write_file(name, "earlier "); };
    const auto link = [&] { ASSERT_TRUE(QFile::link(victim, name)); };
    const auto dangling = [&] { ASSERT_TRUE(QFile::link(temp.filePath(QStringLiteral("missing")), name)); };
    // A hard link looks like an ordinary file and isSymLink() is false for it. It shares its
    // content and rights with the victim, so only the checks on the victim show whether it was
    // written through.
    const auto hard_link = [&] {
        ASSERT_EQ(::link(QFile::encodeName(victim).constData(), native.constData()), 0);
    };
    // An ordinary blocking open of a pipe for writing waits until a reader comes, so a pipe must
    // be recognised and not simply opened.
    const auto pipe = [&] { ASSERT_EQ(::mkfifo(native.constData(), 0600), 0); };
    const auto folder = [&] { ASSERT_TRUE(QDir().mkpath(name + QStringLiteral("/inside"))); };
    using platform::ExistingFile;
    // A symbolic link warns in both ways. A hard link warns only under Keep, where the content was
    // meant to go on; under Replace a regular file was to be replaced anyway.
    const Case cases[] = {
        {"nothing, replace", [] {}, ExistingFile::Replace, Outcome::Fresh, false},
        {"nothing, keep", [] {}, ExistingFile::Keep, Outcome::Fresh, false},
        {"an own file, replace", own_file, ExistingFile::Replace, Outcome::Fresh, false},
        {"an own file, keep", own_file, ExistingFile::Keep, Outcome::Kept, false},
        {"a link, replace", link, ExistingFile::Replace, Outcome::Fresh, true},
        {"a link, keep", link, ExistingFile::Keep, Outcome::Fresh, true},
        {"a dangling link, keep", dangling, ExistingFile::Keep, Outcome::Fresh, true},
        {"a hard link, replace", hard_link, ExistingFile::Replace, Outcome::Fresh, false},
        {"a hard link, keep", hard_link, ExistingFile::Keep, Outcome::Fresh, true},
        {"a pipe, keep", pipe, ExistingFile::Keep, Outcome::Fresh, true},
        {"a folder, replace", folder, ExistingFile::Replace, Outcome::Refused, false},
        {"a folder, keep", folder, ExistingFile::Keep, Outcome::Refused, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Two removals are needed: the first clears a folder and also succeeds when none is there,
        // the second clears a file, link or pipe. Clearing comes before the victim is rewritten,
        // so that no hard link to it is left from the previous case.
        ASSERT_TRUE(QDir(name).removeRecursively());
        QFile::remove(name);
        write_file(victim, "not yours");
        const QFileDevice::Permissions victim_rights = owner_bits(victim);
        c.plant();

        WriteOpening how;
        how.existing = c.existing;
        // Appending makes the outcomes tell apart: a kept file ends as "earlier now", while a
        // replaced one must hold "now" alone even though append is set.
        how.append = true;
        QFile file;
        std::optional<std::string> warning;
        const std::optional<FileWriteError> failure =
            failure_of([&] { warning = open_for_writing(file, name, how); });
        // These checks stand before the branch for refusals so that they hold for every case.
        EXPECT_EQ(read_file(victim), "not yours");
        EXPECT_EQ(owner_bits(victim), victim_rights);
        if (c.outcome == Outcome::Refused) {
            ASSERT_TRUE(failure);
            EXPECT_EQ(std::string(failure->what()),
                      "Cannot write " + name.toStdString() + ": Is a directory");
            // Refusing must leave what is inside the folder untouched.
            EXPECT_TRUE(QFileInfo(name + QStringLiteral("/inside")).isDir());
            continue;
        }
        // The text after the assertion is evaluated only when it fails, so an empty failure is not
        // dereferenced here.
        ASSERT_FALSE(failure) << failure->what();
        write_all(file, name, "now");
        // Closing flushes buffered bytes; the content is read back by name below.
        file.close();
        EXPECT_EQ(warning.has_value(), c.warns);
        const QFileInfo made(name);
        EXPECT_FALSE(made.isSymLink());
        // isFile() is also true for a link to a file, so it needs the isSymLink() check beside it;
        // by itself it rules out a pipe.
        EXPECT_TRUE(made.isFile());
        EXPECT_EQ(read_file(name), c.outcome == Outcome::Kept ? "earlier now" : "now");
        // Private rights are required only of a file made afresh; nothing is asked here about
        // those of a kept one.
        if (c.outcome == Outcome::Fresh) EXPECT_EQ(owner_bits(name), PRIVATE_FILE_PERMISSIONS);
    }
}

}  // namespace
