// Small text helpers shared by every module: the one trimming rule and the UTF-8 boundary.
#pragma once

#include <QByteArray>
#include <QString>
#include <string>
#include <string_view>

namespace mossgate {

// Removes leading and trailing Unicode white space (spaces, tabs, line breaks and the like).
QString strip(const QString& text);
// The same on UTF-8 bytes; ASCII white space only (the only white space a byte string can hold safely).
std::string strip(std::string_view text);

// Text fields are QString; JSON holds UTF-8 std::string. These are the only two crossings; both keep every
// character, a leading byte-order mark included.
std::string to_utf8(const QString& text);
QString from_utf8(std::string_view bytes);

// True when the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// One line of a child's output without the terminal's control sequences (colours, erasing, cursor moves,
// titles): the form in which the lines of the core and of the speed-test tool are kept, passed on and logged.
QByteArray strip_terminal_controls(const QByteArray& line);

}  // namespace mossgate
