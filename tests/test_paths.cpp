#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include "mossgate/paths.h"
#include "support/fake_platform.h"

using namespace mossgate;
using mossgate::testsupport::FakePlatform;
using mossgate::testsupport::ScopedPlatform;

TEST(Paths, RuntimeRootChoice) {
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
    const auto others = QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup |
                        QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther;
    for (const QString& folder :
         {paths.runtime_core_dir, root + QStringLiteral("/ads"), paths.ads_cache_dir}) {
        EXPECT_FALSE(QFileInfo(folder).permissions() & others) << folder.toStdString();
    }
    EXPECT_FALSE(QFileInfo::exists(root + QStringLiteral("/updates")));
}
