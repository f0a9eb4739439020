/*
 * Renders the bar offscreen and samples single pixels to check how far the fill reaches, how its
 * gradient runs and what the track looks like. Fill checks ask whether a pixel differs from the
 * track colour, so they hold whatever gradient colour lies there. Each test builds its own bar,
 * either through the shared helper or by hand when it needs more than a range and a value.
 */
#include <gtest/gtest.h>

#include "mossgate/ui/widgets/rounded_progress_bar.h"
#include "ui/widgets/widget_test_helpers.h"

using namespace mossgate;
using widget_test::near;
using widget_test::pixel;
using widget_test::render;

namespace {

// Colours expected of a bar on which set_fill_gradient was not called; START and END are the two
// ends of its fill.
const QColor TRACK("#e5e7eb");
const QColor START("#22c55e");
const QColor END("#16a34a");

// Sets the range before the value, so the value is applied under the final range. The bar is fresh
// on each call, so nothing carries over between cases.
QImage render_bar(int minimum, int maximum, int value, QSize size = {200, 10}) {
    RoundedProgressBar bar;
    bar.resize(size);
    bar.setRange(minimum, maximum);
    bar.setValue(value);
    return render(bar);
}

TEST(RoundedProgressBar, FillLengthFollowsTheValueWithinTheRange) {
    struct Case {
        int minimum, maximum, value;
        int filled_to;  // x up to which the fill reaches; -1 for none
    };
    // The expected end is (value - minimum) / (maximum - minimum) of the 200 px width: 15 in
    // 10..20 gives 5 / 10 * 200 = 100. A range with equal ends has no such ratio and must show a
    // full bar.
    const Case cases[] = {
        {0, 100, 50, 100}, {0, 100, 25, 50}, {0, 100, 100, 199}, {0, 100, 0, -1},
        {10, 20, 15, 100}, {0, 0, 0, 199},   {5, 5, 5, 199},
    };
    for (const auto& c : cases) {
        const QImage image = render_bar(c.minimum, c.maximum, c.value);
        const int mid = image.height() / 2;
        if (c.filled_to < 0) {
            EXPECT_TRUE(near(pixel(image, 100, mid), TRACK, 4)) << c.value;
            EXPECT_TRUE(near(pixel(image, 6, mid), TRACK, 4)) << c.value;
            continue;
        }
        EXPECT_FALSE(near(pixel(image, 6, mid), TRACK, 20))
            << c.minimum << ".." << c.maximum << " " << c.value;
        // Probing 6 px to either side keeps clear of the fill's rounded, antialiased end: for 100,
        // x = 94 is filled and x = 106 is track. A full bar skips the second probe, since x = 205
        // lies outside the image.
        EXPECT_FALSE(near(pixel(image, c.filled_to - 6, mid), TRACK, 20)) << c.value;
        if (c.filled_to < 190) EXPECT_TRUE(near(pixel(image, c.filled_to + 6, mid), TRACK, 4)) << c.value;
    }
}

TEST(RoundedProgressBar, ResetStateShowsOnlyTheTrack) {
    RoundedProgressBar bar;
    bar.resize(200, 10);
    bar.setRange(0, 100);
    bar.setValue(60);
    bar.reset();  // the value drops below the minimum
    const QImage image = render(bar);
    // A leftover value of 60 would fill up to x = 120 and so cover this pixel.
    EXPECT_TRUE(near(pixel(image, 20, 5), TRACK, 4));
    EXPECT_TRUE(near(pixel(image, 150, 5), TRACK, 4));
}

TEST(RoundedProgressBar, GradientSpansTheFillAlone) {
    const QImage half = render_bar(0, 100, 50);
    EXPECT_TRUE(near(pixel(half, 3, 5), START, 10));
    // A gradient stretched over the whole track would be only about halfway here, with green near
    // 180 instead of END's 163, which is outside the tolerance of 10.
    EXPECT_TRUE(near(pixel(half, 97, 5), END, 10));  // the end colour at the fill's end, mid-track
    const QImage full = render_bar(0, 100, 100);
    EXPECT_TRUE(near(pixel(full, 3, 5), START, 10));
    EXPECT_TRUE(near(pixel(full, 196, 5), END, 10));
    // The same x is mid-gradient once the fill is 200 px long, so it must no longer match the end
    // colour.
    EXPECT_FALSE(near(pixel(full, 97, 5), END, 4));
}

TEST(RoundedProgressBar, OneColourFillWhenTheEndIsMissing) {
    // Both forms of a missing end must leave the start colour at both ends of the fill.
    for (const QString& end : {QString(), QStringLiteral("")}) {
        RoundedProgressBar bar;
        bar.resize(200, 10);
        bar.setRange(0, 10);
        bar.setValue(10);
        bar.set_fill_gradient(QStringLiteral("#facc15"), end);
        const QImage image = render(bar);
        EXPECT_TRUE(near(pixel(image, 4, 5), QColor("#facc15"), 6));
        EXPECT_TRUE(near(pixel(image, 195, 5), QColor("#facc15"), 6));
    }
    RoundedProgressBar bar;
    bar.resize(200, 10);
    bar.setRange(0, 10);
    bar.setValue(10);
    bar.set_fill_gradient(QStringLiteral("#ef4444"), QStringLiteral("#3b82f6"));
    const QImage image = render(bar);
    EXPECT_TRUE(near(pixel(image, 3, 5), QColor("#ef4444"), 12));
    EXPECT_TRUE(near(pixel(image, 196, 5), QColor("#3b82f6"), 12));
}

TEST(RoundedProgressBar, TinyValueStillDrawsAOnePixelFill) {
    // The exact length is 1 / 100000 * 200 = 0.002 px, which would vanish without a minimum width;
    // x = 4 shows that the minimum stays small.
    const QImage image = render_bar(0, 100000, 1);
    EXPECT_FALSE(near(pixel(image, 1, 5), TRACK, 3));
    EXPECT_TRUE(near(pixel(image, 4, 5), TRACK, 3));
}

TEST(RoundedProgressBar, TrackIsAPillAndNoTextIsEverDrawn) {
    RoundedProgressBar bar;
    bar.resize(200, 16);
    bar.setRange(0, 100);
    bar.setValue(50);
    bar.setTextVisible(true);
    bar.setFormat(QStringLiteral("%p% done"));
    const QImage image = render(bar);
    // Track and fill colours all have a green channel well above 90, so a pixel counted as dark
    // could only come from text.
    EXPECT_EQ(widget_test::dark_pixels(image, image.rect(), 90), 0);
    // Semicircular ends: the corner pixels are outside the track.
    EXPECT_FALSE(near(pixel(image, 0, 0), TRACK, 4));
    EXPECT_FALSE(near(pixel(image, 199, 15), TRACK, 4));
    EXPECT_TRUE(near(pixel(image, 190, 8), TRACK, 4));
}

}  // namespace
