// How GoogleTest shows Qt's text types: a QString that differs prints as its text, not as its UTF-16 code
// units one by one; a QByteArray as its bytes in quotes. Every test file sees these (the test targets
// include this header first), so each comparison prints the same way. GoogleTest finds PrintTo by the
// argument's namespace, which for Qt's types is the global one.
#pragma once

#include <QByteArray>
#include <QString>
#include <iosfwd>

void PrintTo(const QString& text, std::ostream* out);
void PrintTo(const QByteArray& bytes, std::ostream* out);
