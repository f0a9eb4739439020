// Qt's own texts (the standard buttons of message boxes and dialogs) in the program's language.
#pragma once

#include <QString>

namespace mossgate {

// Has the application show Qt's own texts in `language` ("en", "zh-CN" or "fa"): installs Qt's catalogue of
// that language from Qt's translations folder in place of the one installed before; English needs none. A
// catalogue that is not installed leaves Qt's English texts, with a warning. The application's layout
// direction is left to right whichever catalogue is loaded.
void use_qt_translations(const QString& language);

}  // namespace mossgate
