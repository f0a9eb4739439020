/*
 * Defines the shared colour strings and maps a latency to its text and colour, testing in order
 * for unknown, failed, and then the two upper bounds.
 */
#include "mossgate/ui/style.h"

#include "mossgate/constants.h"

namespace mossgate::style {

const QString TEXT_COLOR = QStringLiteral("#0f172a");
const QString INK_COLOR = QStringLiteral("#111827");
const QString MUTED_TEXT_COLOR = QStringLiteral("#64748b");
const QString SOFT_FILL_COLOR = QStringLiteral("#f3f4f6");

std::pair<QString, QString> latency_text_and_color(std::optional<qint64> latency_ms) {
    if (!latency_ms) return {QStringLiteral("--"), QStringLiteral("#7f8c8d")};
    const qint64 ms = *latency_ms;
    if (ms < 0) return {QStringLiteral("-1"), QStringLiteral("#ff4d4f")};
    const QString text = QString::number(ms) + QStringLiteral("ms");
    // Both bounds are inclusive, and the order of the tests relies on LATENCY_GREEN_MAX being the
    // smaller.
    if (ms <= LATENCY_GREEN_MAX) return {text, QStringLiteral("#2ecc71")};
    if (ms <= LATENCY_ORANGE_MAX) return {text, QStringLiteral("#ff9f1a")};
    return {text, QStringLiteral("#ff4d4f")};
}

}  // namespace mossgate::style
