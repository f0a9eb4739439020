/*
 * Tests one node card in a white host window against a flag provider that has a single local
 * picture and no network. Data goes in through one call that refreshes the whole card, and the
 * results are read from the labels, from painted pixels and from the signals. Clicks are reported
 * through the event loop, so the tests run it between a press and its check. Menus are found
 * through the application's active popup and counted by a filter on the application.
 */
#include <gtest/gtest.h>

#include <QAction>
#include <QBuffer>
#include <QContextMenuEvent>
#include <QImage>
#include <QMenu>
#include <QPointer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <memory>

#include "mossgate/services/node_parser.h"
#include "mossgate/ui/widgets/node_card.h"
#include "support/controller_harness.h"
#include "support/fake_platform.h"
#include "support/temp_app_paths.h"
#include "support/test_files.h"
#include "ui/widgets/widget_test_helpers.h"

using namespace mossgate;
using namespace mossgate::testsupport;
using widget_test::any_near;
using widget_test::click_through_window;
using widget_test::near;
using widget_test::pixel;
using widget_test::render;

namespace {

const QString FINGERPRINT = QStringLiteral("5f1e0c3a9b");

// Counts the menus that open anywhere in the application.
class MenuWatcher : public QObject {
public:
    // A filter on the application object sees the events of every widget, so a menu is counted
    // whoever its parent is.
    MenuWatcher() { qApp->installEventFilter(this); }
    ~MenuWatcher() override { qApp->removeEventFilter(this); }
    int shown = 0;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        // Only the showing of a menu counts. Returning false lets each event go on to its
        // receiver, so watching changes nothing.
        if (event->type() == QEvent::Show && qobject_cast<QMenu*>(watched) != nullptr) ++shown;
        return false;
    }
};

QMenu* open_menu() {
    // Null when no popup is open and also when the open popup is not a menu.
    return qobject_cast<QMenu*>(QApplication::activePopupWidget());
}

class NodeCardTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(temp.isValid());
        // Twice as wide as high, so the width decides the scaling into 42 x 30: the factor is 42 /
        // 80 = 0.525, which gives 42 x 21.
        QImage flag(80, 40, QImage::Format_ARGB32);
        flag.fill(Qt::red);
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        flag.save(&buffer, "PNG");
        // The provider was already constructed as a member, but the picture is needed only when
        // set_data asks for the flag, so it must be on disk before that call.
        write_file(paths.flags_assets_dir + QStringLiteral("/us.png"), bytes);
        // No network: a missing flag stays the emoji.
        fake.image_fetch_error = QStringLiteral("offline");

        host.setObjectName(QStringLiteral("host"));
        host.setStyleSheet(QStringLiteral("QWidget#host { background: #ffffff; }"));
        host.resize(300, 160);
        // The host owns the card. A test that deletes the card itself takes it out of the host, so
        // it is not destroyed twice.
        card = new NodeCard(FINGERPRINT, provider, &host);
        card->setFixedWidth(246);
        card->move(24, 16);
        card->resize(246, card->sizeHint().height());
        card->set_data(data());
        host.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
    }

    void TearDown() override {
        // An open popup belongs to the whole application and could take the mouse events of the
        // next test.
        if (QMenu* menu = open_menu()) menu->close();
        // Downloads end while this test's platform still stands.
        EXPECT_TRUE(ControllerHarness::wait_until([&] { return provider.is_idle(); }));
    }

    // Describes an ordinary node, so that each test names only the values it is about. No latency
    // at all is passed as nullopt, which is different from 0.
    static NodeCard::Data data(const QString& address = QStringLiteral("203.0.113.7"),
                               std::optional<qint64> latency = 87, bool selected = false,
                               bool manual_edit = true) {
        return {.country_code = QStringLiteral("us"),
                .address = address,
                .latency = latency,
                .selected = selected,
                .manual_edit_enabled = manual_edit};
    }

    // A point of `child` in card coordinates.
    QPoint centre_of(QWidget* child) const { return child->geometry().center(); }

    // The whole host is painted so that the card lies on white, then the card's part is cut out.
    // Points and label areas in card coordinates then fit the picture directly.
    QImage card_image() { return render(host).copy(card->geometry()); }

    // The order of these members matters because they are destroyed from the last to the first:
    // the card goes with its host, then the provider, then the platform the provider uses, and the
    // folder last.
    QTemporaryDir temp;
    AppPaths paths = temp_app_paths(temp.path());
    FakePlatform fake;
    ScopedPlatform scoped{fake};
    FlagIconProvider provider{paths, widget_test::local_flag_options()};
    QWidget host;
    NodeCard* card = nullptr;
};

TEST_F(NodeCardTest, ShowsTheFlagAddressAndLatencyOfItsNode) {
    EXPECT_EQ(card->objectName(), QStringLiteral("nodeCard"));
    EXPECT_EQ(card->width(), 246);
    EXPECT_GE(card->height(), 108);
    EXPECT_EQ(card->flag_label()->width(), 56);
    EXPECT_EQ(card->address_label()->text(), QStringLiteral("203.0.113.7"));
    EXPECT_EQ(card->current_address(), QStringLiteral("203.0.113.7"));
    EXPECT_FALSE(card->flag_label()->pixmap().isNull());
    // The flag picture is scaled into 42 x 30 and shown in red.
    EXPECT_EQ(card->flag_label()->pixmap().size(), QSize(42, 21));
    EXPECT_TRUE(any_near(card_image(), card->flag_label()->geometry(), Qt::red, 8));

    // There is no local picture for this country and fetching fails, so the emoji stands in. The
    // lower-case code must give the same emoji as "JP".
    card->set_data({.country_code = QStringLiteral("jp"),
                    .address = QString(),
                    .latency = std::nullopt,
                    .selected = false,
                    .manual_edit_enabled = false});
    EXPECT_TRUE(card->flag_label()->pixmap().isNull());
    EXPECT_EQ(card->flag_label()->text(), flag_emoji(QStringLiteral("JP")));
    EXPECT_EQ(card->address_label()->text(), QString());
    EXPECT_FALSE(card->manual_edit_enabled());
}

TEST_F(NodeCardTest, LatencyReadsAndIsColouredByHowSlowItIs) {
    // The cases sit on both sides of each limit: up to 200 is green, up to 1000 orange, and above
    // that red. A negative latency reads "-1" whatever its value, as -5 shows, while 0 is a real
    // measurement and not a missing one.
    const struct {
        std::optional<qint64> latency;
        const char* text;
        const char* color;
    } cases[] = {
        {std::nullopt, "--", "#7f8c8d"}, {-5, "-1", "#ff4d4f"},     {0, "0ms", "#2ecc71"},
        {200, "200ms", "#2ecc71"},       {201, "201ms", "#ff9f1a"}, {1000, "1000ms", "#ff9f1a"},
        {1001, "1001ms", "#ff4d4f"},
    };
    for (const auto& c : cases) {
        card->set_data(data(QStringLiteral("203.0.113.7"), c.latency));
        EXPECT_EQ(card->latency_label()->text(), QString::fromLatin1(c.text));
        EXPECT_TRUE(any_near(card_image(), card->latency_label()->geometry(), QColor(c.color), 10)) << c.text;
    }
}

TEST_F(NodeCardTest, SelectionShowsTheBlueGradientAndBorder) {
    // On the top border, and below it.
    const QPoint border(card->width() / 2, 0);
    const QPoint inside(card->width() / 2, 12);
    // The second round selects a card that has been deselected before, so both styles are shown to
    // come back and not just to work once.
    for (int round = 0; round < 2; ++round) {
        card->set_data(data(QStringLiteral("203.0.113.7"), 87, true));
        QImage image = card_image();
        EXPECT_TRUE(near(pixel(image, border.x(), border.y()), QColor("#5a96ff"), 30));
        const QColor fill = pixel(image, inside.x(), inside.y());
        // The fill is a gradient, so a range is checked: strong blue with red between 201 and 239
        // is a pale blue. White, with red at 255, fails.
        EXPECT_TRUE(fill.blue() > 245 && fill.red() < 240 && fill.red() > 200) << fill.name().toStdString();

        card->set_data(data(QStringLiteral("203.0.113.7"), 87, false));
        image = card_image();
        EXPECT_TRUE(near(pixel(image, border.x(), border.y()), QColor("#d7dee8"), 12));
        EXPECT_TRUE(near(pixel(image, inside.x(), inside.y()), Qt::white, 2));
    }
}

// A press delivered straight to the card: nothing else of the event loop runs meanwhile.
void press(QWidget* widget, QPoint pos, Qt::MouseButton button = Qt::LeftButton) {
    QMouseEvent event(QEvent::MouseButtonPress, pos, widget->mapToGlobal(pos), button, button,
                      Qt::NoModifier);
    QApplication::sendEvent(widget, &event);
}

TEST_F(NodeCardTest, ALeftPressReportsTheNodeOnceAfterThePressHasBeenHandled) {
    QSignalSpy clicks(card, &NodeCard::clicked);
    press(card, QPoint(20, 20));
    // The press handler has returned but nothing is reported yet, because the signal waits for the
    // event loop. Receivers therefore never run inside the card's own press handling.
    EXPECT_EQ(clicks.count(), 0);
    QCoreApplication::processEvents();
    ASSERT_EQ(clicks.count(), 1);
    EXPECT_EQ(clicks.at(0).at(0).toString(), FINGERPRINT);

    // Two quick presses, two reports in order; no opacity pulse replaces the card's shadow.
    clicks.clear();
    press(card, QPoint(20, 20));
    press(card, QPoint(30, 20));
    QCoreApplication::processEvents();
    EXPECT_EQ(clicks.count(), 2);
    // A widget holds one graphics effect at a time, and setting another deletes the first, so a
    // pulse made with an effect would cost the card its shadow.
    EXPECT_EQ(card->graphicsEffect(), card->shadow());

    // Only the left button selects.
    clicks.clear();
    press(card, QPoint(20, 20), Qt::MiddleButton);
    QCoreApplication::processEvents();
    EXPECT_EQ(clicks.count(), 0);
}

TEST_F(NodeCardTest, APressOnAnyOfItsLabelsIsAPressOnTheCard) {
    QSignalSpy clicks(card, &NodeCard::clicked);
    // The casts give the list one element type, which the loop needs to deduce it.
    for (QWidget* child :
         {static_cast<QWidget*>(card->flag_label()), static_cast<QWidget*>(card->address_label()),
          static_cast<QWidget*>(card->latency_label())}) {
        clicks.clear();
        click_through_window(*card, centre_of(child));
        QCoreApplication::processEvents();
        ASSERT_EQ(clicks.count(), 1) << child->metaObject()->className();
        EXPECT_EQ(clicks.at(0).at(0).toString(), FINGERPRINT);
    }
}

TEST_F(NodeCardTest, ACardGoneBeforeItsClickRunsReportsNothing) {
    int reported = 0;
    QObject receiver;
    // A plain counter with its own receiver is used since the card, the sender, is deleted halfway
    // through.
    QObject::connect(card, &NodeCard::clicked, &receiver, [&reported] { ++reported; });
    press(card, QPoint(20, 20));
    // The report is still waiting when the card goes, and it must disappear with it.
    delete card;
    card = nullptr;
    QCoreApplication::processEvents();
    EXPECT_EQ(reported, 0);
}

TEST_F(NodeCardTest, ARightClickOpensOneMenuWhoseActionReportsTheLatestAddress) {
    MenuWatcher menus;
    QSignalSpy edits(card, &NodeCard::edit_requested);
    click_through_window(*card, centre_of(card->address_label()), Qt::RightButton);
    QCoreApplication::processEvents();
    // A right click can arrive both as a press and as a request for a context menu; together they
    // may open only one.
    EXPECT_EQ(menus.shown, 1);
    QMenu* menu = open_menu();
    ASSERT_NE(menu, nullptr);
    ASSERT_EQ(menu->actions().size(), 1);
    EXPECT_EQ(menu->actions().first()->text(), QStringLiteral("Edit address"));

    // The grid refreshes the card while its menu is open: the action sends what the card shows now.
    card->set_data(data(QStringLiteral("edge.example.net")));
    // Triggering the action from code does not close the menu, which is why it is closed
    // explicitly further down.
    menu->actions().first()->trigger();
    ASSERT_EQ(edits.count(), 1);
    EXPECT_EQ(edits.at(0).at(0).toString(), FINGERPRINT);
    EXPECT_EQ(edits.at(0).at(1).toString(), QStringLiteral("edge.example.net"));

    // A dismissed menu reports nothing, and no closed menu stays behind on the card.
    menu->close();
    click_through_window(*card, QPoint(20, 20), Qt::RightButton);
    QCoreApplication::processEvents();
    EXPECT_EQ(menus.shown, 2);
    ASSERT_NE(open_menu(), nullptr);
    open_menu()->close();
    // Closed menus are removed with a delayed deletion. It is carried out here, since the search
    // for leftover menus would otherwise still find them.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(edits.count(), 1);
    EXPECT_TRUE(card->findChildren<QMenu*>().isEmpty());

    // The keyboard's menu request opens it as well.
    QContextMenuEvent from_keyboard(QContextMenuEvent::Keyboard, QPoint(40, 40));
    QApplication::sendEvent(card, &from_keyboard);
    // One menu from each right click and one from the keyboard. The last is still open and is
    // closed in TearDown.
    EXPECT_EQ(menus.shown, 3);
}

TEST_F(NodeCardTest, WithoutManualEditingNoMenuOpens) {
    MenuWatcher menus;
    QSignalSpy edits(card, &NodeCard::edit_requested);
    QSignalSpy clicks(card, &NodeCard::clicked);
    // The last argument turns manual editing off. Every way to the menu is then tried: the right
    // button, both kinds of request, and the direct call.
    card->set_data(data(QStringLiteral("203.0.113.7"), 87, false, false));
    click_through_window(*card, QPoint(20, 20), Qt::RightButton);
    QContextMenuEvent from_keyboard(QContextMenuEvent::Keyboard, QPoint(40, 40));
    QApplication::sendEvent(card, &from_keyboard);
    QContextMenuEvent from_mouse(QContextMenuEvent::Mouse, QPoint(40, 40));
    QApplication::sendEvent(card, &from_mouse);
    card->_show_context_menu(QPoint(10, 10));
    QCoreApplication::processEvents();
    EXPECT_EQ(menus.shown, 0);
    EXPECT_EQ(open_menu(), nullptr);
    EXPECT_EQ(edits.count(), 0);
    // The right press must not count as selecting the node either.
    EXPECT_EQ(clicks.count(), 0);
}

TEST_F(NodeCardTest, AnEmptyAddressIsReportedEmpty) {
    QSignalSpy edits(card, &NodeCard::edit_requested);
    card->set_data(data(QString()));
    // Called directly, without a mouse event. The call returns while the menu is still open, so
    // the test can go on to find it and trigger its action.
    card->_show_context_menu(QPoint(10, 10));
    QMenu* menu = open_menu();
    ASSERT_NE(menu, nullptr);
    menu->actions().first()->trigger();
    ASSERT_EQ(edits.count(), 1);
    EXPECT_EQ(edits.at(0).at(1).toString(), QString());
}

}  // namespace
