// The main window against a real controller: what it shows from a preloaded controller, which signal
// refreshes which view, the power button's looks, the tray menu and what closing the window does.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QInputDialog>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>

#include "mossgate/controller.h"
#include "mossgate/services/state_store.h"
#include "mossgate/time_utils.h"
#include "mossgate/ui/exit_route.h"
#include "mossgate/ui/gui_main.h"
#include "mossgate/ui/main_window.h"
#include "mossgate/ui/settings_dialog.h"
#include "mossgate/ui/ui_task.h"
#include "mossgate/ui/update_dialog.h"
#include "mossgate/ui/widgets/node_card.h"
#include "support/controller_harness.h"
#include "support/signal_recorder.h"
#include "support/test_files.h"
#include "ui/widgets/widget_test_helpers.h"

using namespace mossgate;
using namespace mossgate::testsupport;

namespace {

// Two handles stand for the same run when their tokens share one notifier. A handle without a task
// equals nothing, so two empty fields do not pass as the same task.
bool same_task(const KeptTask& a, const KeptTask& b) {
    return a.exists() && b.exists() && a.token().notifier() == b.token().notifier();
}

// Answers the next modal input dialog with `text` (accepted or cancelled) once the window's slot opened it.
void answer_input_dialog(const QString& text, bool accept) {
    // Queued because the slot that opens the dialog blocks until it is answered: the timer fires
    // inside the dialog's own event loop. Call this before triggering that slot.
    QTimer::singleShot(0, [text, accept] {
        auto* dialog = qobject_cast<QInputDialog*>(QApplication::activeModalWidget());
        // The dialog is not up yet, so the answer queues itself again for the next turn of the
        // loop and goes on doing so until one opens.
        if (dialog == nullptr) return answer_input_dialog(text, accept);
        // The text is filled in even when the answer is a cancel, so a test can show that typed
        // text is dropped.
        dialog->setTextValue(text);
        accept ? dialog->accept() : dialog->reject();
    });
}

// A test calls build() to get a preloaded controller and a window on it. The harness owns the
// controller and the window refers to it, so the harness is declared first and thus destroyed
// last, and a test that builds more than once ends the old window before the next build().
class MainWindowTest : public ::testing::Test {
protected:
    // Gives the fake platform an image fetch error, so that no test depends on a picture arriving
    // from the network.
    void SetUp() override { harness.platform.image_fetch_error = QStringLiteral("offline"); }

    // Runs after a failed ASSERT too, so the window is gone before the harness and its controller
    // are destroyed.
    void TearDown() override { drop_window(); }

    // Ends the window once its flag downloads are over: a download left running on a worker thread would
    // outlive the application at the end of the test.
    void drop_window() {
        if (window) {
            // The provider is a member of the window, so this pointer is good only until the reset
            // below; the wait has to end first.
            FlagIconProvider* provider = &window->flag_provider;
            EXPECT_TRUE(ControllerHarness::wait_until([&] { return provider->is_idle(); }));
        }
        window.reset();
    }

    // A controller that went through its preload over a vault of `count` nodes, and the window on it.
    void build(int count, bool tray = false, int quota_alert_delay_ms = 250) {
        // The vault goes to disk before the preload that reads it. The window is built last, so it
        // finds the nodes already in the controller and needs no signal to show them.
        harness.write_vault(ControllerHarness::node_items(count));
        controller = &harness.make_controller();
        ASSERT_TRUE(controller->preload());
        MainWindow::Options options;
        // Availability is handed in as a function, so a test chooses whether there is a tray
        // whatever the desktop or the offscreen platform offers.
        options.tray_available = [tray] { return tray; };
        // The alert tests pass 0 here, so that their boxes open on a later turn of the loop
        // without a real wait.
        options.quota_alert_delay_ms = quota_alert_delay_ms;
        options.flag_options = widget_test::local_flag_options();
        window = std::make_unique<MainWindow>(*controller, options);
    }

    // Waits until the controller reaches `state`.
    bool wait_for(ConnectionState state) {
        return ControllerHarness::wait_until([&] { return controller->connection_state == state; });
    }

    ControllerHarness harness;
    AppController* controller = nullptr;
    std::unique_ptr<MainWindow> window;
};

TEST_F(MainWindowTest, BuiltFromAPreloadedControllerItShowsTheStoredNodesBeforeAnySignal) {
    build(3);
    ASSERT_EQ(controller->nodes.size(), 3u);
    EXPECT_EQ(window->node_grid->node_order().size(), 3);
    const NodeRecord selected = *controller->get_selected_node();
    EXPECT_EQ(window->selected_country_label->text(), controller->country_display_name(selected));
    EXPECT_EQ(window->selected_flag_label->country_code(), controller->effective_country_code(selected));
    EXPECT_EQ(window->windowTitle(), controller->text(QStringLiteral("app.title")));
    EXPECT_EQ(window->latency_button->text(), controller->text(QStringLiteral("app.latency")));
    EXPECT_EQ(window->route_toggle->current_value(), controller->state.route_mode);
    EXPECT_EQ(window->proxy_toggle->current_value(), controller->state.proxy_mode);
    EXPECT_EQ(window->size(), QSize(968, 636));
    // An equal minimum and maximum is how Qt holds a window at a fixed size.
    EXPECT_EQ(window->minimumSize(), window->maximumSize());
    EXPECT_FALSE(window->windowFlags().testFlag(Qt::WindowMaximizeButtonHint));
    EXPECT_TRUE(window->power_button->isEnabled());
    // The window is never shown here, so isVisible() would be false for every child. isVisibleTo()
    // asks whether the capsule would show if the window did.
    EXPECT_FALSE(window->sync_status_capsule->isVisibleTo(window.get()));
}

TEST_F(MainWindowTest, TheShippedIconBecomesTheWindowAndTrayIconAndAMissingOneIsNoError) {
    // The pass without an icon has to come first: the copied file stays in the harness's
    // workspace, and a later pass would find it there.
    for (const bool installed : {false, true}) {
        SCOPED_TRACE(installed ? "icon installed" : "no icon");
        drop_window();
        // The icon is put in place before build(), because the window under test is made there and
        // is expected to have its icon from the start.
        if (installed) {
            const QString docs = QDir(harness.paths.workspace).filePath(QStringLiteral("docs"));
            ASSERT_TRUE(QDir().mkpath(docs));
            ASSERT_TRUE(QFile::copy(QStringLiteral(MOSSGATE_TEST_DATA_DIR "/../../docs/icon.ico"),
                                    QDir(docs).filePath(QStringLiteral("icon.ico"))));
        }
        build(1, /*tray=*/true);
        EXPECT_EQ(window->app_icon().isNull(), !installed);
        EXPECT_EQ(window->tray_icon->icon().isNull(), !installed);
        if (installed) {
            EXPECT_FALSE(window->app_icon().pixmap(32, 32).isNull());
            // QIcon has no comparison operator; an equal cache key means that both handles share
            // the same icon data.
            EXPECT_EQ(window->windowIcon().cacheKey(), window->app_icon().cacheKey());
        }
    }
}

// An empty vault leaves no selected node, so the summary falls back to placeholders: a dash for
// the country, U+1F3F3 for the flag and a grey double dash for the latency.
TEST_F(MainWindowTest, WithoutNodesTheSummaryShowsTheWhiteFlagAndNoLatency) {
    build(0);
    EXPECT_EQ(window->selected_country_label->text(), QStringLiteral("-"));
    EXPECT_EQ(window->selected_flag_label->text(), QString::fromUtf8("\U0001F3F3"));
    EXPECT_EQ(window->selected_latency_label->text(), QStringLiteral("--"));
    EXPECT_TRUE(window->selected_latency_label->styleSheet().contains(QStringLiteral("#7f8c8d")));
}

TEST_F(MainWindowTest, EachControllerSignalRefreshesItsView) {
    build(4);
    // nodes_changed: a new selection moves the summary; a shorter list rebuilds the grid.
    const NodeRecord last = controller->nodes.back();
    // The last of four nodes is chosen so that the selection really moves. The label is read
    // straight after the call, with no turn of the event loop between.
    controller->select_node(last.fingerprint);
    EXPECT_EQ(window->selected_country_label->text(), controller->country_display_name(last));
    // The list is cut behind the window's back; the grid follows only with the signal emitted
    // next.
    controller->nodes.resize(2);
    emit controller->nodes_changed();
    EXPECT_EQ(window->node_grid->node_order().size(), 2);

    // state_changed: the toggles follow the stored modes.
    controller->state.route_mode = QStringLiteral("global");
    controller->state.proxy_mode = QStringLiteral("tun");
    emit controller->state_changed();
    // The modes were written straight into the state, so the toggles can have learned them only
    // from the signal, without a click or a save.
    EXPECT_EQ(window->route_toggle->current_value(), QStringLiteral("global"));
    EXPECT_EQ(window->proxy_toggle->current_value(), QStringLiteral("tun"));

    // sync_status_changed: the capsule shows syncing and failed and hides on success.
    emit controller->sync_status_changed(QStringLiteral("failed"));
    EXPECT_TRUE(window->sync_status_capsule->isVisibleTo(window.get()));
    // The window keeps the status word it was given apart from whether the capsule shows;
    // "success" hides the capsule below.
    EXPECT_EQ(window->sync_status_state(), QStringLiteral("failed"));
    emit controller->sync_status_changed(QStringLiteral("success"));
    EXPECT_FALSE(window->sync_status_capsule->isVisibleTo(window.get()));

    // language_changed: every text follows the new catalogue.
    const QString english_latency = window->latency_button->text();
    controller->set_language(QStringLiteral("fa"));
    // Compared with the English text first: a Persian catalogue that failed to load and fell back
    // to English would satisfy the equality on the next line.
    EXPECT_NE(window->latency_button->text(), english_latency);
    EXPECT_EQ(window->latency_button->text(), controller->text(QStringLiteral("app.latency")));
    EXPECT_EQ(window->route_toggle->left_button()->text(),
              controller->text(QStringLiteral("app.route.rules")));
}

TEST_F(MainWindowTest, ThePowerButtonFollowsTheConnectionState) {
    build(1);
    struct Case {
        const char* value;
        const char* gradient_stop;
        bool enabled;
    };
    // "connecting" comes twice, the second time right after "error", to show that neither the
    // error colours nor the enabled button linger. The last two rows end on enabled states again.
    const Case cases[] = {
        {"connecting", "#ffe8b2", false}, {"error", "#ffd7db", true},        {"connecting", "#ffe8b2", false},
        {"connected", "#2fbf71", true},   {"disconnected", "#d7dfe8", true},
    };
    for (const Case& c : cases) {
        // Only the signal is sent and the controller's own connection_state stays untouched, so
        // the button has to go by the value the signal carries.
        emit controller->connection_changed(QString::fromLatin1(c.value));
        EXPECT_EQ(window->power_button->isEnabled(), c.enabled) << c.value;
        EXPECT_TRUE(window->power_button->styleSheet().contains(QLatin1String(c.gradient_stop))) << c.value;
        // The glyph keeps one dark colour in every state; what tells the states apart is the
        // gradient behind it.
        EXPECT_EQ(window->power_glyph->color(), QColor(QStringLiteral("#111111"))) << c.value;
    }
    // A bounce step restyles without a background and keeps the state's colour.
    emit controller->connection_changed(QStringLiteral("connected"));
    window->_update_power_button_style();
    // The direct call passes no background, so finding the green of "connected" shows that the
    // last one was remembered.
    EXPECT_TRUE(window->power_button->styleSheet().contains(QStringLiteral("#2fbf71")));
}

TEST_F(MainWindowTest, ThePowerButtonStaysRoundAtEverySize) {
    build(0);
    struct Case {
        QSize size;
        int radius;
    };
    // The radius is half the shorter side, rounded down, and at least 24: 175 gives 87, 176 by 150
    // gives 75, and 40 would give 20 but is raised to 24.
    for (const Case& c :
         {Case{{176, 176}, 88}, Case{{175, 175}, 87}, Case{{176, 150}, 75}, Case{{40, 40}, 24}}) {
        window->power_button->resize(c.size);
        window->_update_power_button_style();
        const QString sheet = window->power_button->styleSheet();
        // The radius has to appear exactly twice in the sheet. Were one of the two places left at
        // an old value, the count would drop to 1.
        EXPECT_EQ(sheet.count(QStringLiteral("border-radius: %1px;").arg(c.radius)), 2)
            << sheet.toStdString();
    }
}

TEST_F(MainWindowTest, ACooldownCoversTheSyncStatusAndGivesItBackWhenItEnds) {
    build(1);
    struct Case {
        qint64 seconds;
        const char* time;
    };
    // Below an hour the time reads as minutes and seconds, so 65 s is 01:05. From an hour on the
    // hours lead: 3725 = 3600 + 2 x 60 + 5 gives 01:02:05.
    for (const Case& c : {Case{65, "01:05"}, Case{3725, "01:02:05"}}) {
        // The end of the cooldown is counted from the harness's clock, which the test moves by
        // hand, so the remaining time does not depend on how fast the test runs.
        controller->state.traffic_rate_limited_until =
            format_cst_timestamp(harness.clock.now() + std::chrono::seconds(c.seconds));
        emit controller->sync_status_changed(QStringLiteral("syncing"));
        // Two states are kept apart: the window remembers the "syncing" it was told, while the
        // capsule displays the cooldown laid over it.
        EXPECT_EQ(window->sync_status_state(), QStringLiteral("syncing"));
        EXPECT_EQ(window->sync_status_capsule->state(), QStringLiteral("cooldown")) << c.seconds;
        EXPECT_EQ(window->sync_status_capsule->text_label()->text(),
                  controller->text(QStringLiteral("traffic.cooldown"), {{QStringLiteral("time"), c.time}}));
    }
    // One second more than the longer cooldown of 3725 s, so the limit has surely passed.
    harness.clock.advance(std::chrono::seconds(3726));
    // No new status is signalled here: the tick alone must notice the end and bring back the
    // remembered "syncing".
    window->_tick_traffic_limits();
    EXPECT_EQ(window->sync_status_capsule->state(), QStringLiteral("syncing"));
}

TEST_F(MainWindowTest, TheTrayMenuFollowsTheConnectionAndTheNodeList) {
    build(2, /*tray=*/true);
    // Copied because the cases below empty the controller's list and put it back.
    const std::vector<NodeRecord> stored = controller->nodes;
    ASSERT_NE(window->tray_icon, nullptr);
    // Comparing the whole list fixes the order of the entries as well: open, toggle, exit.
    EXPECT_EQ(
        window->tray_menu->actions(),
        (QList<QAction*>{window->tray_open_action, window->tray_toggle_action, window->tray_exit_action}));
    struct Case {
        ConnectionState state;
        int nodes;
        const char* key;
        bool enabled;
    };
    // The first two rows differ only in the number of nodes: without any there is nothing to
    // connect to, so the entry is greyed out. An error offers "connect" again, the same as a
    // disconnected state.
    const Case cases[] = {
        {ConnectionState::DISCONNECTED, 0, "tray.connect", false},
        {ConnectionState::DISCONNECTED, 2, "tray.connect", true},
        {ConnectionState::CONNECTING, 2, "status.connecting", false},
        {ConnectionState::CONNECTED, 2, "tray.disconnect", true},
        {ConnectionState::ERROR, 2, "tray.connect", true},
    };
    for (const Case& c : cases) {
        controller->nodes = c.nodes > 0 ? stored : std::vector<NodeRecord>();
        // List and state are both in place before the signal, because the window's slot runs while
        // it is being emitted and reads the controller then.
        controller->connection_state = c.state;
        emit controller->connection_changed(text_of(c.state));
        EXPECT_EQ(window->tray_toggle_action->text(), controller->text(QString::fromLatin1(c.key))) << c.key;
        EXPECT_EQ(window->tray_toggle_action->isEnabled(), c.enabled) << c.key << " " << c.nodes;
    }
    EXPECT_EQ(window->tray_open_action->text(), controller->text(QStringLiteral("tray.open")));
    EXPECT_EQ(window->tray_exit_action->text(), controller->text(QStringLiteral("tray.exit")));
    EXPECT_EQ(window->tray_icon->toolTip(), controller->text(QStringLiteral("app.title")));
}

TEST_F(MainWindowTest, ClosingHidesToTheTrayOnlyWhenAskedAndATrayExists) {
    struct Case {
        bool tray;
        bool close_to_tray;
        bool hides;
    };
    // The third row asks for hiding where there is no tray. The window then closes for real, since
    // a hidden window without a tray icon would leave the user no way back to it.
    for (const Case& c : {Case{true, true, true}, Case{true, false, false}, Case{false, true, false}}) {
        drop_window();
        build(1, c.tray);
        controller->state.close_to_tray_on_close = c.close_to_tray;
        window->show();
        window->_open_settings();
        // QWidget::close() returns false when the close event is refused, which is how hiding to
        // the tray looks to the caller. The window is off the screen in either case.
        const bool closed = window->close();
        EXPECT_EQ(closed, !c.hides) << c.tray << c.close_to_tray;
        EXPECT_FALSE(window->isVisible());
        // Hidden with the window, or closed with it: either way it is gone from the screen, and kept.
        ASSERT_NE(window->settings_dialog, nullptr);
        EXPECT_FALSE(window->settings_dialog->isVisible());
        EXPECT_EQ(window->tray_icon != nullptr, c.tray);
        if (c.hides) {
            // Back from the tray, and an exit from the tray ends the hiding for good.
            window->_on_tray_activated(QSystemTrayIcon::Context);
            // A context click belongs to the tray menu and leaves the window hidden; a plain
            // click, Trigger, shows it again.
            EXPECT_FALSE(window->isVisible());
            window->_on_tray_activated(QSystemTrayIcon::Trigger);
            EXPECT_TRUE(window->isVisible());
            EXPECT_FALSE(window->settings_dialog->isVisible());  // the menu button brings it back
            window->_open_settings();
            window->_quit_from_tray();
            EXPECT_FALSE(window->settings_dialog->isVisible());
            // The exit from the tray sets a lasting flag. The close() below therefore succeeds
            // although close_to_tray_on_close is still true.
            EXPECT_TRUE(window->force_close());
            EXPECT_FALSE(window->tray_icon->isVisible());
            EXPECT_TRUE(window->close());
        }
    }
}

// The tray icon's own window on a desktop with a tray: a visible top-level window that stays as long as
// the tray icon shows. Offscreen there is no tray to make one.
class TrayWindowStandIn : public QWidget {
public:
    explicit TrayWindowStandIn(QSystemTrayIcon* icon) : icon_(icon) {}

protected:
    void closeEvent(QCloseEvent* event) override {
        if (icon_ && icon_->isVisible()) {
            event->ignore();
            return;
        }
        QWidget::closeEvent(event);
    }

private:
    // Becomes null by itself if the icon is deleted first, and the window then closes normally.
    QPointer<QSystemTrayIcon> icon_;
};

TEST_F(MainWindowTest, TerminationAndExitRequestsQuitLikeTheTrayExitWhileTheWindowWouldHideToTheTray) {
    struct Case {
        const char* name;
        std::function<void()> ask;
    };
    // The lambdas look up the fixture's members when they are called, so each acts on the
    // controller built in its own pass and not on the one present when the table is made.
    const Case cases[] = {
        {"the system asks (SIGTERM, logout)", [this] { harness.platform.request_termination(); }},
        {"the controller asks (request_exit)", [this] { emit controller->request_exit(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        window.reset();
        build(1, /*tray=*/true);
        ASSERT_NE(window->tray_icon, nullptr);
        controller->state.close_to_tray_on_close = true;
        // Lives for one pass only, so it is gone before the next pass resets the window it was
        // given.
        ExitRoute exits;
        exits.listen();
        exits.set_controller(*controller);
        exits.set_window(window.get());
        // A running core gives the quit something to stop; without it the check for an empty core
        // list after the loop would prove nothing.
        harness.start_tunnel_core();
        window->show();
        TrayWindowStandIn tray_window(window->tray_icon);
        tray_window.show();
        // The platform and its counter are shared by both passes, so the single reset expected
        // from the quit is measured from here.
        const int resets_before = harness.platform.proxy_reset_calls;

        // Queued so that the request arrives once exec() is running, as a real one would while the
        // program is in use.
        QTimer::singleShot(0, c.ask);
        // Bounds the run should the request be dropped.
        QTimer watchdog;
        watchdog.setSingleShot(true);
        // Leaving with 1 makes a request that was ignored fail the exec() check after 20 s, where
        // the test would otherwise hang.
        QObject::connect(&watchdog, &QTimer::timeout, [] { QCoreApplication::exit(1); });
        watchdog.start(20000);
        EXPECT_EQ(QApplication::exec(), 0);

        EXPECT_TRUE(window->force_close());
        EXPECT_FALSE(window->isVisible());
        EXPECT_FALSE(window->tray_icon->isVisible());
        // The quit's shutdown ran: the core is stopped and the proxy settings reset.
        EXPECT_TRUE(harness.running_cores().empty());
        EXPECT_EQ(harness.platform.proxy_reset_calls, resets_before + 1);
    }
}

// A flag replaced on disk while the window is open (another copy of the program downloaded it again) is the
// flag the window shows at its next refresh, in the summary and on the node's card.
TEST_F(MainWindowTest, AFlagReplacedWhileTheWindowIsOpenShowsAtTheNextRefresh) {
    build(1);
    const NodeRecord selected = *controller->get_selected_node();
    const QString file = harness.paths.flags_cache_dir + QLatin1Char('/') +
                         controller->effective_country_code(selected).toLower() + QStringLiteral(".png");
    // The picture lies in the flag cache under the lower-case country code, and it is written only
    // after the window was built.
    write_file(file, png_bytes(80, 53, Qt::green));
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    // A refresh comes on a later turn of the loop than the one that built the window.
    controller->nodes_changed();
    const QPointer<NodeCard> card = window->node_grid->node_cards().value(selected.fingerprint);
    ASSERT_TRUE(card);
    // Reads the colour at the centre of the painted label, well away from its edges.
    const auto painted = [](QLabel* label) {
        const QImage image = widget_test::render(*label);
        return widget_test::pixel(image, image.width() / 2, image.height() / 2);
    };
    EXPECT_EQ(painted(window->selected_flag_label), QColor(Qt::green));
    EXPECT_EQ(painted(card->flag_label()), QColor(Qt::green));

    write_file(file + QStringLiteral(".tmp"), png_bytes(80, 53, Qt::blue));
    // The new picture is written beside the old one and renamed over it, so a reader finds either
    // the whole old file or the whole new one. QFile::rename() refuses an existing target, hence
    // std::rename.
    ASSERT_EQ(std::rename(QFile::encodeName(file + QStringLiteral(".tmp")).constData(),
                          QFile::encodeName(file).constData()),
              0);
    // Gives the event loop a turn between the replacement and the refresh, so that the two do not
    // fall into the same one.
    QCoreApplication::processEvents();
    controller->nodes_changed();
    EXPECT_EQ(painted(window->selected_flag_label), QColor(Qt::blue));
    EXPECT_EQ(painted(card->flag_label()), QColor(Qt::blue));
}

TEST_F(MainWindowTest, PersianTextsAreDrawn) {
    build(2);
    controller->set_language(QStringLiteral("fa"));
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    QPushButton* segment = window->route_toggle->left_button();
    ASSERT_FALSE(segment->text().isEmpty());
    bool persian = false;
    // U+0600 to U+06FF is the Unicode Arabic block, which holds the Persian letters; a single
    // character from it is enough.
    for (const QChar ch : segment->text())
        persian = persian || (ch.unicode() >= 0x0600 && ch.unicode() <= 0x06FF);
    EXPECT_TRUE(persian) << segment->text().toStdString();
    // The text property would be right even if nothing were drawn. Painting the button with and
    // without its text and comparing the pictures shows that the letters leave marks.
    const QImage with_text = widget_test::render(*segment);
    const QString text = segment->text();
    segment->setText(QString());
    const QImage without_text = widget_test::render(*segment);
    segment->setText(text);
    EXPECT_NE(with_text, without_text);
}

// Qt's Persian catalogue asks for a right-to-left layout; the program stays left to right, so the painted
// thumb of each mode toggle sits under the option that is on, and moves under the one clicked.
TEST_F(MainWindowTest, PersianKeepsTheLayoutLeftToRightAndTheTogglesHighlightTheOptionThatIsOn) {
    harness.platform.admin_value = true;  // TUN mode without an elevated restart
    build(1, true);
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    SettingsDialog* made_before = window->_ensure_settings_dialog();
    controller->set_language(QStringLiteral("fa"));
    // English again at the end: the tests after this one find Qt's texts as they were.
    const std::unique_ptr<void, std::function<void(void*)>> back_to_english(
        this, [this](void*) { controller->set_language(QStringLiteral("en")); });
    // Qt's own Persian catalogue is loaded, as the program loads it, and it does ask for right to left.
    ASSERT_EQ(
        QGuiApplication::tr("QT_LAYOUT_DIRECTION",
                            "Translate this string to the string 'LTR' in left-to-right languages or to "
                            "'RTL' in right-to-left languages (such as Hebrew and Arabic) to get proper "
                            "widget layout."),
        QStringLiteral("RTL"));
    // Lets any events caused by the language switch run before the directions are read.
    QCoreApplication::processEvents();
    EXPECT_EQ(QGuiApplication::layoutDirection(), Qt::LeftToRight);
    EXPECT_EQ(window->layoutDirection(), Qt::LeftToRight);
    // So is every other window: the dialog made before the switch, the tray's menu, a box made after it.
    EXPECT_EQ(made_before->layoutDirection(), Qt::LeftToRight);
    ASSERT_NE(window->tray_menu, nullptr);
    EXPECT_EQ(window->tray_menu->layoutDirection(), Qt::LeftToRight);
    EXPECT_EQ(QMessageBox().layoutDirection(), Qt::LeftToRight);

    const QColor track(236, 241, 247);
    // Thumb colours run from #9cc3ff to #6ea4ff: blue clearly above red.
    const auto thumb_blue = [](QColor c) { return c.blue() > 240 && c.red() < 170 && c.red() > 90; };
    // Near the segment's outer edge, where it is laid out: clear of its text and of the thumb's shadow.
    const auto probe = [](SegmentedToggle* toggle, QPushButton* segment) {
        // The probe sits 12 pixels in from the outer edge, taken from where the segment is laid
        // out. In a mirrored layout it would move along with the segment, and a thumb painted on
        // the other side would be noticed.
        const QRect area = segment->geometry();
        return segment == toggle->left_button() ? QPoint(area.left() + 12, area.center().y())
                                                : QPoint(area.right() - 12, area.center().y());
    };
    // Checks one toggle by its painted picture instead of its properties: thumb colour under the
    // option that is on, bare track under the other, then the darkness of the two texts.
    const auto expect_highlighted = [&](SegmentedToggle* toggle, QPushButton* on, QPushButton* off) {
        // Jumps to the end of the slide, so the thumb is measured at rest and not somewhere on its
        // way.
        toggle->animation()->setCurrentTime(toggle->animation()->duration());
        const QImage image = widget_test::render(*toggle);
        const QPoint on_at = probe(toggle, on);
        const QPoint off_at = probe(toggle, off);
        EXPECT_TRUE(thumb_blue(widget_test::pixel(image, on_at.x(), on_at.y()))) << on->text().toStdString();
        EXPECT_TRUE(widget_test::near(widget_test::pixel(image, off_at.x(), off_at.y()), track, 8))
            << off->text().toStdString();
        // The text of the option that is on is dark, the other muted.
        EXPECT_GT(widget_test::dark_pixels(image, on->geometry(), 80), 10) << on->text().toStdString();
        EXPECT_EQ(widget_test::dark_pixels(image, off->geometry(), 80), 0) << off->text().toStdString();
    };
    for (SegmentedToggle* toggle : {window->route_toggle, window->proxy_toggle}) {
        SCOPED_TRACE(toggle->left_value().toStdString());
        EXPECT_EQ(toggle->layoutDirection(), Qt::LeftToRight);
        // The click below has to be a real change, so the toggle must start on its left value.
        ASSERT_EQ(toggle->current_value(), toggle->left_value());  // rules, proxy
        expect_highlighted(toggle, toggle->left_button(), toggle->right_button());

        // Made after the starting state was checked, so it counts only what the click causes.
        QSignalSpy changes(toggle, &SegmentedToggle::changed);
        widget_test::click_through_window(*toggle->right_button(), toggle->right_button()->rect().center());
        ASSERT_EQ(changes.count(), 1);
        EXPECT_EQ(changes.at(0).at(0).toString(), toggle->right_value());
        expect_highlighted(toggle, toggle->right_button(), toggle->left_button());
    }
}

TEST_F(MainWindowTest, TheLatencyCaptionFitsItsButtonInEveryLanguage) {
    build(1);
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    // The same window is switched through the languages, so the caption's font has to be fitted
    // anew each time, not just when the window is built.
    for (const char* language : {"en", "zh-CN", "fa"}) {
        controller->set_language(QString::fromLatin1(language));
        QPushButton* button = window->latency_button;
        EXPECT_EQ(button->size(), QSize(74, 38));
        EXPECT_EQ(button->text(), controller->text(QStringLiteral("app.latency"))) << language;
        // The font the style sheets give the button, not the one the fitting assumed.
        button->ensurePolished();
        const int advance = QFontMetrics(button->font()).horizontalAdvance(button->text());
        // The width of 74 less 2 and less twice 4 leaves 64 pixels for the caption.
        EXPECT_LE(advance, 74 - 2 - 2 * 4) << language;
        // A lower bound on the font keeps a long caption from being made to fit by shrinking it
        // beyond reading.
        EXPECT_GE(button->font().pixelSize(), 11) << language;
    }
}

TEST_F(MainWindowTest, TheWindowGoesBackToItsNormalSizeWhenMaximisedOrFullScreen) {
    build(1);
    window->show();
    for (const Qt::WindowState state : {Qt::WindowMaximized, Qt::WindowFullScreen}) {
        window->setWindowState(state);
        // Waited for, since the way back to the normal state may take further turns of the event
        // loop after setWindowState() returns.
        EXPECT_TRUE(ControllerHarness::wait_until([&] {
            return !window->isMaximized() && !window->isFullScreen();
        })) << state;
        EXPECT_EQ(window->size(), QSize(968, 636));
    }
    // Minimising is allowed, unlike the two states above: the window stays minimised until
    // show_main_window() brings it back.
    window->showMinimized();
    EXPECT_TRUE(ControllerHarness::wait_until([&] { return window->isMinimized(); }));
    window->show_main_window();
    EXPECT_FALSE(window->isMinimized());
}

TEST_F(MainWindowTest, EveryPersonalQuotaAlertOpensItsOwnBoxOnTopOfTheLast) {
    build(1, /*tray=*/false, /*quota_alert_delay_ms=*/0);
    // Seen from inside the boxes' own loops: each box's text, title, buttons, and how many boxes are open.
    QStringList seen;
    // Answers one box per call and queues itself again until two have been seen. It runs as a
    // timer callback inside the nested loop of the topmost box.
    std::function<void()> answer = [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box == nullptr) {
            // Nothing more is queued once both boxes are answered, because a late timer would
            // refer to local variables that no longer exist.
            if (seen.size() < 2) QTimer::singleShot(0, answer);
            return;
        }
        const bool only_ok = box->buttons().size() == 1 && box->standardButtons() == QMessageBox::Ok;
        // The last field counts the boxes that still exist under the window: 2 while the second
        // alert lies over the first, 1 once it is gone.
        seen << QStringLiteral("%1|%2|%3|%4")
                    .arg(box->text(), box->windowTitle(),
                         only_ok ? QStringLiteral("ok") : QStringLiteral("?"))
                    .arg(window->findChildren<QMessageBox*>().size());
        box->accept();
        if (seen.size() < 2) QTimer::singleShot(0, answer);
    };
    // This alert is raised while the program is still English, yet its title is expected in
    // Chinese, because the box opens only after the switch.
    emit controller->personal_quota_alert(QStringLiteral("first"));
    controller->set_language(QStringLiteral("zh-CN"));  // the title is looked up when the box opens
    emit controller->personal_quota_alert(QStringLiteral("second"));
    // Queued behind both alerts, so the second box already lies on top of the first when the first
    // answer is given.
    QTimer::singleShot(0, answer);
    ASSERT_TRUE(ControllerHarness::wait_until([&] { return seen.size() == 2; }));
    const QString title = controller->text(QStringLiteral("quota.personal.title"));
    // The boxes are answered from the top down, so the later alert comes first in the list.
    EXPECT_EQ(seen, (QStringList{QStringLiteral("second|%1|ok|2").arg(title),
                                 QStringLiteral("first|%1|ok|1").arg(title)}));
}

// Qt's own texts follow the program's language as it changes while the program runs: the OK of the quota
// alert is not English in Chinese or Persian, and English again after a switch back.
TEST_F(MainWindowTest, TheAlertsOkButtonFollowsTheLanguageSwitch) {
    build(1, /*tray=*/false, /*quota_alert_delay_ms=*/0);
    QHash<QString, QString> ok_texts;
    // English last: the tests after this one find Qt's texts as they were.
    for (const QString& language : {QStringLiteral("zh-CN"), QStringLiteral("fa"), QStringLiteral("en")}) {
        SCOPED_TRACE(language.toStdString());
        controller->set_language(language);
        emit controller->personal_quota_alert(QStringLiteral("quota"));
        // The timer refers to this local function, so the wait at the end of the pass must not be
        // left while an answer is still queued.
        std::function<void()> answer = [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (box == nullptr) return QTimer::singleShot(0, answer);
            ok_texts.insert(language, box->button(QMessageBox::Ok)->text());
            const QString keep = qEnvironmentVariable("MOSSGATE_RENDER_DIR");
            // With MOSSGATE_RENDER_DIR set, a picture of each box is saved there for looking at;
            // otherwise the test writes none.
            if (!keep.isEmpty())
                box->grab().save(QStringLiteral("%1/quota-alert-%2.png").arg(keep, language));
            box->accept();
        };
        QTimer::singleShot(0, answer);
        ASSERT_TRUE(ControllerHarness::wait_until([&] { return ok_texts.contains(language); }));
    }
    EXPECT_EQ(ok_texts.value(QStringLiteral("en")), QStringLiteral("OK"));
    for (const QString& language : {QStringLiteral("zh-CN"), QStringLiteral("fa")}) {
        EXPECT_FALSE(ok_texts.value(language).isEmpty());
        EXPECT_NE(ok_texts.value(language), QStringLiteral("OK")) << language.toStdString();
    }
    // Chinese and Persian must also differ from each other, or a text left over from the previous
    // switch would pass both checks above.
    EXPECT_NE(ok_texts.value(QStringLiteral("zh-CN")), ok_texts.value(QStringLiteral("fa")));
}

TEST_F(MainWindowTest, ThePowerButtonConnectsAndDisconnectsWithTheStandInCore) {
    build(2);
    SignalRecorder recorded(*controller);
    // Connected after the window's own slot: what the button shows once the window has refreshed.
    QStringList shown;
    // With the window as context object, Qt drops this connection when the window is destroyed, so
    // the lambda cannot run on a deleted button.
    QObject::connect(controller, &AppController::connection_changed, window.get(), [&](const QString& value) {
        shown << value + (window->power_button->isEnabled() ? QStringLiteral(" enabled")
                                                            : QStringLiteral(" disabled"));
    });

    window->power_button->click();
    ASSERT_TRUE(wait_for(ConnectionState::CONNECTED));
    EXPECT_EQ(harness.running_cores().size(), 1u);
    window->power_button->click();
    ASSERT_TRUE(wait_for(ConnectionState::DISCONNECTED));

    // The button is disabled only while connecting. The disconnect goes straight to
    // "disconnected", with no state in between.
    EXPECT_EQ(shown, (QStringList{"connecting disabled", "connected enabled", "disconnected enabled"}));
    EXPECT_TRUE(window->power_button->styleSheet().contains(QStringLiteral("#d7dfe8")));
    // The core process may still be ending when the state already reads disconnected, so its end
    // is waited for.
    EXPECT_TRUE(ControllerHarness::wait_until([&] { return harness.running_cores().empty(); }));
}

TEST_F(MainWindowTest, TheTrayEntryConnectsAfterAFailureWhereThePowerButtonWouldDisconnect) {
    build(1);
    // The error is set directly, without a failed connection behind it. From here the first tray
    // request has to connect and only the second disconnects.
    controller->connection_state = ConnectionState::ERROR;
    window->_on_tray_toggle_requested();
    ASSERT_TRUE(wait_for(ConnectionState::CONNECTED));
    window->_on_tray_toggle_requested();
    ASSERT_TRUE(wait_for(ConnectionState::DISCONNECTED));
    EXPECT_TRUE(ControllerHarness::wait_until([&] { return harness.running_cores().empty(); }));
}

TEST_F(MainWindowTest, TheModeTogglesReachTheControllerWhichSavesTheMode) {
    harness.platform.admin_value = true;  // TUN mode without an elevated restart
    build(1);
    struct Case {
        // Pointers to members let one loop run both toggles, each together with the state field it
        // is meant to change.
        SegmentedToggle* MainWindow::* toggle;
        QString AppState::* field;
        const char* value;
    };
    const Case cases[] = {
        {&MainWindow::route_toggle, &AppState::route_mode, "global"},
        {&MainWindow::proxy_toggle, &AppState::proxy_mode, "tun"},
    };
    for (const Case& c : cases) {
        // A recorder for each pass starts its count at zero, so exactly one state_changed is
        // expected from each click.
        SignalRecorder recorded(*controller);
        (window.get()->*c.toggle)->right_button()->click();
        ASSERT_TRUE(ControllerHarness::wait_until([&] {
            // Looks at the state on disk, so a mode that changed only in memory would not be
            // enough.
            return harness.saved_state().*c.field == QLatin1String(c.value);
        })) << c.value;
        EXPECT_EQ(controller->state.*c.field, QLatin1String(c.value));
        EXPECT_TRUE(ControllerHarness::wait_until([&] { return recorded.count("state_changed") == 1; }));
        EXPECT_EQ((window.get()->*c.toggle)->current_value(), QLatin1String(c.value));
    }
}

TEST_F(MainWindowTest, ABackgroundCheckDropsTriggersWhileItRuns) {
    harness.service.set_nodes(ControllerHarness::node_items(3));
    harness.service.set_account({{"account_id", "acc-1"}});
    harness.service.set_usage({{"usage", 5}});
    build(2);
    // Switched off so that the forced sync is not followed by a latency test of the nodes.
    controller->state.auto_test_latency_after_sync = false;
    controller->vault.account_info = {{"account_id", "acc-1"}};
    controller->vault.server_snapshot = {{"active_base", harness.service.base_url().toStdString()}};
    // Each check's request, and an answer held back until the test lets it go, so that the check is still
    // running meanwhile however slow the machine is.
    struct Case {
        const char* name;
        // This path is the one counted, and the next is the one whose answer is held. They differ
        // for the forced sync: it is counted by its server request but held at the ads.
        QByteArray path;
        QByteArray slow_path;
        Json slow_body;
        std::function<void(MainWindow&)> trigger;
        KeptTask MainWindow::* task;
    };
    // The forced sync last: its success starts an update check and a usage check of its own.
    const Case cases[] = {
        {"usage check",
         "/api/cloudflare-usage/acc-1",
         "/api/cloudflare-usage/acc-1",
         {{"usage", 5}},
         [](MainWindow& w) { w._schedule_usage_check(); },
         &MainWindow::_usage_check_task},
        {"update check", "/api/version", "/api/version", Json::object(),
         [](MainWindow& w) { w.schedule_update_check(); }, &MainWindow::_update_check_task},
        {"forced sync",
         "/api/servers",
         "/api/ads",
         {{"items", Json::array()}},
         [](MainWindow& w) { emit w.sync_status_capsule->retry_requested(); },
         &MainWindow::_manual_sync_task},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedResponse slow = json_response(200, c.slow_body);
        slow.hold_until_released = true;
        harness.service.set_response(c.slow_path, slow);
        // A reference to the window's own field, so it shows a newer task as soon as one is
        // started; the copy taken after the trigger keeps the first run for comparison.
        KeptTask& field = window.get()->*c.task;
        c.trigger(*window);
        const KeptTask first = field;
        ASSERT_TRUE(is_running(first));
        // Triggered again before any request is known to have gone out. The task itself must
        // already block it, not the traffic it causes.
        c.trigger(*window);
        EXPECT_TRUE(same_task(field, first));
        ASSERT_TRUE(ControllerHarness::wait_until([&] { return harness.service.count(c.path) == 1; }));
        c.trigger(*window);  // the request is on its way
        EXPECT_TRUE(same_task(field, first));
        // Once the held request is in, the check may go on; what it asks later is answered at once.
        ASSERT_TRUE(ControllerHarness::wait_until([&] { return harness.service.held_count() == 1; }));
        // The quick answer is set before the held one is released; the other way round, a further
        // request to this path could be held again and the check would never end.
        harness.service.set_response(c.slow_path, json_response(200, c.slow_body));
        harness.service.release_held();
        ASSERT_TRUE(ControllerHarness::wait_until([&] { return !is_running(field); }));
        // Three triggers have been sent by now, and still a single request went out.
        EXPECT_EQ(harness.service.count(c.path), 1);

        // Once it has ended, the next trigger starts a new one.
        c.trigger(*window);
        EXPECT_TRUE(is_running(field));
        EXPECT_FALSE(same_task(field, first));
        // The second run is waited for as well, so its requests do not reach into the next case's
        // counts.
        ASSERT_TRUE(ControllerHarness::wait_until([&] { return !is_running(field); }));
    }
}

TEST_F(MainWindowTest, AFinishedSynchronisationStartsTheUpdateCheckAndTheUsageCheck) {
    build(1);
    // The checks ask the test's own service, not the bootstrap server.
    controller->vault.server_snapshot = {{"active_base", harness.service.base_url().toStdString()}};
    // Only the signal is sent and no sync has run, so the two tasks must start from the signal
    // itself, and the manual sync task must stay idle.
    emit controller->sync_finished();
    EXPECT_TRUE(is_running(window->_update_check_task));
    EXPECT_TRUE(is_running(window->_usage_check_task));
    EXPECT_FALSE(is_running(window->_manual_sync_task));
    // Both checks are allowed to finish, so none is still asking the service when the window is
    // torn down.
    EXPECT_TRUE(ControllerHarness::wait_until(
        [&] { return !is_running(window->_update_check_task) && !is_running(window->_usage_check_task); }));
}

TEST_F(MainWindowTest, EachDialogIsMadeOnceAndReused) {
    build(1);
    EXPECT_EQ(window->settings_dialog, nullptr);
    window->_open_settings();
    SettingsDialog* settings = window->settings_dialog;
    ASSERT_NE(settings, nullptr);
    EXPECT_TRUE(settings->isVisible());
    settings->close();
    // Closing only hid the dialog: the same object is shown again, and the child count below shows
    // that no second one was made.
    window->_open_settings();
    EXPECT_EQ(window->settings_dialog, settings);
    EXPECT_TRUE(settings->isVisible());
    EXPECT_EQ(window->findChildren<SettingsDialog*>().size(), 1);

    // An update check that finds nothing makes no dialog; one that finds a newer version presents it, each
    // time on the same dialog.
    controller->vault.server_snapshot = {{"active_base", harness.service.base_url().toStdString()}};
    // The service offers no newer version yet, so the check ends without making a dialog at all.
    window->schedule_update_check();
    ASSERT_TRUE(ControllerHarness::wait_until([&] { return !is_running(window->_update_check_task); }));
    EXPECT_EQ(window->update_dialog, nullptr);
    harness.service.set_version({{"version", "99.0"},
                                 {"download_url", "https://dl.example/s.exe"},
                                 {"changelog", "Fixes"},
                                 {"release_date", "2026-12-01"},
                                 {"file_size", 10},
                                 {"checksum", "sha256:ab"},
                                 {"required", 0}});
    // The second round finds the dialog from the first still there; the count after the loop would
    // be 2 if each check made its own.
    for (int round = 0; round < 2; ++round) {
        window->schedule_update_check();
        ASSERT_TRUE(ControllerHarness::wait_until([&] { return !is_running(window->_update_check_task); }));
        ASSERT_NE(window->update_dialog, nullptr);
        EXPECT_TRUE(window->update_dialog->isVisible());
        EXPECT_EQ(window->update_dialog->info->version, QStringLiteral("99.0"));
    }
    EXPECT_EQ(window->findChildren<UpdateDialog*>().size(), 1);
    window->update_dialog->hide();
}

TEST_F(MainWindowTest, AnAdClickIsReportedToTheService) {
    build(1);
    controller->state.client_id = QStringLiteral("client-1");
    controller->vault.server_snapshot = {{"active_base", harness.service.base_url().toStdString()}};
    Json ad = ControllerHarness::ad_items(1).at(0);
    // Without an image address the ad has no picture to fetch, and the click can be tested on its
    // own.
    ad["image_url"] = nullptr;
    controller->ads = {ad};
    emit controller->ads_changed();
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    EXPECT_TRUE(window->ad_carousel->isVisible());
    EXPECT_EQ(window->ad_carousel->width(), 550);
    // The carousel has to end above the first row of the node grid, without overlapping it.
    EXPECT_LT(window->ad_carousel->geometry().bottom(), window->node_grid->geometry().top());

    // One ad gives one page, and a page is a push button, so clicking it stands for the user's
    // click on the ad.
    const QList<QPushButton*> pages = window->ad_carousel->findChildren<QPushButton*>();
    ASSERT_EQ(pages.size(), 1);
    pages.front()->click();
    ASSERT_TRUE(ControllerHarness::wait_until([&] { return harness.service.count("/api/ads/click") == 1; }));
    const Json report =
        Json::parse(harness.service.requests_for("/api/ads/click").front().body.toStdString());
    EXPECT_EQ(report.at("ad_id"), "ad-1");
    EXPECT_EQ(report.at("client_id"), "client-1");
    // Opening the page is waited for separately, because the report to the service and the opened
    // address need not come in a fixed order.
    ASSERT_TRUE(ControllerHarness::wait_until([&] { return !harness.platform.opened_urls.empty(); }));
    EXPECT_EQ(harness.platform.opened_urls.front(), QUrl(QStringLiteral("https://ads.example/1")));
}

TEST_F(MainWindowTest, AnAddressEditKeepsTheTrimmedAnswerAndIgnoresABlankOrCancelledOne) {
    build(2);
    const NodeRecord node = controller->nodes.back();
    struct Case {
        const char* typed;
        bool accept;
        const char* stored;  // the manual address afterwards, or none
    };
    const Case cases[] = {
        {"  10.0.0.9  ", true, "10.0.0.9"},
        {"   ", true, "10.0.0.9"},
        {"10.0.0.7", false, "10.0.0.9"},
    };
    for (const Case& c : cases) {
        // The answer is queued first, because the signal below does not return until the dialog it
        // opens has been closed.
        answer_input_dialog(QString::fromLatin1(c.typed), c.accept);
        emit window->node_grid->edit_requested(node.fingerprint, QStringLiteral("203.0.113.2"));
        EXPECT_EQ(controller->_manual_override_value(node),
                  std::optional<QString>(QString::fromLatin1(c.stored)))
            << c.typed;
    }
}

TEST_F(MainWindowTest, AnAddressEditOutlivesTheCardThatAskedForIt) {
    // The grid is rebuilt while the input dialog is open, which deletes the card that sent the request; the
    // answer then goes to the node the card stood for, or nowhere when that node is gone.
    for (const bool node_kept : {false, true}) {
        SCOPED_TRACE(node_kept ? "node kept" : "node gone");
        drop_window();
        build(3);
        // The setting is written straight into the state, so the refresh after it is what lets the
        // cards learn that editing is allowed.
        controller->state.allow_manual_address_edit = true;
        window->refresh_nodes();
        // A copy, since the loop inside the dialog replaces the controller's list and a reference
        // into it would dangle.
        const NodeRecord edited = controller->nodes.back();
        const TextMap overrides_before = controller->state.manual_address_overrides;
        // Turns null when the card is deleted, which is how the test later knows that the grid
        // really was rebuilt.
        QPointer<NodeCard> card = window->node_grid->node_cards().value(edited.fingerprint);
        ASSERT_FALSE(card.isNull());

        std::function<void()> rebuild_then_answer = [&] {
            if (qobject_cast<QInputDialog*>(QApplication::activeModalWidget()) == nullptr) {
                QTimer::singleShot(0, rebuild_then_answer);
                return;
            }
            // Fresh copies of the records, so that nothing but the old card holds the old fingerprint texts.
            std::vector<NodeRecord> replaced;
            for (const NodeRecord& node : controller->nodes) {
                if (!node_kept && node.fingerprint == edited.fingerprint) continue;
                NodeRecord copy = node;
                // Built from the raw characters because a plain QString copy shares its buffer. A
                // shared buffer would keep the old text alive and hide a use of the deleted card's
                // fingerprint.
                copy.fingerprint = QString(node.fingerprint.constData(), node.fingerprint.size());
                replaced.insert(replaced.begin(), copy);  // a new order: the grid rebuilds
            }
            controller->nodes = replaced;
            emit controller->nodes_changed();
            // The input dialog is still open at this point; the answer reaches it only after the
            // grid has been rebuilt.
            answer_input_dialog(QStringLiteral("10.0.0.9"), true);
        };
        QTimer::singleShot(0, rebuild_then_answer);
        card->_show_context_menu(QPoint(4, 4));
        auto* menu = card->findChild<QMenu*>();
        ASSERT_NE(menu, nullptr);
        ASSERT_EQ(menu->actions().size(), 1);
        // Blocks until the dialog is answered, so the rebuild, the deletion of the card and the
        // answer all happen inside this call.
        menu->actions().front()->trigger();

        EXPECT_TRUE(card.isNull());
        if (node_kept) {
            EXPECT_EQ(controller->_manual_override_value(edited),
                      std::optional<QString>(QStringLiteral("10.0.0.9")));
        } else {
            // The answer for a node that has gone must add no entry, not even one under the old
            // fingerprint.
            EXPECT_EQ(controller->state.manual_address_overrides, overrides_before);
        }
    }
}

// The first element counts as the program path and is skipped, so a list holding the flag only
// there does not resume. After it the flag may stand anywhere, but it must match in full and in
// case.
TEST(GuiStartupTest, OnlyAnExactResumeArgumentAfterTheProgramPathAsksToResume) {
    struct Case {
        QStringList arguments;
        bool resume;
    };
    const Case cases[] = {
        {{"mossgate", "--resume-connect"}, true},
        {{"mossgate", "--verbose", "--resume-connect", "x"}, true},
        {{"mossgate"}, false},
        {{"--resume-connect"}, false},
        {{"--resume-connect", "--other"}, false},
        {{"mossgate", "--resume-connect-now"}, false},
        {{"mossgate", "--Resume-Connect"}, false},
        {{"mossgate", "resume-connect"}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(resume_connect_requested(c.arguments), c.resume) << c.arguments.join(u' ').toStdString();
    }
}

TEST(GuiStartupTest, AFastResumeConnectsBeforeItSynchronisesAndANormalStartSynchronisesFirst) {
    for (const bool fast : {true, false}) {
        SCOPED_TRACE(fast ? "fast resume" : "normal start");
        ControllerHarness harness;
        harness.service.set_nodes(ControllerHarness::node_items(2));
        harness.service.set_account({{"account_id", "acc-1"}});
        harness.write_vault(ControllerHarness::node_items(2));
        AppState stored;
        stored.auto_test_latency_after_sync = false;
        if (fast) {
            StateStore store(harness.paths, harness.clock);
            // Today's date comes from a store on the harness's clock, so it agrees with the day
            // the controller under test sees.
            stored.sync_status.last_successful_sync_date = store.today_cst();
            NodeVault vault = store.load_vault();
            // The fast path is prepared with two things, a successful sync dated today and a known
            // account. Both passes ask to resume, so this stored data alone decides which order is
            // taken.
            vault.account_info = {{"account_id", "acc-1"}};
            store.save_vault(vault);
        }
        harness.write_state(stored);
        AppController& controller = harness.make_controller(/*resume_connect=*/true);
        ASSERT_TRUE(controller.preload());
        EXPECT_EQ(controller.should_fast_resume_connect(), fast);
        // Attached after the preload, so the events hold only what the start-up task causes.
        SignalRecorder recorded(controller);

        const KeptTask startup = start_startup_task(controller);
        EXPECT_TRUE(recorded.events().isEmpty());  // it begins on a later turn of the loop
        // The fast start leaves its sync to a background task, so the start-up task being done
        // does not yet mean that every event has been recorded.
        ASSERT_TRUE(ControllerHarness::wait_until(
            [&] { return startup.is_done() && !is_running(controller._startup_background_task); }));

        const QStringList events = recorded.events();
        const qsizetype connected = events.indexOf(QStringLiteral("connection_changed:connected"));
        const qsizetype syncing = events.indexOf(QStringLiteral("sync_status_changed:syncing"));
        const qsizetype finished = events.indexOf(QStringLiteral("sync_finished"));
        // indexOf() gives -1 for an event that never came, and -1 would pass as "earlier" in the
        // comparisons below, so the presence is checked first.
        ASSERT_GE(connected, 0) << events.join(u' ').toStdString();
        ASSERT_GE(syncing, 0);
        if (fast) {
            EXPECT_LT(connected, syncing) << events.join(u' ').toStdString();
        } else {
            EXPECT_LT(finished, connected) << events.join(u' ').toStdString();
        }
        // The connection is brought down completely before the controller is dropped, so no core
        // is left running into the next pass.
        run_to_completion(controller.disconnect());
        harness.drop_controller();
    }
}

}  // namespace
