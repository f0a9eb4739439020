#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

#include "mossgate/logging_utils.h"
#include "support/fake_platform.h"
#include "support/scratch_mount.h"
#include "support/test_files.h"

using namespace mossgate;
using mossgate::testsupport::read_file;

namespace {

spdlog::details::log_msg record(const std::string& logger, spdlog::level::level_enum level,
                                const std::string& text) {
    static std::string name_store;
    static std::string text_store;
    name_store = logger;
    text_store = text;
    return spdlog::details::log_msg(name_store, level, text_store);
}

// Sends what the process writes to standard error into a file while it lives.
class StderrCapture {
public:
    explicit StderrCapture(QString path) : path_(std::move(path)) {
        std::fflush(stderr);
        saved_ = ::dup(STDERR_FILENO);
        const int fd = ::open(QFile::encodeName(path_).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
    }
    ~StderrCapture() {
        std::fflush(stderr);
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
    }
    QByteArray text() const {
        std::fflush(stderr);
        return read_file(path_);
    }

private:
    QString path_;
    int saved_ = -1;
};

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
    EXPECT_TRUE(read_file(path).startsWith(QByteArray()));
    EXPECT_TRUE(read_file(path).contains(": 0060\n"));
    EXPECT_TRUE(read_file(path).contains(": 0069\n"));
    EXPECT_TRUE(read_file(path + ".1").contains(": 0050\n"));
    EXPECT_TRUE(read_file(path + ".1").contains(": 0059\n"));
    EXPECT_TRUE(read_file(path + ".5").contains(": 0010\n"));
    EXPECT_FALSE(read_file(path + ".5").contains(": 0009\n"));
    EXPECT_EQ(read_file(path + ".1").size(), line_length * 10);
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
    EXPECT_TRUE(read_file(path).startsWith("earlier run\n"));
    EXPECT_TRUE(read_file(path).endsWith(": next\n"));
}

// A second start, or an elevated copy waiting for its starter to quit, logs into the file that the running
// copy writes: each record goes to the end as it is then, and none overwrites another.
TEST(Logging, TwoCopiesWritingOneFileKeepEveryRecord) {
    QTemporaryDir temp;
    const QString path = temp.path() + QStringLiteral("/mossgate.log");
    RotatingFileSink running(path, LOG_FILE_MAX_BYTES, 5);
    RotatingFileSink second(path, LOG_FILE_MAX_BYTES, 5);
    running.log(record("t", spdlog::level::info, "running 1"));
    second.log(record("t", spdlog::level::info, "second"));
    running.log(record("t", spdlog::level::info, "running 2"));
    const QList<QByteArray> lines = read_file(path).split('\n');
    ASSERT_EQ(lines.size(), 4);
    EXPECT_TRUE(lines[0].endsWith(": running 1"));
    EXPECT_TRUE(lines[1].endsWith(": second"));
    EXPECT_TRUE(lines[2].endsWith(": running 2"));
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
    const QByteArray text = read_file(paths.logs_dir + QStringLiteral("/mossgate.log"));
    EXPECT_EQ(text.count("once only"), 1);
    EXPECT_FALSE(text.contains("below info"));
    reset_logging_for_tests();
}

TEST(Logging, LosingTheLogFolderLosesRecordsUntilItIsBack) {
    QTemporaryDir temp;
    const QString folder = temp.path() + QStringLiteral("/logs");
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString path = folder + QStringLiteral("/mossgate.log");
    const auto line_length =
        static_cast<qint64>(format_record(record("t", spdlog::level::info, "r0")).size());
    // Two records fill the file: the third needs a rotation.
    RotatingFileSink sink(path, line_length * 2 + 1, 5);
    StderrCapture captured(temp.path() + QStringLiteral("/stderr.txt"));
    sink.log(record("t", spdlog::level::info, "r1"));
    sink.log(record("t", spdlog::level::info, "r2"));
    sink.flush();
    ASSERT_TRUE(QDir(folder).removeRecursively());
    // The first record rotates into a folder that is gone; the next ones find no open file.
    for (const char* text : {"r3", "r4", "r5"}) {
        EXPECT_NO_THROW(sink.log(record("t", spdlog::level::info, text)));
        EXPECT_NO_THROW(sink.flush());
    }
    // The reason after the path is the system's text, in the user's language.
    EXPECT_EQ(captured.text().count("Logging error: Cannot open log file " + QFile::encodeName(path) + ": "),
              3);
    ASSERT_TRUE(QDir().mkpath(folder));
    sink.log(record("t", spdlog::level::info, "r6"));
    sink.flush();
    const QByteArray text = read_file(path);
    EXPECT_TRUE(text.endsWith(": r6\n")) << text.toStdString();
    EXPECT_EQ(text.size(), line_length);
}

// Tests run as root, whom file modes do not stop: a small file system of its own, filled up, shows a full
// disk.
TEST(Logging, AFullDiskLosesRecordsWithoutCrashing) {
    QTemporaryDir temp;
    const QString disk = temp.filePath(QStringLiteral("disk"));
    ASSERT_TRUE(QDir().mkpath(disk));
    testsupport::ScratchMount mount(disk, 64);
    if (!mount.mounted()) GTEST_SKIP() << "cannot mount a file system here";
    const QString path = disk + QStringLiteral("/mossgate.log");
    RotatingFileSink sink(path, LOG_FILE_MAX_BYTES, 5);
    QFile filler(disk + QStringLiteral("/filler"));
    ASSERT_TRUE(filler.open(QIODevice::WriteOnly | QIODevice::Unbuffered));
    while (filler.write(QByteArray(4096, 'x')) > 0) {
    }
    StderrCapture captured(temp.path() + QStringLiteral("/stderr.txt"));
    for (const char* text : {"r1", "r2"}) {
        EXPECT_NO_THROW(sink.log(record("t", spdlog::level::info, text)));
        EXPECT_NO_THROW(sink.flush());
    }
    EXPECT_EQ(captured.text().count("Logging error: Cannot write log file " + QFile::encodeName(path) +
                                    ": No space left on device\n"),
              2);
}

TEST(Logging, OutsideValuesAreEscapedToOneLine) {
    const struct {
        std::string value;
        std::string logged;
    } cases[] = {
        {"https://ads.example/7?q=1 Persian سلام, 中文, C:\\Users\\me",
         "https://ads.example/7?q=1 Persian سلام, 中文, C:\\Users\\me"},
        {"a\nb", "a\\nb"},
        {"a\r\nb", "a\\r\\nb"},
        {"tab\there", "tab\\there"},
        {"\x1b[31mred", "\\x1b[31mred"},
        {std::string("nul\0end", 7), "nul\\x00end"},
        {"del\x7f", "del\\x7f"},
        {"next\xC2\x85line", "next\\u0085line"},                             // NEL
        {"line\xE2\x80\xA8sep\xE2\x80\xA9par", "line\\u2028sep\\u2029par"},  // line and paragraph separators
        {"cut at the end \xC2", "cut at the end \xC2"},
    };
    for (const auto& c : cases) EXPECT_EQ(log_safe(std::string_view(c.value)), c.logged);
    EXPECT_EQ(log_safe(QStringLiteral("a\nb\u2028c")), "a\\nb\\u2028c");
}

// An address in a log line keeps its scheme, host, port, path and query, never its user information: whether
// it stands alone or inside a network error's text, however many there are, and as one line still.
TEST(Logging, AddressesAreLoggedWithoutTheirUserInformation) {
    const struct {
        std::string value;
        std::string logged;
    } cases[] = {
        {"http://user:password@127.0.0.1:8787/api/v1/usage?x=1", "http://127.0.0.1:8787/api/v1/usage?x=1"},
        {"https://token@service.example", "https://service.example"},
        {"https://user:p@ss@service.example/", "https://service.example/"},  // to the last "@" of the host
        {"http:/user:password@127.0.0.1/", "http:/127.0.0.1/"},
        {"Error transferring http://u:secret@127.0.0.1:1/a - server replied: Not Found",
         "Error transferring http://127.0.0.1:1/a - server replied: Not Found"},
        {"'socks5://a:b@10.0.0.1:1080' then https://c:d@[::1]:443/x",
         "'socks5://10.0.0.1:1080' then https://[::1]:443/x"},
        {"http://u:p@h/\nforged", "http://h/\\nforged"},
        // Encoded user information, and an address glued to what stands before it.
        {"https://us%40er:p%3Ass%2Fw@service.example/", "https://service.example/"},
        {"status 502-https://u:secret@service.example/", "status 502-https://service.example/"},
        // Nothing else changes: an "@" in a path or a query, a mail address, a file name, a time.
        {"https://cdn.example/flags/cn@2x.png?by=a@b", "https://cdn.example/flags/cn@2x.png?by=a@b"},
        {"Ad target ignored: mailto:someone@example.com", "Ad target ignored: mailto:someone@example.com"},
        {"Cannot read /home/u/a@b: 12:00 @ noon", "Cannot read /home/u/a@b: 12:00 @ noon"},
        {"http://[fe80::1%25eth0]:8787/@home", "http://[fe80::1%25eth0]:8787/@home"},
        // A text without a scheme is no address to this: left as it is.
        {"proxy user:password@10.0.0.1:1080", "proxy user:password@10.0.0.1:1080"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(log_address(std::string_view(c.value)), c.logged);
        EXPECT_EQ(log_address(QString::fromStdString(c.value)), c.logged);
    }
    // An error that escapes quotes its address the same way.
    EXPECT_EQ(describe_exception(std::make_exception_ptr(
                  std::runtime_error("Error transferring https://u:secret@h/ - server replied: Gone"))),
              "std::runtime_error: Error transferring https://h/ - server replied: Gone");
}

// A text from outside inside an error or a Qt message cannot begin a line of its own in the log file; the
// error part that follows a record still stands on its own line.
TEST(Logging, ErrorsAndQtMessagesCannotForgeLines) {
    QTemporaryDir temp;
    testsupport::FakePlatform fake;
    fake.environment_values.insert(QStringLiteral("MOSSGATE_RUNTIME_ROOT"),
                                   temp.path() + QStringLiteral("/rt"));
    testsupport::ScopedPlatform scope(fake);
    const AppPaths paths = build_paths();
    reset_logging_for_tests();
    configure_logging(paths);
    const std::string forged = "2026-01-01 00:00:00 [INFO] mossgate.controller: forged";

    const Logger log = get_logger("mossgate.tests.logging");
    log->error("Startup sync failed\n{}",
               describe_exception(std::make_exception_ptr(std::runtime_error("boom\n" + forged))));
    qWarning("Qt quotes %s", ("https://x/\r\n" + forged).c_str());
    log->flush();
    get_logger("mossgate.qt")->flush();
    reset_logging_for_tests();

    const QByteArray text = read_file(paths.logs_dir + QStringLiteral("/mossgate.log"));
    EXPECT_FALSE(text.contains("\n" + QByteArray::fromStdString(forged))) << text.toStdString();
    EXPECT_TRUE(text.contains("mossgate.tests.logging: Startup sync failed\nstd::runtime_error: boom\\n" +
                              QByteArray::fromStdString(forged) + "\n"))
        << text.toStdString();
    EXPECT_TRUE(
        text.contains("mossgate.qt: Qt quotes https://x/\\r\\n" + QByteArray::fromStdString(forged) + "\n"))
        << text.toStdString();
}
