// NodeGrid: the main window's scrolling node area, one NodeCard per controller node, two to a row; refreshing
// it updates the cards in place while the node list keeps its members and order, and rebuilds them otherwise.
#pragma once

#include <QGridLayout>
#include <QHash>
#include <QPointer>
#include <QScrollArea>
#include <QString>
#include <QStringList>
#include <QWidget>

#include "mossgate/ui/ui_guard.h"
#include "mossgate/ui/widgets/flag_icons.h"
#include "mossgate/ui/widgets/node_card.h"

namespace mossgate {

class AppController;
struct NodeRecord;

class NodeGrid : public QScrollArea {
    Q_OBJECT
public:
    static constexpr int CARD_WIDTH = 246;
    // Up to this many nodes (four full rows) the area shows no scroll bar.
    static constexpr int NODES_WITHOUT_SCROLL_BAR = 8;

    // `controller` and `flag_provider` must outlive the grid.
    NodeGrid(AppController& controller, FlagIconProvider& flag_provider, QWidget* parent = nullptr);

    // Brings the cards in step with the controller's nodes and settings and sets the vertical scroll-bar
    // policy. An error of a controller query ends it where it stands; the next call rebuilds.
    void refresh_nodes();

    QWidget* scroll_container() const { return scroll_container_; }
    QGridLayout* node_grid() const { return node_grid_; }
    // The card of each fingerprint; a card deleted by someone else reads as null and is built again.
    const QHash<QString, QPointer<NodeCard>>& node_cards() const { return node_cards_; }
    // The fingerprints in the order of the last completed rebuild.
    const QStringList& node_order() const { return node_order_; }

signals:
    // A card's clicked and edit_requested, passed on unchanged.
    void node_clicked(const QString& fingerprint);
    void edit_requested(const QString& fingerprint, const QString& current_address);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    bool viewportEvent(QEvent* event) override;

private:
    NodeCard::Data _card_data(const NodeRecord& node) const;
    void _fit_updates_to_view();

    AppController& controller_;
    FlagIconProvider& flag_provider_;
    QWidget* scroll_container_;
    QGridLayout* node_grid_;
    QHash<QString, QPointer<NodeCard>> node_cards_;
    QStringList node_order_;
};

}  // namespace mossgate
