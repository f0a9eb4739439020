/*
 * Draws two icons as strokes whose places are fractions of the widget's current width and height,
 * so no measure is kept between paints. A new colour for the power icon is stored and a repaint
 * scheduled; the next paintEvent picks it up. The menu icon takes its colour once, at
 * construction.
 */
#include "mossgate/ui/widgets/glyphs.h"

#include <QPainter>
#include <QPen>
#include <algorithm>

#include "mossgate/ui/style.h"

namespace mossgate {

namespace {

constexpr char MENU_GLYPH_COLOR[] = "#1f2937";

}  // namespace

PowerGlyph::PowerGlyph(QWidget* parent) : QWidget(parent), color_(QColor::fromString(style::INK_COLOR)) {
    setAttribute(Qt::WA_TransparentForMouseEvents, true);
}

void PowerGlyph::set_color(const QColor& color) {
    color_ = color;
    update();
}

void PowerGlyph::set_color(const QString& color) {
    set_color(QColor::fromString(color));
}

void PowerGlyph::paintEvent(QPaintEvent* event) {
    QWidget::paintEvent(event);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Measures come from the current size at every paint, so the glyph follows its button's bounce.
    const int size = std::min(width(), height());
    painter.translate(0, -size * 0.04);
    // Truncated to whole pixels and never under 4: a size of 100 gives 7 (from 7.5), a size of 40
    // gives 4 instead of 3.
    const int pen_width = std::max(4, static_cast<int>(size * 0.075));
    painter.setPen(QPen(color_, pen_width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.setBrush(Qt::NoBrush);
    const double diameter = size * 0.5;
    const QRectF rect((width() - diameter) / 2.0, (height() - diameter) / 2.0 + size * 0.06, diameter,
                      diameter);
    // From 128 degrees on through 284 degrees: a gap of 76 degrees centred on the top.
    painter.drawArc(rect, 128 * 16, 284 * 16);
    const double center_x = width() / 2.0;
    // The stroke starts above the ring and stops short of its centre. In a 100 x 100 widget the
    // ring spans 31 to 81 and the stroke 25 to 44, all then moved up 4 by the translation.
    const double line_top = rect.top() - size * 0.06;
    const double line_bottom = rect.center().y() - size * 0.12;
    painter.drawLine(QPointF(center_x, line_top), QPointF(center_x, line_bottom));
}

MenuGlyph::MenuGlyph(QWidget* parent) : QWidget(parent), color_(QColor::fromString(MENU_GLYPH_COLOR)) {
    setAttribute(Qt::WA_TransparentForMouseEvents, true);
}

void MenuGlyph::paintEvent(QPaintEvent* event) {
    QWidget::paintEvent(event);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPen pen(color_, 2.6, Qt::SolidLine, Qt::RoundCap);
    painter.setPen(pen);
    const double left = width() * 0.26;
    const double right = width() * 0.74;
    // The same fractions as the bars' ends, so the three bars fill a centred box of 48% each way.
    for (const double ratio : {0.26, 0.5, 0.74}) {
        const double y = height() * ratio;
        painter.drawLine(QPointF(left, y), QPointF(right, y));
    }
}

}  // namespace mossgate
