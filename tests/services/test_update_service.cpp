/*
 * Exercises the update code in two layers. Static helpers that order versions, convert payloads,
 * choose a base address, name the installer and compare checksums are called directly with tables
 * of inputs and expected results. The fixture then runs whole checks and downloads as coroutines
 * against a loopback server and a temporary folder. Those tests script the server's answer first,
 * run the task to completion, and then inspect the returned value or error text and the files left
 * on disk.
 */
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <utility>
#include <vector>

#include "mossgate/conversions.h"
#include "mossgate/errors.h"
#include "mossgate/files.h"
#include "mossgate/platform/platform.h"
#include "mossgate/services/api_client.h"
#include "mossgate/services/update_service.h"
#include "support/api_test_service.h"
#include "support/log_capture.h"
#include "support/test_files.h"

using namespace mossgate;
using mossgate::Json;
using testsupport::ApiTestService;
using testsupport::ScriptedResponse;

namespace {

// toHex gives 64 lowercase digits; tests that need another form change the case or cut the text
// themselves.
QString sha256_hex(const QByteArray& bytes) {
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// Rethrowing recovers the concrete exception type. Any other type becomes a marker text, so the
// caller's comparison fails readably instead of the exception escaping the test.
QString api_error_text(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const ApiError& e) {
        return e.text();
    } catch (...) {
        return QStringLiteral("<not an ApiError>");
    }
}

// Runs the task and drops its result. Success also returns a marker text, so a test expecting an
// error message fails when nothing was thrown.
template <typename T>
QString api_error_of(QCoro::Task<T> task) {
    try {
        run_to_completion(std::move(task));
    } catch (...) {
        // current_exception is called inside the handler, where it is not null; rethrow_exception
        // must not be given a null pointer.
        return api_error_text(std::current_exception());
    }
    return QStringLiteral("<no error>");
}

TEST(UpdateVersions, Comparison) {
    struct Case {
        const char* latest;
        const char* current;
        bool newer;
    };
    // Missing trailing parts act as zero, so 1.3.0 equals 1.3. Numeric parts compare by value, so
    // 1.10 is above 1.9, and this must hold beyond 64 bits: the run of nines is below the longer
    // number starting with 1, although '9' sorts after '1' as text. Among words, rc2 is above rc10
    // because '2' sorts after '1'. 1.4-beta against 1.3 is settled at 4 and 3, before the word
    // matters.
    const std::vector<Case> table = {
        {"1.3", "1.3", false},
        {"1.3.0", "1.3", false},
        {"1.3", "1.3.0", false},
        {"1.3.1", "1.3", true},
        {"1.4", "1.3", true},
        {"2", "1.3", true},
        {"1.2.9", "1.3", false},
        {"1.10", "1.9", true},
        {"1.9", "1.10", false},
        {"01.003", "1.3", false},
        {"1.4-beta", "1.3", true},
        {"1.3-rc2", "1.3-rc10", true},  // words compare by character codes
        {"2024.01.15", "2024.1.9", true},
        {"1.123456789012345678901234567890", "1.123456789012345678901234567889", true},
        {"1.99999999999999999999", "1.100000000000000000000", false},
        {"1.000000000000000000000000000000000007", "1.7", false},
        {"", "...", false},
        {"  v2.0.1-RC1 ", "v2.0.1-rc1", false},
    };
    for (const auto& c : table) {
        EXPECT_EQ(UpdateService::_is_newer(c.latest, c.current), c.newer) << c.latest << " vs " << c.current;
    }
    // A word meeting a number where the keys first differ cannot be ordered.
    for (const auto& [latest, current] : std::vector<std::pair<const char*, const char*>>{
             {"1.3-beta", "1.3"}, {"v1.4", "1.3"}, {"None", "1.3"}}) {
        // 1.3-beta agrees with 1.3 up to the 3; then "beta" meets the missing part, which behaves
        // like a number, so the comparison throws.
        EXPECT_THROW(UpdateService::_is_newer(latest, current), VersionOrderError) << latest;
    }
}

TEST(UpdateVersions, Keys) {
    using Part = UpdateService::VersionPart;
    // A part is a flag for "number" and its text. The input is trimmed and lowercased, and a run
    // mixing letters and digits stays one word, so v2 is not split into v and 2.
    EXPECT_EQ(UpdateService::_version_key(" v2.0.1-RC1 "),
              (std::vector<Part>{{false, "v2"}, {true, "0"}, {true, "1"}, {false, "rc1"}}));
    // Leading zeros go, which makes 01 and 1 the same part.
    EXPECT_EQ(UpdateService::_version_key("2024.01.15"),
              (std::vector<Part>{{true, "2024"}, {true, "1"}, {true, "15"}}));
    // Text without letters or digits gives a single zero, not an empty key.
    EXPECT_EQ(UpdateService::_version_key("..."), (std::vector<Part>{{true, "0"}}));
    // Non-ASCII letters separate like any other character.
    EXPECT_EQ(UpdateService::_version_key("1é2"), (std::vector<Part>{{true, "1"}, {true, "2"}}));
}

TEST(UpdateInfoPayload, Conversions) {
    // Fields arrive with loose types. Text is trimmed, numbers become text with their decimal part
    // kept (2.0 gives "2.0"), and the unknown key "extra" is ignored.
    const UpdateInfo info = UpdateInfo::from_payload(Json::parse(R"({
        "version": "  1.4 ", "download_url": "https://dl.example/x.exe", "changelog": 1.4, "release_date": 2.0,
        "file_size": "2048", "checksum": null, "required": "false", "extra": 1})"));
    EXPECT_EQ(info.version, "1.4");
    EXPECT_EQ(info.changelog, "1.4");
    EXPECT_EQ(info.release_date, "2.0");
    EXPECT_EQ(info.file_size, 2048);
    // A null that is present becomes the text "None", unlike an absent key, which leaves the
    // default.
    EXPECT_EQ(info.checksum, "None");
    // Truth follows emptiness, not meaning: "false" is a non-empty string and therefore true.
    EXPECT_TRUE(info.required);

    const UpdateInfo empty = UpdateInfo::from_payload(Json::object());
    EXPECT_EQ(empty, UpdateInfo{});

    // Null, false and empty values count as 0, fractions are cut off (1024.9 gives 1024), and
    // numeric text may carry spaces and a sign.
    const std::vector<std::pair<const char*, qint64>> sizes = {
        {"null", 0}, {"false", 0}, {"true", 1}, {"\"\"", 0}, {"[]", 0}, {"1024.9", 1024}, {"\" -7 \"", -7}};
    for (const auto& [value, expected] : sizes) {
        EXPECT_EQ(UpdateInfo::from_payload(Json{{"file_size", Json::parse(value)}}).file_size, expected)
            << value;
    }
    // Text that is not a number and non-empty containers throw instead of quietly becoming 0.
    for (const char* bad : {"\"2 KB\"", "[1]", "{\"a\": 1}"}) {
        EXPECT_THROW(UpdateInfo::from_payload(Json{{"file_size", Json::parse(bad)}}), ConversionError) << bad;
    }
    // [0] is true because the array has an element, even though that element is 0.
    const std::vector<std::pair<const char*, bool>> truths = {{"0", false},  {"\"\"", false}, {"null", false},
                                                              {"[]", false}, {"2", true},     {"[0]", true}};
    for (const auto& [value, expected] : truths) {
        EXPECT_EQ(UpdateInfo::from_payload(Json{{"required", Json::parse(value)}}).required, expected)
            << value;
    }
}

TEST(UpdateService, ResolveBaseUrl) {
    // The two candidates are tried in order, and this built-in address is the result when neither
    // is acceptable.
    const QString bootstrap = BOOTSTRAP_CURRENT_SERVER;
    // Spaces around the address and all slashes at its end are removed, so a path starting with a
    // slash can be appended directly.
    EXPECT_EQ(UpdateService::resolve_base_url(" https://a.example/api/// ", "https://b.example"),
              "https://a.example/api");
    EXPECT_EQ(UpdateService::resolve_base_url("HTTPS://a.example", "https://b.example/"),
              "https://b.example");
    EXPECT_EQ(UpdateService::resolve_base_url("ftp://a.example", ""), bootstrap);
    EXPECT_EQ(UpdateService::resolve_base_url(), bootstrap);
    // Plain http only to this machine.
    EXPECT_EQ(UpdateService::resolve_base_url("http://a.example", "http://127.0.0.1:8080/"),
              "http://127.0.0.1:8080");
    EXPECT_EQ(UpdateService::resolve_base_url("http://a.example", "http://b.example"), bootstrap);
}

TEST(UpdateService, TargetFileName) {
    // The query and fragment are dropped before the last path segment is taken, so the slash in
    // sig=a/b does not count. Escapes are decoded before the name is cut at slashes and
    // backslashes: ..%2F..%2F.bashrc becomes ../../.bashrc and then .bashrc. In a%4%41% just %41
    // is a valid escape, giving a%4A%. Control characters are dropped and a colon becomes an
    // underscore. If nothing usable remains, or just dots, the name is built from the version.
    const std::vector<std::pair<const char*, const char*>> table = {
        {"https://dl.example/dl/Setup%201.4.exe?sig=a/b#frag", "Setup 1.4.exe"},
        {"https://dl.example/dl/", "dl"},
        {"https://dl.example/dl/setup.exe;type=a", "setup.exe"},
        {"https://dl.example/a+b%E4%B8%AD.exe", "a+b中.exe"},
        {"https://dl.example/bad%FF.exe", "bad\uFFFD.exe"},
        // Invalid escapes stay as written.
        {"https://dl.example/Setup%zz.exe", "Setup%zz.exe"},
        {"https://dl.example/a%4%41%", "a%4A%"},
        {"https://dl.example/%E4%B8%AD%G1.exe", "中%G1.exe"},
        {"https://dl.example", "Mossgate-Setup-1.4.exe"},
        {"https://dl.example/", "Mossgate-Setup-1.4.exe"},
        // Hostile names from the service stay one plain name.
        {"https://dl.example/dl/..%2F..%2F.bashrc", ".bashrc"},
        {"https://dl.example/dl/x%5C..%5Cevil.exe", "evil.exe"},
        {"https://dl.example/dl/%2E%2E", "Mossgate-Setup-1.4.exe"},
        {"https://dl.example/dl/..", "Mossgate-Setup-1.4.exe"},
        {"https://dl.example/dl/%0A%09", "Mossgate-Setup-1.4.exe"},
        {"https://dl.example/dl/a%00b%1B.exe", "ab.exe"},
        {"https://dl.example/C:evil.exe", "C_evil.exe"},
    };
    for (const auto& [url, name] : table) {
        UpdateInfo info;
        info.version = QStringLiteral("1.4");
        info.download_url = QString::fromUtf8(url);
        EXPECT_EQ(UpdateService::_target_filename(info), QString::fromUtf8(name)) << url;
    }
    // The fallback name contains the version, so that text needs the same cleaning: its slashes
    // become underscores and the newline disappears.
    UpdateInfo hostile_version;
    hostile_version.version = QStringLiteral("../../1\n.4");
    hostile_version.download_url = QStringLiteral("https://dl.example/");
    EXPECT_EQ(UpdateService::_target_filename(hostile_version),
              QStringLiteral("Mossgate-Setup-.._.._1.4.exe"));
}

TEST(UpdateService, ChecksumForms) {
    const QString digest = sha256_hex("installer");
    EXPECT_TRUE(UpdateService::_checksum_matches(digest, digest));
    // The prefix is matched in any case, with spaces allowed around it and after it, and hex
    // digits compare without regard to case.
    EXPECT_TRUE(
        UpdateService::_checksum_matches(QStringLiteral(" SHA256: ") + digest.toUpper() + " ", digest));
    EXPECT_TRUE(UpdateService::_checksum_matches(QStringLiteral("sha256:") + digest, digest.toUpper()));
    EXPECT_FALSE(UpdateService::_checksum_matches(sha256_hex("other"), digest));
    // A prefix without digits, like a null string below, is a plain mismatch and does not throw.
    EXPECT_FALSE(UpdateService::_checksum_matches(QStringLiteral("sha256:"), digest));
    EXPECT_FALSE(UpdateService::_checksum_matches(QString(), digest));
    // Digits of the wrong length throw instead of returning false. The message repeats the
    // checksum as given, prefix and case included, which is why the text is checked and not just
    // the exception type.
    const QString forty = QStringLiteral("SHA256:") + digest.left(40);
    try {
        UpdateService::_checksum_matches(forty, digest);
        ADD_FAILURE() << "a 40-character checksum was accepted";
    } catch (const ApiError& error) {
        EXPECT_EQ(error.text(), QStringLiteral("Unsupported checksum format: ") + forty);
    }
}

// check and download against the local service over real loopback sockets.
class UpdateServiceLive : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so folders and scripted answers are not
    // shared. A failed assertion here skips the test body. The tests create their UpdateService
    // after this has run, when runtime_root is set.
    void SetUp() override {
        ASSERT_TRUE(temp.isValid());
        ASSERT_TRUE(service.start());
        paths.runtime_root = temp.path();
    }

    QString url(const QString& path) const { return service.base_url() + path; }
    // Sets the body for a path, replacing an earlier one. The path is written still
    // percent-encoded, exactly as in the address passed to url().
    void serve(const QByteArray& path, const QByteArray& body) {
        ScriptedResponse response;
        response.body = body;
        response.content_type = "application/octet-stream";
        service.set_response(path, response);
    }
    // A file_size of 0 means the payload gave no size.
    UpdateInfo info_for(const QString& path, const QString& checksum, qint64 file_size = 0) {
        UpdateInfo info;
        info.version = QStringLiteral("1.4");
        info.download_url = url(path);
        info.checksum = checksum;
        info.file_size = file_size;
        return info;
    }
    // Hidden files are listed too, so a leftover working file shows up under any name. A folder
    // that does not exist gives an empty list.
    QStringList files() const { return QDir(temp.path() + "/updates").entryList(QDir::Files | QDir::Hidden); }

    // Members are destroyed in reverse order, so the folder outlives the server and client.
    QTemporaryDir temp;
    ApiTestService service;
    AppPaths paths;
    ApiClient client;
};

TEST_F(UpdateServiceLive, Check) {
    UpdateService updates(paths, client);
    const Json good = {{"version", "1.4"},     {"download_url", "https://dl.example/s.exe"},
                       {"changelog", "Fixes"}, {"release_date", "2026-12-01"},
                       {"file_size", 10},      {"checksum", "sha256:ab"},
                       {"required", 0}};
    // This complete payload is the base that the later cases copy and alter one field at a time.
    service.set_version(good);
    const auto found = run_to_completion(updates.check(service.base_url()));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->changelog, "Fixes");
    EXPECT_EQ(service.count("/api/version"), 1);
    // The offered 1.4 equals 1.4.0, so the result is empty: no update, and no error.
    EXPECT_FALSE(run_to_completion(updates.check(service.base_url(), QStringLiteral("1.4.0"))));

    struct Case {
        Json change;
        const char* error;
    };
    const std::vector<Case> table = {
        {{{"version", "   "}}, "Invalid update payload"},
        {{{"download_url", nullptr}}, "Invalid update payload"},
        {{{"checksum", ""}}, "Missing update checksum"},
        {{{"download_url", "http://dl.example/s.exe"}}, "Insecure update download address"},
        {{{"download_url", "ftp://dl.example/s.exe"}}, "Insecure update download address"},
    };
    for (const auto& c : table) {
        Json payload = good;
        payload.update(c.change);
        // A null in the table stands for a missing key, so it is erased after the merge. contains
        // comes first because operator[] on a const Json requires the key to exist.
        if (c.change.contains("download_url") && c.change["download_url"].is_null())
            payload.erase("download_url");
        service.set_version(payload);
        EXPECT_EQ(api_error_of(updates.check(service.base_url())), c.error) << c.change.dump();
    }
    // The installer address matters only for a version on offer.
    Json same = good;
    same["version"] = "1.3";
    same["download_url"] = "http://dl.example/s.exe";
    service.set_version(same);
    EXPECT_FALSE(run_to_completion(updates.check(service.base_url())));

    // A version that cannot be ordered reaches the caller as an exception, not as "no update".
    Json beta = good;
    beta["version"] = "1.3-beta";
    service.set_version(beta);
    EXPECT_THROW(run_to_completion(updates.check(service.base_url())), VersionOrderError);
}

TEST_F(UpdateServiceLive, DownloadVerifiesAndReplaces) {
    UpdateService updates(paths, client);
    serve("/dl/Setup%201.4.exe", "first installer");
    std::vector<std::pair<qint64, qint64>> reports;
    // The announced size of 5000 is deliberately wrong for a 15-byte body. It serves as the total
    // in progress reports and does not make the download fail; the checksum decides.
    const QString path = run_to_completion(updates.download(
        info_for("/dl/Setup%201.4.exe", "SHA256:" + sha256_hex("first installer").toUpper(), 5000),
        [&reports](qint64 done, qint64 total) { reports.emplace_back(done, total); }));
    EXPECT_EQ(path, temp.path() + "/updates/Setup 1.4.exe");
    EXPECT_EQ(reports, (std::vector<std::pair<qint64, qint64>>{{15, 5000}}));
    // Nothing but the final name remains, so no working file is left behind.
    EXPECT_EQ(files(), QStringList{"Setup 1.4.exe"});

    // A second download of the same name replaces the first; without a size the server's length is the total.
    serve("/dl/Setup%201.4.exe", "second installer!");
    // Both callbacks append to the same vector, so the first download's report must go.
    reports.clear();
    run_to_completion(
        updates.download(info_for("/dl/Setup%201.4.exe", sha256_hex("second installer!")),
                         [&reports](qint64 done, qint64 total) { reports.emplace_back(done, total); }));
    EXPECT_EQ(reports, (std::vector<std::pair<qint64, qint64>>{{17, 17}}));
    // Reading through the path from the first download shows that the second one landed in the
    // same place.
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), "second installer!");
}

TEST_F(UpdateServiceLive, UnverifiedDownloadsAreRemoved) {
    UpdateService updates(paths, client);
    serve("/dl/setup.exe", "tampered");
    testsupport::LogCapture log("mossgate.services.update_service");
    // The first two checksums compare as unequal and the third throws from the comparison itself;
    // the downloaded file must be gone on both routes.
    const std::vector<std::pair<QString, QString>> table = {
        {sha256_hex("original"), "Checksum verification failed"},
        {"sha256:", "Checksum verification failed"},
        {sha256_hex("tampered").left(40), "Unsupported checksum format: " + sha256_hex("tampered").left(40)},
    };
    for (const auto& [checksum, error] : table) {
        EXPECT_EQ(api_error_of(updates.download(info_for("/dl/setup.exe", checksum))), error)
            << checksum.toStdString();
        EXPECT_TRUE(files().isEmpty()) << checksum.toStdString() << ": " << files().join(", ").toStdString();
    }
    // Failed verification and the removal after it write nothing to this log.
    EXPECT_TRUE(log.records().empty());

    // An earlier verified installer of that name survives a failed download.
    serve("/dl/setup.exe", "good");
    run_to_completion(updates.download(info_for("/dl/setup.exe", sha256_hex("good"))));
    serve("/dl/setup.exe", "tampered");
    EXPECT_EQ(api_error_of(updates.download(info_for("/dl/setup.exe", sha256_hex("good")))),
              "Checksum verification failed");
    EXPECT_EQ(files(), QStringList{"setup.exe"});
}

TEST_F(UpdateServiceLive, HostileNameStaysInsideTheUpdatesFolder) {
    UpdateService updates(paths, client);
    serve("/dl/..%2F..%2Fevil.exe", "payload");
    const QString path =
        run_to_completion(updates.download(info_for("/dl/..%2F..%2Fevil.exe", sha256_hex("payload"))));
    EXPECT_EQ(path, temp.path() + "/updates/evil.exe");
    // The updates folder is a directory and so is not listed; an installer that climbed out of it
    // into the runtime folder would be.
    EXPECT_EQ(QDir(temp.path()).entryList(QDir::Files | QDir::Hidden), QStringList());
    // A plain-http installer address elsewhere than this machine is refused before anything is fetched.
    UpdateInfo insecure = info_for("/dl/x.exe", sha256_hex("payload"));
    insecure.download_url = QStringLiteral("http://dl.example/x.exe");
    EXPECT_EQ(api_error_of(updates.download(insecure)), "Insecure update download address");
}

// The user controls the folder above the runtime folder: a link swapped in for the runtime folder while an
// installer downloads leads nowhere. The installer is verified and moved, or removed, in the folder the
// program opened, and the folder the link leads to keeps what it holds, under its own names.
TEST_F(UpdateServiceLive, ALinkSwappedInOnTheWayToTheUpdatesFolderLeadsNowhere) {
    // runtime_root moves one level down so the test can rename it inside the temporary folder.
    // This has to happen before the UpdateService is built.
    paths.runtime_root = temp.filePath(QStringLiteral("run"));
    const QString opened = temp.filePath(QStringLiteral("run.opened"));
    const QString chosen = temp.filePath(QStringLiteral("chosen"));
    // The bait sits where setup.exe.unverified would be found through the link, so a rename or
    // removal that followed the path again would touch it.
    const QString bait = chosen + QStringLiteral("/updates/setup.exe.unverified");
    testsupport::write_file(bait, "the user's chosen file");
    ASSERT_TRUE(QDir().mkpath(paths.runtime_root));
    // Opened before the download, while the name still leads to the real folder; the call at the
    // end of the test undoes this.
    open_runtime_folder(paths.runtime_root);
    UpdateService updates(paths, client);
    // kept is the file list expected in the real folder afterwards: the installer when the body
    // matches the checksum of "good", nothing otherwise.
    const struct {
        const char* name;
        QByteArray body;
        const char* kept;
    } cases[] = {
        {"a verified installer is moved", "good", "setup.exe"},
        {"an unverified one is removed", "tampered", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        serve("/dl/setup.exe", c.body);
        // The last chunk has been written: the runtime folder moves aside and a link takes its name.
        bool swapped = false;
        // The progress callback serves as the hook for the swap, since it runs while the download
        // is still in progress and before verification.
        const auto swap = [&](qint64, qint64) {
            // exchange returns the old value, so the first call goes on and later ones return. A
            // repeated rename would fail, because the target name is taken by then.
            if (std::exchange(swapped, true)) return;
            ASSERT_TRUE(QDir().rename(paths.runtime_root, opened));
            ASSERT_TRUE(QFile::link(chosen, paths.runtime_root));
        };
        // The verified case returns and the tampered one throws; both continue to the same folder
        // checks.
        try {
            run_to_completion(updates.download(info_for("/dl/setup.exe", sha256_hex("good")), swap));
        } catch (const ApiError& error) {
            EXPECT_EQ(error.text(), "Checksum verification failed");
        }
        // Without this the checks below could pass although no link was ever put in place.
        ASSERT_TRUE(swapped);
        EXPECT_EQ(QDir(chosen + "/updates").entryList(QDir::Files | QDir::Hidden).join(' ').toStdString(),
                  "setup.exe.unverified");
        EXPECT_EQ(testsupport::read_file(bait), "the user's chosen file");
        // The real folder is inspected under its new name, because the old name now leads to the
        // chosen folder.
        EXPECT_EQ(QDir(opened + "/updates").entryList(QDir::Files | QDir::Hidden).join(' ').toStdString(),
                  c.kept);
        // Removes the link itself, not its target, which frees the name for the rename back. The
        // updates folder is cleared in between, or the first case's setup.exe would appear in the
        // second case's list.
        ASSERT_TRUE(QFile::remove(paths.runtime_root));
        ASSERT_TRUE(QDir(opened + "/updates").removeRecursively());
        ASSERT_TRUE(QDir().rename(opened, paths.runtime_root));
    }
    // The opened folder is state outside the fixture, so it is released here and does not carry
    // over into other tests.
    platform::forget_runtime_folder();
}

}  // namespace
