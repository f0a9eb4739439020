#include "mossgate/ui/widgets/fitted_label.h"

#include <QEvent>
#include <QFontMetrics>
#include <QPainter>
#include <QResizeEvent>
#include <QStyle>
#include <algorithm>

#include "mossgate/ui/text_display.h"

namespace mossgate {

namespace {

const QString ELLIPSIS(QChar(0x2026));

// A new font from a style sheet: the size the label asks for changes, and the text is fitted again.
bool changes_the_font(const QEvent* event) {
    return event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange;
}

// The widget that shows the tool tip of `label`: the label itself, or, when it lets mouse events through,
// the nearest widget around it that receives them.
QWidget* tool_tip_holder(QWidget* label) {
    QWidget* holder = label;
    while (holder->testAttribute(Qt::WA_TransparentForMouseEvents) && holder->parentWidget() != nullptr)
        holder = holder->parentWidget();
    return holder;
}

void show_tool_tip(QWidget* label, const QString& tip) {
    QWidget* holder = tool_tip_holder(label);
    if (holder->toolTip() != tip) holder->setToolTip(tip);
}

}  // namespace

FittedLabel::FittedLabel(int smallest_px, Qt::TextElideMode elide, QWidget* parent)
    : QLabel(parent), smallest_px_(smallest_px), elide_(elide) {
    // What it shows often comes from outside (a node, the service, the user): never markup.
    setTextFormat(Qt::PlainText);
    shown_font_ = font();
}

void FittedLabel::set_full_text(const QString& text, const QString& kept) {
    // The grid gives every card its data again on each refresh: the same text costs nothing.
    if (text == full_text_ && kept == kept_) return;
    full_text_ = text;
    kept_ = kept;
    // The width it asks for follows the whole text.
    updateGeometry();
    _refit();
}

int FittedLabel::_horizontal_frame() const {
    return width() - contentsRect().width() + 2 * margin();
}

QSize FittedLabel::sizeHint() const {
    const QFontMetrics metrics(font());
    const int vertical_frame = height() - contentsRect().height() + 2 * margin();
    return QSize(metrics.horizontalAdvance(full_text_) + _horizontal_frame(),
                 metrics.height() + vertical_frame);
}

QSize FittedLabel::minimumSizeHint() const {
    QFont smallest = font();
    smallest.setPixelSize(std::max(1, smallest_px_));
    return QSize(QFontMetrics(smallest).horizontalAdvance(ELLIPSIS) + _horizontal_frame(),
                 sizeHint().height());
}

bool FittedLabel::event(QEvent* event) {
    const bool handled = QLabel::event(event);
    if (changes_the_font(event)) updateGeometry();
    // Until it comes on screen its width is not the one its layout gives it, and the whole text stands.
    if (changes_the_font(event) || event->type() == QEvent::Show) _refit();
    return handled;
}

void FittedLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    _refit();
}

void FittedLabel::_refit() {
    const int room = contentsRect().width() - 2 * margin();
    const text_display::FittedText fitted =
        isVisible() ? text_display::fit_line(full_text_, font(), room, smallest_px_, elide_, kept_)
                    : text_display::FittedText{full_text_, font(), false};
    show_tool_tip(this, fitted.shortened ? text_display::plain_tool_tip(full_text_) : QString());
    if (text() != fitted.text) QLabel::setText(fitted.text);
    if (shown_font_ != fitted.font) {
        shown_font_ = fitted.font;
        update();
    }
}

void FittedLabel::paintEvent(QPaintEvent* /*event*/) {
    // QLabel's own drawing, in the fitted font, which may be smaller than the one the style sheet gives.
    QPainter painter(this);
    drawFrame(&painter);
    const QRect area = contentsRect().adjusted(margin(), margin(), -margin(), -margin());
    const Qt::LayoutDirection direction = text().isRightToLeft() ? Qt::RightToLeft : Qt::LeftToRight;
    const int flags = static_cast<int>(QStyle::visualAlignment(direction, alignment())) |
                      (direction == Qt::LeftToRight ? Qt::TextForceLeftToRight : Qt::TextForceRightToLeft);
    painter.setFont(shown_font_);
    style()->drawItemText(&painter, area, flags, palette(), isEnabled(), text(), foregroundRole());
}

ElidedParagraph::ElidedParagraph(QWidget* parent) : QLabel(parent) {
    setTextFormat(Qt::PlainText);
    // The lines are broken here, so that the last one that fits can carry the ellipsis.
    setWordWrap(false);
}

void ElidedParagraph::set_full_text(const QString& text) {
    if (text == full_text_) return;
    full_text_ = text;
    updateGeometry();
    _refit();
}

QSize ElidedParagraph::sizeHint() const {
    const int vertical_frame = height() - contentsRect().height() + 2 * margin();
    const int horizontal_frame = width() - contentsRect().width() + 2 * margin();
    const int wrap_width = width() - horizontal_frame;
    const QFontMetrics metrics(font());
    int widest = 0;
    for (const QString& line : full_text_.split(QLatin1Char('\n')))
        widest = std::max(widest, metrics.horizontalAdvance(line));
    const int wrapped = text_display::wrapped_height(full_text_, font(), wrap_width);
    return QSize(std::min(widest, std::max(wrap_width, 1)) + horizontal_frame,
                 std::max(wrapped, metrics.lineSpacing()) + vertical_frame);
}

QSize ElidedParagraph::minimumSizeHint() const {
    const int vertical_frame = height() - contentsRect().height() + 2 * margin();
    const QFontMetrics metrics(font());
    return QSize(metrics.horizontalAdvance(ELLIPSIS), metrics.lineSpacing() + vertical_frame);
}

bool ElidedParagraph::event(QEvent* event) {
    const bool handled = QLabel::event(event);
    if (changes_the_font(event)) updateGeometry();
    if (changes_the_font(event) || event->type() == QEvent::Show) _refit();
    return handled;
}

void ElidedParagraph::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    // Its height follows the width it wraps at.
    if (event->size().width() != event->oldSize().width()) updateGeometry();
    _refit();
}

void ElidedParagraph::_refit() {
    const QRect area = contentsRect().adjusted(margin(), margin(), -margin(), -margin());
    const text_display::FittedText fitted = isVisible()
                                                ? text_display::fit_lines(full_text_, font(), area.size())
                                                : text_display::FittedText{full_text_, font(), false};
    show_tool_tip(this, fitted.shortened ? text_display::plain_tool_tip(full_text_) : QString());
    if (text() != fitted.text) QLabel::setText(fitted.text);
}

}  // namespace mossgate
