// SpinnerGlyph: an 18 x 18 busy indicator, a blue arc of 280 degrees that turns while started.
#pragma once

#include <QTimer>
#include <QWidget>

#include "mossgate/ui/ui_guard.h"

namespace mossgate {

class SpinnerGlyph : public QWidget {
    Q_OBJECT
public:
    explicit SpinnerGlyph(QWidget* parent = nullptr);

    // Starts turning (a running spinner keeps its phase) and shows the widget. Runs until stop(), also
    // while an ancestor is hidden.
    void start();
    // Stops turning and hides the widget; the angle is kept for the next start.
    void stop();
    // One step of the turn: 28 degrees counter-clockwise.
    void _tick();

    int angle() const { return angle_; }
    bool is_running() const { return timer_->isActive(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int angle_ = 0;
    QTimer* timer_;
};

}  // namespace mossgate
