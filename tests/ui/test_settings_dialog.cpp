// The settings dialog against a real controller: navigation, texts, switches, the scan's progress display,
// the About and Tips markup and the usage cards.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QCoreApplication>
#include <QFontMetrics>
#include <QLabel>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTimer>
#include <memory>

#include "mossgate/constants.h"
#include "mossgate/ui/settings_dialog.h"
#include "mossgate/ui/widgets/fitted_label.h"
#include "mossgate/ui/widgets/rounded_progress_bar.h"
#include "mossgate/ui/widgets/spinner_glyph.h"
#include "support/controller_harness.h"
#include "ui/widgets/widget_test_helpers.h"

using namespace mossgate;
using namespace mossgate::testsupport;

namespace {

// Gives each test a fresh controller and a dialog that has not been shown yet. The dialog works on
// the controller it was given, so it is destroyed while the harness still stands. Most tests set
// the controller's state directly, trigger a refresh and then read the dialog's widgets.
class SettingsDialogTest : public ::testing::Test {
protected:
    void SetUp() override {
        controller = &harness.make_controller();
        dialog = std::make_unique<SettingsDialog>(*controller);
    }
    void TearDown() override { dialog.reset(); }

    // Looks the key up in the language set at the moment of the call, so the expected texts change
    // along with the dialog after set_language.
    QString text(const char* key) const { return controller->text(QString::fromLatin1(key)); }

    ControllerHarness harness;
    AppController* controller = nullptr;
    std::unique_ptr<SettingsDialog> dialog;
};

TEST_F(SettingsDialogTest, WindowAndMenuFollowTheLanguageAndKeepThePage) {
    EXPECT_EQ(dialog->size(), QSize(760, 420));
    // Equal minimum and maximum sizes fix the window at 760 by 420.
    EXPECT_EQ(dialog->minimumSize(), dialog->maximumSize());
    EXPECT_FALSE(dialog->isModal());
    EXPECT_FALSE(dialog->windowFlags().testFlag(Qt::WindowMaximizeButtonHint));
    EXPECT_EQ(dialog->windowTitle(), text("app.settings"));

    // This is the row order that other tests rely on when they select a page by number: 1 is the
    // scan page, 3 the tips and 4 the usage cards.
    const char* const keys[] = {"settings.general", "settings.advanced", "settings.about", "settings.tips",
                                "settings.usage"};
    ASSERT_EQ(dialog->menu_list->count(), 5);
    for (int row = 0; row < 5; ++row) EXPECT_EQ(dialog->menu_list->item(row)->text(), text(keys[row]));
    EXPECT_EQ(dialog->menu_list->currentRow(), 0);
    EXPECT_EQ(dialog->stack->currentWidget(), dialog->general_page);

    // A row other than the first is chosen, because a menu rebuilt for the new language could fall
    // back to row 0, and starting from row 0 would hide that.
    dialog->menu_list->setCurrentRow(3);
    EXPECT_EQ(dialog->stack->currentWidget(), dialog->tips_page);
    const QString english_tips = dialog->tips_label->text();
    controller->set_language(QStringLiteral("zh-CN"));
    EXPECT_EQ(dialog->menu_list->count(), 5);
    EXPECT_EQ(dialog->menu_list->item(3)->text(), text("settings.tips"));
    // Proves that the translation exists. With a missing one, both sides of the check above could
    // read the same English word.
    EXPECT_NE(text("settings.tips"), QStringLiteral("Tips"));
    EXPECT_EQ(dialog->menu_list->currentRow(), 3);
    EXPECT_EQ(dialog->stack->currentWidget(), dialog->tips_page);
    EXPECT_NE(dialog->tips_label->text(), english_tips);
    EXPECT_EQ(dialog->auto_latency_checkbox->text(), text("settings.auto_latency"));
}

TEST_F(SettingsDialogTest, ParentLendsItsIconAndTheCheckImageComesFromTheIconsFolder) {
    QWidget parent;
    QPixmap pixmap(16, 16);
    pixmap.fill(Qt::red);
    parent.setWindowIcon(QIcon(pixmap));
    // The child is declared after its parent and so destroyed first; in the other order the parent
    // would delete an object that lives on the stack.
    SettingsDialog child(*controller, &parent);
    // Copies of an icon share their cache key, so equal keys mean that the child uses the parent's
    // icon itself and not merely one that looks the same.
    EXPECT_EQ(child.windowIcon().cacheKey(), parent.windowIcon().cacheKey());
    // The style sheet's url uses forward slashes, so the folder is converted before it is
    // compared.
    const QString expected = QStringLiteral("image: url(\"%1/check.svg\")")
                                 .arg(QDir::fromNativeSeparators(harness.paths.icons_assets_dir));
    EXPECT_TRUE(dialog->styleSheet().contains(expected)) << dialog->styleSheet().toStdString();
    EXPECT_FALSE(dialog->styleSheet().contains(QStringLiteral("__CHECK_ICON__")));
}

// Two opposite rounds give each box both values. With flip true the boxes read off, on, off, on,
// on, and with flip false the reverse, so each one must change at least once and a toggled signal
// that got through would be counted. Such a signal would make loading the state look like a click
// by the user.
TEST_F(SettingsDialogTest, RefreshStateSetsEveryBoxWithoutAnnouncingIt) {
    QCheckBox* boxes[] = {dialog->auto_latency_checkbox, dialog->close_to_tray_checkbox,
                          dialog->sync_with_server_checkbox, dialog->manual_edit_checkbox,
                          dialog->local_preferred_checkbox};
    std::vector<std::unique_ptr<QSignalSpy>> spies;
    for (QCheckBox* box : boxes) spies.push_back(std::make_unique<QSignalSpy>(box, &QCheckBox::toggled));
    for (const bool flip : {true, false}) {
        AppState& state = controller->state;
        state.auto_test_latency_after_sync = !flip;
        state.close_to_tray_on_close = flip;
        state.sync_with_server_address = !flip;
        state.allow_manual_address_edit = flip;
        state.use_local_preferred_ip = flip;
        // The slots run inside the emit, as the controller and the dialog share a thread, so the
        // boxes can be read right after it.
        emit controller->state_changed();
        const bool expected[] = {!flip, flip, !flip, flip, flip};
        for (int i = 0; i < 5; ++i) {
            EXPECT_EQ(boxes[i]->isChecked(), expected[i]) << i;
            // A box left blocked would still pass the count below, but later clicks on it would go
            // unheard.
            EXPECT_FALSE(boxes[i]->signalsBlocked()) << i;
        }
    }
    for (const auto& spy : spies) EXPECT_EQ(spy->count(), 0);
}

// The mode alone decides whether the run button shows; the running flag then disables it and
// brings up the cancel button. With the mode off both stay hidden, even if a scan is marked as
// running.
TEST_F(SettingsDialogTest, ScanButtonsFollowTheModeAndTheRunningFlag) {
    struct Case {
        bool mode;
        bool running;
        bool run_visible, run_enabled, cancel_visible;
    };
    const Case cases[] = {
        {false, false, false, false, false},
        {false, true, false, false, false},
        {true, false, true, true, false},
        {true, true, true, false, true},
    };
    dialog->show();
    for (const Case& c : cases) {
        controller->state.use_local_preferred_ip = c.mode;
        // The flag is set by hand so that no scan starts. Nothing announces such a change, so
        // refresh_state has to be called for the buttons to follow.
        dialog->_local_preferred_running = c.running;
        dialog->refresh_state();
        // isHidden reads the button's own flag. isVisible would be false throughout, because the
        // scan page is not the one on top.
        EXPECT_EQ(!dialog->local_preferred_button->isHidden(), c.run_visible) << c.mode << c.running;
        EXPECT_EQ(dialog->local_preferred_button->isEnabled(), c.run_enabled) << c.mode << c.running;
        EXPECT_EQ(!dialog->cancel_local_preferred_button->isHidden(), c.cancel_visible)
            << c.mode << c.running;
        EXPECT_EQ(dialog->cancel_local_preferred_button->isEnabled(), c.cancel_visible)
            << c.mode << c.running;
    }
}

TEST_F(SettingsDialogTest, ScanProgressStagesCapAt98AndFinishOnTheResultLines) {
    ElidedParagraph* status = dialog->local_preferred_progress;
    QProgressBar* bar = dialog->local_preferred_progress_bar;
    // Calls the timer's handler directly, so a minute of progress passes without waiting for it.
    const auto tick = [&](int times) {
        for (int i = 0; i < times; ++i) dialog->_tick_local_preferred_progress();
    };
    // Before any stage the tool's lines replace one another, also while the dialog is hidden.
    emit controller->local_preferred_progress(QStringLiteral("line one"));
    emit controller->local_preferred_progress(QStringLiteral("line two"));
    EXPECT_EQ(status->full_text(), QStringLiteral("line two"));
    EXPECT_TRUE(bar->isHidden());

    // The marker is recognised inside a longer line. It starts the stage with its bar and its
    // one-second clock, and a translated text takes the place of the tool's own line.
    emit controller->local_preferred_progress(QString::fromUtf8("xx 开始延迟测速 xx"));
    EXPECT_EQ(status->full_text(), text("status.local_preferred.latency_stage"));
    EXPECT_FALSE(bar->isHidden());
    EXPECT_TRUE(dialog->local_preferred_timer->isActive());
    EXPECT_EQ(dialog->local_preferred_timer->interval(), 1000);
    tick(1);
    EXPECT_EQ(bar->value(), 1);
    // The first tick gave 1, the 59th gives 98 and five more change nothing: the bar waits at 98,
    // and 100 is reached only by a result line.
    tick(58);
    EXPECT_EQ(bar->value(), 98);
    tick(5);
    EXPECT_EQ(bar->value(), 98);
    emit controller->local_preferred_progress(QStringLiteral("ignored while a stage runs"));
    EXPECT_EQ(status->full_text(), text("status.local_preferred.latency_stage"));

    // A new stage starts again at 0 and runs more slowly than the first: four ticks still read 0
    // and the fifth reads 1.
    emit controller->local_preferred_progress(QString::fromUtf8("开始下载测速"));
    EXPECT_EQ(bar->value(), 0);
    EXPECT_EQ(status->full_text(), text("status.local_preferred.download_stage"));
    tick(4);
    EXPECT_EQ(bar->value(), 0);
    tick(1);
    EXPECT_EQ(bar->value(), 1);

    // Each of these lines fills the bar by itself, without a stage before it. The file name counts
    // in capitals too, while the same words without the dot, checked after the loop, do not.
    for (const char* line : {"Saved to RESULT.CSV", "完整测速结果已写入 x", "测速结果已写入"}) {
        // Without this reset the bar would still stand at 100 from the line before, and the check
        // for 100 would prove nothing. In the first round it also ends the download stage.
        dialog->_clear_local_preferred_status();
        EXPECT_TRUE(bar->isHidden());
        EXPECT_TRUE(status->full_text().isEmpty());
        EXPECT_FALSE(dialog->local_preferred_timer->isActive());
        emit controller->local_preferred_progress(QString::fromUtf8(line));
        EXPECT_FALSE(bar->isHidden()) << line;
        EXPECT_EQ(bar->value(), 100) << line;
        EXPECT_FALSE(dialog->local_preferred_timer->isActive()) << line;
    }
    EXPECT_FALSE(SettingsDialog::_is_local_preferred_speed_complete(QStringLiteral("result csv")));

    // A tick without a stage stops the clock and leaves the bar alone.
    dialog->_local_preferred_stage_total = 0;
    // The clock is started by hand so that its stopping can be seen. The 100 checked at the end is
    // left over from the last result line.
    dialog->local_preferred_timer->start(1000);
    tick(1);
    EXPECT_FALSE(dialog->local_preferred_timer->isActive());
    EXPECT_EQ(bar->value(), 100);
}

TEST_F(SettingsDialogTest, MessageBoxIsNarrowAndWraps) {
    std::unique_ptr<QMessageBox> box(dialog->_create_message_box(QMessageBox::Warning, QStringLiteral("T"),
                                                                 QString(400, QLatin1Char('w'))));
    EXPECT_EQ(box->maximumWidth(), 340);
    // The box comes without a button, so the caller sets one before showing it, as the next test
    // does.
    EXPECT_TRUE(box->buttons().isEmpty());
    // Qt gives the text label of a message box this object name. Its limit of 240 leaves 100 of
    // the box's 340 pixels for the icon and the margins.
    auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
    ASSERT_NE(label, nullptr);
    EXPECT_TRUE(label->wordWrap());
    EXPECT_EQ(label->maximumWidth(), 240);
}

TEST_F(SettingsDialogTest, MessageBoxLeavesRoomForItsTitle) {
    // A title bar shows the title beside at least an icon and a close button; a box narrower than that has
    // its title cut by the window manager ("Loc... d IP" over a short error).
    const int decoration = 90;
    // The empty text gives the title alone the task of setting the width, while the long one tries
    // the upper limit.
    const char* const texts[] = {"cfst not found", "",
                                 "Local preferred timed out after a long wait for the tool"};
    for (const char* language : {"en", "zh-CN", "fa"}) {
        controller->set_language(QString::fromLatin1(language));
        const QString title = text("dialog.local_preferred.title");
        for (const char* message : texts) {
            SCOPED_TRACE(std::string(language) + ": " + message);
            std::unique_ptr<QMessageBox> box(
                dialog->_create_message_box(QMessageBox::Warning, title, QString::fromUtf8(message)));
            box->setStandardButtons(QMessageBox::Ok);
            box->show();
            // The box gets its final size while the show is processed, so the width is read after
            // that.
            QCoreApplication::processEvents();
            // The title is measured in bold, which is usually wider, so that a title bar with a
            // bold font has room as well.
            QFont bold = box->font();
            bold.setBold(true);
            EXPECT_GE(box->width(), QFontMetrics(bold).horizontalAdvance(title) + decoration);
            // Together with the check above this holds only while the bold title needs at most 250
            // pixels (340 less 90). A longer translation of the title would fail here.
            EXPECT_LE(box->width(), 340);
            box->hide();
        }
    }
}

TEST_F(SettingsDialogTest, AboutAndTipsMarkupPerLanguage) {
    struct Case {
        const char* language;
        const char* version_row;
        const char* tip_start;
        bool isolated;  // the version in a left-to-right isolate, in the right-to-left sentence
    };
    // zh-TW expects the English texts and not those of zh-CN, so the code is not matched by its
    // first part alone.
    const Case cases[] = {
        {"en", "Version: ", "Both personal", false},
        {"zh-CN", "版本号：", "个人和账户", false},
        {"fa", "نسخه: ", "مصرف شخصی", true},
        {"zh-TW", "Version: ", "Both personal", false},
    };
    for (const Case& c : cases) {
        controller->set_language(QString::fromUtf8(c.language));
        const QString about = dialog->about_label->text();
        const QString tips = dialog->tips_label->text();
        // U+2066 opens the isolate and U+2069 closes it. In the other languages the bare version
        // must follow the caption directly, so a stray mark there fails the match.
        const QString version = c.isolated ? QStringLiteral("\u2066") + APP_VERSION + QStringLiteral("\u2069")
                                           : QString(APP_VERSION);
        EXPECT_TRUE(about.contains(QStringLiteral("<div style=\"margin-bottom: 10px;\">") +
                                   QString::fromUtf8(c.version_row) + version + QStringLiteral("</div>")))
            << c.language;
        // These counts are the same in all four languages, so a row or a link lost or doubled in
        // one translation is noticed.
        EXPECT_EQ(about.count(QStringLiteral("<div style=\"margin-bottom: 10px;\">")), 4) << c.language;
        EXPECT_EQ(about.count(OFFICIAL_WEBSITE_URL), 2) << c.language;
        EXPECT_EQ(about.count(QStringLiteral("<a href=")), 4) << c.language;
        EXPECT_FALSE(about.contains(QLatin1Char('\n')));
        EXPECT_EQ(tips.count(QStringLiteral("<div style=\"margin: 0 0 6px 0; line-height: 1.55;\">")), 6)
            << c.language;
        EXPECT_TRUE(
            tips.startsWith(QStringLiteral("<div style=\"font-size:16px; line-height:1.55; color:#111827;\">"
                                           "<div style=\"margin: 0 0 6px 0; line-height: 1.55;\">") +
                            QString::fromUtf8(c.tip_start)))
            << c.language;
        // The match begins in the middle of the address: what comes before the page name is left
        // open, while the anchor and the look of the link are fixed.
        EXPECT_TRUE(
            tips.contains(QStringLiteral("help.html#country-availability\" style=\"color:#1677ff; "
                                         "text-decoration: underline;\">")))
            << c.language;
    }
}

TEST_F(SettingsDialogTest, PersianTextsKeepTheirZeroWidthNonJoiners) {
    controller->set_language(QStringLiteral("fa"));
    const QString texts = dialog->about_label->text() + dialog->tips_label->text();
    const char* const words[] = {"نسخه‌های",     "گیت‌هاب",   "می‌شوند",
                                 "به‌صورت",       "می‌کند",     "می‌توانید",
                                 "بهینه‌سازی", "سهمیه‌ای", "نمی‌کند",
                                 "شده‌اند"};
    for (const char* word : words) {
        const QString joined = QString::fromUtf8(word);
        // The joiner is invisible in most editors and easily lost there. In that case this check
        // points at the list itself, before the texts are compared with it.
        ASSERT_TRUE(joined.contains(QChar(0x200C))) << word;
        EXPECT_TRUE(texts.contains(joined)) << word;
        QString bare = joined;
        // The spelling without the joiner is searched for as well, since one correct occurrence
        // would otherwise hide a wrong one elsewhere in the texts.
        bare.remove(QChar(0x200C));
        EXPECT_FALSE(texts.contains(bare)) << word;
    }
    // Counts the joiners of both pages together, so an edit that adds or drops one has to change
    // this number too.
    EXPECT_EQ(texts.count(QChar(0x200C)), 10);
}

TEST_F(SettingsDialogTest, UsageCardShowsCountColoursAndFetchState) {
    struct Case {
        std::optional<qint64> usage;
        bool fetching;
        const char* error;
        int bar;
        const char* value_text;
        SettingsDialog::ColorPair colors;
        bool retry_visible;
        const char* time_key;
    };
    const SettingsDialog::ColorPair grey{"#94a3b8", "#94a3b8"}, green{"#22c55e", "#16a34a"},
        yellow{"#facc15", "#f59e0b"}, red{"#fb7185", "#ef4444"};
    // The rows sit on both sides of the limits: 49999 is green, 50000 and 79999 are yellow, 80000
    // is red, and no count at all is grey. The bar is held between 0 and 100000, so 150000 fills
    // it and -5 leaves it empty, while the text keeps the real number. A running fetch takes
    // precedence over an error and hides the retry button.
    const Case cases[] = {
        {std::nullopt, false, nullptr, 0, "--", grey, false, "usage.fetch_time"},
        {49999, false, nullptr, 49999, "49999", green, false, "usage.fetch_time"},
        {50000, false, "", 50000, "50000", yellow, false, "usage.fetch_time"},
        {79999, true, nullptr, 79999, "79999", yellow, false, "usage.fetching"},
        {80000, false, "boom", 80000, "80000", red, true, "usage.failed"},
        {150000, true, "boom", 100000, "150000", red, false, "usage.fetching"},
        {-5, false, nullptr, 0, "-5", green, false, "usage.fetch_time"},
    };
    dialog->show();
    for (const Case& c : cases) {
        controller->state.account_usage = c.usage;
        // A null pointer becomes no error at all and "" an error with an empty text. The card
        // treats the two alike: neither shows the failed text or the retry button.
        controller->state.account_usage_last_error =
            c.error ? OptionalText(QString::fromUtf8(c.error)) : OptionalText();
        controller->account_usage_fetching = c.fetching;
        controller->state.account_usage_fetched_at = QStringLiteral("2025-05-01T09:30:00+08:00");
        emit controller->usage_changed();
        const QString label = QString::number(c.usage.value_or(-1));
        EXPECT_EQ(dialog->usage_progress_bar->value(), c.bar) << label.toStdString();
        EXPECT_EQ(SettingsDialog::_usage_progress_colors(c.usage), c.colors) << label.toStdString();
        EXPECT_EQ(dialog->usage_value_label->text(),
                  controller->text(QStringLiteral("usage.value"),
                                   {{QStringLiteral("usage"), QString::fromUtf8(c.value_text)}}));
        EXPECT_EQ(!dialog->usage_retry_button->isHidden(), c.retry_visible) << label.toStdString();
        EXPECT_EQ(!dialog->usage_spinner->isHidden(), c.fetching) << label.toStdString();
        const QString time_key = QString::fromLatin1(c.time_key);
        // The stored time appears with a blank for its "T" and with its offset unchanged. While a
        // fetch runs or after it failed, a text without any time stands there instead.
        EXPECT_EQ(dialog->usage_time_label->text(),
                  time_key == QStringLiteral("usage.fetch_time")
                      ? controller->text(
                            time_key, {{QStringLiteral("time"), QStringLiteral("2025-05-01 09:30:00+08:00")}})
                      : controller->text(time_key));
    }
    // Leaves no fetch marked as running when the controller is torn down, whichever row comes
    // last.
    controller->account_usage_fetching = false;
}

TEST(SettingsDialogStatics, PersonalColoursAndUsageTimes) {
    const SettingsDialog::ColorPair green{"#22c55e", "#16a34a"}, yellow{"#facc15", "#f59e0b"},
        red{"#fb7185", "#ef4444"};
    // The limits are 4000 and 7000, and each belongs to the higher colour. There is no grey here
    // as on the account card: a count of 0 is green.
    const std::pair<qint64, SettingsDialog::ColorPair> personal[] = {
        {0, green}, {3999, green}, {4000, yellow}, {6999, yellow}, {7000, red}, {8500, red}};
    for (const auto& [count, colors] : personal) {
        EXPECT_EQ(SettingsDialog::_personal_usage_progress_colors(count), colors) << count;
    }
    EXPECT_EQ(SettingsDialog::_format_usage_time(std::nullopt), QStringLiteral("-"));
    EXPECT_EQ(SettingsDialog::_format_usage_time(QString()), QStringLiteral("-"));
    // The zone stays as it was stored; the time is not converted to local time.
    EXPECT_EQ(SettingsDialog::_format_usage_time(QStringLiteral("2025-05-01T09:30:00Z")),
              QStringLiteral("2025-05-01 09:30:00Z"));
}

TEST_F(SettingsDialogTest, PersonalCardCountsAndHidesTheResetControlsWhenNotBlocked) {
    dialog->show();
    // The bar ends at 8000, so 8500 fills it while the text still says 8500. A count of -3 reads 0
    // in both places, unlike the account card, which shows -5 as it is.
    const std::pair<qint64, int> cases[] = {{-3, 0}, {0, 0}, {8000, 8000}, {8500, 8000}};
    for (const auto& [count, bar] : cases) {
        controller->state.personal_usage_count = count;
        controller->state.personal_quota_exceeded_at = std::nullopt;
        dialog->refresh_usage();
        EXPECT_EQ(dialog->personal_usage_progress_bar->value(), bar) << count;
        EXPECT_EQ(dialog->personal_usage_value_label->text(),
                  controller->text(QStringLiteral("quota.personal.value"),
                                   {{QStringLiteral("count"), QString::number(std::max<qint64>(0, count))}}));
        // The reset controls depend on the stored time of the block, not on the count: without
        // that time even 8500 does not bring them up.
        EXPECT_FALSE(!dialog->personal_reset_button->isHidden()) << count;
        EXPECT_FALSE(!dialog->personal_reset_wait_label->isHidden()) << count;
    }
}

TEST_F(SettingsDialogTest, UsageRefreshRunsEverySecondWhileHidden) {
    // The fixture does not show the dialog, and the test depends on that: the timer must already
    // run, and repeat, before the first show.
    ASSERT_FALSE(dialog->isVisible());
    EXPECT_TRUE(dialog->usage_refresh_timer->isActive());
    EXPECT_EQ(dialog->usage_refresh_timer->interval(), 1000);
    EXPECT_FALSE(dialog->usage_refresh_timer->isSingleShot());
}

// Every page in every language, with enough ink in the page area to show its texts were drawn; with
// MOSSGATE_RENDER_DIR set the images are kept there for a look.
TEST_F(SettingsDialogTest, RendersEveryPageInEveryLanguage) {
    // The scan page mid-run, the account card with a count and the personal card waiting for its reset.
    controller->state.use_local_preferred_ip = true;
    controller->state.account_usage = 61234;
    controller->state.account_usage_fetched_at = QStringLiteral("2026-01-01T07:58:00+08:00");
    controller->state.personal_usage_day = controller->_current_personal_usage_day();
    controller->state.personal_usage_count = 8123;
    controller->state.personal_quota_exceeded_at = QStringLiteral("2026-01-01T07:52:05+08:00");
    dialog->_local_preferred_running = true;
    emit controller->state_changed();
    dialog->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog.get()));
    const QString keep = qEnvironmentVariable("MOSSGATE_RENDER_DIR");
    for (const char* language : {"en", "zh-CN", "fa"}) {
        controller->set_language(QString::fromLatin1(language));
        emit controller->local_preferred_progress(QString::fromUtf8("开始下载测速"));
        // Drives the one-second clock by hand for two minutes' worth of ticks, so the picture
        // shows a bar that has moved.
        for (int tick = 0; tick < 120; ++tick) dialog->_tick_local_preferred_progress();
        for (int row = 0; row < 5; ++row) {
            dialog->menu_list->setCurrentRow(row);
            const QImage image = widget_test::render(*dialog);
            // With one pixel for each unit of the layout, the widgets' geometry can be used below
            // as positions in the picture.
            ASSERT_EQ(image.size(), QSize(760, 420));
            // The scan buttons widen for a caption that needs it.
            for (QPushButton* button :
                 {dialog->local_preferred_button, dialog->cancel_local_preferred_button}) {
                // The widths are checked on the scan page alone, because a page that is not on top
                // may not be laid out for the new language yet.
                if (row == 1) EXPECT_GE(button->width(), button->sizeHint().width()) << language;
            }
            // Limits the search to the page area, so that the captions of the menu cannot make up
            // for an empty page.
            const QRect page = dialog->stack->geometry();
            EXPECT_GT(widget_test::dark_pixels(image, page, 120), 40) << language << " page " << row;
            if (!keep.isEmpty()) {
                image.save(QStringLiteral("%1/settings-%2-%3.png")
                               .arg(keep, QString::fromLatin1(language))
                               .arg(row));
            }
        }
    }
    // The checked box of the general page shows its blue border.
    controller->set_language(QStringLiteral("en"));
    dialog->menu_list->setCurrentRow(0);
    const QImage image = widget_test::render(*dialog);
    // The position of the box counts from its page, so the corner of the stack is added to find it
    // in the picture of the whole dialog.
    const QRect box =
        dialog->auto_latency_checkbox->geometry().translated(dialog->stack->geometry().topLeft());
    // Looks at the first 30 pixels alone, where the box itself is drawn, and leaves out most of
    // the caption.
    EXPECT_TRUE(widget_test::any_near(image, QRect(box.left(), box.top(), 30, box.height()),
                                      QColor(0x16, 0x77, 0xff)));
}

}  // namespace
