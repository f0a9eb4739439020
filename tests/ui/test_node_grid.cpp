// The node grid against a real controller: which cards exist, where they sit, what they show, and when they
// are built anew.
#include <gtest/gtest.h>

#include <QAction>
#include <QCursor>
#include <QMenu>
#include <QPointer>
#include <QScopeGuard>
#include <QScreen>
#include <QScrollBar>
#include <QSignalSpy>
#include <algorithm>
#include <vector>

#include "mossgate/ui/node_grid.h"
#include "support/controller_harness.h"
#include "support/fail_safe.h"
#include "ui/widgets/widget_test_helpers.h"

using namespace mossgate;
using namespace mossgate::testsupport;
using widget_test::near;
using widget_test::pixel;
using widget_test::render;

namespace {

NodeRecord node(int n, std::optional<qint64> latency = std::nullopt) {
    static const char* const COUNTRIES[] = {"US", "JP", "DE", "SG"};
    NodeRecord record;
    record.index = n;
    record.uuid = QStringLiteral("uuid-%1").arg(n);
    record.address = QStringLiteral("203.0.113.%1").arg(n);
    record.port = 443;
    record.host = QStringLiteral("n%1.example").arg(n);
    record.path = QStringLiteral("/ws");
    record.country_code = QString::fromLatin1(COUNTRIES[n % 4]);
    record.country_name = QStringLiteral("Country %1").arg(n);
    record.server_ip = QStringLiteral("198.51.100.%1").arg(n);
    record.fingerprint = QStringLiteral("fp-%1").arg(n);
    record.latency_ms = latency;
    return record;
}

std::vector<NodeRecord> nodes(std::initializer_list<int> numbers) {
    std::vector<NodeRecord> list;
    for (const int n : numbers) list.push_back(node(n, n * 10));
    return list;
}

std::vector<NodeRecord> numbered(int count) {
    std::vector<NodeRecord> list;
    for (int n = 1; n <= count; ++n) list.push_back(node(n, n));
    return list;
}

// Counts the events of one type that node cards anywhere in the application receive: moves (each layout pass
// that places the cards anew moves them) or enters (each time the pointer is found over another card).
class CardEvents : public QObject {
public:
    explicit CardEvents(QEvent::Type type) : type_(type) {
        QCoreApplication::instance()->installEventFilter(this);
    }
    ~CardEvents() override { QCoreApplication::instance()->removeEventFilter(this); }
    int count = 0;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == type_ && qobject_cast<NodeCard*>(watched)) ++count;
        return false;
    }

private:
    QEvent::Type type_;
};

QStringList fingerprints(const std::vector<NodeRecord>& list) {
    QStringList result;
    for (const NodeRecord& record : list) result.append(record.fingerprint);
    return result;
}

class NodeGridTest : public ::testing::Test {
protected:
    void SetUp() override {
        harness.platform.image_fetch_error = QStringLiteral("offline");
        controller = &harness.make_controller();
        grid = std::make_unique<NodeGrid>(*controller, provider);
        grid->resize(560, 520);
        grid->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(grid.get()));
    }

    void TearDown() override {
        grid.reset();
        // Downloads end while this test's platform still stands.
        EXPECT_TRUE(ControllerHarness::wait_until([&] { return provider.is_idle(); }));
    }

    void show_nodes(std::vector<NodeRecord> list) {
        controller->nodes = std::move(list);
        grid->refresh_nodes();
    }

    NodeCard* card(const QString& fingerprint) const { return grid->node_cards().value(fingerprint); }

    // Where the card sits in the grid: row, column, and that it spans one cell, centred across.
    void expect_cell(NodeCard* placed, int row, int column) const {
        const int index = grid->node_grid()->indexOf(placed);
        ASSERT_GE(index, 0);
        int r = -1, c = -1, rows = 0, columns = 0;
        grid->node_grid()->getItemPosition(index, &r, &c, &rows, &columns);
        EXPECT_EQ(QPoint(c, r), QPoint(column, row)) << placed->fingerprint().toStdString();
        EXPECT_EQ(QSize(columns, rows), QSize(1, 1));
        EXPECT_EQ(grid->node_grid()->itemAt(index)->alignment(), Qt::AlignHCenter);
    }

    // The selected look, read from the screen: the fill below the card's top border is blue, not white.
    // Rendered afresh, or (`as_painted`) as the window last painted it, which is what the user sees.
    bool looks_selected(NodeCard* shown, bool as_painted = false) {
        QCoreApplication::processEvents();
        const QImage image = as_painted ? grid->screen()->grabWindow(grid->winId()).toImage() : render(*grid);
        const QPoint inside = shown->mapTo(grid.get(), QPoint(shown->width() / 2, 12));
        EXPECT_TRUE(grid->viewport()->geometry().contains(inside)) << shown->fingerprint().toStdString();
        const QColor fill = pixel(image, inside.x(), inside.y());
        EXPECT_TRUE(near(fill, Qt::white, 2) || fill.blue() > 245) << fill.name().toStdString();
        return !near(fill, Qt::white, 2);
    }

    void expect_shows(const std::vector<NodeRecord>& list) {
        ASSERT_EQ(grid->node_order(), fingerprints(list));
        ASSERT_EQ(grid->node_cards().size(), static_cast<qsizetype>(list.size()));
        ASSERT_EQ(grid->node_grid()->count(), static_cast<int>(list.size()));
        for (std::size_t i = 0; i < list.size(); ++i) {
            NodeCard* placed = card(list[i].fingerprint);
            ASSERT_NE(placed, nullptr);
            expect_cell(placed, static_cast<int>(i / 2), static_cast<int>(i % 2));
            EXPECT_EQ(placed->parentWidget(), grid->scroll_container());
            EXPECT_EQ(placed->width(), NodeGrid::CARD_WIDTH);
            EXPECT_EQ(placed->address_label()->full_text(), controller->effective_address(list[i]));
        }
    }

    ControllerHarness harness;
    AppController* controller = nullptr;
    FlagIconProvider provider{harness.paths, widget_test::local_flag_options()};
    std::unique_ptr<NodeGrid> grid;
};

TEST_F(NodeGridTest, ShowsTheNodesInOrderTwoToARowAndMarksTheSelection) {
    controller->state.selected_node_fingerprint = QStringLiteral("fp-3");
    show_nodes(nodes({1, 2, 3, 4, 5}));
    expect_shows(nodes({1, 2, 3, 4, 5}));
    EXPECT_EQ(grid->node_grid()->columnStretch(0), 1);
    EXPECT_EQ(grid->node_grid()->columnStretch(1), 1);
    EXPECT_EQ(card(QStringLiteral("fp-4"))->latency_label()->text(), QStringLiteral("40ms"));
    for (const char* fingerprint : {"fp-1", "fp-2", "fp-3", "fp-4", "fp-5"}) {
        EXPECT_EQ(looks_selected(card(QString::fromLatin1(fingerprint))), QByteArray(fingerprint) == "fp-3")
            << fingerprint;
    }

    // A selection that names no node marks none.
    controller->state.selected_node_fingerprint = QStringLiteral("fp-9");
    grid->refresh_nodes();
    for (const char* fingerprint : {"fp-1", "fp-3"}) EXPECT_FALSE(looks_selected(card(fingerprint)));
}

TEST_F(NodeGridTest, TheSameNodesInTheSameOrderKeepTheirCardsAndShowNewData) {
    show_nodes(nodes({1, 2, 3}));
    std::vector<QPointer<NodeCard>> before;
    for (const QString& fingerprint : grid->node_order()) before.emplace_back(card(fingerprint));
    QSignalSpy clicks(grid.get(), &NodeGrid::node_clicked);

    // A latency test, a new selection, manual addresses switched on with one address typed in.
    controller->nodes[1].latency_ms = -1;
    controller->state.selected_node_fingerprint = QStringLiteral("fp-2");
    controller->state.sync_with_server_address = false;
    controller->state.allow_manual_address_edit = true;
    controller->state.manual_address_overrides.insert_or_assign(
        controller->_manual_override_key(controller->nodes[2]), QStringLiteral("edge.example.net"));
    grid->refresh_nodes();

    for (std::size_t i = 0; i < before.size(); ++i) {
        ASSERT_FALSE(before[i].isNull());
        EXPECT_EQ(card(grid->node_order()[static_cast<qsizetype>(i)]), before[i].data());
        EXPECT_TRUE(before[i]->manual_edit_enabled());
    }
    EXPECT_EQ(grid->scroll_container()->findChildren<NodeCard*>().size(), 3);
    expect_shows(controller->nodes);
    EXPECT_EQ(card(QStringLiteral("fp-2"))->latency_label()->text(), QStringLiteral("-1"));
    EXPECT_EQ(card(QStringLiteral("fp-3"))->current_address(), QStringLiteral("edge.example.net"));
    EXPECT_TRUE(looks_selected(card(QStringLiteral("fp-2"))));
    EXPECT_FALSE(looks_selected(card(QStringLiteral("fp-1"))));

    // The kept cards stay connected exactly once.
    widget_test::click_through_window(*card(QStringLiteral("fp-1")), QPoint(20, 20));
    QCoreApplication::processEvents();
    ASSERT_EQ(clicks.count(), 1);
    EXPECT_EQ(clicks.at(0).at(0).toString(), QStringLiteral("fp-1"));
}

TEST_F(NodeGridTest, AChangedListBuildsTheCardsAnewAndLetsTheOldOnesGoLater) {
    const struct {
        const char* name;
        std::vector<NodeRecord> next;
    } cases[] = {
        {"reordered", nodes({2, 1, 3, 4})},
        {"one removed", nodes({1, 3, 4})},
        {"one added", nodes({1, 2, 5, 3, 4})},
        {"all gone", {}},
    };
    for (const auto& c : cases) {
        show_nodes(nodes({1, 2, 3, 4}));
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        std::vector<QPointer<NodeCard>> old;
        for (const QString& fingerprint : grid->node_order()) old.emplace_back(card(fingerprint));

        show_nodes(c.next);
        expect_shows(c.next);
        for (const QPointer<NodeCard>& gone : old) {
            // Hidden at once, deleted only once the loop runs again.
            ASSERT_FALSE(gone.isNull()) << c.name;
            EXPECT_TRUE(gone->isHidden()) << c.name;
            EXPECT_EQ(grid->node_grid()->indexOf(gone.data()), -1) << c.name;
        }
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        for (const QPointer<NodeCard>& gone : old) EXPECT_TRUE(gone.isNull()) << c.name;
        EXPECT_EQ(grid->scroll_container()->findChildren<NodeCard*>().size(),
                  static_cast<qsizetype>(c.next.size()))
            << c.name;
    }
}

TEST_F(NodeGridTest, ARebuildLaysTheCardsOutOncePerCardNotOncePerCardShown) {
    const struct {
        const char* name;
        std::vector<NodeRecord> before;
        std::vector<NodeRecord> after;
    } cases[] = {
        {"first cards", {}, numbered(80)},
        {"another order", numbered(80),
         [] {
             std::vector<NodeRecord> list = numbered(80);
             std::reverse(list.begin(), list.end());
             return list;
         }()},
    };
    for (const auto& c : cases) {
        show_nodes(c.before);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();

        CardEvents moves(QEvent::Move);
        show_nodes(c.after);
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
        expect_shows(c.after);
        // A few moves for each card (shown, placed, the area fitted to its content), not one for every card
        // shown after it.
        EXPECT_LE(moves.count, 4 * static_cast<int>(c.after.size())) << c.name;
    }
}

TEST_F(NodeGridTest, ARebuildUnderThePointerEntersOnlyTheCardThatEndsUpUnderIt) {
    show_nodes(numbered(40));
    QCoreApplication::processEvents();
    // The pointer rests on the first card, as after a click there.
    const auto pointer_away = qScopeGuard([] { QCursor::setPos(-1000, -1000); });
    NodeCard* first = card(QStringLiteral("fp-1"));
    QCursor::setPos(first->mapToGlobal(first->rect().center()));
    ASSERT_TRUE(QTest::qWaitFor([&] { return first->underMouse(); }, mossgate::testsupport::FAIL_SAFE_MS));

    std::vector<NodeRecord> reversed = numbered(40);
    std::reverse(reversed.begin(), reversed.end());
    CardEvents enters(QEvent::Enter);
    show_nodes(reversed);
    QCoreApplication::processEvents();
    expect_shows(reversed);
    // The card now in the first cell is under the pointer, and no other; the pointer was not looked for
    // again over each card as it was built.
    for (const QPointer<NodeCard>& shown : grid->node_cards())
        EXPECT_EQ(shown->underMouse(), shown->fingerprint() == QStringLiteral("fp-40"))
            << shown->fingerprint().toStdString();
    EXPECT_EQ(enters.count, 1);
}

TEST_F(NodeGridTest, ARebuildKeepsTheScrollPositionAndTheFocus) {
    show_nodes(numbered(40));
    ASSERT_TRUE(QTest::qWaitFor([&] { return grid->verticalScrollBar()->maximum() > 0; },
                                mossgate::testsupport::FAIL_SAFE_MS));
    const int maximum = grid->verticalScrollBar()->maximum();
    grid->verticalScrollBar()->setValue(maximum / 2);
    grid->setFocus();
    ASSERT_TRUE(QTest::qWaitFor([&] { return grid->hasFocus(); }, mossgate::testsupport::FAIL_SAFE_MS));

    std::vector<NodeRecord> reversed = numbered(40);
    std::reverse(reversed.begin(), reversed.end());
    show_nodes(reversed);
    QCoreApplication::processEvents();
    expect_shows(reversed);
    EXPECT_EQ(grid->verticalScrollBar()->maximum(), maximum);
    EXPECT_EQ(grid->verticalScrollBar()->value(), maximum / 2);
    EXPECT_EQ(grid->scroll_container()->pos().y(), -(maximum / 2));
    EXPECT_TRUE(grid->hasFocus());

    // Fewer nodes: the area ends at the last row.
    show_nodes(numbered(20));
    ASSERT_TRUE(QTest::qWaitFor([&] { return grid->verticalScrollBar()->maximum() < maximum; },
                                mossgate::testsupport::FAIL_SAFE_MS));
    EXPECT_EQ(grid->verticalScrollBar()->value(),
              std::min(maximum / 2, grid->verticalScrollBar()->maximum()));
    EXPECT_TRUE(grid->hasFocus());
}

TEST_F(NodeGridTest, CardsOutOfViewAreShownUpToDateOnceScrolledIntoIt) {
    show_nodes(numbered(30));
    // The area takes the height of its content.
    ASSERT_TRUE(QTest::qWaitFor([&] { return grid->verticalScrollBar()->maximum() > 0; },
                                mossgate::testsupport::FAIL_SAFE_MS));
    NodeCard* first = card(QStringLiteral("fp-1"));
    NodeCard* last = card(QStringLiteral("fp-30"));

    // Chosen while out of view: it takes no repaint request, yet shows the choice once scrolled to.
    controller->state.selected_node_fingerprint = QStringLiteral("fp-30");
    grid->refresh_nodes();
    EXPECT_TRUE(first->updatesEnabled());
    EXPECT_FALSE(last->updatesEnabled());
    grid->verticalScrollBar()->setValue(grid->verticalScrollBar()->maximum());
    EXPECT_TRUE(looks_selected(last, true));

    // In view now, it follows every change as it happens; the first card, out of view, catches up later.
    controller->state.selected_node_fingerprint = QStringLiteral("fp-1");
    grid->refresh_nodes();
    EXPECT_FALSE(looks_selected(last, true));
    grid->verticalScrollBar()->setValue(0);
    EXPECT_TRUE(looks_selected(first, true));

    // A taller area brings more cards into view, and they too follow changes at once.
    grid->resize(560, 1400);
    QCoreApplication::processEvents();
    controller->state.selected_node_fingerprint = QStringLiteral("fp-20");
    grid->refresh_nodes();
    EXPECT_TRUE(looks_selected(card(QStringLiteral("fp-20")), true));
    EXPECT_FALSE(looks_selected(first, true));
}

TEST_F(NodeGridTest, ACardLostBehindItsBackIsBuiltAgain) {
    show_nodes(nodes({1, 2}));
    delete card(QStringLiteral("fp-2"));
    grid->refresh_nodes();
    expect_shows(nodes({1, 2}));
}

TEST_F(NodeGridTest, TheScrollBarAppearsOnlyBeyondFourFullRows) {
    const struct {
        std::vector<NodeRecord> list;
        Qt::ScrollBarPolicy policy;
    } cases[] = {
        {{}, Qt::ScrollBarAlwaysOff},
        {nodes({1}), Qt::ScrollBarAlwaysOff},
        {nodes({1, 2, 3, 4, 5, 6, 7, 8}), Qt::ScrollBarAlwaysOff},
        {nodes({1, 2, 3, 4, 5, 6, 7, 8, 9}), Qt::ScrollBarAsNeeded},
    };
    for (const auto& c : cases) {
        show_nodes(c.list);
        expect_shows(c.list);
        EXPECT_EQ(grid->verticalScrollBarPolicy(), c.policy) << c.list.size();
        EXPECT_EQ(grid->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    }
    // The ninth card stands alone in the fifth row.
    expect_cell(card(QStringLiteral("fp-9")), 4, 0);
}

TEST_F(NodeGridTest, PassesOnTheCardsRequests) {
    controller->state.allow_manual_address_edit = true;
    show_nodes(nodes({1, 2}));
    // New cards appear on the next turn of the loop.
    QCoreApplication::processEvents();
    QSignalSpy clicks(grid.get(), &NodeGrid::node_clicked);
    QSignalSpy edits(grid.get(), &NodeGrid::edit_requested);

    widget_test::click_through_window(*card(QStringLiteral("fp-2")), QPoint(30, 30));
    QCoreApplication::processEvents();
    ASSERT_EQ(clicks.count(), 1);
    EXPECT_EQ(clicks.at(0).at(0).toString(), QStringLiteral("fp-2"));

    card(QStringLiteral("fp-1"))->_show_context_menu(QPoint(10, 10));
    auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    ASSERT_NE(menu, nullptr);
    menu->actions().first()->trigger();
    menu->close();
    ASSERT_EQ(edits.count(), 1);
    EXPECT_EQ(edits.at(0).at(0).toString(), QStringLiteral("fp-1"));
    EXPECT_EQ(edits.at(0).at(1).toString(), QStringLiteral("203.0.113.1"));
}

TEST_F(NodeGridTest, AFailedQueryEndsTheRefreshAndTheNextOneRebuilds) {
    show_nodes(nodes({1, 2}));
    // Reading node 3's address moves its address of an older version under the stable key and saves.
    std::vector<NodeRecord> next = nodes({1, 2, 3});
    controller->state.sync_with_server_address = false;
    controller->state.allow_manual_address_edit = true;
    controller->state.manual_address_overrides.insert_or_assign(QStringLiteral("fp-3"),
                                                                QStringLiteral("old.example.net"));
    harness.make_state_saves_fail();
    controller->nodes = next;
    EXPECT_THROW(grid->refresh_nodes(), std::runtime_error);
    EXPECT_EQ(grid->node_order(), QStringList({QStringLiteral("fp-1"), QStringLiteral("fp-2")}));

    harness.make_state_saves_succeed();
    grid->refresh_nodes();
    expect_shows(next);
    EXPECT_EQ(card(QStringLiteral("fp-3"))->current_address(), QStringLiteral("old.example.net"));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(grid->scroll_container()->findChildren<NodeCard*>().size(), 3);
}

}  // namespace
