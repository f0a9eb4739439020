/*
 * Draws the painted glyphs off screen at fixed sizes and compares single pixels with coordinates
 * worked out by hand. Colour checks take a tolerance, and the background is read from a corner of
 * the same picture, so no theme colour is assumed. The last test instead puts both glyphs in real
 * buttons in a shown window and clicks them, to prove that the glyphs stay out of the way of the
 * mouse.
 */
#include <gtest/gtest.h>

#include <QHBoxLayout>
#include <QPushButton>
#include <QSignalSpy>
#include <cmath>

#include "mossgate/ui/widgets/glyphs.h"
#include "ui/widgets/widget_test_helpers.h"

using namespace mossgate;
using widget_test::near;
using widget_test::pixel;
using widget_test::render;

namespace {

const QColor DEFAULT_POWER("#111827");
const QColor MENU("#1f2937");

// The pixel holding a point of a circle given in screen coordinates (y down), the angle counter-clockwise
// from three o'clock.
QPoint on_circle(QPointF center, double radius, double degrees) {
    // For centre (50, 52), radius 25 and 45 degrees the point is (67.68, 34.32), which lies in
    // pixel (67, 34). The sine is subtracted because y grows downwards.
    const double radians = degrees * M_PI / 180.0;
    return QPoint(static_cast<int>(std::floor(center.x() + radius * std::cos(radians))),
                  static_cast<int>(std::floor(center.y() - radius * std::sin(radians))));
}

TEST(PowerGlyph, PaintsAnOpenRingWithAStrokeThroughTheGapAtTheTop) {
    PowerGlyph glyph;
    glyph.resize(100, 100);
    const QImage image = render(glyph);
    const QColor background = pixel(image, 2, 2);
    // Ring: centre (50, 52) after the 4 px lift, radius 25, gap from 52 to 128 degrees.
    const QPointF center(50, 52);
    for (const double degrees : {0.0, 45.0, 150.0, 180.0, 270.0, 330.0}) {
        EXPECT_TRUE(near(pixel(image, on_circle(center, 25, degrees).x(), on_circle(center, 25, degrees).y()),
                         DEFAULT_POWER, 40))
            << degrees;
    }
    // Both angles lie 18 degrees inside the gap. At 70 degrees the pixel is (58, 28), far enough
    // from x 50 to miss the stroke.
    for (const double degrees : {70.0, 110.0}) {
        const QPoint p = on_circle(center, 25, degrees);
        EXPECT_TRUE(near(pixel(image, p.x(), p.y()), background)) << degrees;
    }
    // Stroke from y 21 to 40 on x 50; the ring's centre stays empty.
    EXPECT_TRUE(near(pixel(image, 50, 24), DEFAULT_POWER, 40));
    EXPECT_TRUE(near(pixel(image, 50, 36), DEFAULT_POWER, 40));
    EXPECT_TRUE(near(pixel(image, 50, 52), background));
    EXPECT_TRUE(near(pixel(image, 50, 14), background));
}

TEST(PowerGlyph, TakesItsMeasuresFromTheSmallerSideAndStaysCentred) {
    PowerGlyph glyph;
    glyph.resize(120, 80);
    const QImage image = render(glyph);
    const QColor background = pixel(image, 1, 1);
    // size 80: stroke at x 60 from y 16.8 to 32; ring centre (60, 41.6), radius 20.
    EXPECT_TRUE(near(pixel(image, 60, 25), DEFAULT_POWER, 40));
    // Columns 40 and 80 are the centre 60 minus and plus the radius 20. Columns 30 and 90 below
    // are where the ring would run if its radius were a quarter of the width 120 instead of the
    // height 80.
    EXPECT_TRUE(near(pixel(image, 40, 42), DEFAULT_POWER, 40));
    EXPECT_TRUE(near(pixel(image, 80, 42), DEFAULT_POWER, 40));
    EXPECT_TRUE(near(pixel(image, 30, 42), background));
    EXPECT_TRUE(near(pixel(image, 90, 42), background));
}

TEST(PowerGlyph, SetColorRepaintsInTheNewColour) {
    PowerGlyph glyph;
    glyph.resize(100, 100);
    glyph.set_color("#ff0000");
    EXPECT_EQ(glyph.color(), QColor("#ff0000"));
    // Row 30 lies inside the stroke, which runs from 21 to 40 at this size.
    EXPECT_TRUE(near(pixel(render(glyph), 50, 30), QColor("#ff0000"), 40));
    glyph.set_color(QColor("#111111"));
    EXPECT_TRUE(near(pixel(render(glyph), 50, 30), QColor("#111111"), 40));
}

TEST(MenuGlyph, DrawsThreeBarsScaledWithWidthAndHeightApart) {
    struct Case {
        QSize size;
        int left, right;
        int ys[3];
    };
    // Bars start at 26% and end at 74% of the width, and their rows sit at 26%, 50% and 74% of the
    // height. At 200 x 50 that gives 52 and 148 across, but 13, 25 and 37 down.
    const Case cases[] = {{{100, 100}, 26, 74, {26, 50, 74}}, {{200, 50}, 52, 148, {13, 25, 37}}};
    for (const auto& c : cases) {
        MenuGlyph glyph;
        glyph.resize(c.size);
        const QImage image = render(glyph);
        const QColor background = pixel(image, 0, 0);
        const int middle = c.size.width() / 2;
        for (const int y : c.ys) {
            EXPECT_TRUE(near(pixel(image, middle, y), MENU, 40)) << c.size.width() << " y " << y;
            // Two pixels inside an end must be bar and four pixels outside must not, which pins
            // the end to a few pixels.
            EXPECT_TRUE(near(pixel(image, c.left + 2, y), MENU, 60)) << c.size.width() << " y " << y;
            EXPECT_TRUE(near(pixel(image, c.left - 4, y), background)) << c.size.width() << " y " << y;
            EXPECT_TRUE(near(pixel(image, c.right + 4, y), background)) << c.size.width() << " y " << y;
        }
        // Halfway between the first two bars, row 38 or 19, must be empty, or a solid block would
        // pass.
        EXPECT_TRUE(near(pixel(image, middle, (c.ys[0] + c.ys[1]) / 2), background));
    }
}

TEST(Glyphs, PressesOverAGlyphReachTheButtonBeneath) {
    QWidget window;
    auto* power = new QPushButton(&window);
    auto* menu = new QPushButton(&window);
    power->setGeometry(0, 0, 120, 120);
    menu->setGeometry(130, 0, 48, 38);
    for (QPushButton* button : {power, menu}) {
        auto* layout = new QHBoxLayout(button);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(0);
    }
    // With no margins the glyph fills its button, so the clicks at the button centres below land
    // on the glyph.
    power->layout()->addWidget(new PowerGlyph(power));
    menu->layout()->addWidget(new MenuGlyph(menu));
    window.resize(200, 130);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

    QSignalSpy power_clicks(power, &QPushButton::clicked);
    QSignalSpy menu_clicks(menu, &QPushButton::clicked);
    widget_test::click_through_window(*power, QPoint(60, 60));
    widget_test::click_through_window(*menu, QPoint(24, 19));
    EXPECT_EQ(power_clicks.count(), 1);
    EXPECT_EQ(menu_clicks.count(), 1);
    // Hit-testing passes over the glyphs, so the pointer and hover belong to the buttons themselves.
    EXPECT_EQ(power->childAt(60, 60), nullptr);
    EXPECT_EQ(menu->childAt(24, 19), nullptr);
}

}  // namespace
