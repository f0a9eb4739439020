// RoundedProgressBar: a progress bar painted as a pill, a grey track with a two-colour gradient fill; no
// text.
#pragma once

#include <QColor>
#include <QProgressBar>
#include <QString>

#include "mossgate/ui/ui_guard.h"

namespace mossgate {

class RoundedProgressBar : public QProgressBar {
    Q_OBJECT
public:
    explicit RoundedProgressBar(QWidget* parent = nullptr);

    // The fill's gradient from `start` (left end) to `end` (right end of the fill); an empty `end` gives a
    // fill of one colour.
    void set_fill_gradient(const QString& start, const QString& end = QString());

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor background_color_;
    QColor start_color_;
    QColor end_color_;
};

}  // namespace mossgate
