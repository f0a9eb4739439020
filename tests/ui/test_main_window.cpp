// The main window against a real controller: what it shows from a preloaded controller, which signal
// refreshes which view, the power button's looks, the tray menu and what closing the window does.
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <memory>

#include "mossgate/controller.h"
#include "mossgate/ui/main_window.h"
#include "support/controller_harness.h"
#include "ui/widgets/widget_test_helpers.h"

using namespace mossgate;
using namespace mossgate::testsupport;

namespace {

class MainWindowTest : public ::testing::Test {
protected:
    void SetUp() override { harness.platform.image_fetch_error = QStringLiteral("offline"); }

    void TearDown() override {
        if (window) {
            FlagIconProvider* provider = &window->flag_provider;
            EXPECT_TRUE(ControllerHarness::wait_until([&] { return provider->is_idle(); }));
        }
        window.reset();
    }

    // A controller that went through its preload over a vault of `count` nodes, and the window on it.
    void build(int count, bool tray = false) {
        harness.write_vault(ControllerHarness::node_items(count));
        controller = &harness.make_controller();
        ASSERT_TRUE(controller->preload());
        MainWindow::Options options;
        options.tray_available = [tray] { return tray; };
        options.flag_options = widget_test::local_flag_options();
        window = std::make_unique<MainWindow>(*controller, options);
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
    EXPECT_EQ(window->minimumSize(), window->maximumSize());
    EXPECT_FALSE(window->windowFlags().testFlag(Qt::WindowMaximizeButtonHint));
    EXPECT_TRUE(window->power_button->isEnabled());
    EXPECT_FALSE(window->sync_status_capsule->isVisibleTo(window.get()));
}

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
    controller->select_node(last.fingerprint);
    EXPECT_EQ(window->selected_country_label->text(), controller->country_display_name(last));
    controller->nodes.resize(2);
    emit controller->nodes_changed();
    EXPECT_EQ(window->node_grid->node_order().size(), 2);

    // state_changed: the toggles follow the stored modes.
    controller->state.route_mode = QStringLiteral("global");
    controller->state.proxy_mode = QStringLiteral("tun");
    emit controller->state_changed();
    EXPECT_EQ(window->route_toggle->current_value(), QStringLiteral("global"));
    EXPECT_EQ(window->proxy_toggle->current_value(), QStringLiteral("tun"));

    // sync_status_changed: the capsule shows syncing and failed and hides on success.
    emit controller->sync_status_changed(QStringLiteral("failed"));
    EXPECT_TRUE(window->sync_status_capsule->isVisibleTo(window.get()));
    EXPECT_EQ(window->sync_status_state(), QStringLiteral("failed"));
    emit controller->sync_status_changed(QStringLiteral("success"));
    EXPECT_FALSE(window->sync_status_capsule->isVisibleTo(window.get()));

    // language_changed: every text follows the new catalogue.
    const QString english_latency = window->latency_button->text();
    controller->set_language(QStringLiteral("fa"));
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
    const Case cases[] = {
        {"connecting", "#ffe8b2", false}, {"error", "#ffd7db", true},        {"connecting", "#ffe8b2", false},
        {"connected", "#2fbf71", true},   {"disconnected", "#d7dfe8", true},
    };
    for (const Case& c : cases) {
        emit controller->connection_changed(QString::fromLatin1(c.value));
        EXPECT_EQ(window->power_button->isEnabled(), c.enabled) << c.value;
        EXPECT_TRUE(window->power_button->styleSheet().contains(QLatin1String(c.gradient_stop))) << c.value;
        EXPECT_EQ(window->power_glyph->color(), QColor(QStringLiteral("#111111"))) << c.value;
    }
    // A bounce step restyles without a background and keeps the state's colour.
    emit controller->connection_changed(QStringLiteral("connected"));
    window->_update_power_button_style();
    EXPECT_TRUE(window->power_button->styleSheet().contains(QStringLiteral("#2fbf71")));
}

TEST_F(MainWindowTest, ThePowerButtonStaysRoundAtEverySize) {
    build(0);
    struct Case {
        QSize size;
        int radius;
    };
    for (const Case& c :
         {Case{{176, 176}, 88}, Case{{175, 175}, 87}, Case{{176, 150}, 75}, Case{{40, 40}, 24}}) {
        window->power_button->resize(c.size);
        window->_update_power_button_style();
        const QString sheet = window->power_button->styleSheet();
        EXPECT_EQ(sheet.count(QStringLiteral("border-radius: %1px;").arg(c.radius)), 2)
            << sheet.toStdString();
    }
}

TEST_F(MainWindowTest, CountdownsReadMinutesAndSecondsAndHoursFromOneHourOn) {
    struct Case {
        qint64 seconds;
        const char* text;
    };
    for (const Case& c : {Case{-5, "00:00"}, Case{65, "01:05"}, Case{3599, "59:59"}, Case{3600, "01:00:00"},
                          Case{3725, "01:02:05"}}) {
        EXPECT_EQ(MainWindow::format_countdown(c.seconds), QString::fromLatin1(c.text)) << c.seconds;
    }
}

TEST_F(MainWindowTest, TheTrayMenuFollowsTheConnectionAndTheNodeList) {
    build(2, /*tray=*/true);
    const std::vector<NodeRecord> stored = controller->nodes;
    ASSERT_NE(window->tray_icon, nullptr);
    EXPECT_EQ(
        window->tray_menu->actions(),
        (QList<QAction*>{window->tray_open_action, window->tray_toggle_action, window->tray_exit_action}));
    struct Case {
        ConnectionState state;
        int nodes;
        const char* key;
        bool enabled;
    };
    const Case cases[] = {
        {ConnectionState::DISCONNECTED, 0, "tray.connect", false},
        {ConnectionState::DISCONNECTED, 2, "tray.connect", true},
        {ConnectionState::CONNECTING, 2, "status.connecting", false},
        {ConnectionState::CONNECTED, 2, "tray.disconnect", true},
        {ConnectionState::ERROR, 2, "tray.connect", true},
    };
    for (const Case& c : cases) {
        controller->nodes = c.nodes > 0 ? stored : std::vector<NodeRecord>();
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
    for (const Case& c : {Case{true, true, true}, Case{true, false, false}, Case{false, true, false}}) {
        window.reset();
        build(1, c.tray);
        controller->state.close_to_tray_on_close = c.close_to_tray;
        window->show();
        const bool closed = window->close();
        EXPECT_EQ(closed, !c.hides) << c.tray << c.close_to_tray;
        EXPECT_FALSE(window->isVisible());
        EXPECT_EQ(window->tray_icon != nullptr, c.tray);
        if (c.hides) {
            // Back from the tray, and an exit from the tray ends the hiding for good.
            window->_on_tray_activated(QSystemTrayIcon::Context);
            EXPECT_FALSE(window->isVisible());
            window->_on_tray_activated(QSystemTrayIcon::Trigger);
            EXPECT_TRUE(window->isVisible());
            window->_quit_from_tray();
            EXPECT_TRUE(window->force_close());
            EXPECT_FALSE(window->tray_icon->isVisible());
            EXPECT_TRUE(window->close());
        }
    }
}

TEST_F(MainWindowTest, PersianTextsAreDrawn) {
    build(2);
    controller->set_language(QStringLiteral("fa"));
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    QPushButton* segment = window->route_toggle->left_button();
    ASSERT_FALSE(segment->text().isEmpty());
    bool persian = false;
    for (const QChar ch : segment->text())
        persian = persian || (ch.unicode() >= 0x0600 && ch.unicode() <= 0x06FF);
    EXPECT_TRUE(persian) << segment->text().toStdString();
    const QImage with_text = widget_test::render(*segment);
    const QString text = segment->text();
    segment->setText(QString());
    const QImage without_text = widget_test::render(*segment);
    segment->setText(text);
    EXPECT_NE(with_text, without_text);
}

}  // namespace
