// How texts are shown in boxes of fixed size: made to fit (smaller down to a floor, then elided), tool tips
// that always read as plain text, and left-to-right isolates for numbers and addresses in Persian texts.
#pragma once

#include <QFont>
#include <QSize>
#include <QString>
#include <Qt>

#include "mossgate/ui/ui_guard.h"

namespace mossgate::text_display {

// Unicode's left-to-right isolate and the mark that ends it: a number, date, size or address inside them
// keeps its order in a right-to-left sentence.
inline constexpr char16_t LEFT_TO_RIGHT_ISOLATE = u'\u2066';
inline constexpr char16_t POP_DIRECTIONAL_ISOLATE = u'\u2069';

// `text` inside a left-to-right isolate.
QString left_to_right(const QString& text);

// A text as shown in its box.
struct FittedText {
    QString text;            // the whole text, or the text elided
    QFont font;              // the font it is drawn in
    bool shortened = false;  // drawn smaller than asked, or elided: the whole text belongs in the tool tip
};

// `text` in `font` if it fits `room` pixels across; otherwise at the largest pixel size down to
// `smallest_px` at which it fits; otherwise at `smallest_px`, elided by `elide`. `kept`, when the text holds
// it (a countdown), is never elided: the text before it is shortened first, then the text after it.
FittedText fit_line(const QString& text, const QFont& font, int room, int smallest_px,
                    Qt::TextElideMode elide, const QString& kept = QString());

// `text` wrapped at word boundaries (or anywhere, for a word wider than the box) into lines of `room`
// width; when they are more than `room` holds, the lines that fit, the last one elided at its end. Line
// breaks of the text are kept. The font stays as given.
FittedText fit_lines(const QString& text, const QFont& font, QSize room);

// The height that `fit_lines` needs for the whole of `text` at `width`.
int wrapped_height(const QString& text, const QFont& font, int width);

// A tool tip reads rich text when its text looks like markup; this one always reads as `text` itself.
QString plain_tool_tip(const QString& text);

}  // namespace mossgate::text_display
