// FittedLabel and ElidedParagraph: plain-text labels that never cut their text without an ellipsis. A
// FittedLabel shows one line at the size its style sheet gives when the box is wide enough, else smaller
// down to a floor, else elided; an ElidedParagraph wraps its text and shows the lines its box holds, the
// last one elided. Either carries the whole text as its tool tip once it shows less (a label that lets mouse
// events through hands it to the widget around it that receives them).
#pragma once

#include <QFont>
#include <QLabel>
#include <QString>

#include "mossgate/ui/ui_guard.h"

namespace mossgate {

class FittedLabel : public QLabel {
    Q_OBJECT
public:
    // Below `smallest_px` the text is elided by `elide` (the middle for addresses).
    FittedLabel(int smallest_px, Qt::TextElideMode elide, QWidget* parent = nullptr);

    // Shows `text`, fitted to the label's width while it is on screen, again after every resize. `kept`, a
    // part of the text such as a countdown, is never elided.
    void set_full_text(const QString& text, const QString& kept = QString());
    const QString& full_text() const { return full_text_; }
    // The font the text is drawn in: the style sheet's, or a smaller one.
    QFont shown_font() const { return shown_font_; }

    // As wide as the whole text at the style sheet's size; as narrow as an ellipsis when the box is small.
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    bool event(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void _refit();
    int _horizontal_frame() const;

    int smallest_px_;
    Qt::TextElideMode elide_;
    QString full_text_;
    QString kept_;
    QFont shown_font_;
};

class ElidedParagraph : public QLabel {
    Q_OBJECT
public:
    explicit ElidedParagraph(QWidget* parent = nullptr);

    void set_full_text(const QString& text);
    const QString& full_text() const { return full_text_; }

    // As tall as the whole text wrapped at the current width; as short as one line when room is scarce.
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    bool event(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void _refit();

    QString full_text_;
};

}  // namespace mossgate
