// Helpers of the widget tests: render offscreen, sample pixels, click through the window as a user would.
#pragma once

#include <QAbstractAnimation>
#include <QAbstractEventDispatcher>
#include <QColor>
#include <QImage>
#include <QLabel>
#include <QObject>
#include <QPoint>
#include <QRect>
#include <QTest>
#include <QTextDocument>
#include <QWidget>
#include <QWindow>
#include <cstdlib>

#include "mossgate/ui/widgets/flag_icons.h"

namespace widget_test {

// The widget as it looks on screen (style sheets, effects and children included).
inline QImage render(QWidget& widget) {
    return widget.grab().toImage().convertToFormat(QImage::Format_ARGB32);
}

// Close enough to `expected` in every channel, for antialiased edges and gradients.
inline bool near(QColor actual, QColor expected, int tolerance = 12) {
    return std::abs(actual.red() - expected.red()) <= tolerance &&
           std::abs(actual.green() - expected.green()) <= tolerance &&
           std::abs(actual.blue() - expected.blue()) <= tolerance;
}

inline QColor pixel(const QImage& image, int x, int y) {
    return image.pixelColor(x, y);
}

// Whether some pixel of `area` is near `color`.
inline bool any_near(const QImage& image, QRect area, QColor color, int tolerance = 24) {
    area = area.intersected(image.rect());
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            if (near(image.pixelColor(x, y), color, tolerance)) return true;
        }
    }
    return false;
}

// Pixels of `area` darker than `limit` in every channel: glyph ink on a light background.
inline int dark_pixels(const QImage& image, QRect area, int limit = 110) {
    area = area.intersected(image.rect());
    int count = 0;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (c.alpha() > 0 && c.red() < limit && c.green() < limit && c.blue() < limit) ++count;
        }
    }
    return count;
}

// A press and release delivered to the window at `pos` of `widget`, so Qt picks the receiver itself:
// children that let mouse events through are skipped as they would be for a real click.
inline void click_through_window(QWidget& widget, QPoint pos, Qt::MouseButton button = Qt::LeftButton) {
    QWidget* top = widget.window();
    QTest::mouseClick(top->windowHandle(), button, Qt::NoModifier, widget.mapTo(top, pos));
}

// Timers registered for `root` or any object below it, and its running animations: what would wake an idle
// window.
inline int live_timers(QObject& root) {
    auto* dispatcher = QAbstractEventDispatcher::instance();
    int count = static_cast<int>(dispatcher->registeredTimers(&root).size());
    for (QObject* child : root.findChildren<QObject*>()) {
        count += static_cast<int>(dispatcher->registeredTimers(child).size());
    }
    return count;
}

inline int running_animations(QObject& root) {
    int count = 0;
    for (QAbstractAnimation* animation : root.findChildren<QAbstractAnimation*>()) {
        if (animation->state() == QAbstractAnimation::Running) ++count;
    }
    return count;
}

// Flag downloads that never leave this machine, not even one that outlives its test: the address refuses
// connections.
inline mossgate::FlagIconProvider::Options local_flag_options() {
    mossgate::FlagIconProvider::Options options;
    options.url_template = QStringLiteral("https://127.0.0.1:1/w80/{code}.png");
    return options;
}

// What a tool tip shows.
inline QString tool_tip_reads(const QString& tip) {
    QTextDocument shown;
    if (Qt::mightBeRichText(tip)) {
        shown.setHtml(tip);
    } else {
        shown.setPlainText(tip);
    }
    return shown.toPlainText();
}

// The tool tip that shows when the mouse rests on the middle of `label`: that of the widget that takes the
// mouse there, or of the nearest widget around it that has one.
inline QString shown_tool_tip(const QLabel& label) {
    QWidget* window = label.window();
    QWidget* under = window->childAt(label.mapTo(window, label.rect().center()));
    for (QWidget* widget = under; widget != nullptr; widget = widget->parentWidget()) {
        if (!widget->toolTip().isEmpty()) return widget->toolTip();
    }
    return {};
}

}  // namespace widget_test
