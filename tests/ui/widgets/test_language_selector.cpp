/*
 * Tests the language list from a single row up to the whole selector working on a real controller.
 * The row tests read style, hover and press behaviour directly. The selector tests follow one
 * path: a click on the button builds and shows a separate list window, a press on a row changes
 * the controller's language, and the label, the marks and the saved state are then compared. The
 * list exists only after the first opening, so tests that need rows show the dialog and open the
 * list first.
 */
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QVBoxLayout>

#include "mossgate/ui/widgets/language_selector.h"
#include "support/controller_harness.h"
#include "support/log_capture.h"
#include "support/signal_recorder.h"
#include "ui/widgets/widget_test_helpers.h"

using namespace mossgate;
using mossgate::testsupport::ControllerHarness;
using mossgate::testsupport::LogCapture;
using mossgate::testsupport::SignalRecorder;
using widget_test::near;
using widget_test::pixel;
using widget_test::render;

namespace {

// Written as escapes so that the code point of the last letter can be read here; in plain text it
// looks like its Arabic neighbour.
const QString PERSIAN = QStringLiteral("\u0641\u0627\u0631\u0633\u06cc");
const QString CHINESE = QStringLiteral("简体中文");

// Style sheet fonts are applied when a widget is polished, which normally happens on showing.
// Without the forced polish a label never shown would report its default weight.
int polished_weight(QLabel* label) {
    label->ensurePolished();
    return label->font().weight();
}

TEST(LanguageMenuItem, SelectionShowsTheMarkAndTheBolderName) {
    LanguageMenuItem row(QStringLiteral("zh-CN"), CHINESE);
    row.resize(176, 38);
    EXPECT_EQ(row.objectName(), QStringLiteral("languageMenuItem"));
    EXPECT_EQ(row.height(), 38);
    EXPECT_EQ(row.cursor().shape(), Qt::PointingHandCursor);
    EXPECT_EQ(row.check_label()->text(), QStringLiteral("\u2713"));
    EXPECT_FALSE(row.is_selected());
    // The row itself is never shown, so isVisible() would be false whatever the row did.
    // isHidden() tells whether the label was hidden explicitly.
    EXPECT_TRUE(row.check_label()->isHidden());
    EXPECT_EQ(polished_weight(row.name_label()), 500);

    row.set_selected(true);
    EXPECT_FALSE(row.check_label()->isHidden());
    EXPECT_EQ(polished_weight(row.name_label()), 700);
    EXPECT_EQ(polished_weight(row.check_label()), 800);
    row.set_selected(false);
    EXPECT_TRUE(row.check_label()->isHidden());
    EXPECT_EQ(polished_weight(row.name_label()), 500);
}

TEST(LanguageMenuItem, HoverShadesTheRowAndKeepsTheWeight) {
    QWidget host;
    host.setObjectName(QStringLiteral("host"));
    host.setStyleSheet(QStringLiteral("QWidget#host { background: #ffffff; }"));
    host.resize(200, 50);
    auto* row = new LanguageMenuItem(QStringLiteral("en"), QStringLiteral("English"), &host);
    row->setGeometry(6, 6, 188, 38);
    row->set_selected(true);
    host.show();
    // Four pixels from the left edge at half height, (10, 25) in the host, lies before the text
    // begins, so only the row's background is sampled.
    const QPoint inside = row->geometry().topLeft() + QPoint(4, 19);

    // The row is already selected here, so white also shows that selection alone does not shade
    // it.
    EXPECT_TRUE(near(pixel(render(host), inside.x(), inside.y()), Qt::white, 2));
    // The enter and leave events are sent by hand, so the result does not depend on where the real
    // pointer is.
    QEnterEvent enter(QPointF(4, 19), QPointF(4, 19), QPointF(4, 19));
    QApplication::sendEvent(row, &enter);
    EXPECT_TRUE(row->is_hovered());
    EXPECT_TRUE(near(pixel(render(host), inside.x(), inside.y()), QColor("#f3f4f6"), 2));
    EXPECT_EQ(polished_weight(row->name_label()), 700);

    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(row, &leave);
    EXPECT_FALSE(row->is_hovered());
    EXPECT_TRUE(near(pixel(render(host), inside.x(), inside.y()), Qt::white, 2));
    EXPECT_EQ(polished_weight(row->name_label()), 700);
}

TEST(LanguageMenuItem, OnlyALeftPressChoosesTheRowAlsoOverItsTexts) {
    QWidget host;
    host.resize(200, 50);
    auto* row = new LanguageMenuItem(QStringLiteral("zh-CN"), CHINESE, &host);
    row->setGeometry(6, 6, 188, 38);
    row->set_selected(true);
    host.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
    QSignalSpy clicks(row, &LanguageMenuItem::clicked);

    // Presses over the name and over the mark must both arrive at the row. The row is selected
    // above so that the mark is visible and has a place to be pressed.
    widget_test::click_through_window(*row, row->name_label()->geometry().center());
    widget_test::click_through_window(*row, row->check_label()->geometry().center());
    ASSERT_EQ(clicks.count(), 2);
    EXPECT_EQ(clicks.at(0).at(0).toString(), QStringLiteral("zh-CN"));
    EXPECT_EQ(row->childAt(row->name_label()->geometry().center()), nullptr);
    EXPECT_EQ(row->childAt(row->check_label()->geometry().center()), nullptr);
    // The count stays at the two left presses above.
    widget_test::click_through_window(*row, QPoint(100, 19), Qt::RightButton);
    widget_test::click_through_window(*row, QPoint(100, 19), Qt::MiddleButton);
    EXPECT_EQ(clicks.count(), 2);
}

TEST(LanguageSelector, LabelsEachLanguageByItsOwnNameAndFallsBackToEnglish) {
    // A fatal check, because the loop below indexes three entries.
    ASSERT_EQ(LanguageSelector::languages.size(), 3);
    const QString codes[] = {"en", "zh-CN", "fa"};
    const QString labels[] = {"English", CHINESE, PERSIAN};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(LanguageSelector::languages[i].code, codes[i]);
        EXPECT_EQ(LanguageSelector::languages[i].label, labels[i]);
        EXPECT_EQ(LanguageSelector::_label_for_language(codes[i]), labels[i]);
    }
    EXPECT_EQ(PERSIAN.back(), QChar(0x06CC));  // Farsi yeh, not Arabic yeh
    // The lookup is exact: "ZH-CN" differs only in case and "zh" is only the first part of a known
    // code, yet both fall back.
    for (const char* other : {"de", "ZH-CN", "", "zh"}) {
        EXPECT_EQ(LanguageSelector::_label_for_language(QString::fromLatin1(other)),
                  QStringLiteral("English"));
    }
}

// Puts a selector in a dialog without showing it, so that a test can set the language first and
// then call show() and open() in that order.
class LanguageSelectorTest : public ::testing::Test {
protected:
    void SetUp() override {
        controller = &harness.make_controller();
        dialog.resize(300, 200);
        // Away from the screen corner, so a list placed by local instead of global coordinates
        // would end up somewhere else.
        dialog.move(200, 150);
        selector = new LanguageSelector(*controller, &dialog);
        selector->move(40, 30);
    }

    void show() {
        dialog.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    }

    // Works only while the list is closed, as a click on the button with the list open closes it.
    void open() {
        QTest::mouseClick(selector, Qt::LeftButton);
        ASSERT_NE(selector->popup(), nullptr);
        ASSERT_TRUE(selector->popup()->isVisible());
    }

    // Gives null for a language without a row, which includes all of them before the first
    // opening.
    LanguageMenuItem* row(int index) const {
        return selector->items().value(LanguageSelector::languages[index].code);
    }

    // The list has no parent, so it is hidden here rather than left to follow the dialog.
    void TearDown() override { selector->hide_popup(); }

    // Outlives the dialog, since members are destroyed in reverse order, and so outlives the
    // selector that uses its controller.
    ControllerHarness harness;
    AppController* controller = nullptr;
    QWidget dialog;
    LanguageSelector* selector = nullptr;
};

TEST_F(LanguageSelectorTest, NewSelectorShowsGlobeCurrentNameAndArrow) {
    EXPECT_EQ(selector->objectName(), QStringLiteral("languageSelector"));
    EXPECT_EQ(selector->size(), QSize(188, 38));
    EXPECT_TRUE(selector->text().isEmpty());
    EXPECT_EQ(selector->icon_label()->text(), QStringLiteral("\U0001F310"));
    EXPECT_EQ(selector->current_label()->text(), QStringLiteral("English"));
    EXPECT_EQ(selector->arrow_label()->text(), QStringLiteral("\u25be"));
    EXPECT_EQ(selector->popup(), nullptr);
    EXPECT_TRUE(selector->items().isEmpty());
    for (QLabel* label : {selector->icon_label(), selector->current_label(), selector->arrow_label()}) {
        EXPECT_EQ(selector->childAt(label->geometry().center()), nullptr);  // presses reach the button
    }
    selector->hide_popup();  // nothing built yet: nothing happens

    controller->set_language(QStringLiteral("zh-CN"));
    // The controller was changed from outside the selector, and refresh() brings the label up to
    // date with it.
    selector->refresh();
    EXPECT_EQ(selector->current_label()->text(), CHINESE);
    EXPECT_EQ(selector->popup(), nullptr);  // refresh before the first open changes only the label
}

TEST_F(LanguageSelectorTest, FirstClickOpensTheListUnderTheButtonWithTheCurrentRowMarked) {
    controller->set_language(QStringLiteral("zh-CN"));
    show();
    open();
    QFrame* popup = selector->popup();
    EXPECT_EQ(popup->objectName(), QStringLiteral("languagePopupWindow"));
    EXPECT_TRUE(popup->isWindow());
    EXPECT_EQ(popup->parent(), nullptr);
    EXPECT_EQ(popup->width(), 188);
    // 1 + 6 + 114 + 4 + 6 + 1 makes 132 pixels.
    EXPECT_EQ(popup->height(), 1 + 6 + 3 * 38 + 2 * 2 + 6 + 1);  // border, margins, rows and gaps
    // The button is 38 high and the list starts 4 pixels below it, so its corner is the button's
    // (0, 42) in screen coordinates.
    EXPECT_EQ(popup->pos(), selector->mapToGlobal(QPoint(0, 38 + 4)));

    ASSERT_EQ(selector->items().size(), 3);
    int previous_y = -1;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(row(i)->name_label()->text(), LanguageSelector::languages[i].label);
        EXPECT_GT(row(i)->y(), previous_y);  // top to bottom in list order
        previous_y = row(i)->y();
        const bool current = i == 1;
        EXPECT_EQ(row(i)->is_selected(), current);
        EXPECT_EQ(row(i)->check_label()->isVisible(), current);
        EXPECT_EQ(polished_weight(row(i)->name_label()), current ? 700 : 500);
    }
    // The mark is painted on the current row only.
    const QImage image = render(*popup);
    for (int i = 0; i < 3; ++i) {
        // The last 40 pixels of the row, where the mark stands, clear of the name at the left.
        const QRect mark_area = QRect(row(i)->x() + row(i)->width() - 40, row(i)->y(), 40, 38);
        EXPECT_EQ(widget_test::dark_pixels(image, mark_area) > 0, i == 1) << i;
    }
}

// The first column with ink inside `area`, or -1.
int first_ink_column(const QImage& image, QRect area) {
    // Scans one-pixel-wide strips from the left, so the first hit is where the text begins.
    for (int x = area.left(); x <= area.right(); ++x) {
        if (widget_test::dark_pixels(image, QRect(x, area.top(), 1, area.height())) > 0) return x;
    }
    return -1;
}

TEST_F(LanguageSelectorTest, NamesStartAtTheLeftAlsoWhenWrittenRightToLeft) {
    controller->set_language(QStringLiteral("fa"));
    show();
    open();
    const QImage list = render(*selector->popup());
    for (int i = 0; i < 3; ++i) {
        const QRect area = row(i)->geometry();
        const int ink = first_ink_column(list, area);
        // An empty row gives -1 and fails here too. The upper bound is what catches a Persian name
        // aligned to the right edge.
        EXPECT_GE(ink, area.left() + 12) << i;
        EXPECT_LE(ink, area.left() + 16) << i;  // the row's left margin, not pushed to the right
    }
    const QImage button = render(*selector);
    const QRect name = selector->current_label()->geometry();
    EXPECT_LE(first_ink_column(button, name), name.left() + 4);
}

TEST_F(LanguageSelectorTest, PressingARowSwitchesTheLanguageAndClosesTheList) {
    show();
    open();
    // Created after the list is open, so it records only what the presses on the rows cause.
    SignalRecorder recorder(*controller);
    LanguageMenuItem* persian = row(2);
    widget_test::click_through_window(*persian, QPoint(30, 19), Qt::RightButton);
    EXPECT_TRUE(selector->popup()->isVisible());
    EXPECT_TRUE(recorder.events().isEmpty());

    widget_test::click_through_window(*persian, persian->name_label()->geometry().center());
    EXPECT_EQ(controller->current_language(), QStringLiteral("fa"));
    // The choice must have reached the stored state and not just the running controller.
    EXPECT_EQ(harness.saved_state().language, QStringLiteral("fa"));
    // Order counts: the language is announced before the state. Taking the events also empties the
    // recorder, so the second take below sees only the second press.
    EXPECT_EQ(recorder.take(), (QStringList{"language_changed", "state_changed"}));
    EXPECT_EQ(selector->current_label()->text(), PERSIAN);
    EXPECT_FALSE(selector->popup()->isVisible());
    EXPECT_TRUE(row(2)->is_selected());
    EXPECT_FALSE(row(0)->is_selected());

    // The current language chosen again is still set, saved and announced.
    open();
    widget_test::click_through_window(*row(2), QPoint(30, 19));
    EXPECT_EQ(recorder.take(), (QStringList{"language_changed", "state_changed"}));
    EXPECT_FALSE(selector->popup()->isVisible());
}

TEST_F(LanguageSelectorTest, ListFollowsTheMovedDialogAndKeepsItsRows) {
    show();
    open();
    // Both pointers are kept to show that the second opening reuses the same window and rows
    // instead of building new ones.
    LanguageMenuItem* first = row(0);
    QFrame* popup = selector->popup();
    selector->hide_popup();
    selector->hide_popup();  // a second call changes nothing
    EXPECT_FALSE(popup->isVisible());

    dialog.move(420, 260);
    open();
    EXPECT_EQ(selector->popup(), popup);
    EXPECT_EQ(row(0), first);
    // The place is worked out again at every opening; 42 is the button height 38 plus the gap of
    // 4.
    EXPECT_EQ(popup->pos(), selector->mapToGlobal(QPoint(0, 42)));
}

TEST_F(LanguageSelectorTest, PressOnTheButtonWhileOpenOnlyClosesTheList) {
    show();
    open();
    // An open popup receives the mouse first, so a press outside it closes it. If the same press
    // also reached the button, the list would open again at once.
    widget_test::click_through_window(*selector, QPoint(90, 19));
    EXPECT_FALSE(selector->popup()->isVisible());
    // The press that closed it did not reach the button, so the next click opens it again.
    widget_test::click_through_window(*selector, QPoint(90, 19));
    EXPECT_TRUE(selector->popup()->isVisible());
}

TEST_F(LanguageSelectorTest, EscapeClosesTheList) {
    show();
    open();
    // The key goes straight to the list window, which must handle it without help from the dialog.
    QTest::keyClick(selector->popup(), Qt::Key_Escape);
    EXPECT_FALSE(selector->popup()->isVisible());
    EXPECT_EQ(controller->current_language(), QStringLiteral("en"));
}

TEST_F(LanguageSelectorTest, FailedSwitchLeavesTheListOpenWithTheOldChoiceAndIsLogged) {
    show();
    open();
    // The capture has to exist before the press, because the error is logged while the press is
    // being handled.
    LogCapture unhandled("mossgate.unhandled");
    harness.make_state_saves_fail();
    widget_test::click_through_window(*row(1), QPoint(30, 19));
    // When saving fails the switch has no visible effect: the list stays open and the label and
    // the mark keep English. The error ends up in the log at critical level.
    EXPECT_TRUE(selector->popup()->isVisible());
    EXPECT_EQ(selector->current_label()->text(), QStringLiteral("English"));
    EXPECT_TRUE(row(0)->is_selected());
    EXPECT_FALSE(row(1)->is_selected());
    EXPECT_FALSE(unhandled.messages(spdlog::level::critical).empty());
    // Saving works again before the fixture is taken down.
    harness.make_state_saves_succeed();
}

}  // namespace
