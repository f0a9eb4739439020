// AnimatedButton: a push button that can play a short press bounce around its own centre.
#pragma once

#include <QPointer>
#include <QPushButton>
#include <QSequentialAnimationGroup>
#include <functional>

#include "mossgate/ui/ui_guard.h"

namespace mossgate {

class AnimatedButton : public QPushButton {
    Q_OBJECT
public:
    using QPushButton::QPushButton;

    // Called after every geometry step of a bounce and once more when it has finished; an empty function
    // clears it. A running bounce keeps the callback it started with.
    void set_geometry_change_callback(std::function<void()> callback);

    // bounce() with the default scale.
    void flash();

    // Shrinks the button around its centre in 52 ms and restores the geometry it had at the start in 82 ms;
    // a bounce during a bounce starts from the momentary geometry and rests where the running one would.
    // Returns at once; a button without area does nothing.
    void bounce(double scale = 0.94);

    // The group of the latest bounce while it runs; a finished group is released.
    QSequentialAnimationGroup* bounce_group() const { return bounce_group_; }

private:
    QPointer<QSequentialAnimationGroup> bounce_group_;
    std::function<void()> geometry_change_callback_;
};

}  // namespace mossgate
