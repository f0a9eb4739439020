// Handing a downloaded file to the desktop: only a regular file inside the given folder goes through.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "mossgate/platform/platform.h"
#include "mossgate/platform/portable.h"
#include "support/fake_platform.h"

using namespace mossgate;
using namespace mossgate::testsupport;

namespace {

// Checks, on real files in a temporary folder, which paths count as a regular file inside a given
// folder. SetUp builds the tree afresh for each test, with two folders beside the allowed one and
// links that lead in and out of it. One test asks the rule directly and compares canonical paths;
// the other goes through open_file on a fake platform, which also records the calls.
class OpenFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(temp.isValid());
        // mkpath creates missing parents, so "updates/sub" also makes "updates". "updates-old"
        // begins with the same letters, so a bare prefix comparison would let its files through.
        for (const char* folder : {"updates/sub", "updates-old", "elsewhere"}) {
            ASSERT_TRUE(QDir(temp.path()).mkpath(QString::fromLatin1(folder)));
        }
        for (const char* file :
             {"updates/Setup 1.4.exe", "updates/sub/inner.exe", "updates-old/x.exe", "elsewhere/evil.exe"}) {
            QFile out(path(file));
            ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        }
        // The target comes first, then the link's name: out-link.exe lies in "updates" but
        // resolves to "elsewhere".
        ASSERT_TRUE(QFile::link(path("elsewhere/evil.exe"), path("updates/out-link.exe")));
        ASSERT_TRUE(QFile::link(path("updates/Setup 1.4.exe"), path("updates/in-link.exe")));
        ASSERT_TRUE(QFile::link(path("elsewhere"), path("updates/folder-link")));
    }

    QString path(const char* relative) const { return temp.filePath(QString::fromUtf8(relative)); }

    QTemporaryDir temp;
};

}  // namespace

TEST_F(OpenFileTest, OnlyRegularFilesInsideTheFolderPass) {
    const QString updates = path("updates");
    const struct {
        QString file;
        QString folder;
        const char* expected;  // the canonical file handed over, relative to the test folder; null: refused
    } cases[] = {
        {path("updates/Setup 1.4.exe"), updates, "updates/Setup 1.4.exe"},
        {path("updates/sub/inner.exe"), updates + QStringLiteral("/"), "updates/sub/inner.exe"},
        {path("updates/sub/../Setup 1.4.exe"), updates, "updates/Setup 1.4.exe"},
        {path("updates/in-link.exe"), updates, "updates/Setup 1.4.exe"},
        {path("updates/out-link.exe"), updates, nullptr},
        {path("updates/folder-link/evil.exe"), updates, nullptr},
        {path("updates/../elsewhere/evil.exe"), updates, nullptr},
        {path("updates-old/x.exe"), updates, nullptr},
        {path("elsewhere/evil.exe"), updates, nullptr},
        {path("updates/missing.exe"), updates, nullptr},
        {path("updates/sub"), updates, nullptr},
        {updates, updates, nullptr},
        {QString(), updates, nullptr},
        {path("updates/Setup 1.4.exe"), QString(), nullptr},
        {path("updates/Setup 1.4.exe"), path("missing"), nullptr},
    };
    // The temporary folder may itself be reached through a link, so the expected paths start from
    // its canonical form.
    const QString root = QDir(temp.path()).canonicalPath();
    for (const auto& c : cases) {
        const auto handed = platform::regular_file_inside(c.file, c.folder);
        if (c.expected == nullptr) {
            EXPECT_FALSE(handed.has_value()) << c.file.toStdString();
        } else {
            // A refusal becomes "<refused>", which matches no expected path, so it fails readably.
            // For in-link.exe the result must be root + "/updates/Setup 1.4.exe", the link's
            // target.
            EXPECT_EQ(handed.value_or(QStringLiteral("<refused>")), root + QLatin1Char('/') + c.expected)
                << c.file.toStdString();
        }
    }
}

TEST_F(OpenFileTest, FakeRecordsEveryCallAndAppliesTheSameRule) {
    FakePlatform fake;
    ScopedPlatform scoped{fake};
    const QString updates = path("updates");
    EXPECT_TRUE(platform::platform().open_file(path("updates/Setup 1.4.exe"), updates));
    EXPECT_FALSE(platform::platform().open_file(path("elsewhere/evil.exe"), updates));
    // The path is one that passed above, so this refusal comes from the flag alone.
    fake.open_file_succeeds = false;
    EXPECT_FALSE(platform::platform().open_file(path("updates/Setup 1.4.exe"), updates));
    // Refused and failed calls count too; stopping here on a mismatch keeps index 1 in range.
    ASSERT_EQ(fake.opened_files.size(), 3u);
    EXPECT_EQ(fake.opened_files[1].path, path("elsewhere/evil.exe"));
    EXPECT_EQ(fake.opened_files[1].folder, updates);
}
