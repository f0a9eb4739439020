#include "mossgate/ui/node_grid.h"

#include <QFrame>
#include <QLayoutItem>
#include <vector>

#include "mossgate/controller.h"
#include "mossgate/models.h"

namespace mossgate {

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
        while (node_grid_->count() > 0) {
            QLayoutItem* item = node_grid_->takeAt(0);
            if (QWidget* widget = item->widget()) {
                widget->hide();
                widget->deleteLater();
            }
            delete item;
        }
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
            node_cards_.insert(node.fingerprint, card);
        }
        node_grid_->setColumnStretch(0, 1);
        node_grid_->setColumnStretch(1, 1);
        node_order_ = desired_order;
    }

    setVerticalScrollBarPolicy(nodes.size() > NODES_WITHOUT_SCROLL_BAR ? Qt::ScrollBarAsNeeded
                                                                       : Qt::ScrollBarAlwaysOff);
}

}  // namespace mossgate
