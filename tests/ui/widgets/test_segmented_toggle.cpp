/*
 * Drives a two-segment toggle with real clicks and with set_value, then compares its value, button
 * states, thumb position and signal count. The value, checks and text colours switch at once,
 * while the thumb may follow through an animation. Tests move that animation by setting its
 * current time, so they don't wait for it to play. A click on the other segment emits changed;
 * set_value must stay silent, whether it animates or not.
 */
#include <gtest/gtest.h>

#include <QSignalSpy>

#include "mossgate/ui/widgets/segmented_toggle.h"
#include "ui/widgets/widget_test_helpers.h"

using namespace mossgate;
using widget_test::near;
using widget_test::pixel;
using widget_test::render;

namespace {

// The two halves of the 224 x 62 toggle, split at x = 112; the thumb rests exactly on one of them.
const QRect LEFT_HALF(0, 0, 112, 62);
const QRect RIGHT_HALF(112, 0, 112, 62);
const QColor TRACK(236, 241, 247);

// Compares only the last rule of the style sheet, so the rules before it can change without
// breaking these tests.
bool styled_with(QPushButton* button, const char* color) {
    return button->styleSheet().endsWith(QStringLiteral(" QPushButton { color: ") +
                                         QString::fromLatin1(color) + QStringLiteral("; }"));
}

// Thumb colours run from #9cc3ff to #6ea4ff: blue clearly above red.
bool thumb_blue(QColor c) {
    // The thumb's red runs from 156 down to 110, and the bounds leave some slack around that. Red
    // is what tells it from the track: the track's blue of 247 passes the first test, but its red
    // of 236 fails the second.
    return c.blue() > 240 && c.red() < 170 && c.red() > 90;
}

// Gives every test a new toggle in a shown window, with a spy already listening for changed.
class SegmentedToggleTest : public ::testing::Test {
protected:
    void SetUp() override {
        toggle = new SegmentedToggle(QStringLiteral("rules"), QStringLiteral("global"), &window);
        toggle->set_labels(QStringLiteral("Rules"), QStringLiteral("Global"));
        window.resize(260, 80);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        // Created last, so the count covers only what the test itself does.
        changes = std::make_unique<QSignalSpy>(toggle, &SegmentedToggle::changed);
    }

    // Checks all that must switch at once. The thumb is left out because it may still be sliding
    // when this is called; tests compare its geometry separately.
    void expect_side(bool left) {
        EXPECT_EQ(toggle->current_value(), left ? QStringLiteral("rules") : QStringLiteral("global"));
        EXPECT_EQ(toggle->left_button()->isChecked(), left);
        EXPECT_EQ(toggle->right_button()->isChecked(), !left);
        EXPECT_TRUE(styled_with(toggle->left_button(), left ? "#0f172a" : "#64748b"));
        EXPECT_TRUE(styled_with(toggle->right_button(), left ? "#64748b" : "#0f172a"));
    }

    // Jumps to the end of the slide; an animation that reaches its full duration this way applies
    // its end value and stops.
    void finish_slide() { toggle->animation()->setCurrentTime(toggle->animation()->duration()); }

    // Owns the toggle as its parent, hence the raw pointer below. Members are destroyed in reverse
    // order, so the spy goes before the window deletes the toggle.
    QWidget window;
    SegmentedToggle* toggle = nullptr;
    std::unique_ptr<QSignalSpy> changes;
};

TEST_F(SegmentedToggleTest, NewToggleSitsOnTheLeftValue) {
    EXPECT_EQ(toggle->size(), QSize(224, 62));
    expect_side(true);
    EXPECT_EQ(toggle->thumb()->geometry(), LEFT_HALF);
    EXPECT_EQ(toggle->track()->geometry(), QRect(0, 0, 224, 62));
    // Later tests stop the slide at 60 and 100 ms, which are midway only because the duration is
    // longer than that.
    EXPECT_EQ(toggle->animation()->duration(), 240);
    EXPECT_EQ(toggle->animation()->easingCurve().type(), QEasingCurve::OutCubic);
    EXPECT_EQ(changes->count(), 0);
}

TEST_F(SegmentedToggleTest, SetValueMovesSilentlyAndIgnoresForeignValues) {
    toggle->set_value(QStringLiteral("global"));
    expect_side(false);
    // Without the second argument the thumb is put in place directly, so its geometry is final as
    // soon as the call returns.
    EXPECT_EQ(toggle->thumb()->geometry(), RIGHT_HALF);
    EXPECT_NE(toggle->animation()->state(), QAbstractAnimation::Running);

    // A value that is neither segment's must leave the toggle as it was, here on the right, rather
    // than fall back to a default.
    toggle->set_value(QStringLiteral("tun"));
    expect_side(false);
    toggle->set_value(QStringLiteral("rules"), true);
    EXPECT_EQ(toggle->animation()->state(), QAbstractAnimation::Running);
    expect_side(true);  // colours and checks switch at once; only the thumb slides
    finish_slide();
    EXPECT_EQ(toggle->thumb()->geometry(), LEFT_HALF);
    EXPECT_EQ(changes->count(), 0);
}

TEST_F(SegmentedToggleTest, ClickOnTheOtherSegmentSlidesAndEmitsOnceAfterUpdating) {
    QString seen_during_signal;
    QAbstractAnimation::State slide_during_signal = QAbstractAnimation::Stopped;
    // Runs inside the emission and records what a listener would see: the new value must be in
    // place and the slide under way before changed goes out.
    QObject::connect(toggle, &SegmentedToggle::changed, toggle, [&] {
        seen_during_signal = toggle->current_value();
        slide_during_signal = toggle->animation()->state();
    });
    QTest::mouseClick(toggle->right_button(), Qt::LeftButton);
    ASSERT_EQ(changes->count(), 1);
    EXPECT_EQ(changes->at(0).at(0).toString(), QStringLiteral("global"));
    EXPECT_EQ(seen_during_signal, QStringLiteral("global"));
    EXPECT_EQ(slide_during_signal, QAbstractAnimation::Running);
    expect_side(false);
    EXPECT_EQ(toggle->animation()->startValue().toRect(), LEFT_HALF);
    EXPECT_EQ(toggle->animation()->endValue().toRect(), RIGHT_HALF);
    finish_slide();
    EXPECT_EQ(toggle->thumb()->geometry(), RIGHT_HALF);
}

TEST_F(SegmentedToggleTest, ClickOnTheCurrentSegmentDoesNothing) {
    QTest::mouseClick(toggle->left_button(), Qt::LeftButton);
    EXPECT_EQ(changes->count(), 0);
    EXPECT_NE(toggle->animation()->state(), QAbstractAnimation::Running);
    expect_side(true);  // still checked: a click does not toggle the current segment off
    EXPECT_EQ(toggle->thumb()->geometry(), LEFT_HALF);
}

TEST_F(SegmentedToggleTest, ClickBackDuringASlideStartsFromWhereTheThumbIs) {
    QTest::mouseClick(toggle->right_button(), Qt::LeftButton);
    // A quarter of the 240 ms under OutCubic gives 1 - 0.75^3 = 0.58 of the way, so x is about 64.
    // The asserts below make sure the thumb is really between the halves, or the start value would
    // prove nothing.
    toggle->animation()->setCurrentTime(60);
    const QRect midway = toggle->thumb()->geometry();
    ASSERT_GT(midway.x(), 0);
    ASSERT_LT(midway.x(), 112);

    QTest::mouseClick(toggle->left_button(), Qt::LeftButton);
    ASSERT_EQ(changes->count(), 2);
    EXPECT_EQ(changes->at(1).at(0).toString(), QStringLiteral("rules"));
    // Starting from RIGHT_HALF instead would make the thumb jump before sliding back.
    EXPECT_EQ(toggle->animation()->startValue().toRect(), midway);
    EXPECT_EQ(toggle->animation()->endValue().toRect(), LEFT_HALF);
    expect_side(true);
}

TEST_F(SegmentedToggleTest, MirroringThePickedValueDuringTheSlideRestartsItSilently) {
    QTest::mouseClick(toggle->right_button(), Qt::LeftButton);
    toggle->animation()->setCurrentTime(100);
    const QRect midway = toggle->thumb()->geometry();
    // The same value set again during the slide is not ignored: the slide starts over at time 0
    // from the thumb's present place, towards the same half. The one signal counted below is the
    // click's.
    toggle->set_value(QStringLiteral("global"), true);
    EXPECT_EQ(toggle->animation()->state(), QAbstractAnimation::Running);
    EXPECT_EQ(toggle->animation()->currentTime(), 0);
    EXPECT_EQ(toggle->animation()->startValue().toRect(), midway);
    EXPECT_EQ(toggle->animation()->endValue().toRect(), RIGHT_HALF);
    EXPECT_EQ(changes->count(), 1);

    // Mirroring the previous value without animation puts the thumb back at once.
    toggle->set_value(QStringLiteral("rules"));
    // The running slide has to be stopped as well, or its next step would pull the thumb off the
    // left half again.
    EXPECT_NE(toggle->animation()->state(), QAbstractAnimation::Running);
    EXPECT_EQ(toggle->thumb()->geometry(), LEFT_HALF);
    EXPECT_EQ(changes->count(), 1);
}

TEST_F(SegmentedToggleTest, SetLabelsChangesOnlyTheTexts) {
    // Starts from the right side, so a set_labels that reset the toggle to its initial left value
    // would be noticed.
    toggle->set_value(QStringLiteral("global"));
    toggle->set_labels(QStringLiteral("规则"), QStringLiteral("全局"));
    EXPECT_EQ(toggle->left_button()->text(), QStringLiteral("规则"));
    EXPECT_EQ(toggle->right_button()->text(), QStringLiteral("全局"));
    expect_side(false);
    EXPECT_EQ(toggle->thumb()->geometry(), RIGHT_HALF);
    EXPECT_EQ(changes->count(), 0);
}

TEST_F(SegmentedToggleTest, ResizePlacesTheThumbWithoutAnimation) {
    QTest::mouseClick(toggle->right_button(), Qt::LeftButton);
    // Resizes while the slide is still heading for x = 112, the old half. The slide must end and
    // the thumb take the new right half, 300 / 2 = 150, since the old target no longer fits.
    toggle->setFixedSize(300, 62);
    EXPECT_NE(toggle->animation()->state(), QAbstractAnimation::Running);
    EXPECT_EQ(toggle->thumb()->geometry(), QRect(150, 0, 150, 62));
    EXPECT_EQ(toggle->track()->geometry(), QRect(0, 0, 300, 62));
}

TEST_F(SegmentedToggleTest, RendersTheThumbBehindTheCurrentSegment) {
    // Samples 12 px in from each outer edge at half height. The dark limit of 80 separates the two
    // text colours: #0f172a is below it in every channel, #64748b in none.
    QImage image = render(*toggle);
    EXPECT_TRUE(thumb_blue(pixel(image, 12, 31)));
    EXPECT_TRUE(near(pixel(image, 212, 31), TRACK, 8));
    // The current segment's text is dark, the other muted.
    EXPECT_GT(widget_test::dark_pixels(image, QRect(0, 0, 112, 62), 80), 10);
    EXPECT_EQ(widget_test::dark_pixels(image, QRect(112, 0, 112, 62), 80), 0);

    // Set without animation, so the next image already shows the thumb at rest on the right.
    toggle->set_value(QStringLiteral("global"));
    image = render(*toggle);
    EXPECT_TRUE(near(pixel(image, 12, 31), TRACK, 8));
    EXPECT_TRUE(thumb_blue(pixel(image, 212, 31)));
    EXPECT_EQ(widget_test::dark_pixels(image, QRect(0, 0, 112, 62), 80), 0);
    EXPECT_GT(widget_test::dark_pixels(image, QRect(112, 0, 112, 62), 80), 10);
}

}  // namespace
