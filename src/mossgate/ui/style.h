// Colours shared by several widgets, the window and the dialogs.
#pragma once

#include <QString>
#include <QtGlobal>
#include <optional>
#include <utility>

#include "mossgate/ui/ui_guard.h"

namespace mossgate::style {

// The window's common text colour.
extern const QString TEXT_COLOR;
// Dark ink of glyphs and list texts.
extern const QString INK_COLOR;
// Secondary texts and marks.
extern const QString MUTED_TEXT_COLOR;
// Light grey fill of pills and hovered rows.
extern const QString SOFT_FILL_COLOR;

// How a node's latency reads on its card and in the summary: the text and its colour. Nothing known shows
// "--", a failed test "-1", a measurement its milliseconds, coloured by how slow it is.
std::pair<QString, QString> latency_text_and_color(std::optional<qint64> latency_ms);

}  // namespace mossgate::style
