/*
 * Paints a progress bar as a rounded track with a gradient fill growing from the left. Value and
 * range are read from QProgressBar at each paint; the colours are kept here, and changing them
 * schedules a repaint.
 */
#include "mossgate/ui/widgets/rounded_progress_bar.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>

namespace mossgate {

RoundedProgressBar::RoundedProgressBar(QWidget* parent)
    : QProgressBar(parent),
      background_color_(QColor::fromString("#e5e7eb")),
      start_color_(QColor::fromString("#22c55e")),
      end_color_(QColor::fromString("#16a34a")) {
    setTextVisible(false);
}

void RoundedProgressBar::set_fill_gradient(const QString& start, const QString& end) {
    start_color_ = QColor::fromString(start);
    // Without an end colour the fill is one solid colour.
    end_color_ = QColor::fromString(end.isEmpty() ? start : end);
    update();
}

void RoundedProgressBar::paintEvent(QPaintEvent*) {
    // The base class's painting (and its text) is replaced entirely.
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF track(0.5, 0.5, width() - 1.0, height() - 1.0);
    const double radius = track.height() / 2.0;
    painter.setPen(Qt::NoPen);
    painter.setBrush(background_color_);
    painter.drawRoundedRect(track, radius, radius);

    // An empty or inverted range paints full.
    double ratio = 1.0;
    if (maximum() > minimum()) {
        // Converted to double before subtracting, so a very wide range cannot overflow int. In 0
        // to 200 a value of 50 gives 0.25; a reset bar's value lies below the minimum and is
        // clamped to 0, leaving the bare track.
        ratio = (static_cast<double>(value()) - minimum()) / (static_cast<double>(maximum()) - minimum());
    }
    ratio = std::clamp(ratio, 0.0, 1.0);
    if (ratio <= 0.0) return;

    const double fill_width = std::max(1.0, track.width() * ratio);
    const QRectF fill(track.left(), track.top(), fill_width, track.height());
    QPainterPath clip;
    clip.addRoundedRect(track, radius, radius);
    // A narrow fill has smaller corners than the track and would stick out of its round end: at
    // 200 x 20 and 1% the fill is 1.99 wide with radius 0.995, against the track's 9.5.
    painter.setClipPath(clip);
    // The gradient spans the fill alone, so the end colour sits at the fill's right end.
    QLinearGradient gradient(fill.topLeft(), fill.topRight());
    gradient.setColorAt(0.0, start_color_);
    gradient.setColorAt(1.0, end_color_);
    painter.setBrush(gradient);
    const double fill_radius = std::min(radius, fill_width / 2.0);
    painter.drawRoundedRect(fill, fill_radius, fill_radius);
}

}  // namespace mossgate
