// AdCarousel: the banner strip of the service's ads, one clickable page at a time, each for its own time.
#pragma once

#include <QResizeEvent>
#include <QStackedWidget>
#include <QString>
#include <QTimer>
#include <QWidget>
#include <vector>

#include "mossgate/json.h"

namespace mossgate {

class AdCarousel : public QWidget {
    Q_OBJECT
public:
    explicit AdCarousel(QWidget* parent = nullptr);

    // Replaces every page: one per ad record, or a hidden carousel holding the placeholder when there are
    // none; the rotation starts again at the first ad.
    void set_ads(const std::vector<Json>& ads, const QString& placeholder_text);
    // Keeps the 320:50 shape at the current width, never lower than 50.
    void _sync_height_for_width();
    // The timer's step: the next page (the first after the last), for its own display time.
    void _next();
    // Starts the timer with the display time of the page shown.
    void _restart_timer();

    int aspect_width() const { return aspect_width_; }
    int aspect_height() const { return aspect_height_; }
    QTimer* timer() const { return timer_; }
    const std::vector<Json>& ads() const { return ads_; }
    QStackedWidget* stack() const { return stack_; }

signals:
    // The record of the clicked page, as it is held in ads().
    void ad_clicked(const mossgate::Json& ad);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    int aspect_width_ = 320;
    int aspect_height_ = 50;
    QTimer* timer_;
    std::vector<Json> ads_;
    QStackedWidget* stack_;
};

}  // namespace mossgate
