// Colours shared by several widgets, the window and the dialogs.
#pragma once

#include <QString>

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

}  // namespace mossgate::style
