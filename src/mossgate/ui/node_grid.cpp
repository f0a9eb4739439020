#include "mossgate/ui/node_grid.h"

#include <QFrame>
#include <QLayoutItem>
#include <QScrollBar>
#include <vector>

#include "mossgate/controller.h"
#include "mossgate/models.h"

namespace mossgate {

namespace {

// Beyond the viewport's edge a card still shows its shadow: cards this close count as in view.
constexpr int VIEW_MARGIN = 48;

// Keeps a layout from laying out its widget while it lives, then lets it lay out once.
class LayoutHold {
public:
    explicit LayoutHold(QLayout* layout) : layout_(layout) { layout_->setEnabled(false); }
    ~LayoutHold() {
        layout_->setEnabled(true);
        layout_->activate();
    }
    LayoutHold(const LayoutHold&) = delete;
    LayoutHold& operator=(const LayoutHold&) = delete;

private:
    QLayout* layout_;
};

// Keeps a widget hidden while it lives, then shows it again if it was shown. A child shown into a visible
// widget makes the toolkit look for the widget under the pointer among all of the window's children (when the
// pointer is in the window, as after a click there); children shown together with their parent are spared
// that, and the parent looks once.
class HiddenWhileBuilt {
public:
    explicit HiddenWhileBuilt(QWidget* widget) : widget_(widget), was_hidden_(widget->isHidden()) {
        if (!was_hidden_) widget_->hide();
    }
    ~HiddenWhileBuilt() {
        if (!was_hidden_) widget_->show();
    }
    HiddenWhileBuilt(const HiddenWhileBuilt&) = delete;
    HiddenWhileBuilt& operator=(const HiddenWhileBuilt&) = delete;

private:
    QWidget* widget_;
    bool was_hidden_;
};

// The cards a rebuild took out, destroyed together once the event loop deletes this object. A deferred
// deletion of each card would queue one event per card, and a card that leaves its parent while the grid's
// layout listens is looked for among all the cards then in place: both grow with the square of the node
// count.
class RetiredCards final : public QObject {
public:
    RetiredCards(QLayout* layout, QObject* parent) : QObject(parent), layout_(layout) {}
    ~RetiredCards() override {
        const bool listening = layout_ && layout_->isEnabled();
        if (listening) layout_->setEnabled(false);
        // A card already gone (with its parent, or deleted elsewhere) reads as null.
        for (const QPointer<QWidget>& card : cards_) delete card.data();
        if (listening) layout_->setEnabled(true);
    }
    RetiredCards(const RetiredCards&) = delete;
    RetiredCards& operator=(const RetiredCards&) = delete;

    void add(QWidget* card) { cards_.emplace_back(card); }

private:
    QPointer<QLayout> layout_;
    std::vector<QPointer<QWidget>> cards_;
};

}  // namespace

NodeGrid::NodeGrid(AppController& controller, FlagIconProvider& flag_provider, QWidget* parent)
    : QScrollArea(parent),
      controller_(controller),
      flag_provider_(flag_provider),
      scroll_container_(new QWidget(this)),
      node_grid_(new QGridLayout(scroll_container_)) {
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setStyleSheet(
        QStringLiteral("QScrollArea { border: none; background: transparent; } "
                       "QWidget#nodeScrollContainer { background: transparent; }"));
    scroll_container_->setObjectName(QStringLiteral("nodeScrollContainer"));
    node_grid_->setSpacing(8);
    node_grid_->setHorizontalSpacing(8);
    node_grid_->setVerticalSpacing(8);
    node_grid_->setContentsMargins(18, 4, 8, 4);
    setWidget(scroll_container_);
    scroll_container_->installEventFilter(this);
}

NodeCard::Data NodeGrid::_card_data(const NodeRecord& node) const {
    const QString country_code = controller_.effective_country_code(node);
    const AppController::NodeLabel label = controller_.node_label(node);
    return NodeCard::Data{
        .country_code = country_code,
        .address = label.address,
        .latency = label.latency_ms,
        .selected = node.fingerprint == controller_.state.selected_node_fingerprint,
        .manual_edit_enabled = controller_.state.allow_manual_address_edit,
    };
}

void NodeGrid::refresh_nodes() {
    // A copy: the queries below must not see the list change under them.
    const std::vector<NodeRecord> nodes = controller_.nodes;
    QStringList desired_order;
    desired_order.reserve(static_cast<qsizetype>(nodes.size()));
    for (const NodeRecord& node : nodes) desired_order.append(node.fingerprint);

    bool reusable = desired_order == node_order_;
    for (qsizetype i = 0; reusable && i < desired_order.size(); ++i) {
        reusable = !node_cards_.value(desired_order[i]).isNull();
    }

    if (reusable) {
        for (const NodeRecord& node : nodes) node_cards_.value(node.fingerprint)->set_data(_card_data(node));
    } else {
        // A card shown into a live grid lays the whole grid out again, and looks for the widget under the
        // pointer among all of the cards, so building card by card would cost the square of the node count:
        // the container stays hidden and the layout waits until every card is in place. The container
        // shows once the cards are laid out, so the pointer finds the card that is under it.
        const HiddenWhileBuilt hidden(scroll_container_);
        const LayoutHold layout_hold(node_grid_);
        // From the back: taking the front item shifts every item behind it. The order the grid empties in
        // shows nowhere.
        auto* retired = new RetiredCards(node_grid_, this);
        while (node_grid_->count() > 0) {
            QLayoutItem* item = node_grid_->takeAt(node_grid_->count() - 1);
            if (QWidget* widget = item->widget()) {
                widget->hide();
                retired->add(widget);
            }
            delete item;
        }
        retired->deleteLater();
        node_cards_.clear();
        for (qsizetype index = 0; index < static_cast<qsizetype>(nodes.size()); ++index) {
            const NodeRecord& node = nodes[static_cast<std::size_t>(index)];
            // Asked before the card exists: a query that fails leaves no card outside the grid.
            const NodeCard::Data data = _card_data(node);
            auto* card = new NodeCard(node.fingerprint, flag_provider_, scroll_container_);
            card->setFixedWidth(CARD_WIDTH);
            connect(card, &NodeCard::clicked, this, &NodeGrid::node_clicked);
            connect(card, &NodeCard::edit_requested, this, &NodeGrid::edit_requested);
            // The card holds its data before it is placed.
            card->set_data(data);
            node_grid_->addWidget(card, static_cast<int>(index / 2), static_cast<int>(index % 2), 1, 1,
                                  Qt::AlignHCenter);
            // Shown while the layout is held; left to itself it would show on a later turn of the loop, each
            // card with a layout pass of its own. It shows on screen with the container. It asks to be
            // painted only once it is found in view.
            card->setUpdatesEnabled(false);
            card->show();
            node_cards_.insert(node.fingerprint, card);
        }
        node_grid_->setColumnStretch(0, 1);
        node_grid_->setColumnStretch(1, 1);
        node_order_ = desired_order;
    }

    _fit_updates_to_view();
    setVerticalScrollBarPolicy(nodes.size() > NODES_WITHOUT_SCROLL_BAR ? Qt::ScrollBarAsNeeded
                                                                       : Qt::ScrollBarAlwaysOff);
}

bool NodeGrid::eventFilter(QObject* watched, QEvent* event) {
    // The container moves as the area scrolls and resizes with its content.
    if (watched == scroll_container_ && (event->type() == QEvent::Move || event->type() == QEvent::Resize)) {
        _fit_updates_to_view();
    }
    return QScrollArea::eventFilter(watched, event);
}

bool NodeGrid::viewportEvent(QEvent* event) {
    const bool handled = QScrollArea::viewportEvent(event);
    if (event->type() == QEvent::Resize) _fit_updates_to_view();
    return handled;
}

void NodeGrid::_fit_updates_to_view() {
    // Only the cards in view take repaint requests. When every card changes at once (a rebuild, a latency
    // run), each one that asked would be weighed against every sibling when the window paints, a cost that
    // grows with the square of the node count. A card out of view is painted fresh once scrolled into it.
    const QRect view = QRect(scroll_container_->mapFrom(viewport(), QPoint(0, 0)), viewport()->size())
                           .adjusted(-VIEW_MARGIN, -VIEW_MARGIN, VIEW_MARGIN, VIEW_MARGIN);
    for (const QPointer<NodeCard>& card : std::as_const(node_cards_)) {
        if (!card) continue;
        const bool in_view = card->geometry().intersects(view);
        if (card->updatesEnabled() != in_view) card->setUpdatesEnabled(in_view);
    }
}

}  // namespace mossgate
