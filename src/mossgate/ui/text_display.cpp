/*
 * Fits text into fixed boxes by measuring it with font metrics. A single line is shrunk pixel by
 * pixel and then elided, while a paragraph is wrapped and cut after the last line that fits. The
 * paragraph fit and the height query share the same wrapping and measuring helpers, so a box of
 * the queried height holds the whole text. Nothing here keeps state between calls.
 */
#include "mossgate/ui/text_display.h"

#include <QFontInfo>
#include <QFontMetrics>
#include <QStringList>
#include <QTextDocument>
#include <QTextLayout>
#include <QTextOption>
#include <algorithm>

namespace mossgate::text_display {

namespace {

const QString ELLIPSIS(QChar(0x2026));

// All three isolates end with the same U+2069, so elide_keeping looks for a single closing mark.
bool starts_isolate(QChar c) {
    return c == QChar(0x2066) || c == QChar(0x2067) || c == QChar(0x2068);
}

// `text` elided to `room` by `elide`, except for `kept` (with an isolate around it), which stays whole: the
// text before it gives way first, from its end, then the text after it.
QString elide_keeping(const QString& text, const QFontMetrics& metrics, int room, Qt::TextElideMode elide,
                      const QString& kept) {
    // Only the first occurrence is kept whole; an empty or absent `kept` falls back to ordinary
    // elision.
    qsizetype start = kept.isEmpty() ? -1 : text.indexOf(kept);
    if (start < 0) return metrics.elidedText(text, elide, room);
    qsizetype end = start + kept.size();
    // The isolate marks join the kept part, so that shortening its neighbours cannot remove one
    // mark of the pair and leave the other.
    if (start > 0 && starts_isolate(text.at(start - 1))) --start;
    if (end < text.size() && text.at(end) == QChar(POP_DIRECTIONAL_ISOLATE)) ++end;
    const QString before = text.left(start);
    const QString middle = text.mid(start, end - start);
    const QString after = text.mid(end);
    const auto fits = [&](const QString& candidate) { return metrics.horizontalAdvance(candidate) <= room; };
    // A shortened part keeps the blank that parted it from the kept one.
    const auto shortened = [&](const QString& part, int width, bool blank_after) {
        if (part.isEmpty()) return part;
        QString result = metrics.elidedText(part, Qt::ElideRight, std::max(0, width));
        if (result == part) return result;
        // Too little width can yield an empty result; the ellipsis still shows that something was
        // cut. It may be wider than `width`, which is why the callers measure the joined
        // candidate.
        if (result.isEmpty()) result = ELLIPSIS;
        if (blank_after && part.back().isSpace()) result += QLatin1Char(' ');
        return result;
    };
    const int middle_width = metrics.horizontalAdvance(middle);
    // Widths of separate parts need not add up to the width of the joined text, so the budget
    // drops a pixel at a time until the whole fits. With room 200, middle 60 and after 40 it
    // starts at 100; a negative start skips the loop.
    for (int width = room - middle_width - metrics.horizontalAdvance(after); width >= 0; --width) {
        const QString candidate = shortened(before, width, true) + middle + after;
        if (fits(candidate)) return candidate;
    }
    const QString least_before = shortened(before, 0, true);
    for (int width = room - middle_width - metrics.horizontalAdvance(least_before); width >= 0; --width) {
        const QString candidate = least_before + middle + shortened(after, width, false);
        if (fits(candidate)) return candidate;
    }
    // The kept part is returned even when it alone is wider than the room.
    return middle;
}

// Gives at least one line, since splitting an empty text yields one empty paragraph; fit_lines
// relies on this when it takes the last line.
QStringList wrap(const QString& text, const QFont& font, int width) {
    QStringList lines;
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    QString normalised = text;
    normalised.remove(QLatin1Char('\r'));
    for (const QString& paragraph : normalised.split(QLatin1Char('\n'))) {
        if (paragraph.isEmpty()) {
            lines << QString();
            continue;
        }
        QTextLayout layout(paragraph, font);
        layout.setTextOption(option);
        layout.beginLayout();
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
            // A width of zero or less is taken as one pixel.
            line.setLineWidth(std::max(1, width));
            QString piece = paragraph.mid(line.textStart(), line.textLength());
            while (!piece.isEmpty() && piece.back().isSpace()) piece.chop(1);
            lines << piece;
        }
        layout.endLayout();
    }
    return lines;
}

// The height that lines take when a label draws them.
int lines_height(const QStringList& lines, const QFontMetrics& metrics) {
    if (lines.isEmpty()) return 0;
    // The rectangle is far larger than a label's text, so only the joined line breaks divide it.
    return metrics
        .boundingRect(QRect(0, 0, 100000, 100000), Qt::AlignLeft | Qt::AlignTop,
                      lines.join(QLatin1Char('\n')))
        .height();
}

}  // namespace

QString left_to_right(const QString& text) {
    return QChar(LEFT_TO_RIGHT_ISOLATE) + text + QChar(POP_DIRECTIONAL_ISOLATE);
}

FittedText fit_line(const QString& text, const QFont& font, int room, int smallest_px,
                    Qt::TextElideMode elide, const QString& kept) {
    if (QFontMetrics(font).horizontalAdvance(text) <= room) return {text, font, false};
    // QFontInfo gives a pixel size also for a font that was set in points, where QFont's own
    // pixelSize is -1.
    const int largest = QFontInfo(font).pixelSize();
    // A font already below `smallest_px` is never enlarged: at 10 with a floor of 12, the loop is
    // skipped and the text is elided at 10.
    const int floor = std::min(smallest_px, largest);
    QFont shown = font;
    for (int size = largest - 1; size >= floor; --size) {
        shown.setPixelSize(size);
        if (QFontMetrics(shown).horizontalAdvance(text) <= room) return {text, shown, true};
    }
    shown.setPixelSize(floor);
    return {elide_keeping(text, QFontMetrics(shown), room, elide, kept), shown, true};
}

FittedText fit_lines(const QString& text, const QFont& font, QSize room) {
    const QStringList lines = wrap(text, font, room.width());
    const QFontMetrics metrics(font);
    if (lines_height(lines, metrics) <= room.height()) return {lines.join(QLatin1Char('\n')), font, false};
    // The first line shows even in a box too low for it. The loop stops short of the full count
    // because the whole text has just failed to fit.
    qsizetype capacity = 1;
    while (capacity + 1 < lines.size() && lines_height(lines.mid(0, capacity + 1), metrics) <= room.height())
        ++capacity;
    QStringList shown = lines.mid(0, capacity);
    // The last line that shows ends in an ellipsis, for the lines that do not.
    QString& last = shown.last();
    while (!last.isEmpty() && metrics.horizontalAdvance(last + ELLIPSIS) > room.width()) {
        // A surrogate pair is removed as a whole, so no half character is left before the
        // ellipsis.
        last.chop(last.back().isLowSurrogate() && last.size() > 1 ? 2 : 1);
    }
    last += ELLIPSIS;
    return {shown.join(QLatin1Char('\n')), font, true};
}

int wrapped_height(const QString& text, const QFont& font, int width) {
    return lines_height(wrap(text, font, width), QFontMetrics(font));
}

QString plain_tool_tip(const QString& text) {
    if (!Qt::mightBeRichText(text)) return text;
    // Escaping makes the markup readable as typed, and pre-wrap keeps the blanks and line breaks
    // that rich text would otherwise collapse.
    return QStringLiteral("<p style=\"white-space:pre-wrap\">") + text.toHtmlEscaped() +
           QStringLiteral("</p>");
}

}  // namespace mossgate::text_display
