// SegmentedToggle: a two-segment switch with a sliding thumb that holds one of two fixed text values.
#pragma once

#include <QFrame>
#include <QGraphicsDropShadowEffect>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QRect>
#include <QString>
#include <QWidget>

#include "mossgate/ui/ui_guard.h"

namespace mossgate {

class SegmentedToggle : public QWidget {
    Q_OBJECT
public:
    SegmentedToggle(const QString& left_value, const QString& right_value, QWidget* parent = nullptr);

    // Texts of the two segments; nothing else changes.
    void set_labels(const QString& left_text, const QString& right_text);
    // Shows `value` (one of the two values; anything else is ignored) without emitting `changed`.
    void set_value(const QString& value, bool animated = false);

    QString left_value() const { return left_value_; }
    QString right_value() const { return right_value_; }
    QString current_value() const { return current_value_; }
    QFrame* track() const { return track_; }
    QFrame* thumb() const { return thumb_; }
    QPushButton* left_button() const { return left_button_; }
    QPushButton* right_button() const { return right_button_; }
    QPropertyAnimation* animation() const { return animation_; }

    // The user's choice: moves to `value` and emits `changed`, unless it is already current.
    void _emit_change(const QString& value);
    // Where the thumb belongs for the current value: the left or the right half, full height.
    QRect _thumb_rect() const;
    // Places the thumb (sliding from where it is when `animated`) and restyles the segments.
    void _update_visual(bool animated);

signals:
    void changed(const QString& value);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    QString left_value_;
    QString right_value_;
    QString current_value_;
    QFrame* track_;
    QFrame* thumb_;
    QGraphicsDropShadowEffect* thumb_shadow_;
    QPushButton* left_button_;
    QPushButton* right_button_;
    QPropertyAnimation* animation_;
};

}  // namespace mossgate
