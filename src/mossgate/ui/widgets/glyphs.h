// PowerGlyph and MenuGlyph: hand-painted icons laid over buttons; mouse events pass through to the button.
#pragma once

#include <QColor>
#include <QString>
#include <QWidget>

#include "mossgate/ui/ui_guard.h"

namespace mossgate {

// The power symbol: an open ring with a vertical stroke through its gap at the top.
class PowerGlyph : public QWidget {
    Q_OBJECT
public:
    explicit PowerGlyph(QWidget* parent = nullptr);

    // Repaints also when the colour did not change.
    void set_color(const QColor& color);
    void set_color(const QString& color);
    void set_color(const char* color) { set_color(QString::fromUtf8(color)); }
    QColor color() const { return color_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor color_;
};

// Three horizontal bars.
class MenuGlyph : public QWidget {
    Q_OBJECT
public:
    explicit MenuGlyph(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor color_;
};

}  // namespace mossgate
