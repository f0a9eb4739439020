/*
 * Checks a small rotating arc and the status capsule that contains one. The spinner's angle
 * advances by a fixed step per tick, and start and stop control both its timer and its visibility;
 * tests call the tick directly to get exact angles. The capsule takes everything through
 * set_state, where the state decides which text, mark, spinner and cursor show and whether a press
 * asks for a retry. Later tests click through the window and sample rendered pixels, so they cover
 * what a user would meet.
 */
#include <gtest/gtest.h>

#include <QHBoxLayout>
#include <QSignalSpy>
#include <cmath>

#include "mossgate/ui/widgets/spinner_glyph.h"
#include "mossgate/ui/widgets/sync_status_capsule.h"
#include "ui/widgets/widget_test_helpers.h"

using namespace mossgate;
using widget_test::any_near;
using widget_test::near;
using widget_test::pixel;
using widget_test::render;

namespace {

// ARC serves both widgets: the capsule tests look for it to tell whether the spinner is painted.
const QColor ARC("#2563eb");
const QColor CAPSULE_FILL("#f3f4f6");
const QColor CAPSULE_BORDER("#d1d5db");
const QColor CAPSULE_TEXT("#374151");

// Finds the timer through the object tree, so it must be a child of the spinner; the result is
// null if there is none, which the caller asserts against.
QTimer* spinner_timer(SpinnerGlyph& spinner) {
    return spinner.findChild<QTimer*>();
}

// Whether the arc covers the pixel holding the point of its circle (centre (9, 9), radius 6) at `degrees`.
bool arc_at(const QImage& image, double degrees) {
    const double radians = degrees * M_PI / 180.0;
    // Angles run counterclockwise from three o'clock. Image y grows downwards, so the sine is
    // subtracted: 90 degrees gives the pixel (9, 3), above the centre.
    const int x = static_cast<int>(std::floor(9 + 6 * std::cos(radians)));
    const int y = static_cast<int>(std::floor(9 - 6 * std::sin(radians)));
    return near(pixel(image, x, y), ARC, 60);
}

TEST(SpinnerGlyph, TurnsByTwentyEightDegreesPerTickAndKeepsItsPhase) {
    SpinnerGlyph spinner;
    EXPECT_EQ(spinner.size(), QSize(18, 18));
    EXPECT_FALSE(spinner.is_running());
    EXPECT_EQ(spinner.angle(), 0);

    // At angle 0 the gap lies between 280 and 360 degrees.
    QImage image = render(spinner);
    EXPECT_TRUE(arc_at(image, 90));
    EXPECT_TRUE(arc_at(image, 200));
    EXPECT_FALSE(arc_at(image, 320));

    for (int i = 0; i < 13; ++i) spinner._tick();
    EXPECT_EQ(spinner.angle(), 4);  // 364 modulo 360
    // 45 ticks make 45 * 28 = 1260 = 3 * 360 + 180. The gap of 280 to 360 moves along by 180 and
    // wraps to 100 to 180, so the probe at 320, empty before, is now covered.
    for (int i = 13; i < 45; ++i) spinner._tick();
    EXPECT_EQ(spinner.angle(), 180);  // gap now from 100 to 180 degrees
    image = render(spinner);
    EXPECT_FALSE(arc_at(image, 140));
    EXPECT_TRUE(arc_at(image, 320));
}

TEST(SpinnerGlyph, StartAndStopDriveTheTimerAndTheVisibility) {
    QWidget parent;
    auto* spinner = new SpinnerGlyph(&parent);
    parent.show();
    QTimer* timer = spinner_timer(*spinner);
    ASSERT_NE(timer, nullptr);

    spinner->stop();  // never ran: hides
    EXPECT_TRUE(spinner->isHidden());
    EXPECT_FALSE(timer->isActive());

    spinner->start();
    EXPECT_TRUE(spinner->isVisible());
    EXPECT_TRUE(timer->isActive());
    EXPECT_EQ(timer->interval(), 45);
    EXPECT_FALSE(timer->isSingleShot());
    // Starting an active QTimer again stops it and registers it anew, normally under another id,
    // so an unchanged id shows that the running timer was left alone.
    const int id = timer->timerId();
    spinner->start();  // a second start does not restart the timer
    EXPECT_EQ(timer->timerId(), id);

    // No event loop runs between start and stop here, so the timer adds no ticks of its own and
    // the angle is exactly 3 * 28 = 84.
    for (int i = 0; i < 3; ++i) spinner->_tick();
    spinner->stop();
    EXPECT_TRUE(spinner->isHidden());
    EXPECT_FALSE(timer->isActive());
    spinner->start();
    EXPECT_EQ(spinner->angle(), 84);  // resumes where it stopped

    // A started spinner keeps turning under a hidden parent until it is stopped.
    parent.hide();
    EXPECT_TRUE(timer->isActive());
    spinner->stop();
}

TEST(SpinnerGlyph, KeepsItsSizeInALayoutAndLetsPressesThrough) {
    QWidget holder;
    auto* layout = new QHBoxLayout(&holder);
    auto* spinner = new SpinnerGlyph(&holder);
    // The stretch factor offers the spinner the whole 300 px width, which it would take if its
    // size were not fixed.
    layout->addWidget(spinner, 1);
    holder.resize(300, 200);
    holder.show();
    EXPECT_EQ(spinner->size(), QSize(18, 18));
    // childAt skips widgets that are transparent for mouse events, so null at the spinner's own
    // centre means that presses there reach the holder.
    EXPECT_EQ(holder.childAt(spinner->geometry().center()), nullptr);
}

// One row per state that shows the capsule. The mark is the refresh label, and spinning stands for
// both a running and a visible spinner.
struct CapsuleCase {
    const char* state;
    const char* text;  // the text shown
    bool mark;
    bool spinning;
    Qt::CursorShape cursor;
};

TEST(SyncStatusCapsule, EachStateShowsItsTextMarkSpinnerAndCursor) {
    const CapsuleCase cases[] = {
        {"syncing", "Syncing nodes…", false, true, Qt::ArrowCursor},
        {"failed", "Sync failed", true, false, Qt::PointingHandCursor},
        {"cooldown", "Syncing nodes…", false, false, Qt::ArrowCursor},  // the failed text is ignored
    };
    for (const auto& c : cases) {
        // A new capsule for each row, so no look left by an earlier state can make a later row
        // pass.
        QWidget window;
        auto* capsule = new SyncStatusCapsule(&window);
        window.show();
        // Each state gets the same two texts, so the label shows which one it picked: only failed
        // takes the last argument.
        capsule->set_state(QString::fromUtf8(c.state), QStringLiteral("Syncing nodes…"),
                           QStringLiteral("Sync failed"));
        EXPECT_EQ(capsule->state(), QString::fromUtf8(c.state));
        EXPECT_TRUE(capsule->isVisible()) << c.state;
        EXPECT_EQ(capsule->text_label()->text(), QString::fromUtf8(c.text)) << c.state;
        EXPECT_EQ(capsule->refresh_label()->isVisible(), c.mark) << c.state;
        EXPECT_EQ(capsule->spinner()->is_running(), c.spinning) << c.state;
        EXPECT_EQ(capsule->spinner()->isVisible(), c.spinning) << c.state;
        EXPECT_EQ(capsule->cursor().shape(), c.cursor) << c.state;
        EXPECT_EQ(capsule->height(), 34) << c.state;
        // The capsule must be at least 25 px wider than its text needs; the rest of its content
        // may add more.
        EXPECT_GE(capsule->width(), capsule->text_label()->sizeHint().width() + 14 + 11) << c.state;
    }
}

TEST(SyncStatusCapsule, StartsHiddenAndOtherStatesHideItButKeepTheLastLook) {
    QWidget window;
    auto* capsule = new SyncStatusCapsule(&window);
    window.show();
    EXPECT_EQ(capsule->state(), QStringLiteral("success"));
    EXPECT_TRUE(capsule->isHidden());
    EXPECT_FALSE(capsule->spinner()->is_running());
    EXPECT_EQ(capsule->objectName(), QStringLiteral("syncStatusCapsule"));
    EXPECT_EQ(capsule->refresh_label()->text(), QStringLiteral("\u21bb"));

    capsule->set_state(QStringLiteral("syncing"), QStringLiteral("busy"), QStringLiteral("bad"));
    // A state outside the three shown ones is still stored, but it hides the capsule and stops the
    // spinner that syncing had started.
    capsule->set_state(QStringLiteral("idle"), QStringLiteral("x"), QStringLiteral("y"));
    EXPECT_TRUE(capsule->isHidden());
    EXPECT_EQ(capsule->state(), QStringLiteral("idle"));
    EXPECT_FALSE(capsule->spinner()->is_running());

    capsule->set_state(QStringLiteral("failed"), QStringLiteral("busy"), QStringLiteral("bad"));
    // Hiding must not apply the empty texts: the label, mark and cursor below stay as failed left
    // them.
    capsule->set_state(QStringLiteral("success"), QString(), QString());
    EXPECT_TRUE(capsule->isHidden());
    EXPECT_EQ(capsule->text_label()->text(), QStringLiteral("bad"));
    // isHidden reports only whether the label itself was hidden. isVisible would be false here in
    // any case, because the capsule around it is hidden.
    EXPECT_FALSE(capsule->refresh_label()->isHidden());
    EXPECT_EQ(capsule->cursor().shape(), Qt::PointingHandCursor);

    // Coming back from hidden replaces the kept look with that of the new state.
    capsule->set_state(QStringLiteral("syncing"), QStringLiteral("busy"), QStringLiteral("bad"));
    EXPECT_EQ(capsule->text_label()->text(), QStringLiteral("busy"));
    EXPECT_TRUE(capsule->refresh_label()->isHidden());
}

TEST(SyncStatusCapsule, WidthFollowsTheTextOfTheLastShownState) {
    QWidget window;
    auto* capsule = new SyncStatusCapsule(&window);
    window.show();
    capsule->set_state(QStringLiteral("cooldown"), QStringLiteral("Wait"), QString());
    const int short_width = capsule->width();
    // The state stays the same and only the text changes, so set_state must not return early on an
    // equal state, or the width would stay too short for the longer text.
    capsule->set_state(QStringLiteral("cooldown"), QStringLiteral("Too many requests, wait 04:59"),
                       QString());
    EXPECT_GT(capsule->width(), short_width + 100);
    EXPECT_EQ(capsule->height(), 34);
}

TEST(SyncStatusCapsule, OnlyALeftPressAfterAFailureAsksForARetry) {
    QWidget window;
    window.resize(400, 60);
    auto* capsule = new SyncStatusCapsule(&window);
    capsule->move(10, 10);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    // Each press counts as one request. The count is cumulative through the whole test, so later
    // checks for 2 mean that nothing was added.
    QSignalSpy retries(capsule, &SyncStatusCapsule::retry_requested);

    capsule->set_state(QStringLiteral("failed"), QStringLiteral("Syncing"), QStringLiteral("Sync failed"));
    // Over the text and over the mark: the children let the press through to the capsule.
    widget_test::click_through_window(*capsule, capsule->text_label()->geometry().center());
    widget_test::click_through_window(*capsule, capsule->refresh_label()->geometry().center());
    EXPECT_EQ(retries.count(), 2);
    // Confirms why the clicks arrived: Qt finds no child under either point, so the capsule itself
    // receives them.
    EXPECT_EQ(capsule->childAt(capsule->text_label()->geometry().center()), nullptr);
    EXPECT_EQ(capsule->childAt(capsule->refresh_label()->geometry().center()), nullptr);
    widget_test::click_through_window(*capsule, capsule->text_label()->geometry().center(), Qt::RightButton);
    EXPECT_EQ(retries.count(), 2);

    // These states are visible and do get the press, so it is the state that must hold the request
    // back.
    for (const char* state : {"syncing", "cooldown"}) {
        capsule->set_state(QString::fromUtf8(state), QStringLiteral("Syncing"),
                           QStringLiteral("Sync failed"));
        widget_test::click_through_window(*capsule, QPoint(20, 17));
        EXPECT_EQ(retries.count(), 2) << state;
    }
    capsule->set_state(QStringLiteral("idle"), QString(), QString());
    // Sent straight to the capsule, because a click through the window would not pick a hidden
    // widget. The state check has to refuse it without help from the visibility.
    QTest::mouseClick(capsule, Qt::LeftButton, Qt::NoModifier, QPoint(20, 17));
    EXPECT_EQ(retries.count(), 2);
    // Presses count again as soon as the state returns to failed, even after being hidden as idle.
    capsule->set_state(QStringLiteral("failed"), QString(), QStringLiteral("Sync failed"));
    widget_test::click_through_window(*capsule, QPoint(20, 17));
    EXPECT_EQ(retries.count(), 3);
}

TEST(SyncStatusCapsule, RendersAPillWithTheSpinnerOrTheMark) {
    // Rendered on a white host, so the rounded ends show against it.
    QWidget window;
    window.resize(400, 60);
    window.setObjectName(QStringLiteral("host"));
    window.setStyleSheet(QStringLiteral("QWidget#host { background: #ffffff; }"));
    auto* capsule = new SyncStatusCapsule(&window);
    capsule->move(10, 10);
    window.show();
    // A child's geometry is relative to the capsule, while the image covers the whole window, so
    // the rectangle is shifted by the capsule's position.
    const auto area = [&](QWidget* child) { return child->geometry().translated(capsule->pos()); };

    capsule->set_state(QStringLiteral("syncing"), QStringLiteral("Syncing nodes…"),
                       QStringLiteral("Sync failed"));
    QImage image = render(window);
    // Middle row of the capsule in window coordinates: it sits at y = 10 and is 34 px high.
    const int mid = 10 + 17;
    EXPECT_TRUE(near(pixel(image, 15, mid), CAPSULE_FILL, 4));
    // x = 10 is the capsule's first column, where the border runs; the probe at 15 is already
    // inside it.
    EXPECT_TRUE(near(pixel(image, 10, mid), CAPSULE_BORDER, 20));
    EXPECT_TRUE(near(pixel(image, 11, 11), Qt::white, 4));  // rounded corner
    // The same corner check on the right: the capsule's last column is 10 + width - 1, so this is
    // one pixel in from it.
    EXPECT_TRUE(near(pixel(image, 10 + capsule->width() - 2, 11), Qt::white, 4));
    EXPECT_GT(widget_test::dark_pixels(image, area(capsule->text_label())), 20);
    EXPECT_TRUE(any_near(image, area(capsule->spinner()), ARC, 40));

    capsule->set_state(QStringLiteral("failed"), QStringLiteral("Syncing nodes…"),
                       QStringLiteral("Sync failed"));
    image = render(window);
    // Searches the whole capsule, so a spinner left visible anywhere in it would be caught. Text,
    // border and fill are all too far from the arc's blue to match.
    EXPECT_FALSE(any_near(image, capsule->geometry(), ARC, 40));
    EXPECT_TRUE(any_near(image, area(capsule->refresh_label()), CAPSULE_TEXT, 30));

    capsule->set_state(QStringLiteral("cooldown"), QStringLiteral("Too many requests, wait 00:42"),
                       QString());
    image = render(window);
    EXPECT_FALSE(any_near(image, capsule->geometry(), ARC, 40));
    // The text colour #374151 is below the default limit of 110 in every channel, so its glyphs
    // count as dark, while the light fill does not.
    EXPECT_GT(widget_test::dark_pixels(image, area(capsule->text_label())), 20);
}

}  // namespace
