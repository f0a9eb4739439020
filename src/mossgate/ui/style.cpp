#include "mossgate/ui/style.h"

namespace mossgate::style {

const QString TEXT_COLOR = QStringLiteral("#0f172a");
const QString INK_COLOR = QStringLiteral("#111827");
const QString MUTED_TEXT_COLOR = QStringLiteral("#64748b");
const QString SOFT_FILL_COLOR = QStringLiteral("#f3f4f6");

}  // namespace mossgate::style
