// FadeWidgetMixin: gives a widget class an opacity pulse (down to 72 %, back to full in 180 ms).
#pragma once

#include <QGraphicsOpacityEffect>
#include <QPointer>
#include <QPropertyAnimation>

#include "mossgate/ui/ui_guard.h"

namespace mossgate {

// Mixed in behind the widget base: class Card : public QFrame, public FadeWidgetMixin.
class FadeWidgetMixin {
public:
    virtual ~FadeWidgetMixin() = default;

    // Plays one pulse; a pulse during a running one starts again from 0.72. Does nothing before
    // _init_fade_effect has run.
    virtual void pulse();

protected:
    // Installs the opacity effect and its animation on the widget this mixin is part of; call once.
    void _init_fade_effect();

    QPointer<QGraphicsOpacityEffect> opacity_effect_;
    QPointer<QPropertyAnimation> fade_animation_;
};

}  // namespace mossgate
