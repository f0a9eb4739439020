/*
 * Runs RuntimeResourceManager on real files in a temporary directory, with one folder as the
 * install source and another as the runtime copies. Each sync test writes files with chosen
 * contents, and where it matters chosen sizes and modification times, then calls ensure() or
 * _sync_file() and reads the runtime folder back. Source and target texts differ, so the bytes
 * found afterwards show whether a copy took place. Log capture separates a missing source, which
 * is warned about, from a failed lookup, which throws.
 */
#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <filesystem>

#include "mossgate/services/runtime_resources.h"
#include "support/log_capture.h"
#include "support/temp_app_paths.h"
#include "support/test_files.h"

using namespace mossgate;
using mossgate::testsupport::LogCapture;
using mossgate::testsupport::read_file;
using mossgate::testsupport::write_file;

namespace {

// The order matters: mid(1, 3) below picks the two rule sets and ip.txt, leaving out both
// executables at the ends.
const QStringList MANAGED_FILES = {QStringLiteral("sing-box"), QStringLiteral("geoip-cn.srs"),
                                   QStringLiteral("geosite-cn.srs"), QStringLiteral("ip.txt"),
                                   QStringLiteral("cfst")};

qint64 mtime_ms(const QString& path) {
    return QFileInfo(path).fileTime(QFileDevice::FileModificationTime).toMSecsSinceEpoch();
}

class RuntimeResourcesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure here keeps the test body from running, so no test works on paths below a
        // folder that was never created.
        ASSERT_TRUE(temp.isValid());
        paths = testsupport::temp_app_paths(temp.path());
    }
    QString source(const QString& name) const { return paths.source_core_dir + "/" + name; }
    QString runtime(const QString& name) const { return paths.runtime_core_dir + "/" + name; }

    QTemporaryDir temp;
    AppPaths paths;
};

// A whole number of seconds, so the last three digits of an added offset are the fraction: 100'200
// and 100'900 both fall in second 100.
constexpr qint64 BASE_MS = 1'700'000'000'000;

}  // namespace

TEST_F(RuntimeResourcesTest, PathsNameTheRuntimeCopiesBeforeAnyEnsure) {
    RuntimeResourceManager resources(paths);
    EXPECT_EQ(resources.singbox_path(), runtime("sing-box"));
    EXPECT_EQ(resources.cfst_path(), runtime("cfst"));
    EXPECT_FALSE(QFileInfo::exists(paths.runtime_core_dir));
}

TEST_F(RuntimeResourcesTest, FillsAnEmptyFolderOnceWithTheSourcesTimesAndRights) {
    // The files get distinct times, from BASE_MS + 1300 up to BASE_MS + 5300. The 300 ms fraction
    // makes a copy whose time was cut to whole seconds fail the comparison below.
    qint64 stamp = BASE_MS + 300;
    for (const QString& name : MANAGED_FILES)
        write_file(source(name), name.toUtf8() + " content", stamp += 1000);
    // setPermissions replaces the whole set, so the existing rights are read first and the execute
    // bit added.
    QFile::setPermissions(source("sing-box"), QFile::permissions(source("sing-box")) | QFileDevice::ExeOwner);

    RuntimeResourceManager resources(paths);
    resources.ensure();

    for (const QString& name : MANAGED_FILES) {
        EXPECT_EQ(read_file(runtime(name)), name.toUtf8() + " content") << name.toStdString();
        EXPECT_EQ(mtime_ms(runtime(name)), mtime_ms(source(name))) << name.toStdString();
    }
    EXPECT_TRUE(QFile::permissions(runtime("sing-box")) & QFileDevice::ExeOwner);
    EXPECT_TRUE(QFileInfo(paths.logs_dir).isDir());

    // Same size, same time: a second ensure() must leave every copy alone.
    for (const QString& name : MANAGED_FILES) {
        // Upper case keeps the length, so size and time match the source and only the bytes can
        // reveal an unwanted copy.
        write_file(runtime(name), name.toUtf8() + " CONTENT", mtime_ms(source(name)));
    }
    resources.ensure();
    for (const QString& name : MANAGED_FILES) {
        EXPECT_EQ(read_file(runtime(name)), name.toUtf8() + " CONTENT") << name.toStdString();
    }
}

TEST_F(RuntimeResourcesTest, UpToDateRuleComparesSizesAndWholeSeconds) {
    // A target is replaced when the source lies in a later second or the sizes differ. A newer
    // target of the same size stays.
    const struct {
        const char* what;
        qint64 source_ms;
        qint64 target_ms;
        bool same_size;
        // Spares a target of another size only if it lies in a later second: 250 against 100 is
        // kept, but 100'900 against 100'200 is the same second and is copied.
        bool keep_newer_target;
        bool copied;
    } cases[] = {
        {"same second, target earlier fraction", 100'900, 100'200, true, false, false},
        {"same second, target later fraction", 100'200, 100'900, true, false, false},
        {"source in a later second", 101'000, 100'900, true, false, true},
        {"target newer, same size", 100'000, 250'000, true, false, false},
        {"target newer, other size", 100'000, 250'000, false, false, true},
        {"target newer, other size, newer kept", 100'000, 250'000, false, true, false},
        {"same second, other size, newer kept", 100'200, 100'900, false, true, true},
        {"target older, other size, newer kept", 250'000, 100'000, false, true, true},
    };
    RuntimeResourceManager resources(paths);
    for (const auto& c : cases) {
        write_file(source("file"), "source", BASE_MS + c.source_ms);
        // "target" has six bytes like "source"; the longer text has fourteen. Both files are
        // rewritten for each case, so no earlier copy affects the next.
        write_file(runtime("file"), c.same_size ? "target" : "target, longer", BASE_MS + c.target_ms);
        resources._sync_file(source("file"), runtime("file"), c.keep_newer_target);
        EXPECT_EQ(read_file(runtime("file")) == "source", c.copied) << c.what;
        if (c.copied) {
            EXPECT_EQ(mtime_ms(runtime("file")), BASE_MS + c.source_ms) << c.what;
        }
    }
}

TEST_F(RuntimeResourcesTest, DownloadedRuleSetsSurviveWhileOtherFilesFollowTheInstallFolder) {
    for (const QString& name : MANAGED_FILES) write_file(source(name), "installed", BASE_MS);
    // One day newer and 14 bytes against 9, so the size difference alone would call for a copy;
    // only files whose newer target is kept retain the download.
    for (const QString& name : MANAGED_FILES)
        write_file(runtime(name), "newer download", BASE_MS + 86'400'000);

    RuntimeResourceManager(paths).ensure();

    EXPECT_EQ(read_file(runtime("geoip-cn.srs")), "newer download");
    EXPECT_EQ(read_file(runtime("geosite-cn.srs")), "newer download");
    EXPECT_EQ(read_file(runtime("ip.txt")), "installed");
    EXPECT_EQ(read_file(runtime("sing-box")), "installed");
}

TEST_F(RuntimeResourcesTest, MissingSourcesAreWarnedAndSkipped) {
    for (const QString& name : MANAGED_FILES.mid(1, 3)) write_file(source(name), "installed");
    write_file(runtime("sing-box"), "older runtime copy");
    // Must exist before ensure() runs, or the warning would go unrecorded.
    LogCapture capture("mossgate.services.runtime_resources");

    RuntimeResourceManager(paths).ensure();

    // One warning for the core; none for the speed-test tool, which is optional.
    EXPECT_EQ(capture.messages(spdlog::level::warn),
              std::vector<std::string>{"Runtime resource missing: " + source("sing-box").toStdString()});
    // A missing source leaves the existing runtime copy in place instead of deleting it.
    EXPECT_EQ(read_file(runtime("sing-box")), "older runtime copy");
    EXPECT_EQ(read_file(runtime("ip.txt")), "installed");
    EXPECT_FALSE(QFileInfo::exists(runtime("cfst")));
}

TEST_F(RuntimeResourcesTest, SpeedTestToolFallsBackToTheExternalCopyOnlyWhenTheInstallLacksIt) {
    const QString external = temp.filePath("tools/cfst");
    write_file(external, "external");
    RuntimeResourceManager resources(paths, external);

    resources.ensure();
    EXPECT_EQ(read_file(runtime("cfst")), "external");

    // 17 bytes against the 8 of "external", so the copy is due even if both files were written
    // within the same second.
    write_file(source("cfst"), "installed, longer");
    resources.ensure();
    EXPECT_EQ(read_file(runtime("cfst")), "installed, longer");
}

TEST_F(RuntimeResourcesTest, CopyFailurePassesOut) {
    // An installed file that cannot be read (a folder in its place) cannot be copied; a folder at the
    // copy's name is replaced, so it fails nothing.
    QDir().mkpath(source("sing-box"));
    EXPECT_THROW(RuntimeResourceManager(paths).ensure(), std::exception);
}

TEST_F(RuntimeResourcesTest, MetadataReadFailurePassesOutInsteadOfCountingAsMissing) {
    // A name longer than the system accepts cannot be looked up at all: that is no missing file.
    paths.source_core_dir = temp.filePath(QString(300, QLatin1Char('x')));
    LogCapture capture("mossgate.services.runtime_resources");

    EXPECT_THROW(RuntimeResourceManager(paths).ensure(), std::filesystem::filesystem_error);
    // No warning may appear, since that would mean the failed lookup was handled as a missing
    // file.
    EXPECT_TRUE(capture.messages(spdlog::level::warn).empty());
}
