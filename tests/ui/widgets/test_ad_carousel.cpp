#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QEvent>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <vector>

#include "mossgate/ui/widgets/ad_carousel.h"
#include "ui/widgets/widget_test_helpers.h"

using namespace mossgate;
using widget_test::near;
using widget_test::pixel;
using widget_test::render;

namespace {

const QColor PAGE_GREY(0xd9, 0xd9, 0xd9);

Json ad(const char* id, Json display_seconds = nullptr, const char* title = "") {
    return Json::object({{"id", id},
                         {"image_url", "https://img.example/a.png"},
                         {"target_url", "https://ads.example/"},
                         {"title", title},
                         {"display_seconds", std::move(display_seconds)},
                         {"cache_file", nullptr}});
}

QLabel* page_label(AdCarousel& carousel, int index) {
    return carousel.stack()->widget(index)->findChild<QLabel*>();
}

// The records that the carousel reported, as addresses: a click must hand over the held record itself.
struct Clicks {
    explicit Clicks(AdCarousel& carousel) {
        QObject::connect(&carousel, &AdCarousel::ad_clicked, &carousel,
                         [this](const Json& record) { records.push_back(&record); });
    }
    std::vector<const Json*> records;
};

}  // namespace

TEST(AdCarousel, HeightKeepsTheBannerShapeAtEveryWidth) {
    const struct {
        int width;
        int height;
    } cases[] = {{100, 50}, {200, 50}, {320, 50}, {336, 52}, {368, 58}, {550, 86}, {640, 100}, {1000, 156}};
    AdCarousel carousel;
    carousel.show();
    EXPECT_EQ(carousel.aspect_width(), 320);
    EXPECT_EQ(carousel.aspect_height(), 50);
    EXPECT_EQ(carousel.minimumHeight(), 50);
    for (const auto& c : cases) {
        carousel.setFixedWidth(c.width);
        QCoreApplication::processEvents();
        EXPECT_EQ(carousel.height(), c.height) << c.width;
    }
    // A resize that keeps the width keeps the height.
    carousel.setFixedWidth(550);
    QCoreApplication::processEvents();
    carousel.resize(550, 86);
    QCoreApplication::processEvents();
    EXPECT_EQ(carousel.height(), 86);
}

TEST(AdCarousel, NewCarouselHasNoPageAndNoRunningTimer) {
    QWidget holder;
    auto* carousel = new AdCarousel(&holder);
    holder.show();
    EXPECT_EQ(carousel->stack()->count(), 0);
    EXPECT_FALSE(carousel->timer()->isActive());
    EXPECT_FALSE(carousel->timer()->isSingleShot());
    // Shown as its holder shows it until the first list arrives.
    EXPECT_TRUE(carousel->isVisible());
    EXPECT_TRUE(carousel->styleSheet().isEmpty());
}

TEST(AdCarousel, EachPageShowsForItsOwnTimeAndTheLastLeadsBackToTheFirst) {
    AdCarousel carousel;
    carousel.set_ads({ad("a", 3), ad("b"), ad("c", 8)}, QStringLiteral("No ads"));
    ASSERT_EQ(carousel.stack()->count(), 3);
    EXPECT_FALSE(carousel.isHidden());

    const struct {
        int page;
        int interval_ms;
    } steps[] = {{0, 3000}, {1, 5000}, {2, 8000}, {0, 3000}, {1, 5000}};
    for (const auto& step : steps) {
        EXPECT_EQ(carousel.stack()->currentIndex(), step.page);
        EXPECT_TRUE(carousel.timer()->isActive());
        EXPECT_EQ(carousel.timer()->interval(), step.interval_ms);
        carousel._next();
    }
    // The timer's timeout is the step itself.
    ASSERT_EQ(carousel.stack()->currentIndex(), 2);
    QMetaObject::invokeMethod(carousel.timer(), "timeout");
    EXPECT_EQ(carousel.stack()->currentIndex(), 0);
    EXPECT_EQ(carousel.timer()->interval(), 3000);
}

TEST(AdCarousel, DisplayTimeIsWholeSecondsWithFiveForAnythingUnusable) {
    const struct {
        Json value;
        int interval_ms;
    } cases[] = {
        {3, 3000},
        {nullptr, 5000},
        {0, 5000},
        {2.9, 2000},
        {"8", 8000},
        {-4, 5000},
        {"soon", 5000},
        {Json::array(), 5000},
        // QTimer counts milliseconds in an int: a huge time waits as long as it can.
        {Json(4'000'000'000LL), 2'147'483'000},
    };
    AdCarousel carousel;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.dump());
        carousel.set_ads({ad("a", c.value)}, QString());
        EXPECT_EQ(carousel.timer()->interval(), c.interval_ms);
        // A single ad stays on its page and starts its time again.
        carousel._next();
        EXPECT_EQ(carousel.stack()->currentIndex(), 0);
        EXPECT_EQ(carousel.timer()->interval(), c.interval_ms);
        EXPECT_TRUE(carousel.timer()->isActive());
    }
    Json without = ad("a");
    without.erase("display_seconds");
    carousel.set_ads({without}, QString());
    EXPECT_EQ(carousel.timer()->interval(), 5000);
}

TEST(AdCarousel, EmptyListHidesTheCarouselBehindThePlaceholder) {
    AdCarousel carousel;
    carousel.show();
    carousel.set_ads({ad("a", 3), ad("b")}, QStringLiteral("No ads"));
    carousel._next();

    carousel.set_ads({}, QStringLiteral("No ads yet"));

    EXPECT_TRUE(carousel.isHidden());
    EXPECT_FALSE(carousel.timer()->isActive());
    ASSERT_EQ(carousel.stack()->count(), 1);
    auto* placeholder = qobject_cast<QLabel*>(carousel.stack()->widget(0));
    ASSERT_NE(placeholder, nullptr);
    EXPECT_EQ(placeholder->text(), QStringLiteral("No ads yet"));
    EXPECT_EQ(placeholder->alignment(), Qt::AlignCenter);
    carousel._next();
    carousel._restart_timer();
    EXPECT_FALSE(carousel.timer()->isActive());
    EXPECT_EQ(carousel.stack()->currentIndex(), 0);
    // Nothing there can be clicked.
    EXPECT_TRUE(placeholder->findChildren<QPushButton*>().isEmpty());
}

TEST(AdCarousel, PagesShowTheCachedPictureElseTheTitleElseTheId) {
    QTemporaryDir temp;
    ASSERT_TRUE(temp.isValid());
    const QString picture = temp.filePath(QStringLiteral("7.png"));
    QImage red(64, 10, QImage::Format_ARGB32);
    red.fill(Qt::red);
    ASSERT_TRUE(red.save(picture, "PNG"));
    const QString junk = temp.filePath(QStringLiteral("8.png"));
    QFile junk_file(junk);
    ASSERT_TRUE(junk_file.open(QIODevice::WriteOnly));
    junk_file.write("not a picture");
    junk_file.close();

    Json with_picture = ad("7", nullptr, "Seven");
    with_picture["cache_file"] = picture.toStdString();
    Json broken = ad("8", nullptr, "Eight");
    broken["cache_file"] = junk.toStdString();
    Json gone = ad("9", nullptr, "");
    gone["cache_file"] = temp.filePath(QStringLiteral("missing.png")).toStdString();
    AdCarousel carousel;
    carousel.setFixedWidth(550);
    carousel.show();
    QCoreApplication::processEvents();
    carousel.set_ads({with_picture, broken, gone, ad("", nullptr, "")}, QString());

    QLabel* image_label = page_label(carousel, 0);
    EXPECT_FALSE(image_label->pixmap().isNull());
    EXPECT_TRUE(image_label->hasScaledContents());
    EXPECT_EQ(image_label->styleSheet(), QStringLiteral("background: #d9d9d9; border-radius: 12px;"));
    EXPECT_EQ(image_label->minimumHeight(), 86);
    const struct {
        int page;
        const char* text;
    } texts[] = {{1, "Eight"}, {2, "9"}, {3, ""}};
    for (const auto& t : texts) {
        QLabel* label = page_label(carousel, t.page);
        EXPECT_TRUE(label->pixmap().isNull()) << t.page;
        EXPECT_EQ(label->text(), QString::fromLatin1(t.text));
        EXPECT_EQ(label->styleSheet(),
                  QStringLiteral("background: #d9d9d9; border-radius: 12px; color: #6b7280; "
                                 "font-size: 12px; padding: 4px;"));
    }

    // The picture fills the page; a text page is the grey card.
    const QImage shown = render(carousel);
    EXPECT_TRUE(near(pixel(shown, shown.width() / 2, shown.height() / 2), Qt::red));
    EXPECT_TRUE(near(pixel(shown, 10, shown.height() / 2), Qt::red));
    carousel._next();
    const QImage text_page = render(carousel);
    EXPECT_TRUE(near(pixel(text_page, 10, text_page.height() / 2), PAGE_GREY));

    // Once the file is gone the same record shows its title.
    ASSERT_TRUE(QFile::remove(picture));
    carousel.set_ads({with_picture}, QString());
    EXPECT_EQ(page_label(carousel, 0)->text(), QStringLiteral("Seven"));
}

TEST(AdCarousel, ClickReportsThePagesOwnRecordAndANewListReplacesEveryPage) {
    AdCarousel carousel;
    carousel.setFixedWidth(550);
    carousel.show();
    Json second = ad("b");
    second["extra"] = "carried along";
    carousel.set_ads({ad("a"), second, ad("c")}, QString());
    Clicks clicks(carousel);

    carousel._next();
    auto* page = qobject_cast<QPushButton*>(carousel.stack()->currentWidget());
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->cursor().shape(), Qt::PointingHandCursor);
    QTest::mouseClick(page, Qt::LeftButton);
    ASSERT_EQ(clicks.records.size(), 1u);
    EXPECT_EQ(clicks.records[0], &carousel.ads()[1]);
    EXPECT_EQ((*clicks.records[0])["extra"], "carried along");

    // Halfway through a page's time a new list starts again at its first page, for its full time.
    QPointer<QWidget> old_page = page;
    carousel.set_ads({ad("x", 7), ad("y")}, QString());
    EXPECT_EQ(carousel.stack()->count(), 2);
    EXPECT_EQ(carousel.stack()->indexOf(old_page), -1);
    EXPECT_EQ(carousel.stack()->currentIndex(), 0);
    EXPECT_EQ(carousel.timer()->interval(), 7000);
    // The old page goes later, with the loop, and reports nothing meanwhile.
    ASSERT_FALSE(old_page.isNull());
    qobject_cast<QPushButton*>(old_page.data())->click();
    EXPECT_EQ(clicks.records.size(), 1u);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(old_page.isNull());

    qobject_cast<QPushButton*>(carousel.stack()->currentWidget())->click();
    ASSERT_EQ(clicks.records.size(), 2u);
    EXPECT_EQ(clicks.records[1], &carousel.ads()[0]);
    EXPECT_EQ((*clicks.records[1])["id"], "x");
}

TEST(AdCarousel, RendersAdPagesAndThePlaceholderAsGreyCards) {
    // Set MOSSGATE_RENDER_DIR to keep the pictures for a look.
    const QString keep = qEnvironmentVariable("MOSSGATE_RENDER_DIR");
    QTemporaryDir temp;
    ASSERT_TRUE(temp.isValid());
    const QString picture = temp.filePath(QStringLiteral("banner.png"));
    QImage banner(640, 100, QImage::Format_ARGB32);
    banner.fill(QColor(0x5a, 0x96, 0xff));
    ASSERT_TRUE(banner.save(picture, "PNG"));
    Json with_picture = ad("1", nullptr, "Banner");
    with_picture["cache_file"] = picture.toStdString();

    AdCarousel carousel;
    carousel.setFixedWidth(550);
    carousel.show();
    QCoreApplication::processEvents();
    carousel.set_ads({with_picture, ad("2", nullptr, "Spring offer: 30% off")}, QString());
    const QImage picture_page = render(carousel);
    carousel._next();
    const QImage text_page = render(carousel);
    carousel.set_ads({}, QStringLiteral("Ads will appear here"));
    auto* placeholder = qobject_cast<QLabel*>(carousel.stack()->widget(0));
    ASSERT_NE(placeholder, nullptr);
    placeholder->resize(550, 86);
    const QImage empty_page = render(*placeholder);
    if (!keep.isEmpty()) {
        picture_page.save(QDir(keep).filePath(QStringLiteral("carousel_picture.png")));
        text_page.save(QDir(keep).filePath(QStringLiteral("carousel_text.png")));
        empty_page.save(QDir(keep).filePath(QStringLiteral("carousel_placeholder.png")));
    }

    EXPECT_EQ(picture_page.size(), QSize(550, 86));
    EXPECT_TRUE(near(pixel(picture_page, 275, 43), QColor(0x5a, 0x96, 0xff)));
    EXPECT_TRUE(near(pixel(text_page, 20, 43), PAGE_GREY));
    EXPECT_GT(widget_test::dark_pixels(text_page, QRect(150, 30, 250, 26), 140), 0);
    EXPECT_TRUE(near(pixel(empty_page, 20, 43), PAGE_GREY));
    EXPECT_GT(widget_test::dark_pixels(empty_page, QRect(150, 30, 250, 26), 140), 0);
    // Rounded corners: the page's own corner is not grey.
    EXPECT_FALSE(near(pixel(text_page, 0, 0), PAGE_GREY));
}
