#include "mossgate/ui/widgets/animated_button.h"

#include <QEasingCurve>
#include <QPropertyAnimation>
#include <algorithm>
#include <climits>
#include <cmath>

namespace mossgate {

namespace {

constexpr int BOUNCE_DOWN_MS = 52;
constexpr int BOUNCE_UP_MS = 82;
constexpr int MIN_BOUNCE_INSET = 2;
constexpr char RESTING_GEOMETRY[] = "restingGeometry";

// How far each edge moves in. The product is kept in this order so that 100 px at 0.9 gives 4, as the
// double arithmetic does; a value outside the int range (absurd scales) must not reach the conversion.
int bounce_inset(int size, double scale) {
    const double amount = (1.0 - scale) * size / 2.0;
    if (!std::isfinite(amount) || amount <= 0.0) return MIN_BOUNCE_INSET;
    return std::max(MIN_BOUNCE_INSET, static_cast<int>(std::min(amount, static_cast<double>(INT_MAX))));
}

}  // namespace

void AnimatedButton::set_geometry_change_callback(std::function<void()> callback) {
    geometry_change_callback_ = std::move(callback);
}

void AnimatedButton::flash() {
    bounce();
}

void AnimatedButton::bounce(double scale) {
    const QRect current = geometry();
    if (current.width() <= 0 || current.height() <= 0) return;
    // Qt stops a running bounce when the next one takes over the geometry; that one must still come to rest
    // where the first began, or quick presses would leave the button part-shrunk for good.
    QRect rect = current;
    if (!bounce_group_.isNull() && bounce_group_->state() == QAbstractAnimation::Running) {
        rect = bounce_group_->property(RESTING_GEOMETRY).toRect();
    }
    const int dx = bounce_inset(rect.width(), scale);
    const int dy = bounce_inset(rect.height(), scale);
    const QRect smaller = rect.adjusted(dx, dy, -dx, -dy);

    auto* group = new QSequentialAnimationGroup(this);
    auto* down = new QPropertyAnimation(this, "geometry", this);
    down->setDuration(BOUNCE_DOWN_MS);
    down->setStartValue(current);
    down->setEndValue(smaller);
    down->setEasingCurve(QEasingCurve::OutCubic);
    auto* up = new QPropertyAnimation(this, "geometry", this);
    up->setDuration(BOUNCE_UP_MS);
    up->setStartValue(smaller);
    up->setEndValue(rect);
    up->setEasingCurve(QEasingCurve::OutCubic);

    if (const auto callback = geometry_change_callback_) {
        connect(down, &QVariantAnimation::valueChanged, group, [callback] { callback(); });
        connect(up, &QVariantAnimation::valueChanged, group, [callback] { callback(); });
        connect(group, &QAbstractAnimation::finished, group, [callback] { callback(); });
    }
    group->setProperty(RESTING_GEOMETRY, rect);
    group->addAnimation(down);
    group->addAnimation(up);
    bounce_group_ = group;
    // Every press makes a new group; releasing finished ones keeps a long session from piling them up.
    group->start(QAbstractAnimation::DeleteWhenStopped);
}

}  // namespace mossgate
