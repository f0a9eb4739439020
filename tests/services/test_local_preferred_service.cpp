#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringEncoder>
#include <QTemporaryDir>

#include "mossgate/constants.h"
#include "mossgate/platform/platform.h"
#include "mossgate/services/local_preferred_service.h"
#include "mossgate/text_utils.h"
#include "mossgate/time_utils.h"
#include "support/controller_harness.h"
#include "support/fake_clock.h"
#include "support/fake_platform.h"
#include "support/log_capture.h"
#include "support/temp_app_paths.h"
#include "support/test_files.h"

using namespace mossgate;
using namespace std::chrono_literals;
using mossgate::testsupport::FakeClock;
using mossgate::testsupport::FakePlatform;
using mossgate::testsupport::LogCapture;
using mossgate::testsupport::read_file;
using mossgate::testsupport::ScopedPlatform;
using mossgate::testsupport::write_file;

namespace {

// The raw lines a cutter yields for output arriving in `chunks`, the rest at the end included.
QList<QByteArray> cut(const QList<QByteArray>& chunks) {
    // The cutter keeps unfinished bytes between reads, so one object has to see all the chunks of
    // a case in order.
    OutputLineCutter cutter;
    QList<QByteArray> lines;
    for (const QByteArray& chunk : chunks) {
        // Drained after each chunk, as one read may hold several lines or none. The moment of
        // draining shapes the result: "A\r" is handed out before the "\n" of the next chunk
        // arrives.
        cutter.append(chunk);
        while (auto line = cutter.next_line()) lines.append(*line);
    }
    // Text behind the last separator comes out only here. An empty rest is not counted as a line.
    if (QByteArray rest = cutter.take_rest(); !rest.isEmpty()) lines.append(rest);
    return lines;
}

// GBK is looked up by name because it is not in QStringConverter's own list of encodings, so the
// Qt in use has to supply it, for example through ICU. encode() gives a deferred object that
// becomes bytes on return, while the encoder still exists.
QByteArray gbk(const QString& text) {
    QStringEncoder encoder("GBK");
    return encoder.encode(text);
}

}  // namespace

// Pins how separators are grouped: a run of CR and LF within the buffered bytes ends one line,
// while a separator that opens a later read yields an empty line.
TEST(LocalPreferredOutput, LineCutting) {
    const struct {
        const char* name;
        QList<QByteArray> chunks;
        QList<QByteArray> lines;
    } cases[] = {
        {"crlf and lf", {"A\r\nB\n"}, {"A", "B"}},
        // The LF that ends a line in the next read leaves only an empty line, which nobody is shown.
        {"cr and lf split", {"A\r", "\nB\n"}, {"A", "", "B"}},
        {"cr-only progress", {"10 / 400\r20 / 400\r", "30 / 400\r"}, {"10 / 400", "20 / 400", "30 / 400"}},
        {"separator runs", {"A\n\r\n\rB\r\r", "C"}, {"A", "B", "C"}},
        {"line split across reads", {"Hel", "lo\nWor", "ld"}, {"Hello", "World"}},
    };
    for (const auto& c : cases) EXPECT_EQ(cut(c.chunks), c.lines) << c.name;

    // A stretch without separators goes out whole once the buffer passes the limit, then cutting goes on.
    QList<QByteArray> chunks;
    // Seventeen full reads make 69632 bytes, the first total above 65536, as sixteen make exactly
    // 65536 and do not pass the limit. That leaves 368 of the 70000 bytes for the second line.
    const QByteArray long_text(70000, 'x');
    for (qsizetype at = 0; at < long_text.size(); at += LocalPreferredService::READ_CHUNK_BYTES) {
        chunks.append(long_text.mid(at, LocalPreferredService::READ_CHUNK_BYTES));
    }
    // The leading LF ends the 368 bytes still waiting, and "next" shows that normal cutting
    // resumes after a forced cut.
    chunks.append("\nnext\n");
    const QList<QByteArray> lines = cut(chunks);
    ASSERT_EQ(lines.size(), 3);
    EXPECT_EQ(lines[0].size(), 17 * 4096);  // the first read that leaves more than 65536 bytes
    EXPECT_EQ(lines[0].size() + lines[1].size(), 70000);
    EXPECT_EQ(lines[2], "next");

    // Such a cut never splits a UTF-8 character: the bytes of a character begun at the limit wait for the
    // rest.
    const QByteArray wide = QStringLiteral("测").toUtf8().repeated(70000 / 3);
    chunks.clear();
    // Each character takes 3 bytes, which makes 69999 in all, so the read boundaries fall inside
    // characters.
    for (qsizetype at = 0; at < wide.size(); at += LocalPreferredService::READ_CHUNK_BYTES) {
        chunks.append(wide.mid(at, LocalPreferredService::READ_CHUNK_BYTES));
    }
    const QList<QByteArray> wide_lines = cut(chunks);
    ASSERT_EQ(wide_lines.size(), 2);
    // 69632 bytes hold 23210 whole characters, 69630 bytes, and 2 bytes of the next one. Those 2
    // are held back and go out with the rest.
    EXPECT_EQ(wide_lines[0].size(), 17 * 4096 - 2);
    for (const QByteArray& line : wide_lines) EXPECT_TRUE(QUtf8StringView(line).isValidUtf8());
    // Joining the parts shows that the bytes held back are neither lost nor repeated.
    EXPECT_EQ(wide_lines[0] + wide_lines[1], wide);
}

// The tool may write UTF-8 or GBK, and a line does not say which. The cases pin the choice between
// the two readings, above all for lines with a damaged or unfinished end, where one bad byte must
// not turn the whole line over to the wrong encoding.
TEST(LocalPreferredOutput, DecodingPicksTheCleanestCandidate) {
    const QString phrase = QStringLiteral("开始延迟测速");
    // The line that announces the result file. Misreading it as the wrong encoding would garble
    // the text around the file name.
    const QString written = QStringLiteral("完整测速结果已写入 result.csv 文件");
    const QString start = QStringLiteral("开始");
    // One of these is expected for each undecodable byte, so a tail of three such bytes gives
    // three marks, not one for the whole tail.
    const QString bad = QString(QChar::ReplacementCharacter);
    const struct {
        const char* name;
        QByteArray raw;
        QString text;
    } cases[] = {
        {"empty", QByteArray(), QString()},
        {"ascii keeps its blanks", "  10 / 400 ok \t", QStringLiteral("  10 / 400 ok \t")},
        {"utf-8", phrase.toUtf8(), phrase},
        {"gbk", gbk(phrase), phrase},
        {"gbk result line", gbk(written), written},
        // No candidate reads these bytes; each one is shown as a replacement character.
        {"nothing readable", "\xFF\xFE\xFF", bad + bad + bad},
        // Output that ends inside a character keeps its last bytes as replacement characters, and read as GBK
        // the same bytes would end in a wrong character.
        {"utf-8 cut after a lead byte", "ok \xE2", "ok " + bad},
        {"utf-8 cut inside a character", "ok \xE2\x9C", "ok " + bad + bad},
        {"gbk cut after a lead byte", gbk(start) + "\xB2", start + bad},
        // ASCII and one last GBK character whose bytes look like a UTF-8 character begun, but no UTF-8
        // character begins so (too long a form, a surrogate, beyond U+10FFFF).
        {"gbk ending in E0 80", "ok " + gbk(QStringLiteral("鄝")), QStringLiteral("ok 鄝")},
        {"gbk ending in ED A0", "ok " + gbk(QStringLiteral("頎")), QStringLiteral("ok 頎")},
        {"gbk ending in F0 8F", "ok " + gbk(QStringLiteral("饛")), QStringLiteral("ok 饛")},
        {"gbk ending in F4 90", "ok " + gbk(QStringLiteral("魫")), QStringLiteral("ok 魫")},
        {"utf-8 cut inside a four-byte character", "ok \xF0\x9F\x98", "ok " + bad + bad + bad},
        // GBK turns 0xFF into a private-use character; it counts as undecodable there as well.
        {"utf-8 with an invalid byte", phrase.toUtf8() + "\xFF", phrase + bad},
        {"gbk with an invalid byte", gbk(start) + "\xFF", start + bad},
        // In well-formed UTF-8 a private-use character is one the tool wrote (a symbol-font glyph).
        {"utf-8 private-use character", QStringLiteral("\uE0B0 10%").toUtf8(), QStringLiteral("\uE0B0 10%")},
    };
    // The blanks at both ends of the ASCII case have to survive, so trimming is not this
    // function's task.
    for (const auto& c : cases) EXPECT_EQ(LocalPreferredService::_decode_output(c.raw), c.text) << c.name;
}

// Stripping works on bytes, before any encoding is known, so it has to recognise the end of a
// sequence without eating into the text that follows. A sequence that is cut off takes the rest of
// the line with it.
TEST(LocalPreferredOutput, TerminalControlSequencesAreStripped) {
    const struct {
        const char* name;
        QByteArray line;
        // In the saved-cursor case the "7" stands in a literal of its own because a C++ hex escape
        // takes in every hex digit that follows it.
        QByteArray text;
    } cases[] = {
        {"plain text", "16 / 16 [=====>] 100%", "16 / 16 [=====>] 100%"},
        {"erase and colours", "\x1b[2K\x1b[1;32m16 / 16\x1b[0m done", "16 / 16 done"},
        {"cursor moves", "\x1b[1A\x1b[?25l50%\x1b[?25h", "50%"},
        {"title ended by BEL", "\x1b]0;cfst 50%\x07text", "text"},
        {"title ended by ESC backslash", "\x1b]0;cfst\x1b\\text", "text"},
        {"character set and saved cursor",
         "\x1b(Bok\x1b"
         "7",
         "ok"},
        {"sequence cut off at the end", "cut \x1b[3", "cut "},
        {"lone ESC at the end", "a\x1b", "a"},
        // Multi-byte characters around and after sequences stay whole.
        {"utf-8 text", "\x1b[1m" + QStringLiteral("测速").toUtf8() + "\x1b[m",
         QStringLiteral("测速").toUtf8()},
        {"stray ESC before a character", "\x1b" + QStringLiteral("测").toUtf8(),
         QStringLiteral("测").toUtf8()},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(strip_terminal_controls(c.line), c.text) << c.name;
    }
}

// A code is trimmed and its case ignored. Two letters are taken as a country code as they stand,
// so "hk" gives "HK", while three letters are looked up as a data centre, so " sjc " gives "US".
// "H1" has the right length but is not all letters.
TEST(LocalPreferredResultFile, CountryOfADataCentre) {
    const struct {
        QString colo;
        // No value means that the country is unknown; a row with such a code is left out of the
        // parsed result.
        std::optional<QString> country;
    } cases[] = {
        {"HKG", "HK"},
        {"hk", "HK"},
        {" sjc ", "US"},
        {"US", "US"},
        {"FRA", "DE"},
        {"ams", "NL"},
        {"MFM", "MO"},
        {"jp", "JP"},
        {"N/A", {}},
        {"n/a", {}},
        {"", {}},
        {"   ", {}},
        {"XYZ", {}},
        {"H1", {}},
        {"HKGX", {}},
        {"CHC", "NZ"},
        {"\u00e4\u00f6", "\u00c4\u00d6"},
        // Two letters beyond the basic plane are two characters; one such letter is a single character.
        {"\U0001D400\U0001D401", "\U0001D400\U0001D401"},
        {"\U0001D400", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(LocalPreferredService::_classify_country(c.colo), c.country) << c.colo.toStdString();
    }
    // Fixed counts catch an entry lost or added by accident; a deliberate change to either table
    // has to change them too.
    EXPECT_EQ(US_COLO_CODES.size(), 47);
    EXPECT_EQ(COLO_COUNTRY_MAP.size(), 130);
    // Counts the distinct countries among the 130 mapped codes, so a mistyped country that adds or
    // removes one shows up.
    EXPECT_EQ(QSet<QString>(COLO_COUNTRY_MAP.cbegin(), COLO_COUNTRY_MAP.cend()).size(), 83);
    // The two tables may not share a code, or the country of that data centre would depend on
    // which table is asked first.
    for (const QString& code : US_COLO_CODES)
        EXPECT_FALSE(COLO_COUNTRY_MAP.contains(code)) << code.toStdString();
}

// One file holds both the usable rows and the ways a row can fail. The header stands second on
// purpose: it is dropped because its first cell is no address, not because of its position, and
// the data row before it counts.
TEST(LocalPreferredResultFile, ParsesRowsIntoTheResult) {
    QTemporaryDir temp;
    const QString path = temp.filePath(QStringLiteral("result.csv"));
    // The byte-order mark is a literal of its own, as the "1" after it would otherwise be read as
    // part of the last hex escape.
    write_file(path,
               "\xEF\xBB\xBF"
               "104.16.1.1,4,4,0.00,150.00,12.50,sjc\r\n"
               "IP \xE5\x9C\xB0\xE5\x9D\x80,sent,received,loss,latency,speed,colo\r\n"
               " 104.16.2.2 ,4,4,0.00,160.00,11.00, FRA ,extra,cells\n"
               "104.16.3.3,4,4,0.00,170.00,10.00\n"  // six cells
               "104.16.4.4,4,4,0.00,170.00,10.00,N/A\n"
               "104.16.5.5,4,4,0.00,170.00,10.00,\n"
               "104.16.6,4,4,0.00,170.00,10.00,SJC\n"     // no standard address form
               "104.16.08.8,4,4,0.00,170.00,10.00,SJC\n"  // a leading zero
               "fe80::1%,4,4,0.00,170.00,10.00,SJC\n"     // a zone mark without a zone
               "104.16.7.7,4,4,0.00,170.00,10.00,XYZ\n"
               "\n"
               "104.16.2.2,4,4,0.00,180.00,9.00,AMS\n"  // a second data centre for a known address
               "104.16.1.1,4,4,0.00,190.00,8.00,LAX\n"  // the same country again
               "\"2606:4700::1\",4,4,0.00,200.00,7.00,\"h\"\"k\"\n"  // a quoted cell with a quote: no code
               "2606:4700::1,4,4,0.00,200.00,7.00,hk\n"
               "2606:4700:0:0:0:0:0:1,4,4,0.00,200.00,7.00,HKG");
    // A fixed time with a fraction of a second, so that the time stamp can be checked against the
    // clock handed to the parser.
    FakeClock clock(Clock::WallTime(std::chrono::microseconds(1767225600123456)));

    const LocalPreferredResult result = LocalPreferredService::_parse_result(path, clock);

    const auto entry = [](const char* address, const char* country, const char* colo) {
        return TextMap{{"address", address}, {"country_code", country}, {"colo", colo}};
    };
    EXPECT_EQ(
        result.entries,
        (QList<TextMap>{entry("104.16.1.1", "US", "SJC"), entry("104.16.2.2", "DE", "FRA"),
                        entry("2606:4700::1", "HK", "HK"), entry("2606:4700:0:0:0:0:0:1", "HK", "HKG")}));
    // Copied into a vector so that the comparison covers the order of the countries too, which is
    // the order in which they first appear.
    const std::vector<std::pair<QString, QStringList>> by_country(result.by_country.begin(),
                                                                  result.by_country.end());
    EXPECT_EQ(by_country, (std::vector<std::pair<QString, QStringList>>{
                              {"US", {"104.16.1.1"}},
                              {"DE", {"104.16.2.2"}},
                              {"NL", {"104.16.2.2"}},
                              {"HK", {"2606:4700::1", "2606:4700:0:0:0:0:0:1"}}}));
    // A later row changes the value of an address but not its place, so the keys keep the order of
    // first appearance.
    EXPECT_EQ(result.address_meta.keys(),
              (std::vector<QString>{"104.16.1.1", "104.16.2.2", "2606:4700::1", "2606:4700:0:0:0:0:0:1"}));
    // Here the last row wins, unlike in the entries: the same address shows FRA there and AMS
    // here.
    EXPECT_EQ(result.address_meta.value("104.16.2.2"), (TextMap{{"country_code", "NL"}, {"colo", "AMS"}}));
    EXPECT_EQ(result.address_meta.value("104.16.1.1"), (TextMap{{"country_code", "US"}, {"colo", "LAX"}}));
    // The expected text is computed because it depends on the time zone of the machine.
    EXPECT_EQ(result.last_updated, format_local_timestamp(clock.now()));
}

TEST(LocalPreferredResultFile, FilesWithoutAUsableRow) {
    QTemporaryDir temp;
    const QString path = temp.filePath(QStringLiteral("result.csv"));
    try {
        LocalPreferredService::_parse_result(path);
        FAIL() << "a missing file parsed";
    } catch (const FileNotFoundError& error) {
        EXPECT_STREQ(error.what(), "result.csv not found");
    }
    // In the third content each row fails in its own way: too few cells, a code without a country,
    // and an open quote that swallows the commas and leaves a single cell.
    for (const QByteArray& content :
         {QByteArray(), QByteArray("\xEF\xBB\xBFIP,a,b,c,d,e,colo\r\n"),
          QByteArray("1.1.1.1,SJC\n1.1.1.1,1,2,3,4,5,N/A\n\"1.1.1.1,1,2,3,4,5,SJC"),
          // only the first byte-order mark is skipped; a second one spoils the address
          QByteArray("\xEF\xBB\xBF\xEF\xBB\xBF"
                     "1.1.1.1,1,2,3,4,5,SJC\n")}) {
        write_file(path, content);
        try {
            LocalPreferredService::_parse_result(path);
            FAIL() << "parsed: " << content.toStdString();
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "No usable local preferred IPs found");
        }
        // A file that yields nothing is left in place, so parsing has no effect on the disk.
        EXPECT_TRUE(QFileInfo::exists(path));
    }
}

// ---- Runs of the stand-in tool
// ------------------------------------------------------------------------------

namespace {

// The backslashes are doubled so that the script carries the escapes as plain text on one line;
// real line breaks would end the "result" command early. The header is skipped, which leaves two
// entries, one in US and one in DE.
const QByteArray RESULT_CSV =
    "IP \\xE5\\x9C\\xB0\\xE5\\x9D\\x80,sent,received,loss,latency,speed,colo\\r\\n"
    "104.16.1.1,4,4,0.00,150.00,12.50,SJC\\r\\n104.16.2.2,4,4,0.00,160.00,11.00,FRA\\r\\n";

class LocalPreferredRun : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(temp.isValid());
        paths = testsupport::temp_app_paths(temp.path());
        ASSERT_TRUE(QDir().mkpath(paths.source_core_dir));
        ASSERT_TRUE(QFile::copy(QStringLiteral(FAKE_CFST_PATH), paths.source_core_dir + "/cfst"));
    }

    // Replaces the whole script, so it has to be called before the run that should play it. A
    // "raw" command supplies its own separators, while "line" ends its text itself.
    void script(const QByteArray& lines) {
        write_file(paths.runtime_core_dir + "/fake_cfst_script.txt", lines);
    }

    // Whether a process started from the runtime copy of the tool still runs.
    bool tool_running() const {
        // The canonical path is empty when the file does not exist; the check in the loop then
        // keeps it from matching a process whose own path is empty.
        const QString tool = QFileInfo(paths.runtime_core_dir + "/cfst").canonicalFilePath();
        for (const auto& process : platform::system_platform().list_processes()) {
            if (!tool.isEmpty() && process.executable_path == tool) return true;
        }
        return false;
    }

    QTemporaryDir temp;
    AppPaths paths;
    std::unique_ptr<RuntimeResourceManager> resources;
    QStringList progress;

    // Each call replaces the manager and the service, so a reference from an earlier call must not
    // be used afterwards. The service depends on the manager and is declared after it, so it is
    // destroyed first.
    LocalPreferredService& service() {
        resources = std::make_unique<RuntimeResourceManager>(paths, QString());
        service_ = std::make_unique<LocalPreferredService>(*resources, 100ms);
        return *service_;
    }

private:
    std::unique_ptr<LocalPreferredService> service_;
};

}  // namespace

TEST_F(LocalPreferredRun, ScanPassesEachLineAndStopsTheToolAtItsResult) {
    // Mixes the forms that output can take: UTF-8, GBK, CR-only progress, blank lines and a bar
    // without separators. The tool then ignores the request to stop and hangs, so the run can
    // finish in time only by noticing the result and ending the tool by force.
    script(
        "line CloudflareSpeedTest v2.2.5\n"
        "raw " +
        gbk(QStringLiteral("开始延迟测速（模式：TCP）")) +
        "\\r\\n\n"
        "raw 1 / 400 [------]\\r200 / 400 [===---]\\r400 / 400 [======]\\n\n"
        "raw    \\n\\n\n"
        // A progress library separates its updates only on a terminal.
        "bar 0 / 16 [>-----]|8 / 16 [==>---]|16 / 16 [=====>]\n"
        "line 开始下载测速（下限：0.00 MB/s, 数量：16）\n"
        "result " +
        RESULT_CSV +
        "\n"
        "line 完整测速结果已写入 result.csv 文件，可使用记事本/表格软件查看。\n"
        "line printed after the result\n"
        "ignore_term\n"
        "hang\n");
    LogCapture logs("mossgate.services.local_preferred_service");
    FakePlatform os;
    const ScopedPlatform installed(os);
    LocalPreferredService& scan = service();

    const LocalPreferredResult result =
        run_to_completion(scan.run([this](const QString& line) { progress.append(line); }, 30s));

    // Blank lines are left out, and nothing behind the line that names the finished file is passed
    // on, although the tool did print more.
    EXPECT_EQ(progress,
              (QStringList{"CloudflareSpeedTest v2.2.5", "开始延迟测速（模式：TCP）", "1 / 400 [------]",
                           "200 / 400 [===---]", "400 / 400 [======]", "0 / 16 [>-----]", "8 / 16 [==>---]",
                           "16 / 16 [=====>]", "开始下载测速（下限：0.00 MB/s, 数量：16）",
                           "完整测速结果已写入 result.csv 文件，可使用记事本/表格软件查看。"}));
    // An ASSERT, because the next check reads the second entry.
    ASSERT_EQ(result.entries.size(), 2);
    EXPECT_EQ(result.entries[1].value("country_code"), "DE");
    EXPECT_FALSE(tool_running());
    // The tool is started through the platform's door, on a terminal where the system has one.
    ASSERT_EQ(os.started_children.size(), 1u);
    EXPECT_EQ(os.started_children[0].program, resources->cfst_path());
    EXPECT_EQ(os.started_children[0].arguments, CFST_ARGS);
    EXPECT_EQ(os.started_children[0].working_dir, paths.runtime_core_dir);
    EXPECT_TRUE(os.started_children[0].terminal_output);
    // The tool writes its working directory first and then its arguments, one to a line. This
    // shows what really reached the process, not just what was asked of the platform.
    const QStringList recorded = QString::fromUtf8(read_file(paths.runtime_core_dir + "/fake_cfst_args.txt"))
                                     .split('\n', Qt::SkipEmptyParts);
    // Both sides have to be canonical, as the temporary directory may be reached through a
    // symbolic link.
    EXPECT_EQ(recorded.value(0), QFileInfo(paths.runtime_core_dir).canonicalFilePath());
    EXPECT_EQ(recorded.mid(1), CFST_ARGS);
    EXPECT_EQ(logs.messages(spdlog::level::info),
              (std::vector<std::string>{"Starting local preferred IP scan",
                                        "Local preferred completed with 2 entries"}));
}

TEST_F(LocalPreferredRun, ResultIsReadyOnceNamedWhileTheFileExists) {
    // The first mention comes before the file exists; the tool writes the file only after the test has seen
    // the line behind that mention, so the order is fixed. Standard error arrives in the same stream, in
    // order.
    script(
        "line result.csv will be written\n"
        "line checkpoint\n"
        "await go\n"
        "result " +
        RESULT_CSV +
        "\n"
        "line still scanning\n"
        "err message on standard error\n"
        "line Written to RESULT.CSV\n"
        "line printed after the result\n"
        "ignore_term\n"
        "hang\n");
    LocalPreferredService& scan = service();
    const QString go = paths.runtime_core_dir + "/go";

    // The callback creates the "go" file on seeing "checkpoint", which releases the tool's
    // "await". By then the first mention of the file has been handled without a result on disk.
    const LocalPreferredResult result = run_to_completion(scan.run(
        [this, go](const QString& line) {
            progress.append(line);
            if (line == QStringLiteral("checkpoint")) write_file(go, "");
        },
        30s));

    // "still scanning" arrives when the file already exists, so its presence alone does not end
    // the run; a line has to name it. The closing line does so in capitals, which means that case
    // is ignored.
    EXPECT_EQ(progress, (QStringList{"result.csv will be written", "checkpoint", "still scanning",
                                     "message on standard error", "Written to RESULT.CSV"}));
    EXPECT_EQ(result.entries.size(), 2);
    EXPECT_FALSE(tool_running());
}

TEST_F(LocalPreferredRun, WithoutACallbackTheResultIsStillNoticed) {
    // With the request ignored and a hang at the end, a run that looked for the result only while
    // reporting lines would reach its 10 s limit and throw.
    script("result " + RESULT_CSV + "\nline written to result.csv\nignore_term\nhang\n");
    LocalPreferredService& scan = service();
    const LocalPreferredResult result = run_to_completion(scan.run({}, 10s));
    EXPECT_EQ(result.entries.size(), 2);
    EXPECT_FALSE(tool_running());
}

TEST_F(LocalPreferredRun, OutputWithoutAFinalSeparatorEndsWithThatLine) {
    // "last words" has no separator behind it, so it reaches the callback only if the rest of the
    // buffer is handed out when the output ends. The exception comes from the missing result file,
    // after both lines were passed on.
    script("line first\nraw last words\nexit 0\n");
    LocalPreferredService& scan = service();
    EXPECT_THROW(run_to_completion(scan.run([this](const QString& line) { progress.append(line); }, 30s)),
                 FileNotFoundError);
    EXPECT_EQ(progress, (QStringList{"first", "last words"}));
}

// Each case reduces a run to one word or message, so exits, cancels and the time limit can be
// compared in one table. A result on disk outweighs a failing exit code and a cancel.
TEST_F(LocalPreferredRun, HowTheToolEndsDecidesTheOutcome) {
    enum class Interrupt {
        none,
        cancel_while_idle,
        cancel_while_starting,
        cancel_on_waiting,
        token_on_waiting
    };
    const struct {
        const char* name;
        QByteArray script;
        Interrupt interrupt;
        std::chrono::milliseconds timeout;
        const char* error;  // nullptr: the parsed result
    } cases[] = {
        {"result with a failing exit code", "result " + RESULT_CSV + "\nline done\nexit 3\n", Interrupt::none,
         30s, nullptr},
        {"exit 0 without a result", "line done\nexit 0\n", Interrupt::none, 30s, "result.csv not found"},
        {"failing exit without a result", "exit 2\n", Interrupt::cancel_while_idle, 30s,
         "cfst exited with code 2"},
        {"cancel before the result", "line waiting\nhang\n", Interrupt::cancel_on_waiting, 30s, "cancelled"},
        {"cancel after the result", "result " + RESULT_CSV + "\nline waiting\nhang\n",
         Interrupt::cancel_on_waiting, 30s, nullptr},
        // A cancel stops the tool as the run's end does: asked first, ended after the grace time.
        {"cancel a tool that ignores the request", "ignore_term\nline waiting\nhang\n",
         Interrupt::cancel_on_waiting, 10s, "cancelled"},
        {"cancel while the tool starts", "line waiting\nhang\n", Interrupt::cancel_while_starting, 10s,
         "cancelled"},
        {"caller gives up", "ignore_term\nline waiting\nhang\n", Interrupt::token_on_waiting, 30s,
         "cancelled"},
        {"time limit", "ignore_term\nline waiting\nhang\n", Interrupt::none, 300ms,
         "Local preferred timed out"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A result left by an earlier run never counts for this one.
        write_file(paths.cfst_result_file, "1.1.1.1,1,2,3,4,5,SJC\n");
        script(c.script);
        LocalPreferredService& scan = service();
        CancelToken token;
        // A cancel with no run in progress must not carry over: the run that follows has to report
        // the tool's exit code 2, not a cancellation.
        if (c.interrupt == Interrupt::cancel_while_idle) run_to_completion(scan.cancel());
        const auto on_line = [&scan, &token, interrupt = c.interrupt](const QString& line) {
            if (line != QStringLiteral("waiting")) return;
            // The callback is a plain function called from within the run, so it cannot await the
            // cancel and starts it detached.
            if (interrupt == Interrupt::cancel_on_waiting) spawn_detached([&scan] { return scan.cancel(); });
            if (interrupt == Interrupt::token_on_waiting) token.cancel();
        };

        std::string outcome = "result";
        try {
            // A QCoro task begins at the call, not at the await, so the cancel on the next line
            // meets a run that is already starting.
            auto running = scan.run(on_line, c.timeout, token);
            if (c.interrupt == Interrupt::cancel_while_starting) run_to_completion(scan.cancel());
            const LocalPreferredResult result = run_to_completion(std::move(running));
            EXPECT_EQ(result.entries.size(), 2);
        } catch (const OperationCancelled&) {
            outcome = "cancelled";
        } catch (const TimeoutError& error) {
            outcome = error.what();
        } catch (const FileNotFoundError& error) {
            outcome = error.what();
        } catch (const std::runtime_error& error) {
            outcome = error.what();
        }
        EXPECT_EQ(outcome, c.error ? c.error : "result");
        // Checked in every case, since the tool has to be gone by the time the run reports its
        // end, whatever that end was.
        EXPECT_FALSE(tool_running());
    }
}

namespace {

// Runs a scan to its end; `waiting` turns true at the tool's line "waiting".
QCoro::Task<> scan_outcome(LocalPreferredService* scan, bool* waiting, std::string* outcome) {
    // The task is started detached, so no caller could receive an exception; each end becomes text
    // instead. The text stays empty until the run is over, which is what the waiting test looks
    // for.
    try {
        // The flag is combined with its old value so that a later line cannot reset it.
        auto running = scan->run(
            [waiting](const QString& line) { *waiting = *waiting || line == QStringLiteral("waiting"); },
            30s);
        co_await std::move(running);
        *outcome = "result";
    } catch (const OperationCancelled&) {
        *outcome = "cancelled";
    } catch (const std::exception& error) {
        *outcome = error.what();
    }
}

}  // namespace

// The stop at quit: the tool is gone when it returns, and the run, should it ever resume, adopts nothing.
TEST_F(LocalPreferredRun, StopAtQuitEndsTheToolBeforeItReturns) {
    // Its "waiting" line does not name the result file, so the run is still going when the stop
    // comes, although the result is on disk.
    const QByteArray written = "result " + RESULT_CSV + "\nline waiting\nhang\n";
    const struct {
        const char* name;
        QByteArray script;
        bool blocking;
    } cases[] = {
        {"blocking, the tool obeys", "line waiting\nhang\n", true},
        {"blocking, the tool ignores the request", "ignore_term\nline waiting\nhang\n", true},
        {"awaited, the tool ignores the request", "ignore_term\nline waiting\nhang\n", false},
        // A cancel would still hand this result over; a stop at quit does not.
        {"blocking, result already written", written, true},
        {"awaited, result already written", written, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        script(c.script);
        LocalPreferredService& scan = service();
        bool waiting = false;
        std::string outcome;
        spawn_detached([&scan, &waiting, &outcome] { return scan_outcome(&scan, &waiting, &outcome); });
        ASSERT_TRUE(testsupport::ControllerHarness::wait_until([&] { return waiting; }));
        // Shows that the probe does find the running tool; without this, finding none after the
        // stop would prove nothing.
        ASSERT_TRUE(tool_running());

        if (c.blocking) {
            scan.stop_sync();
        } else {
            run_to_completion(scan.stop());
        }

        // Read right after the stop returns, before the event loop is given more time, because the
        // tool has to be gone at that point and not a little later.
        const bool left_running = tool_running();
        EXPECT_FALSE(left_running);
        // Ends a tool that survived, so that a failed case does not leave its run hanging over the
        // rest of the test.
        if (left_running) run_to_completion(scan.cancel());
        // The detached run writes to variables of this loop pass, so it has to finish before they
        // go out of scope. Waiting also lets it resume and show that it reports a cancellation.
        ASSERT_TRUE(testsupport::ControllerHarness::wait_until([&] { return !outcome.empty(); }));
        EXPECT_EQ(outcome, "cancelled");
    }
    // A stop while idle is forgotten by the next run.
    LocalPreferredService& scan = service();
    // The run after this must still deliver its two entries; a stop remembered from the idle time
    // would cancel it.
    scan.stop_sync();
    script("result " + RESULT_CSV + "\nline written to result.csv\nhang\n");
    EXPECT_EQ(run_to_completion(scan.run({}, 30s)).entries.size(), 2);
}

TEST_F(LocalPreferredRun, AToolThatCannotStartFailsTheRun) {
    FakePlatform os;
    // Makes the fake platform refuse the start. Its message has to reach the caller word for word.
    os.start_child_error = QStringLiteral("Failed to start cfst: Permission denied");
    const ScopedPlatform installed(os);
    LocalPreferredService& scan = service();
    try {
        run_to_completion(scan.run({}, 10s));
        FAIL() << "ran a tool that could not start";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Failed to start cfst: Permission denied");
    }
    // The refused attempt is recorded as well, so a count of one shows that the start was not
    // tried again.
    EXPECT_EQ(os.started_children.size(), 1u);
}

TEST_F(LocalPreferredRun, MissingToolLeavesTheEarlierResult) {
    // Removed before service() is called, so the resource manager finds no tool in the source
    // directory when it is made.
    QFile::remove(paths.source_core_dir + "/cfst");
    write_file(paths.cfst_result_file, "earlier");
    LocalPreferredService& scan = service();
    try {
        run_to_completion(scan.run());
        FAIL() << "ran without a tool";
    } catch (const FileNotFoundError& error) {
        EXPECT_STREQ(error.what(), "cfst not found");
    }
    // Pins an order inside the run: the tool has to be found before an earlier result is touched,
    // or a failed start would cost the user the old file.
    EXPECT_EQ(read_file(paths.cfst_result_file), "earlier");
}
