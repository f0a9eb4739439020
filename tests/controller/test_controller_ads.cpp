// The ad image cache: file names, marks on the records, and what counts as a failed picture.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QFileInfo>
#include <QImage>
#include <string>

#include "mossgate/controller.h"
#include "mossgate/paths.h"
#include "support/controller_harness.h"
#include "support/log_capture.h"
#include "support/test_files.h"

using namespace mossgate;
using namespace mossgate::testsupport;

namespace {

QByteArray png() {
    QImage image(2, 2, QImage::Format_RGB32);
    image.fill(Qt::red);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

Json ad(const char* id, const char* image_url) {
    Json record = {{"id", id}, {"image_url", image_url}, {"target_url", "https://ads.example/"}};
    record["cache_file"] = nullptr;
    return record;
}

}  // namespace

TEST(ControllerAdImages, FileNamesAndMarks) {
    const struct {
        const char* id;
        const char* image_url;
        const char* file;  // nullptr: the record is left as it was
    } cases[] = {
        {"9", "https://img.example/x/banner.webp?v=3#top", "9.webp"},
        {"10", "https://img.example/img/42", "10.img"},
        {"11", "https://img.example/pic.tar.gz", "11.gz"},
        {"12", "https://img.example/b.JPG", "12.JPG"},
        {"13", "https://img.example/.png", "13.img"},
        {"14", "https://img.example/pic.", "14.img"},
        {"15", "https://img.example/b.png/", "15.png"},
        {"16", "https://img.example/a;v=1/b.gif;p=2", "16.gif"},
        {"17", "", nullptr},
        {"", "https://img.example/b.png", nullptr},
        {"a\\b", "https://img.example/b.png", nullptr},
        {"c:d", "https://img.example/b.png", nullptr},
    };
    ControllerHarness harness;
    harness.platform.image_fetch_answer = png();
    harness.paths.ensure();  // as the start-up does
    AppController& controller = harness.make_controller();
    for (const auto& c : cases) controller.ads.push_back(ad(c.id, c.image_url));
    controller.ads.push_back({{"id", "18"}});  // no image address at all
    const std::vector<Json> before = controller.ads;

    run_to_completion(controller.cache_ad_images());

    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.image_url);
        if (!c.file) {
            EXPECT_EQ(controller.ads[i], before[i]);
            continue;
        }
        const QString path = join_path(harness.paths.ads_cache_dir, c.file);
        EXPECT_EQ(controller.ads[i]["cache_file"], path.toStdString());
        EXPECT_EQ(controller.ads[i]["image_failed"], false);
        EXPECT_EQ(read_file(path), *harness.platform.image_fetch_answer);
    }
    EXPECT_EQ(controller.ads.back(), before.back());
    // The list with its marks went into the state file.
    const Json saved = harness.saved_state().ads_state["items"];
    ASSERT_EQ(saved.size(), controller.ads.size());
    EXPECT_EQ(saved[0]["cache_file"], controller.ads[0]["cache_file"]);

    // The headers of a fetch, with the address's scheme and host as the Referer.
    const auto fetches = harness.platform.image_fetches();
    ASSERT_EQ(fetches.size(), 8u);
    const auto& headers = fetches[0].headers;
    ASSERT_EQ(headers.size(), 4u);
    EXPECT_EQ(headers[0].first, "User-Agent");
    EXPECT_EQ(headers[3], (std::pair<QByteArray, QByteArray>("Referer", "https://img.example/")));

    // Pictures already cached are not fetched again.
    run_to_completion(controller.cache_ad_images());
    EXPECT_EQ(harness.platform.image_fetches().size(), 8u);
}

TEST(ControllerAdImages, FailedPictures) {
    ControllerHarness harness;
    harness.platform.image_fetch_answer = png();
    harness.paths.ensure();  // as the start-up does
    AppController& controller = harness.make_controller();
    controller.ads = {ad("1", "https://img.example/1.png"),
                      // Plain http to another machine is refused before any request.
                      ad("2", "http://img.example/2.png"), ad("3", "https://img.example/3.png")};
    LogCapture logs("mossgate.controller");

    run_to_completion(controller.cache_ad_images());

    EXPECT_EQ(controller.ads[0]["image_failed"], false);
    EXPECT_TRUE(controller.ads[1]["cache_file"].is_null());
    EXPECT_EQ(controller.ads[1]["image_failed"], true);
    EXPECT_EQ(controller.ads[2]["image_failed"], false);
    const std::vector<std::string> warnings = logs.messages(spdlog::level::warn);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].rfind("Failed to cache ad image http://img.example/2.png: ", 0), 0u) << warnings[0];

    // An answer that is no picture is not kept: the next run asks again.
    harness.platform.image_fetch_answer = QByteArray("<html>not found</html>");
    controller.ads = {ad("4", "https://img.example/4.png")};
    run_to_completion(controller.cache_ad_images());
    EXPECT_EQ(controller.ads[0]["image_failed"], true);
    EXPECT_FALSE(QFileInfo::exists(join_path(harness.paths.ads_cache_dir, "4.png")));

    // An empty list still saves an empty one.
    controller.ads.clear();
    run_to_completion(controller.cache_ad_images());
    EXPECT_TRUE(harness.saved_state().ads_state["items"].empty());
}
