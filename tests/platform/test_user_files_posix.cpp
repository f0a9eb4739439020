// Files the user names are read as the user: an elevated copy (root acting for a user) has a reader with the
// user's identity open them, and both copies take only regular files within bounds, never waiting on what
// stands at the name.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <optional>
#include <string>

#include "mossgate/platform/platform.h"
#include "support/invoked_by.h"
#include "support/test_files.h"

using namespace mossgate;
using namespace mossgate::testsupport;

namespace {

// The id InvokedBy is given, and both the owner and the group that give_to_nobody sets.
constexpr unsigned NOBODY = 65534;

// Needs root. lchown changes a symbolic link itself, not its target. A failed ASSERT returns only
// from this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to end the test too.
void give_to_nobody(const QString& path) {
    ASSERT_EQ(::lchown(QFile::encodeName(path).constData(), NOBODY, NOBODY), 0) << path.toStdString();
}

}  // namespace

// Reads each path in the table with a bound of 64 bytes, first under the tester's own identity and
// then, if the tester is root, again under InvokedBy. A root run checks six cases in the first
// pass and all seven in the second.
TEST(UserFilesPosix, OnlyARegularFileTheUserMayReadWithinTheBoundIsRead) {
    QTemporaryDir temp;
    // QTemporaryDir makes a folder only its owner may enter. The execute bits let another user
    // reach the names inside; without them every elevated read would be denied.
    ASSERT_TRUE(QFile::setPermissions(temp.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                                       QFile::ExeGroup | QFile::ExeOther));
    const QString users = temp.filePath("users.pem");
    write_file(users, "the user's");
    const QString roots = temp.filePath("roots.pem");
    write_file(roots, "root's own");
    // Left out of the hand-over below, so in a root run it stays root's and closed to everyone
    // else.
    ASSERT_TRUE(QFile::setPermissions(roots, QFile::ReadOwner | QFile::WriteOwner));
    const QString large = temp.filePath("large.pem");
    // One byte over the bound of 64 passed to read_user_file.
    write_file(large, QByteArray(65, 'x'));
    const QString pipe = temp.filePath("pipe");
    ASSERT_EQ(::mkfifo(QFile::encodeName(pipe).constData(), 0600), 0);
    const QString folder = temp.filePath("folder");
    ASSERT_TRUE(QDir().mkdir(folder));
    // Only root can give them away: the elevated copy reads them as nobody, a user's copy as the tester.
    const bool root = ::geteuid() == 0;
    if (root) {
        for (const QString& path : {users, large, pipe, folder})
            ASSERT_NO_FATAL_FAILURE(give_to_nobody(path));
    }
    const struct {
        const char* name;
        QString path;
        std::optional<QByteArray> content;  // nothing: refused with `error`
        const char* error;
        // Set where the refusal depends on who reads: the tester owns roots.pem and could read it.
        bool elevated_only;
    } cases[] = {
        {"the user's file", users, QByteArray("the user's"), "", false},
        {"a file only root may read", roots, std::nullopt, "Permission denied", true},
        {"a file above the bound", large, std::nullopt, "larger than 64 bytes", false},
        {"/dev/zero", QStringLiteral("/dev/zero"), std::nullopt, "not a regular file", false},
        // No writer ever comes: a reader that waited for one would never return.
        {"a pipe", pipe, std::nullopt, "not a regular file", false},
        {"a folder", folder, std::nullopt, "not a regular file", false},
        {"nothing", temp.filePath("missing"), std::nullopt, "No such file or directory", false},
    };
    for (const bool elevated : {false, true}) {
        if (elevated && !root) continue;
        // Built inside the outer loop, so the identity covers one whole pass and ends with it.
        std::optional<InvokedBy> user;
        if (elevated) user.emplace(NOBODY);
        for (const auto& c : cases) {
            if (c.elevated_only && !elevated) continue;
            SCOPED_TRACE(std::string(c.name) + (elevated ? " as the elevated copy" : " as the user"));
            const auto read = platform::system_platform().read_user_file(c.path, 64);
            // Comparing the optionals also checks that a refused file yields no content at all,
            // not even an empty one.
            EXPECT_EQ(read.content, c.content);
            EXPECT_EQ(read.error.toStdString(), c.error);
        }
    }
}

// Fills a folder with entries to read, to skip and to report, then reads it as another user under
// three sets of bounds.
TEST(UserFilesPosix, AFoldersRegularFilesAreReadOnceWithinTheBounds) {
    if (::geteuid() != 0) GTEST_SKIP() << "reads as another user: needs root";
    QTemporaryDir temp;
    ASSERT_TRUE(QFile::setPermissions(temp.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                                       QFile::ExeGroup | QFile::ExeOther));
    const QDir folder(temp.filePath("certs"));
    ASSERT_TRUE(QDir().mkdir(folder.path()));
    write_file(folder.filePath("a.pem"), "first");
    write_file(folder.filePath("b.pem"), "second");
    ASSERT_TRUE(QFile::link(folder.filePath("a.pem"), folder.filePath("1a2b3c4d.0")));
    // This file, the pipe and the sub-folder are expected in neither the files nor the problems.
    write_file(folder.filePath(".hidden"), "hidden");
    write_file(folder.filePath("large.pem"), QByteArray(65, 'x'));
    ASSERT_EQ(::mkfifo(QFile::encodeName(folder.filePath("pipe")).constData(), 0600), 0);
    ASSERT_TRUE(QDir().mkdir(folder.filePath("sub")));
    // Hidden brings in the dot file and System the pipe; without these filters both would stay
    // root's.
    for (const QString& name :
         folder.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot))
        ASSERT_NO_FATAL_FAILURE(give_to_nobody(folder.filePath(name)));
    ASSERT_NO_FATAL_FAILURE(give_to_nobody(folder.path()));
    // Root's own file among them: the user may not read it.
    write_file(folder.filePath("root.pem"), "root's own");
    // Created after the hand-over loop, so it keeps root as its owner.
    ASSERT_TRUE(QFile::setPermissions(folder.filePath("root.pem"), QFile::ReadOwner | QFile::WriteOwner));

    // Stays in force to the end of the test, so it covers all three folder reads.
    InvokedBy user(NOBODY);
    // The first bound is bytes per file, which large.pem exceeds by one; the second is the number
    // of files, lowered to 1 further down.
    const auto read = platform::system_platform().read_user_folder(folder.path(), {64, 8, 1024});
    QStringList names;
    QByteArray contents;
    for (const auto& file : read.files) {
        names.append(file.name);
        contents += file.content + ' ';
    }
    // The link and its target are one file: whichever comes first is read.
    EXPECT_TRUE(names == QStringList({"1a2b3c4d.0", "b.pem"}) || names == QStringList({"a.pem", "b.pem"}))
        << names.join(' ').toStdString();
    // The same text whichever name was taken; reading both link and target would give "first first
    // second ".
    EXPECT_EQ(contents, "first second ");
    QStringList problems = read.problems;
    // Sorted so that the order in which problems are reported does not matter, while the order of
    // the files above does.
    problems.sort();
    EXPECT_EQ(problems.join('\n').toStdString(),
              "large.pem: larger than 64 bytes\nroot.pem: Permission denied");

    const auto few = platform::system_platform().read_user_folder(folder.path(), {64, 1, 1024});
    EXPECT_EQ(few.files.size(), 1u);
    // Looks for the message anywhere, since problems of single files may stand beside it.
    EXPECT_TRUE(few.problems.join('\n').contains("more than 1 files"))
        << few.problems.join('\n').toStdString();
    const auto missing = platform::system_platform().read_user_folder(temp.filePath("missing"), {});
    EXPECT_TRUE(missing.files.empty());
    // A failure of the folder itself carries no name in front, unlike those of its entries.
    EXPECT_EQ(missing.problems, QStringList{"No such file or directory"});
}
