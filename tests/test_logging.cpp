#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>

#include "mossgate/logging_utils.h"
#include "support/fake_platform.h"

using namespace mossgate;

namespace {

spdlog::details::log_msg record(const std::string& logger, spdlog::level::level_enum level,
                                const std::string& text) {
    static std::string name_store;
    static std::string text_store;
    name_store = logger;
    text_store = text;
    return spdlog::details::log_msg(name_store, level, text_store);
}

QByteArray read_all(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

}  // namespace

TEST(Logging, RecordFormat) {
    const std::string line =
        format_record(record("mossgate.services.sync_service", spdlog::level::warn, "Oops ü"));
    const QRegularExpression pattern(
        QStringLiteral("^\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2} \\[WARNING\\] "
                       "mossgate\\.services\\.sync_service: Oops ü\\n$"));
    EXPECT_TRUE(pattern.match(QString::fromStdString(line)).hasMatch()) << line;
    for (const auto& [level, name] : {std::pair{spdlog::level::info, "[INFO]"},
                                      {spdlog::level::err, "[ERROR]"},
                                      {spdlog::level::critical, "[CRITICAL]"}}) {
        EXPECT_NE(format_record(record("x", level, "m")).find(name), std::string::npos);
    }
}

TEST(Logging, RotatesBeforeTheCrossingRecordAndKeepsFiveBackups) {
    QTemporaryDir temp;
    const QString path = temp.path() + QStringLiteral("/mossgate.log");
    const auto line_length =
        static_cast<qint64>(format_record(record("t", spdlog::level::info, "0000")).size());
    // Ten records fill a file to just below the limit; the eleventh would reach it.
    const qint64 limit = line_length * 10 + 1;
    {
        RotatingFileSink sink(path, limit, 5);
        for (int i = 0; i < 70; ++i) {
            sink.log(record("t", spdlog::level::info,
                            QStringLiteral("%1").arg(i, 4, 10, QLatin1Char('0')).toStdString()));
        }
        sink.flush();
    }
    // 70 records in files of ten: six rotations, the oldest earlier log (records 0-9) is gone.
    QStringList names = QDir(temp.path()).entryList(QDir::Files, QDir::Name);
    EXPECT_EQ(names, (QStringList{"mossgate.log", "mossgate.log.1", "mossgate.log.2", "mossgate.log.3",
                                  "mossgate.log.4", "mossgate.log.5"}));
    EXPECT_TRUE(read_all(path).startsWith(QByteArray()));
    EXPECT_TRUE(read_all(path).contains(": 0060\n"));
    EXPECT_TRUE(read_all(path).contains(": 0069\n"));
    EXPECT_TRUE(read_all(path + ".1").contains(": 0050\n"));
    EXPECT_TRUE(read_all(path + ".1").contains(": 0059\n"));
    EXPECT_TRUE(read_all(path + ".5").contains(": 0010\n"));
    EXPECT_FALSE(read_all(path + ".5").contains(": 0009\n"));
    EXPECT_EQ(read_all(path + ".1").size(), line_length * 10);
    // Every log file, current and rotated, is owner-only.
    for (const QString& name : names) {
        EXPECT_EQ(QFileInfo(temp.filePath(name)).permissions() &
                      ~(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser),
                  QFile::Permissions())
            << name.toStdString();
    }
}

TEST(Logging, ContinuesAnExistingFile) {
    QTemporaryDir temp;
    const QString path = temp.path() + QStringLiteral("/mossgate.log");
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("earlier run\n");
    }
    {
        RotatingFileSink sink(path, LOG_FILE_MAX_BYTES, 5);
        sink.log(record("t", spdlog::level::info, "next"));
        sink.flush();
    }
    EXPECT_TRUE(read_all(path).startsWith("earlier run\n"));
    EXPECT_TRUE(read_all(path).endsWith(": next\n"));
}

TEST(Logging, ConfigureTwiceAddsNothingButEnsuresFolders) {
    QTemporaryDir temp;
    testsupport::FakePlatform fake;
    fake.environment_values.insert(QStringLiteral("MOSSGATE_RUNTIME_ROOT"),
                                   temp.path() + QStringLiteral("/rt"));
    testsupport::ScopedPlatform scope(fake);
    const AppPaths paths = build_paths();
    reset_logging_for_tests();
    configure_logging(paths);
    QDir(paths.flags_cache_dir).removeRecursively();
    configure_logging(paths);
    EXPECT_TRUE(QDir(paths.flags_cache_dir).exists());

    const Logger log = get_logger("mossgate.tests.logging");
    log->debug("below info");
    log->info("once only");
    log->flush();
    const QByteArray text = read_all(paths.logs_dir + QStringLiteral("/mossgate.log"));
    EXPECT_EQ(text.count("once only"), 1);
    EXPECT_FALSE(text.contains("below info"));
    reset_logging_for_tests();
}
