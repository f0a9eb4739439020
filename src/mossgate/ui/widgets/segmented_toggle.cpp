/*
 * Draws a two-way switch from three layers: the track frame at the bottom, the thumb above it and
 * two transparent buttons on top, through which the thumb shows. current_value_ is the one piece
 * of state, and thumb position, checked button and text colours are derived from it in
 * _update_visual. A click goes through _emit_change, which slides the thumb and emits changed;
 * set_value takes the same path to the visuals without the signal.
 */
#include "mossgate/ui/widgets/segmented_toggle.h"

#include <QEasingCurve>
#include <QHBoxLayout>

#include "mossgate/ui/style.h"

namespace mossgate {

namespace {

constexpr int TOGGLE_WIDTH = 224;
constexpr int TOGGLE_HEIGHT = 62;
constexpr int SLIDE_MS = 240;

const QString SEGMENT_SHEET = QStringLiteral(
    "QPushButton { background: transparent; border: none; border-radius: 16px; font-size: 15px; font-weight: "
    "700; padding: 0 10px; }");
const QString TRACK_SHEET = QStringLiteral(
    "QFrame#segmentTrack { background: rgba(236, 241, 247, 0.98); border: 1px solid rgba(220, 228, 239, "
    "0.95); border-radius: 22px;}");
const QString THUMB_SHEET = QStringLiteral(
    "QFrame#segmentThumb { background: qlineargradient(x1:0, y1:0, x2:1, y2:1, stop:0 #9cc3ff, stop:1 "
    "#6ea4ff); border: none; border-radius: 22px;}");

// Both rules select QPushButton but set different properties, so the colour adds to the shared
// look instead of replacing it.
QString segment_sheet(const QString& color) {
    return SEGMENT_SHEET + QStringLiteral(" QPushButton { color: ") + color + QStringLiteral("; }");
}

}  // namespace

SegmentedToggle::SegmentedToggle(const QString& left_value, const QString& right_value, QWidget* parent)
    : QWidget(parent), left_value_(left_value), right_value_(right_value), current_value_(left_value) {
    // Comes before the children, since the track takes its geometry from rect() just below.
    setFixedSize(TOGGLE_WIDTH, TOGGLE_HEIGHT);
    setAttribute(Qt::WA_StyledBackground, true);

    track_ = new QFrame(this);
    track_->setGeometry(rect());
    track_->setObjectName(QStringLiteral("segmentTrack"));
    thumb_ = new QFrame(this);
    thumb_->setObjectName(QStringLiteral("segmentThumb"));
    // New siblings are stacked on top of older ones, so the buttons made further down cover the
    // thumb and receive the clicks.
    track_->lower();

    thumb_shadow_ = new QGraphicsDropShadowEffect(thumb_);
    thumb_shadow_->setBlurRadius(18);
    thumb_shadow_->setOffset(0, 4);
    thumb_shadow_->setColor(QColor(74, 144, 255, 70));
    thumb_->setGraphicsEffect(thumb_shadow_);

    // Only the buttons join the layout. The track and thumb are placed by hand, as a layout would
    // overwrite the geometry that the animation sets.
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    left_button_ = new QPushButton(this);
    right_button_ = new QPushButton(this);
    for (QPushButton* button : {left_button_, right_button_}) {
        button->setCheckable(true);
        // Exclusive, so a click on the current segment leaves it checked instead of toggling it off.
        button->setAutoExclusive(true);
        button->setCursor(Qt::PointingHandCursor);
        button->setMinimumHeight(TOGGLE_HEIGHT);
        button->setFlat(true);
        layout->addWidget(button);
    }
    // clicked comes from a press, not from setChecked, so _update_visual can set the checked
    // states without ending up here again.
    connect(left_button_, &QPushButton::clicked, this, [this] { _emit_change(left_value_); });
    connect(right_button_, &QPushButton::clicked, this, [this] { _emit_change(right_value_); });

    animation_ = new QPropertyAnimation(thumb_, "geometry", this);
    animation_->setDuration(SLIDE_MS);
    animation_->setEasingCurve(QEasingCurve::OutCubic);

    _update_visual(false);
}

void SegmentedToggle::set_labels(const QString& left_text, const QString& right_text) {
    left_button_->setText(left_text);
    right_button_->setText(right_text);
}

void SegmentedToggle::set_value(const QString& value, bool animated) {
    if (value != left_value_ && value != right_value_) return;
    // Runs for the current value too: without animation, that ends a slide still under way and
    // puts the thumb in place at once.
    current_value_ = value;
    _update_visual(animated);
}

void SegmentedToggle::_emit_change(const QString& value) {
    if (value == current_value_) return;
    // Stored before the signal goes out, so a slot that reads current_value() gets the new value.
    current_value_ = value;
    _update_visual(true);
    emit changed(value);
}

QRect SegmentedToggle::_thumb_rect() const {
    // At the width of 224 each half is 112. The right half takes the remainder, so an odd width
    // such as 225 gives 112 and 113 with no gap.
    const int half = width() / 2;
    if (current_value_ == left_value_) return QRect(0, 0, half, height());
    return QRect(half, 0, width() - half, height());
}

void SegmentedToggle::_update_visual(bool animated) {
    const QRect target = _thumb_rect();
    // A slide still running would go on moving the thumb after a direct placement. Stopped midway,
    // the thumb keeps its position, from which the next slide starts.
    animation_->stop();
    if (animated) {
        animation_->setStartValue(thumb_->geometry());
        animation_->setEndValue(target);
        animation_->start();
    } else {
        thumb_->setGeometry(target);
    }
    const bool left_active = current_value_ == left_value_;
    // The segments are exclusive: checking the current one unchecks the other.
    (left_active ? left_button_ : right_button_)->setChecked(true);
    (left_active ? right_button_ : left_button_)->setChecked(false);
    left_button_->setStyleSheet(segment_sheet(left_active ? style::TEXT_COLOR : style::MUTED_TEXT_COLOR));
    right_button_->setStyleSheet(segment_sheet(left_active ? style::MUTED_TEXT_COLOR : style::TEXT_COLOR));
    track_->setStyleSheet(TRACK_SHEET);
    thumb_->setStyleSheet(THUMB_SHEET);
}

void SegmentedToggle::resizeEvent(QResizeEvent* event) {
    track_->setGeometry(rect());
    _update_visual(false);
    QWidget::resizeEvent(event);
}

}  // namespace mossgate
