/*
 * Pins how the application picks its runtime root, derives its folder and file paths from it, and
 * creates those folders. Most tests fill a FakePlatform with environment values, install it
 * through ScopedPlatform and then call _runtime_root() or build_paths(), so the machine's own
 * variables play no part. The last test uses the real environment instead: a child process gets a
 * private /etc/passwd, gives up root and reports back as bytes. Only the ensure() test checks
 * folders made on disk.
 */
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include "mossgate/paths.h"
#include "support/fake_platform.h"
#include "support/in_a_child.h"
#include "support/test_files.h"

using namespace mossgate;
using mossgate::testsupport::FakePlatform;
using mossgate::testsupport::ScopedPlatform;

TEST(Paths, RuntimeRootChoice) {
    // An override is trimmed, and one that is blank after trimming counts as unset: " \t " falls
    // through to LOCALAPPDATA. LOCALAPPDATA is taken as it stands, so " /padded " keeps its
    // spaces, and a set but empty value yields the relative "Mossgate" rather than the home
    // folder's fallback.
    const struct {
        std::optional<QString> override_root;
        std::optional<QString> local_app_data;
        QString expected;
    } cases[] = {
        {std::nullopt, QStringLiteral("/data/local"), QStringLiteral("/data/local/Mossgate")},
        {QStringLiteral(" \t "), QStringLiteral("/data/local"), QStringLiteral("/data/local/Mossgate")},
        {QStringLiteral("  /srv/my root  "), QStringLiteral("/data/local"), QStringLiteral("/srv/my root")},
        {QStringLiteral("relative/root"), std::nullopt, QStringLiteral("relative/root")},
        {std::nullopt, std::nullopt, QStringLiteral("/home/tester/AppData/Local/Mossgate")},
        {std::nullopt, QString(), QStringLiteral("Mossgate")},
        {std::nullopt, QStringLiteral(" /padded "), QStringLiteral(" /padded /Mossgate")},
    };
    for (const auto& c : cases) {
        FakePlatform fake;
        // nullopt leaves the variable unset, which differs from inserting an empty value: compare
        // the fifth and sixth rows.
        if (c.override_root)
            fake.environment_values.insert(QStringLiteral("MOSSGATE_RUNTIME_ROOT"), *c.override_root);
        if (c.local_app_data)
            fake.environment_values.insert(QStringLiteral("LOCALAPPDATA"), *c.local_app_data);
        ScopedPlatform scope(fake);
        EXPECT_EQ(_runtime_root(), c.expected) << c.expected.toStdString();
    }
}

TEST(Paths, HomeFolderIsNeededEvenWithLocalAppData) {
    FakePlatform fake;
    fake.environment_values.insert(QStringLiteral("LOCALAPPDATA"), QStringLiteral("/data/local"));
    // LOCALAPPDATA alone settles the runtime root, so the throw below comes from the missing home
    // folder.
    fake.home_folder_value.reset();
    ScopedPlatform scope(fake);
    EXPECT_THROW(build_paths(), std::runtime_error);
}

TEST(Paths, RecordLayoutInDevelopmentMode) {
    FakePlatform fake;
    fake.environment_values.insert(QStringLiteral("MOSSGATE_RUNTIME_ROOT"), QStringLiteral("/rt"));
    ScopedPlatform scope(fake);
    const AppPaths paths = build_paths();
    EXPECT_FALSE(_is_packaged());
    // The resource checks below only compare strings relative to workspace and would pass for a
    // wrong one; this ties it to a real source tree.
    EXPECT_TRUE(QFileInfo(paths.workspace + QStringLiteral("/src/mossgate")).isDir());
    EXPECT_EQ(paths.source_core_dir, paths.workspace + QStringLiteral("/core"));
    EXPECT_EQ(paths.template_dir, paths.workspace + QStringLiteral("/docs/config-templates"));
    EXPECT_EQ(paths.i18n_dir, paths.workspace + QStringLiteral("/src/mossgate/assets/i18n"));
    EXPECT_EQ(paths.flags_assets_dir, paths.workspace + QStringLiteral("/src/mossgate/assets/flags"));
    EXPECT_EQ(paths.icons_assets_dir, paths.workspace + QStringLiteral("/src/mossgate/assets/icons"));
    EXPECT_EQ(paths.runtime_root, QStringLiteral("/rt"));
    EXPECT_EQ(paths.runtime_core_dir, QStringLiteral("/rt/core"));
    EXPECT_EQ(paths.ads_cache_dir, QStringLiteral("/rt/ads/cache"));
    EXPECT_EQ(paths.flags_cache_dir, QStringLiteral("/rt/flags/cache"));
    EXPECT_EQ(paths.logs_dir, QStringLiteral("/rt/logs"));
    EXPECT_EQ(paths.state_file, QStringLiteral("/rt/state.json"));
    EXPECT_EQ(paths.vault_file, QStringLiteral("/rt/vault.bin"));
    EXPECT_EQ(paths.key_file, QStringLiteral("/rt/vault.key"));
    EXPECT_EQ(paths.cfst_result_file, QStringLiteral("/rt/core/result.csv"));
}

// A file where a folder belongs is anything but a folder of the user's: it goes, and the folder is made.
TEST(Paths, EnsureCreatesPrivateFoldersAndReplacesAFileInTheWay) {
    QTemporaryDir temp;
    FakePlatform fake;
    const QString root = temp.path() + QStringLiteral("/runtime");
    fake.environment_values.insert(QStringLiteral("MOSSGATE_RUNTIME_ROOT"), root);
    ScopedPlatform scope(fake);
    const AppPaths paths = build_paths();

    QDir().mkpath(root);
    // An empty file takes the name of logs_dir before ensure() runs.
    QFile blocker(root + QStringLiteral("/logs"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    paths.ensure();
    for (const QString& made :
         {paths.runtime_core_dir, paths.ads_cache_dir, paths.flags_cache_dir, paths.logs_dir}) {
        EXPECT_TRUE(QFileInfo(made).isDir()) << made.toStdString();
    }

    paths.ensure();
    paths.ensure();  // a second call on existing folders changes nothing
    EXPECT_TRUE(QFileInfo(paths.logs_dir).isDir());
    // Any one of these six bits fails the check: mode 0755 leaves 0055 under the mask, 0700 leaves
    // nothing.
    const auto others = QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup |
                        QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther;
    // "/ads" is only the parent of ads/cache, made on the way, and must be private too.
    for (const QString& folder :
         {paths.runtime_core_dir, root + QStringLiteral("/ads"), paths.ads_cache_dir}) {
        EXPECT_FALSE(QFileInfo(folder).permissions() & others) << folder.toStdString();
    }
    EXPECT_FALSE(QFileInfo::exists(root + QStringLiteral("/updates")));
}

// An account whose entry names no home folder (a service account), started without HOME: the lookup finds the
// entry, so the start goes on in the folder its environment names.
TEST(Paths, AnAccountWhoseEntryNamesNoHomeStartsWhereItsEnvironmentPoints) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the account is planted in a private /etc/passwd";
    QTemporaryDir temp;
    const QString passwd = temp.filePath(QStringLiteral("passwd"));
    testsupport::write_file(passwd, "root:x:0:0:root:/root:/bin/sh\nhomeless:x:54321:54321:::/bin/sh\n");
    // The lookup runs after the child has become user 54321, so others need read permission on the
    // planted file.
    ASSERT_TRUE(QFile::setPermissions(
        passwd, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther));
    const QString local = temp.filePath(QStringLiteral("local"));
    // The child's result travels as bytes: empty means success, a "skip: " prefix means the setup
    // is not possible here, and other text is a failure.
    const QByteArray report = testsupport::in_a_child([&]() -> QByteArray {
        // Propagation is made private before the bind mount, which could otherwise spread to the
        // parent's namespace and cover the machine's /etc/passwd.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return "skip: no mount namespace of its own here";
        if (::mount(QFile::encodeName(passwd).constData(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0)
            return "skip: cannot mount over /etc/passwd here";
        // The mounts need root, so they come first; the group is changed before the user, since
        // setgid would fail once root is given up.
        if (::setgid(54321) != 0 || ::setuid(54321) != 0) return "cannot become the account";
        ::unsetenv("HOME");
        ::unsetenv("MOSSGATE_RUNTIME_ROOT");
        ::setenv("LOCALAPPDATA", QFile::encodeName(local).constData(), 1);
        // With HOME and the override unset, the home lookup must rely on the planted entry, and
        // LOCALAPPDATA decides the root.
        try {
            const QString root = build_paths().runtime_root;
            return root == local + QStringLiteral("/Mossgate") ? QByteArray()
                                                               : "runtime root " + root.toUtf8();
        } catch (const std::runtime_error& error) {
            return QByteArray("no start: ") + error.what();
        }
    });
    if (report.startsWith("skip: ")) GTEST_SKIP() << report.mid(6).toStdString();
    EXPECT_TRUE(report.isEmpty()) << report.toStdString();
}
