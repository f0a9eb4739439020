/*
 * Converts Qt text to std::string for GoogleTest to quote and escape; the explicit size keeps
 * embedded zero bytes.
 */
#include "support/qt_printers.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

void PrintTo(const QString& text, std::ostream* out) {
    *out << ::testing::PrintToString(text.toStdString());
}

void PrintTo(const QByteArray& bytes, std::ostream* out) {
    *out << ::testing::PrintToString(std::string(bytes.constData(), static_cast<std::size_t>(bytes.size())));
}
