#include "mossgate/ui/widgets/node_card.h"

#include <QAction>
#include <QColor>
#include <QContextMenuEvent>
#include <QHBoxLayout>
#include <QMenu>
#include <QMouseEvent>
#include <QSizePolicy>
#include <QTimer>
#include <QVBoxLayout>
#include <utility>

#include "mossgate/ui/style.h"

namespace mossgate {

namespace {

const QString SELECTED_SHEET = QStringLiteral(
    "QFrame#nodeCard { background: qlineargradient(x1:0, y1:0, x2:1, y2:1, stop:0 #edf5ff, stop:1 #cfe3ff); "
    "border: 2.5px solid #5a96ff; border-radius: 26px; } "
    "QFrame#nodeCard QLabel { background: transparent; border: none; }");
const QString PLAIN_SHEET = QStringLiteral(
    "QFrame#nodeCard { background: white; border: 1px solid #d7dee8; border-radius: 26px; } "
    "QFrame#nodeCard QLabel { background: transparent; border: none; }");
const QString CARD_TEXT_SHEET =
    QStringLiteral("font-size: 18px; font-weight: 700; background: transparent; color: %1;");
// A long host name or an IPv6 address shrinks to this size, then loses its middle.
constexpr int ADDRESS_SMALLEST_PX = 13;

void set_style_sheet_if_changed(QWidget* widget, const QString& sheet) {
    if (widget->styleSheet() != sheet) widget->setStyleSheet(sheet);
}

}  // namespace

NodeCard::NodeCard(const QString& fingerprint, FlagIconProvider& flag_provider, QWidget* parent)
    : QFrame(parent),
      fingerprint_(fingerprint),
      flag_provider_(flag_provider),
      shadow_(new QGraphicsDropShadowEffect(this)),
      flag_label_(new FlagLabel(flag_provider, this, {.width = 42, .height = 30, .font_size = 24})),
      address_label_(new FittedLabel(ADDRESS_SMALLEST_PX, Qt::ElideMiddle, this)),
      latency_label_(new QLabel(QStringLiteral("-1"), this)) {
    setObjectName(QStringLiteral("nodeCard"));
    shadow_->setBlurRadius(28);
    shadow_->setOffset(0, 8);
    shadow_->setColor(QColor(15, 23, 42, 32));
    setGraphicsEffect(shadow_);
    setCursor(Qt::PointingHandCursor);
    setContextMenuPolicy(Qt::CustomContextMenu);
    connect(this, &QWidget::customContextMenuRequested, this, &NodeCard::_show_context_menu);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setMinimumHeight(108);

    // A minimum size wins over the fixed maximum: the flag takes 56 px across, not 52.
    flag_label_->setMinimumWidth(56);
    address_label_->set_full_text(QStringLiteral("-"));
    address_label_->setStyleSheet(CARD_TEXT_SHEET.arg(style::TEXT_COLOR));
    address_label_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    address_label_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    address_label_->setAttribute(Qt::WA_TransparentForMouseEvents, true);
    latency_label_->setStyleSheet(CARD_TEXT_SHEET.arg(QStringLiteral("#16a34a")));
    latency_label_->setTextFormat(Qt::PlainText);
    latency_label_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    latency_label_->setMinimumWidth(88);
    latency_label_->setAttribute(Qt::WA_TransparentForMouseEvents, true);

    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(18, 16, 18, 16);
    layout->setSpacing(14);
    layout->addWidget(flag_label_, 0, Qt::AlignVCenter);
    auto* text_column = new QVBoxLayout();
    text_column->setContentsMargins(0, 0, 0, 0);
    text_column->setSpacing(8);
    text_column->addWidget(address_label_, 0, Qt::AlignRight);
    text_column->addWidget(latency_label_, 0, Qt::AlignRight);
    layout->addLayout(text_column, 1);
}

void NodeCard::set_data(const Data& data) {
    flag_label_->set_country_code(data.country_code);
    address_label_->set_full_text(data.address);
    current_address_ = data.address;
    manual_edit_enabled_ = data.manual_edit_enabled;
    const auto [text, color] = style::latency_text_and_color(data.latency);
    latency_label_->setText(text);
    // A style sheet set again re-polishes the card and its labels; the grid refreshes every card at once.
    set_style_sheet_if_changed(latency_label_, CARD_TEXT_SHEET.arg(color));
    set_style_sheet_if_changed(this, data.selected ? SELECTED_SHEET : PLAIN_SHEET);
}

bool NodeCard::event(QEvent* event) {
    switch (event->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonDblClick:
            menu_opened_by_press_ = false;
            break;
        case QEvent::ContextMenu:
            // Where the toolkit turns a right press into a context-menu request as well, the press has opened
            // the menu already.
            if (std::exchange(menu_opened_by_press_, false) &&
                static_cast<QContextMenuEvent*>(event)->reason() == QContextMenuEvent::Mouse) {
                event->accept();
                return true;
            }
            break;
        default:
            break;
    }
    return QFrame::event(event);
}

void NodeCard::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        pulse();
        // Emitted on a later turn, after the press has been handled; a card deleted meanwhile emits nothing.
        QTimer::singleShot(0, this, [this, fingerprint = fingerprint_] { emit clicked(fingerprint); });
        QFrame::mousePressEvent(event);
        return;
    }
    if (event->button() == Qt::RightButton && manual_edit_enabled_) {
        menu_opened_by_press_ = true;
        _show_context_menu(event->position().toPoint());
        event->accept();
        return;
    }
    QFrame::mousePressEvent(event);
}

void NodeCard::contextMenuEvent(QContextMenuEvent* event) {
    _show_context_menu(event->pos());
}

void NodeCard::_show_context_menu(const QPoint& pos) {
    if (!manual_edit_enabled_) return;
    // Opened without a nested event loop: a grid rebuild while the menu is open may delete this card, which
    // must not happen under one of its own handlers. The menu and its action go when the menu closes.
    auto* menu = new QMenu(this);
    menu->setAttribute(Qt::WA_DeleteOnClose, true);
    auto* action = new QAction(QStringLiteral("Edit address"), menu);
    connect(action, &QAction::triggered, this,
            [this] { emit edit_requested(fingerprint_, current_address_); });
    menu->addAction(action);
    menu->popup(mapToGlobal(pos));
}

}  // namespace mossgate
