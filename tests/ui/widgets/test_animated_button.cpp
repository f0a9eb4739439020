/*
 * Checks the press animations of a button and the opacity pulse of a fading frame without waiting
 * for real time: a test starts an effect, moves its animation to a chosen moment with
 * `setCurrentTime` and compares geometry or opacity there. The bounce is read as a sequential
 * group whose first child shrinks the button and whose second restores it. Later tests cover what
 * outlives one bounce: the release of a finished group, the callback a run holds on to, and the
 * resting rectangle shared by overlapping bounces.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFrame>
#include <QPropertyAnimation>
#include <QSequentialAnimationGroup>

#include "mossgate/ui/widgets/animated_button.h"
#include "mossgate/ui/widgets/fade_effect.h"

using namespace mossgate;

namespace {

// Needs a group whose first child is a `QPropertyAnimation`; the cast is used without a null
// check. Reading the end value gives the shrunken rectangle without playing anything.
QRect bounce_target(const QSequentialAnimationGroup& group) {
    auto* down = qobject_cast<QPropertyAnimation*>(group.animationAt(0));
    return down->endValue().toRect();
}

struct BounceCase {
    QSize size;
    double scale;
    int dx;
    int dy;
};

TEST(AnimatedButton, ShrinksEachEdgeByTheTruncatedInsetWithATwoPixelFloor) {
    // The inset is size * (1 - scale) / 2, cut to a whole number and raised to at least 2. For 176
    // at 0.9 that is 8.8, so 8; for 48 at 0.94 it is 1.44, so 2. A scale of 1.0 or more gives zero
    // or a negative inset, which also ends at 2.
    const BounceCase cases[] = {
        {{176, 176}, 0.9, 8, 8}, {{176, 176}, 0.94, 5, 5}, {{48, 38}, 0.94, 2, 2},
        {{100, 100}, 0.9, 4, 4},  // 4.999999999999999 in double precision
        {{100, 100}, 1.0, 2, 2}, {{100, 100}, 1.5, 2, 2},  {{300, 60}, 0.8, 29, 5},  // 0.2 is just below
    };
    for (const auto& c : cases) {
        AnimatedButton button;
        // The origin away from zero shows that the target is placed relative to the button's own
        // position.
        const QRect rect(QPoint(10, 20), c.size);
        button.setGeometry(rect);
        button.bounce(c.scale);
        ASSERT_NE(button.bounce_group(), nullptr);
        EXPECT_EQ(bounce_target(*button.bounce_group()), rect.adjusted(c.dx, c.dy, -c.dx, -c.dy))
            << c.size.width() << "x" << c.size.height() << " at " << c.scale;
    }
}

TEST(AnimatedButton, FlashIsTheDefaultBounce) {
    AnimatedButton button(QStringLiteral("menu"));
    button.setGeometry(0, 0, 176, 176);
    button.flash();
    EXPECT_EQ(bounce_target(*button.bounce_group()), QRect(5, 5, 166, 166));
}

TEST(AnimatedButton, ButtonWithoutAreaIgnoresTheBounce) {
    // One dimension is zero at a time, so either alone has to stop the bounce.
    for (const QSize size : {QSize(0, 40), QSize(40, 0)}) {
        AnimatedButton button;
        button.setGeometry(QRect(QPoint(0, 0), size));
        int calls = 0;
        button.set_geometry_change_callback([&calls] { ++calls; });
        button.bounce(0.9);
        button.flash();
        EXPECT_EQ(button.bounce_group(), nullptr);
        EXPECT_EQ(button.findChildren<QAbstractAnimation*>().size(), 0);
        EXPECT_EQ(calls, 0);
    }
}

TEST(AnimatedButton, BounceShrinksThenRestoresAndReportsEveryStepAndTheEnd) {
    AnimatedButton button;
    const QRect rect(0, 0, 100, 100);
    button.setGeometry(rect);
    std::vector<QRect> seen;
    button.set_geometry_change_callback([&] { seen.push_back(button.geometry()); });
    button.bounce(0.9);
    // A `QPointer` turns null when its object is deleted, which lets the end of the test observe
    // the release.
    QPointer<QSequentialAnimationGroup> group = button.bounce_group();
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(group->duration(), 134);
    auto* down = qobject_cast<QPropertyAnimation*>(group->animationAt(0));
    auto* up = qobject_cast<QPropertyAnimation*>(group->animationAt(1));
    EXPECT_EQ(down->duration(), 52);
    EXPECT_EQ(up->duration(), 82);
    EXPECT_EQ(down->easingCurve().type(), QEasingCurve::OutCubic);
    EXPECT_EQ(up->easingCurve().type(), QEasingCurve::OutCubic);

    // 52 ms is where the shrink ends and the growth begins, so both agree on the inset of 4 that
    // leaves 92 of 100 pixels.
    group->setCurrentTime(52);
    EXPECT_EQ(button.geometry(), QRect(4, 4, 92, 92));
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), button.geometry());  // the callback reads the geometry already set

    const size_t before_end = seen.size();
    group->setCurrentTime(134);
    EXPECT_EQ(button.geometry(), rect);
    EXPECT_GE(seen.size(), before_end + 2);  // the last step of `up` and the end of the group
    EXPECT_EQ(seen.back(), rect);

    // A finished group is released.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // No event loop runs here, so the deletion happens only because the posted events were
    // delivered by hand.
    EXPECT_TRUE(group.isNull());
    EXPECT_EQ(button.findChildren<QAbstractAnimation*>().size(), 0);
}

TEST(AnimatedButton, RunningBounceKeepsTheCallbackItStartedWith) {
    AnimatedButton button;
    button.setGeometry(0, 0, 80, 80);
    int first = 0;
    int second = 0;
    button.bounce();  // no callback yet: plays without calling anything
    QSequentialAnimationGroup* plain = button.bounce_group();
    button.set_geometry_change_callback([&first] { ++first; });
    plain->setCurrentTime(plain->duration());
    EXPECT_EQ(first, 0);

    button.bounce();
    QSequentialAnimationGroup* counted = button.bounce_group();
    // Replaced in mid-run: the bounce under way must go on calling `first`.
    button.set_geometry_change_callback([&second] { ++second; });
    counted->setCurrentTime(counted->duration());
    EXPECT_GT(first, 0);
    EXPECT_EQ(second, 0);
}

TEST(AnimatedButton, SecondBounceStartsFromTheMomentaryGeometryAndRestsOnTheFirstOnesStart) {
    AnimatedButton button;
    const QRect rect(0, 0, 176, 176);
    button.setGeometry(rect);
    button.bounce(0.9);
    QSequentialAnimationGroup* first = button.bounce_group();
    // Halfway through the 52 ms shrink, OutCubic has covered 1 - 0.5³ = 0.875 of the way: an inset
    // of 7 out of 8.
    first->setCurrentTime(26);
    const QRect part_shrunk = button.geometry();
    ASSERT_NE(part_shrunk, rect);

    button.bounce(0.9);
    QSequentialAnimationGroup* second = button.bounce_group();
    ASSERT_NE(second, first);
    auto* second_down = qobject_cast<QPropertyAnimation*>(second->animationAt(0));
    EXPECT_EQ(second_down->startValue().toRect(), part_shrunk);
    // The target comes from the resting rectangle. Computed from the part-shrunk 162 pixels it
    // would be QRect(15, 15, 146, 146), and repeated presses would add up.
    EXPECT_EQ(second_down->endValue().toRect(), QRect(8, 8, 160, 160));

    // Quick presses must not leave the button smaller than it was.
    second->setCurrentTime(second->duration());
    EXPECT_EQ(button.geometry(), rect);
}

// Makes the mixin's set-up callable and its effect and animation readable from the tests.
class FadingFrame : public QFrame, public FadeWidgetMixin {
public:
    using FadeWidgetMixin::_init_fade_effect;
    QGraphicsOpacityEffect* effect() const { return opacity_effect_; }
    QPropertyAnimation* animation() const { return fade_animation_; }
};

TEST(FadeWidgetMixin, PulseDropsToSeventyTwoPercentAndFadesBackLinearly) {
    FadingFrame frame;
    frame.pulse();  // before set-up: nothing to animate, nothing happens
    EXPECT_EQ(frame.graphicsEffect(), nullptr);

    frame._init_fade_effect();
    ASSERT_NE(frame.effect(), nullptr);
    EXPECT_EQ(frame.graphicsEffect(), frame.effect());
    EXPECT_DOUBLE_EQ(frame.effect()->opacity(), 1.0);
    EXPECT_EQ(frame.animation()->duration(), 180);
    EXPECT_EQ(frame.animation()->easingCurve().type(), QEasingCurve::Linear);

    frame.pulse();
    // The drop is immediate, before the animation has advanced; only the way back is animated.
    EXPECT_DOUBLE_EQ(frame.effect()->opacity(), 0.72);
    EXPECT_EQ(frame.animation()->state(), QAbstractAnimation::Running);
    frame.animation()->setCurrentTime(90);
    // Half of 180 ms on a linear curve: 0.72 + 0.28 / 2 = 0.86.
    EXPECT_NEAR(frame.effect()->opacity(), 0.86, 1e-9);

    frame.pulse();  // again while running: back to 0.72 and from the start
    EXPECT_DOUBLE_EQ(frame.effect()->opacity(), 0.72);
    EXPECT_EQ(frame.animation()->currentTime(), 0);
    frame.animation()->setCurrentTime(180);
    EXPECT_DOUBLE_EQ(frame.effect()->opacity(), 1.0);
    EXPECT_EQ(frame.animation()->state(), QAbstractAnimation::Stopped);
}

}  // namespace
