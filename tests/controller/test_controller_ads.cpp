// The ad image cache and ad clicks: pictures fetched once from the local service, failures that leave no
// file, ids that cannot reach outside the cache folder, and the click report before the target opens.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QRegularExpression>

#include "mossgate/controller.h"
#include "mossgate/text_utils.h"
#include "mossgate/time_utils.h"
#include "support/controller_harness.h"
#include "support/log_capture.h"
#include "support/test_files.h"

using namespace mossgate;
using namespace mossgate::testsupport;

namespace {

QByteArray png_bytes() {
    // The qualifier is needed: the function here hides the helper of the same name, so an
    // unqualified call would not find the one with three arguments.
    return testsupport::png_bytes(64, 10, Qt::red);
}

ScriptedResponse picture_response(QByteArray body) {
    // The type says image/png whatever the body holds, so a body that is no picture has to be
    // recognised by its bytes.
    ScriptedResponse response;
    response.body = std::move(body);
    response.content_type = "image/png";
    return response;
}

Json ad_record(const QString& id, const QString& image_url, const QString& target_url = QString()) {
    // Built through AdItem, so the records have the same fields and form as the program's own.
    AdItem item;
    item.id = id;
    item.image_url = image_url;
    item.target_url = target_url;
    return item.to_dict();
}

// Every file below `folder`, relative to it, sorted.
QStringList files_below(const QString& folder) {
    // Hidden and system entries are listed too, so a dot file or a broken link left behind shows
    // up. A folder that does not exist gives an empty list.
    QStringList out;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) out << QDir(folder).relativeFilePath(it.next());
    out.sort();
    return out;
}

QString cache_path(const ControllerHarness& harness, const QString& name) {
    return QDir(harness.paths.ads_cache_dir).filePath(name);
}

}  // namespace

TEST(ControllerAds, GoodPictureIsCachedOnceAndReused) {
    ControllerHarness harness;
    const QByteArray picture = png_bytes();
    // Scripted for the bare path, while the address below carries a query and a fragment as well.
    harness.service.set_response("/img/x/banner.webp", picture_response(picture));
    AppController& controller = harness.make_controller();
    const QString url = harness.service.base_url() + QStringLiteral("/img/x/banner.webp?v=3#top");
    controller.ads = {ad_record(QStringLiteral("9"), url)};

    run_to_completion(controller.cache_ad_images());

    // The name is the ad's id plus the suffix of the address path: 9 and .webp, without ?v=3 or
    // #top. The picture is a PNG all the same, so the suffix follows the address and not the
    // content.
    const QString file = cache_path(harness, QStringLiteral("9.webp"));
    QFile stored(file);
    ASSERT_TRUE(stored.open(QIODevice::ReadOnly));
    // The stored bytes are those received, with no conversion to another format.
    EXPECT_EQ(stored.readAll(), picture);
    EXPECT_EQ(controller.ads[0]["cache_file"], to_utf8(file));
    EXPECT_EQ(controller.ads[0]["image_failed"], false);
    // One file and nothing else, so a finished download leaves no temporary file beside it.
    EXPECT_EQ(files_below(harness.paths.ads_cache_dir), QStringList{QStringLiteral("9.webp")});
    // The marked records are what the state keeps.
    EXPECT_EQ(harness.saved_state().ads_state["items"], Json::array({controller.ads[0]}));

    // The request: the fixed headers in order, then the Referer of scheme, host and port alone.
    const QList<LoggedRequest> requests = harness.service.requests_for("/img/x/banner.webp");
    // Ends the test here when no request came in, as the checks below read the first entry.
    ASSERT_EQ(requests.size(), 1);
    EXPECT_EQ(requests[0].header("Referer"), (harness.service.base_url() + u'/').toUtf8());
    EXPECT_EQ(requests[0].header("Accept"),
              "image/avif,image/webp,image/apng,image/svg+xml,image/*,*/*;q=0.8");
    EXPECT_EQ(requests[0].header("Accept-Language"), "en-US,en;q=0.9,zh-CN;q=0.8,zh;q=0.7");
    EXPECT_TRUE(requests[0].header("User-Agent").startsWith("Mozilla/5.0 (Windows NT 10.0; Win64; x64)"));
    // indexOf gives -1 for a missing name, which would pass as coming first; the value checks
    // above have already shown that all four headers are there.
    const QList<QByteArray>& names = requests[0].header_names;
    EXPECT_LT(names.indexOf("user-agent"), names.indexOf("accept"));
    EXPECT_LT(names.indexOf("accept"), names.indexOf("accept-language"));
    EXPECT_LT(names.indexOf("accept-language"), names.indexOf("referer"));
    // Each wait is bounded, and so is the whole download.
    const std::vector<platform::Platform::ImageFetch> fetches = harness.platform.image_fetches();
    ASSERT_EQ(fetches.size(), 1u);
    // The first limit is for a single wait, the second for the download from start to end.
    EXPECT_EQ(fetches[0].timeout, std::chrono::seconds(20));
    EXPECT_EQ(fetches[0].whole_timeout, std::optional<std::chrono::milliseconds>(std::chrono::seconds(60)));

    // A later synchronisation brings fresh records: the file is found, nothing is requested.
    controller.ads = {ad_record(QStringLiteral("9"), url)};
    run_to_completion(controller.cache_ad_images());
    // The count covers both runs, so it stays at 1 only if the second one asked the service for
    // nothing.
    EXPECT_EQ(harness.service.count("/img/x/banner.webp"), 1);
    EXPECT_EQ(controller.ads[0]["cache_file"], to_utf8(file));
    EXPECT_EQ(controller.ads[0]["image_failed"], false);
}

TEST(ControllerAds, FailedPictureLeavesNoFileAndTheNextAdStillCaches) {
    // The picture at the front is intact and 5 MiB of zeros follow it, so the length is what gets
    // this answer refused.
    ScriptedResponse oversized = picture_response(png_bytes() + QByteArray(5 * 1024 * 1024, '\0'));
    ScriptedResponse not_a_picture = picture_response("<html>hello</html>");
    ScriptedResponse missing = picture_response("gone");
    missing.status = 404;
    ScriptedResponse dropped;
    dropped.drop = true;
    ScriptedResponse empty = picture_response(QByteArray());
    const struct {
        const char* name;
        ScriptedResponse response;
        // Plain http away from this machine: refused before any connection.
        bool remote = false;
    } cases[] = {
        {"oversized", oversized}, {"not a picture", not_a_picture},   {"404", missing}, {"dropped", dropped},
        {"empty", empty},         {"plain http elsewhere", {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new harness for each case, so that no cached file or stored state carries over to the
        // next.
        ControllerHarness harness;
        // The remote case never reaches this answer, because its address names another host.
        harness.service.set_response("/bad.png", c.response);
        harness.service.set_response("/good.png", picture_response(png_bytes()));
        AppController& controller = harness.make_controller();
        const QString bad_url = c.remote ? QStringLiteral("http://img.example/bad.png")
                                         : harness.service.base_url() + QStringLiteral("/bad.png");
        controller.ads = {
            ad_record(QStringLiteral("1"), bad_url),
            ad_record(QStringLiteral("2"), harness.service.base_url() + QStringLiteral("/good.png"))};
        // Set up after the controller is built, so the count below covers the caching run alone.
        LogCapture log("mossgate.controller");

        // The bad ad comes first in the list, so the good one is cached only if the run goes on
        // after a failure.
        run_to_completion(controller.cache_ad_images());

        EXPECT_TRUE(controller.ads[0]["cache_file"].is_null());
        EXPECT_EQ(controller.ads[0]["image_failed"], true);
        EXPECT_EQ(controller.ads[1]["cache_file"], to_utf8(cache_path(harness, QStringLiteral("2.png"))));
        EXPECT_EQ(controller.ads[1]["image_failed"], false);
        // No 1.png and no partial file may remain from the failed download.
        EXPECT_EQ(files_below(harness.paths.ads_cache_dir), QStringList{QStringLiteral("2.png")});
        const std::vector<std::string> warnings = log.messages(spdlog::level::warn);
        ASSERT_EQ(warnings.size(), 1u);
        // rfind from position 0 tests for a prefix. The reason after the colon differs from case
        // to case, so it is left open and printed when the check fails.
        EXPECT_EQ(warnings[0].rfind("Failed to cache ad image " + to_utf8(bad_url) + ": ", 0), 0u)
            << warnings[0];
        // The failure is stored with the rest; the next synchronisation tries again.
        EXPECT_EQ(harness.saved_state().ads_state["items"][0]["image_failed"], true);
    }
}

TEST(ControllerAds, PictureSlowerThanTheWholeLimitFailsAndTheRunGoesOn) {
    // Each byte comes well within the wait limit; only the bound on the whole download ends it.
    ControllerHarness harness;
    ScriptedResponse trickle = picture_response(png_bytes());
    // One byte every 50 ms makes about 8 bytes in the 400 ms allowed below. The signature of a PNG
    // alone is that long, so the picture cannot be complete in time.
    trickle.piece_bytes = 1;
    trickle.piece_interval_ms = 50;
    harness.service.set_response("/slow.png", trickle);
    harness.service.set_response("/good.png", picture_response(png_bytes()));
    AppController::Options options = harness.options();
    options.ad_image_download_limit = std::chrono::milliseconds(400);
    // Built directly and not through make_controller, since the shorter limit has to be in the
    // options when the controller is constructed.
    AppController controller(harness.paths, false, options);
    const QString slow_url = harness.service.base_url() + QStringLiteral("/slow.png");
    controller.ads = {
        ad_record(QStringLiteral("1"), slow_url),
        ad_record(QStringLiteral("2"), harness.service.base_url() + QStringLiteral("/good.png"))};
    LogCapture log("mossgate.controller");

    run_to_completion(controller.cache_ad_images());

    EXPECT_TRUE(controller.ads[0]["cache_file"].is_null());
    EXPECT_EQ(controller.ads[0]["image_failed"], true);
    EXPECT_EQ(controller.ads[1]["image_failed"], false);
    EXPECT_EQ(files_below(harness.paths.ads_cache_dir), QStringList{QStringLiteral("2.png")});
    // Compares the whole list, so the slow picture's warning has to be the only one, and it names
    // the limit set above.
    EXPECT_EQ(log.messages(spdlog::level::warn),
              std::vector<std::string>{"Failed to cache ad image " + to_utf8(slow_url) +
                                       ": Download not finished within 400 ms"});
}

TEST(ControllerAds, RecordsThatCannotBeCachedAreLeftExactlyAsTheyWere) {
    ControllerHarness harness;
    // The platform would answer any fetch with a good picture, so a record wrongly let through
    // would leave a file and marks behind instead of failing unnoticed.
    harness.platform.image_fetch_answer = png_bytes();
    AppController& controller = harness.make_controller();
    const QString url = QStringLiteral("http://127.0.0.1:1/p.png");
    // A missing key and an empty value are separate cases; both forms are in the list below, for
    // the address and for the id.
    Json no_url = ad_record(QStringLiteral("5"), url);
    no_url.erase("image_url");
    Json no_id = ad_record(QStringLiteral("5"), url);
    no_id.erase("id");
    // The ids cover both kinds of slash, a drive prefix, a line break and a null character. The
    // explicit length of 8 keeps the part after the null, which would otherwise be cut off before
    // the controller saw it.
    const std::vector<Json> untouched = {
        no_url,
        no_id,
        ad_record(QStringLiteral("5"), QString()),
        ad_record(QString(), url),
        // Ids that would name a file elsewhere, or cut the name short.
        ad_record(QStringLiteral("../../escape"), url),
        ad_record(QStringLiteral("..\\..\\escape"), url),
        ad_record(QStringLiteral("C:escape"), url),
        ad_record(QStringLiteral("evil\nname"), url),
        ad_record(QString::fromUtf8("nul\0name", 8), url),
        // A suffix taken from the address cannot bring a separator either.
        ad_record(QStringLiteral("6"), QStringLiteral("http://127.0.0.1:1/a.b:c")),
    };
    // Taken after the controller is built, so files made during its construction do not count as
    // new.
    const QStringList runtime_before = files_below(harness.paths.runtime_root);
    controller.ads = untouched;

    run_to_completion(controller.cache_ad_images());

    ASSERT_EQ(controller.ads.size(), untouched.size());
    // Compares whole records: not even cache_file or image_failed may have been written to them.
    for (std::size_t i = 0; i < untouched.size(); ++i) {
        EXPECT_EQ(controller.ads[i], untouched[i]) << i;
    }
    // The records are turned down before a download starts, not after one.
    EXPECT_TRUE(harness.platform.image_fetches().empty());
    EXPECT_TRUE(files_below(harness.paths.ads_cache_dir).isEmpty());
    QStringList runtime_after = files_below(harness.paths.runtime_root);
    // The run may write the state file, so that one is left out. Any other new file below the
    // runtime folder, inside the cache or beside it, fails the test.
    runtime_after.removeAll(QDir(harness.paths.runtime_root).relativeFilePath(harness.paths.state_file));
    EXPECT_EQ(runtime_after, runtime_before);
}

TEST(ControllerAds, FileNameSuffixComesFromTheLastSegmentOfTheAddressPath) {
    // Only the last part of a name counts, so pic.tar.gz gives .gz, and its case is kept. A
    // trailing slash, ;type=x, a query and a fragment are dropped first, while %50 is not decoded.
    // A dot in a folder name, at the start of the name or at its very end makes no suffix; these
    // cases fall back to .img, as does an address without a path.
    const struct {
        const char* address;
        const char* suffix;
    } cases[] = {
        {"http://127.0.0.1:1/x/banner.webp?v=3", ".webp"},
        {"http://127.0.0.1:1/img/42", ".img"},
        {"http://127.0.0.1:1/pic.tar.gz", ".gz"},
        {"http://127.0.0.1:1/b.JPG", ".JPG"},
        {"http://127.0.0.1:1/a/b.png/", ".png"},
        {"http://127.0.0.1:1/a/b.png;type=x", ".png"},
        {"http://127.0.0.1:1/a.png#b.gif", ".png"},
        {"http://127.0.0.1:1/a.d/file", ".img"},
        {"http://127.0.0.1:1/%41.%50NG", ".%50NG"},
        {"http://127.0.0.1:1/.png", ".img"},
        {"http://127.0.0.1:1/pic.", ".img"},
        {"http://127.0.0.1:1", ".img"},
        {"http://127.0.0.1:1/", ".img"},
    };
    ControllerHarness harness;
    // Answers every address below with a good picture, so nothing has to listen on port 1.
    harness.platform.image_fetch_answer = png_bytes();
    AppController& controller = harness.make_controller();
    // Each address gets its own id, from 1 upwards, since several share the suffix .img and would
    // otherwise end in the same file.
    int id = 0;
    for (const auto& c : cases) {
        controller.ads.push_back(ad_record(QString::number(++id), QString::fromLatin1(c.address)));
    }

    run_to_completion(controller.cache_ad_images());

    // Starts over, so that the second loop pairs the same ids with the same addresses.
    id = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        const QString file = cache_path(harness, QString::number(++id) + QString::fromLatin1(c.suffix));
        EXPECT_TRUE(QFileInfo::exists(file));
        // Ids start at 1 and the list at 0, hence the step back by one.
        EXPECT_EQ(controller.ads[static_cast<std::size_t>(id - 1)]["cache_file"], to_utf8(file));
    }
}

TEST(ControllerAds, EmptyListStillStoresAnEmptyItemList) {
    ControllerHarness harness;
    AppController& controller = harness.make_controller();
    // The stored state holds an old item while the controller's own list is empty, so the old one
    // has to be replaced by an empty list. The rotation index beside it must survive.
    controller.state.ads_state["items"] = Json::array({Json::object({{"id", "old"}})});
    controller.state.ads_state["rotation_index"] = 2;

    run_to_completion(controller.cache_ad_images());

    const AppState saved = harness.saved_state();
    EXPECT_EQ(saved.ads_state["items"], Json::array());
    EXPECT_EQ(saved.ads_state["rotation_index"], 2);
}

TEST(ControllerAds, ClickIsReportedThenTheTargetOpens) {
    // Tells which address the controller knows: the active base, only the last known server, or
    // none, in which case nothing is reported but the target still opens.
    enum class Base { Active, LastKnown, None };
    const struct {
        const char* name;
        Base base;
        const char* client_id;
        bool has_id;
        const char* target;
        int status;  // of the report's answer; 0: the connection drops
        bool reported;
        const char* opened;  // nullptr: nothing opens
        int warnings;
    } cases[] = {
        {"active base", Base::Active, "client-1", true, "https://ads.example/7", 200, true,
         "https://ads.example/7", 0},
        {"last known server", Base::LastKnown, "client-1", true, "http://ads.example/7", 200, true,
         "http://ads.example/7", 0},
        {"no server", Base::None, "client-1", true, "https://ads.example/7", 200, false,
         "https://ads.example/7", 0},
        {"no client id", Base::Active, "", true, "https://ads.example/7", 200, false, "https://ads.example/7",
         0},
        {"no ad id", Base::Active, "client-1", false, "https://ads.example/7", 200, true,
         "https://ads.example/7", 0},
        {"no target", Base::Active, "client-1", true, "", 200, true, nullptr, 0},
        {"server error", Base::Active, "client-1", true, "https://ads.example/7", 500, true,
         "https://ads.example/7", 1},
        {"dropped report", Base::Active, "client-1", true, "https://ads.example/7", 0, true,
         "https://ads.example/7", 1},
        {"local file", Base::Active, "client-1", true, "file:///etc/passwd", 200, true, nullptr, 1},
        {"program", Base::Active, "client-1", true, "javascript:alert(1)", 200, true, nullptr, 1},
        {"mail", Base::Active, "client-1", true, "mailto:a@example.com", 200, true, nullptr, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ControllerHarness harness;
        // With 200 nothing is scripted and the service's own answer stands. For status 0 the drop
        // flag is what counts.
        if (c.status != 200) {
            ScriptedResponse answer = json_response(c.status, Json::object({{"detail", "boom"}}));
            answer.drop = c.status == 0;
            harness.service.set_response("/api/ads/click", answer);
        }
        AppController& controller = harness.make_controller();
        controller.state.client_id = QString::fromLatin1(c.client_id);
        // The active base wins over the last known server, which here points nowhere.
        if (c.base == Base::Active) {
            // Stored with a trailing slash, which must not be doubled: the report is expected at
            // exactly /api/ads/click.
            controller.vault.server_snapshot["active_base"] = to_utf8(harness.service.base_url() + u'/');
            controller.state.sync_status.last_known_current_server = QStringLiteral("http://127.0.0.1:1");
        } else if (c.base == Base::LastKnown) {
            controller.state.sync_status.last_known_current_server = harness.service.base_url();
        }
        Json ad = ad_record(QStringLiteral("7"), QStringLiteral("https://img.example/7.png"),
                            QString::fromLatin1(c.target));
        // A field the click has no use for, there to show that the whole record comes back
        // unchanged.
        ad["title"] = "kept untouched";
        if (!c.has_id) ad.erase("id");
        const Json before = ad;
        LogCapture log("mossgate.controller");

        run_to_completion(controller.handle_ad_click(ad));

        const QList<LoggedRequest> reports = harness.service.requests_for("/api/ads/click");
        // Also guards the access to the first report below.
        ASSERT_EQ(reports.size(), c.reported ? 1 : 0);
        if (c.reported) {
            const Json body = Json::parse(reports[0].body.toStdString());
            ASSERT_EQ(body.size(), 3u);
            // Walks the members in the order they were sent. Sorted by name, clicked_at would come
            // before client_id, so this passes only while the order of insertion is kept.
            auto it = body.begin();
            EXPECT_EQ(it.key(), "ad_id");
            // An ad without an id is still reported, with an empty text in its place.
            EXPECT_EQ(*it, c.has_id ? "7" : "");
            ++it;
            EXPECT_EQ(it.key(), "client_id");
            EXPECT_EQ(*it, "client-1");
            ++it;
            EXPECT_EQ(it.key(), "clicked_at");
            EXPECT_EQ(*it, to_utf8(format_local_timestamp(harness.clock.now())));
            EXPECT_TRUE(QRegularExpression(
                            QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d[+-]\\d\\d:\\d\\d$"))
                            .match(QString::fromStdString(it->get<std::string>()))
                            .hasMatch());
        }
        // A failed report does not keep the target from opening; a target with another scheme than
        // http or https stays closed even when the report went through.
        if (c.opened != nullptr) {
            ASSERT_EQ(harness.platform.opened_urls.size(), 1u);
            EXPECT_EQ(harness.platform.opened_urls[0], QUrl(QString::fromLatin1(c.opened)));
        } else {
            EXPECT_TRUE(harness.platform.opened_urls.empty());
        }
        // A failed report and a refused target each give one warning; a report left out for want
        // of a server or client id gives none.
        EXPECT_EQ(log.messages(spdlog::level::warn).size(), static_cast<std::size_t>(c.warnings));
        EXPECT_EQ(ad, before);
    }
}

TEST(ControllerAds, ClickReportCarriesTheMicrosecondsWhenThereAreAny) {
    ControllerHarness harness;
    AppController& controller = harness.make_controller();
    controller.state.client_id = QStringLiteral("client-1");
    controller.state.sync_status.last_known_current_server = harness.service.base_url();
    // 1,000,250 microseconds are one second and 250 microseconds, which the text shows as
    // :01.000250, with the fraction padded to six digits.
    harness.clock.advance(std::chrono::microseconds(1'000'250));

    // The target is empty, so the report is all this click does.
    run_to_completion(controller.handle_ad_click(ad_record(QStringLiteral("7"), QString())));

    const QList<LoggedRequest> reports = harness.service.requests_for("/api/ads/click");
    ASSERT_EQ(reports.size(), 1);
    const QString clicked_at =
        QString::fromStdString(Json::parse(reports[0].body.toStdString())["clicked_at"].get<std::string>());
    EXPECT_TRUE(clicked_at.contains(QStringLiteral(":01.000250"))) << clicked_at.toStdString();
}

TEST(ControllerAds, TargetNobodyOpensEndsTheClickWithAnError) {
    ControllerHarness harness;
    // The platform still records the address but says that opening failed, which is why one entry
    // is expected below.
    harness.platform.open_url_succeeds = false;
    AppController& controller = harness.make_controller();
    // A web address that cannot be opened throws, unlike a refused scheme, which ends in a warning
    // only.
    EXPECT_THROW(run_to_completion(controller.handle_ad_click(
                     ad_record(QStringLiteral("7"), QString(), QStringLiteral("https://ads.example/7")))),
                 std::runtime_error);
    EXPECT_EQ(harness.platform.opened_urls.size(), 1u);
}

// An ad's addresses and the service's texts are logged one line each: a line break inside them forges no
// record of its own.
TEST(ControllerAds, OutsideTextsCannotForgeLogLines) {
    // Begins with a line break and goes on like a record of the log, so written raw it would look
    // like a line of its own.
    const QString forged = QStringLiteral("\n2026-01-01 00:00:00 [INFO] mossgate.controller: Connected");
    ControllerHarness harness;
    // The first way in: the service's error text, which the warning about the failed report takes
    // up.
    harness.service.set_response(
        "/api/ads/click",
        json_response(500, Json::object({{"detail", to_utf8(QStringLiteral("boom") + forged)}})));
    AppController& controller = harness.make_controller();
    controller.state.client_id = QStringLiteral("client-1");
    controller.state.sync_status.last_known_current_server = harness.service.base_url();
    // The second way in is the picture's address; the third is the click's target below, whose
    // scheme is refused.
    controller.ads = {
        ad_record(QStringLiteral("8"), QStringLiteral("http://127.0.0.1:1/pic.png?q=") + forged)};
    LogCapture log("mossgate.controller");

    run_to_completion(controller.cache_ad_images());
    run_to_completion(controller.handle_ad_click(
        ad_record(QStringLiteral("7"), QString(), QStringLiteral("javascript:1") + forged)));

    // The picture that failed, the click report that failed, the target that is no web address.
    const std::vector<std::string> warnings = log.messages(spdlog::level::warn);
    // One warning for each way in, so that none of the three goes unchecked.
    ASSERT_EQ(warnings.size(), 3u);
    for (const std::string& warning : warnings) {
        EXPECT_EQ(warning.find_first_of("\r\n"), std::string::npos) << warning;
        // The text itself has to stay in the warning, with its break written as a backslash and an
        // n; dropping it would fail here.
        EXPECT_NE(warning.find("\\n2026-01-01 00:00:00 [INFO] mossgate.controller: Connected"),
                  std::string::npos)
            << warning;
    }
}
