/*
 * Draws an arc whose start angle a repeating timer advances; start() and stop() control the timer
 * and the visibility together, and paintEvent only reads the angle.
 */
#include "mossgate/ui/widgets/spinner_glyph.h"

#include <QPainter>
#include <QPen>

namespace mossgate {

namespace {

constexpr int TICK_MS = 45;
constexpr int STEP_DEGREES = 28;
constexpr int ARC_SPAN_DEGREES = 280;
constexpr int SIDE = 18;
constexpr char ARC_COLOR[] = "#2563eb";

}  // namespace

SpinnerGlyph::SpinnerGlyph(QWidget* parent) : QWidget(parent), timer_(new QTimer(this)) {
    connect(timer_, &QTimer::timeout, this, &SpinnerGlyph::_tick);
    setFixedSize(SIDE, SIDE);
    setAttribute(Qt::WA_TransparentForMouseEvents, true);
}

void SpinnerGlyph::start() {
    if (!timer_->isActive()) timer_->start(TICK_MS);
    show();
}

void SpinnerGlyph::stop() {
    timer_->stop();
    hide();
}

void SpinnerGlyph::_tick() {
    // Wraps within one turn: from 336 the next step gives 364, which becomes 4.
    angle_ = (angle_ + STEP_DEGREES) % 360;
    update();
}

void SpinnerGlyph::paintEvent(QPaintEvent* event) {
    QWidget::paintEvent(event);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The inset of 3 keeps the 2.2 wide stroke inside the widget.
    const QRectF rect(3, 3, width() - 6, height() - 6);
    painter.setPen(QPen(QColor::fromString(ARC_COLOR), 2.2, Qt::SolidLine, Qt::RoundCap));
    // drawArc counts in sixteenths of a degree, so the span is 4480.
    painter.drawArc(rect, angle_ * 16, ARC_SPAN_DEGREES * 16);
}

}  // namespace mossgate
