/*
 * Dims a widget at once and animates it back to full opacity, reusing one effect and one
 * animation.
 */
#include "mossgate/ui/widgets/fade_effect.h"

#include <QWidget>

namespace mossgate {

namespace {

constexpr double PULSE_LOW_OPACITY = 0.72;
constexpr int PULSE_MS = 180;

}  // namespace

void FadeWidgetMixin::_init_fade_effect() {
    auto* widget = dynamic_cast<QWidget*>(this);
    if (widget == nullptr) return;
    opacity_effect_ = new QGraphicsOpacityEffect(widget);
    opacity_effect_->setOpacity(1.0);
    // The widget now owns the effect; installing another deletes this one, and pulse() then does
    // nothing.
    widget->setGraphicsEffect(opacity_effect_);
    // No easing curve: the fade back is linear.
    fade_animation_ = new QPropertyAnimation(opacity_effect_, "opacity", widget);
    fade_animation_->setDuration(PULSE_MS);
}

void FadeWidgetMixin::pulse() {
    if (opacity_effect_.isNull() || fade_animation_.isNull()) return;
    // start() is ignored while the animation runs, so without this stop a second pulse would not
    // restart.
    fade_animation_->stop();
    opacity_effect_->setOpacity(PULSE_LOW_OPACITY);
    fade_animation_->setStartValue(PULSE_LOW_OPACITY);
    fade_animation_->setEndValue(1.0);
    fade_animation_->start();
}

}  // namespace mossgate
