// A window holding every painted widget wakes nobody while nothing runs: no timer registered for any of them
// and no animation running, before and after each one has played its part.
#include <gtest/gtest.h>

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "mossgate/ui/widgets/animated_button.h"
#include "mossgate/ui/widgets/fade_effect.h"
#include "mossgate/ui/widgets/glyphs.h"
#include "mossgate/ui/widgets/language_selector.h"
#include "mossgate/ui/widgets/rounded_progress_bar.h"
#include "mossgate/ui/widgets/segmented_toggle.h"
#include "mossgate/ui/widgets/spinner_glyph.h"
#include "mossgate/ui/widgets/sync_status_capsule.h"
#include "support/controller_harness.h"
#include "ui/widgets/widget_test_helpers.h"

using namespace mossgate;
using mossgate::testsupport::ControllerHarness;
using widget_test::live_timers;
using widget_test::running_animations;

namespace {

// Makes the mixin's inner animation reachable, so a test can move its clock. The effect is set up
// in the constructor body, when the frame it works on is already built.
class FadingFrame : public QFrame, public FadeWidgetMixin {
public:
    explicit FadingFrame(QWidget* parent) : QFrame(parent) { _init_fade_effect(); }
    QPropertyAnimation* animation() const { return fade_animation_; }
};

// Builds a button filled by the glyph. The glyph arrives without a parent and is handed to the
// button, which belongs to `parent`, so destroying the window frees them all.
AnimatedButton* button_with(QWidget* glyph, QWidget* parent) {
    auto* button = new AnimatedButton(QString(), parent);
    auto* layout = new QHBoxLayout(button);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    glyph->setParent(button);
    layout->addWidget(glyph);
    return button;
}

class IdleWidgets : public ::testing::Test {
protected:
    void SetUp() override {
        auto* layout = new QVBoxLayout(&window);
        power = button_with(new PowerGlyph, &window);
        power->setFixedSize(176, 176);
        layout->addWidget(power);
        layout->addWidget(button_with(new MenuGlyph, &window));
        capsule = new SyncStatusCapsule(&window);
        layout->addWidget(capsule);
        toggle = new SegmentedToggle(QStringLiteral("rules"), QStringLiteral("global"), &window);
        layout->addWidget(toggle);
        bar = new RoundedProgressBar(&window);
        bar->setRange(0, 100);
        bar->setValue(40);
        layout->addWidget(bar);
        // An empty range is the base class's busy state; the painted bar must not animate it.
        busy_bar = new RoundedProgressBar(&window);
        busy_bar->setRange(0, 0);
        layout->addWidget(busy_bar);
        spinner = new SpinnerGlyph(&window);
        layout->addWidget(spinner);
        fading = new FadingFrame(&window);
        layout->addWidget(fading);
        selector = new LanguageSelector(harness.make_controller(), &window);
        layout->addWidget(selector);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        // Events left over from showing the window are handled here, so that they are not mistaken
        // for activity in the first idle check.
        QCoreApplication::processEvents();
    }

    // The list is a window of its own and would not be hidden along with `window`.
    void TearDown() override { selector->hide_popup(); }

    // Fails if any timer or animation is live, naming the step in `after`. The language list is
    // checked separately because it has no parent and so is not found among the window's children.
    // It is null until the first opening.
    void expect_idle(const char* after) {
        EXPECT_EQ(live_timers(window), 0) << after;
        EXPECT_EQ(running_animations(window), 0) << after;
        if (selector->popup() != nullptr) {
            EXPECT_EQ(live_timers(*selector->popup()), 0) << after;
        }
    }

    // Declared before the window so that it is destroyed after it: the selector inside the window
    // works on this harness's controller.
    ControllerHarness harness;
    QWidget window;
    AnimatedButton* power = nullptr;
    SyncStatusCapsule* capsule = nullptr;
    SegmentedToggle* toggle = nullptr;
    RoundedProgressBar* bar = nullptr;
    RoundedProgressBar* busy_bar = nullptr;
    SpinnerGlyph* spinner = nullptr;
    FadingFrame* fading = nullptr;
    LanguageSelector* selector = nullptr;
};

TEST_F(IdleWidgets, NothingRunsWhileNothingIsStarted) {
    expect_idle("construction");
    widget_test::render(window);
    expect_idle("painting");
}

TEST_F(IdleWidgets, NothingKeepsRunningOnceEachWidgetHasPlayedItsPart) {
    power->bounce(0.9);
    EXPECT_GT(running_animations(window), 0);  // the check sees a running bounce
    // Moving the clock to 134 ms ends the bounce without waiting in real time. The other
    // animations below are finished the same way.
    power->bounce_group()->setCurrentTime(134);
    // Objects released with deleteLater are destroyed here at once, so a finished animation group
    // is not still hanging on the window when it is counted.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    expect_idle("bounce");

    QTest::mouseClick(toggle->right_button(), Qt::LeftButton);
    toggle->animation()->setCurrentTime(240);
    expect_idle("toggle slide");

    fading->pulse();
    fading->animation()->setCurrentTime(180);
    expect_idle("pulse");

    // The bar stood at 40, so this is a real change of value. The window is painted before the
    // check because painting could also start something.
    bar->setValue(90);
    bar->set_fill_gradient(QStringLiteral("#f97316"), QStringLiteral("#ef4444"));
    widget_test::render(window);
    expect_idle("progress");

    // The first click builds the list, so from here on the idle check covers the list's own timers
    // too.
    QTest::mouseClick(selector, Qt::LeftButton);
    ASSERT_NE(selector->popup(), nullptr);
    selector->hide_popup();
    expect_idle("language list");
}

TEST_F(IdleWidgets, OnlyAStartedSpinnerRunsAndStopsWithItsState) {
    capsule->set_state(QStringLiteral("syncing"), QStringLiteral("Syncing nodes…"), QStringLiteral("failed"));
    EXPECT_EQ(live_timers(window), 1);  // the capsule's spinner, and nothing else

    // A started spinner keeps turning while the window is hidden, until its state stops it.
    window.hide();
    EXPECT_EQ(live_timers(window), 1);
    // Each round starts from "syncing" again, so every state is shown to stop a spinner that is
    // really turning. The window is still hidden during these rounds.
    for (const char* state : {"failed", "cooldown", "success"}) {
        capsule->set_state(QStringLiteral("syncing"), QStringLiteral("Syncing nodes…"),
                           QStringLiteral("failed"));
        capsule->set_state(QString::fromLatin1(state), QStringLiteral("Syncing nodes…"),
                           QStringLiteral("failed"));
        expect_idle(state);
    }

    window.show();
    spinner->start();
    // The count of one is the stand-alone spinner alone; the capsule's was stopped by the last
    // state in the loop.
    EXPECT_EQ(live_timers(window), 1);
    spinner->stop();
    expect_idle("spinner stopped");
}

}  // namespace
