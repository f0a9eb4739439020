// NodeCard: one tile of the node grid: the node's flag, address and latency, marked when selected; reports a
// left click and, while manual address editing is on, the "Edit address" action of its context menu.
#pragma once

#include <QFrame>
#include <QGraphicsDropShadowEffect>
#include <QLabel>
#include <QPoint>
#include <QString>
#include <QtGlobal>
#include <optional>

#include "mossgate/ui/ui_guard.h"
#include "mossgate/ui/widgets/fade_effect.h"
#include "mossgate/ui/widgets/fitted_label.h"
#include "mossgate/ui/widgets/flag_icons.h"

namespace mossgate {

class NodeCard : public QFrame, public FadeWidgetMixin {
    Q_OBJECT
public:
    // What the card shows; every call of set_data gives all five.
    struct Data {
        QString country_code;
        QString address;
        std::optional<qint64> latency;  // milliseconds; negative: the last test failed; none: untested
        bool selected;
        bool manual_edit_enabled;
    };

    // `flag_provider` must outlive the card.
    NodeCard(const QString& fingerprint, FlagIconProvider& flag_provider, QWidget* parent = nullptr);

    // Shows the values and restyles the card, also when nothing changed.
    void set_data(const Data& data);

    // The card does not fade when pressed.
    void pulse() override {}

    QString fingerprint() const { return fingerprint_; }
    FlagIconProvider& flag_provider() const { return flag_provider_; }
    QString current_address() const { return current_address_; }
    bool manual_edit_enabled() const { return manual_edit_enabled_; }
    QGraphicsDropShadowEffect* shadow() const { return shadow_; }
    FlagLabel* flag_label() const { return flag_label_; }
    FittedLabel* address_label() const { return address_label_; }
    QLabel* latency_label() const { return latency_label_; }

    // Opens the menu with "Edit address" at `pos` (card coordinates) while manual editing is on; returns at
    // once, the menu stays open until the user picks or dismisses.
    void _show_context_menu(const QPoint& pos);

signals:
    // One event-loop turn after a left press, with the fingerprint.
    void clicked(const QString& fingerprint);
    // The user chose "Edit address": the fingerprint and the address the card shows at that moment.
    void edit_requested(const QString& fingerprint, const QString& current_address);

protected:
    bool event(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    const QString fingerprint_;
    FlagIconProvider& flag_provider_;
    QString current_address_;
    bool manual_edit_enabled_ = false;
    // Set when a right press opened the menu: the context-menu request that the toolkit sends for the same
    // press must not open a second one.
    bool menu_opened_by_press_ = false;
    QGraphicsDropShadowEffect* shadow_;
    FlagLabel* flag_label_;
    FittedLabel* address_label_;
    QLabel* latency_label_;
};

}  // namespace mossgate
