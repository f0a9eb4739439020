#pragma once

// The named conversion rules by which every reader of stored records and received payloads takes a JSON
// value: text conversion, integer conversion, truth value, map copy, list copy and taken as read. A value
// that its rule cannot take throws ConversionError, which fails the whole reader.

#include <QString>
#include <QtGlobal>
#include <stdexcept>
#include <string>
#include <string_view>

#include "mossgate/json.h"
#include "mossgate/optional_text.h"

namespace mossgate {

class ConversionError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Text conversion. A text is itself; an integer its decimal digits; a floating-point number the shortest
// decimal that reads back as the same number (see format_float); true/false "True"/"False"; null "None";
// an array or an object its compact JSON text. Fails only for a value nested more than 100 levels deep,
// which the copying rules below refuse as well.
QString text_conversion(const Json& value);
// The same rule, giving UTF-8 bytes, for readers that keep working on bytes.
std::string text_conversion_utf8(const Json& value);

// Truth value: false for false, null, zero, the empty text, the empty array and the empty object.
bool truth_value(const Json& value);

// Integer conversion: an integer as it is; a floating-point number truncated toward zero; true/false
// 1/0; a text holding a decimal integer (optional sign, white space around it allowed). Everything else,
// and any value outside the signed 64-bit range, throws.
qint64 integer_conversion(const Json& value);
// Integer conversion where a false-like value counts as 0 (so the empty text gives 0 instead of failing).
qint64 integer_or_zero(const Json& value);

// Map copy: a copy of an object, members in the order read; anything else throws.
Json map_copy(const Json& value);
// List copy: a copy of an array; anything else throws.
Json list_copy(const Json& value);

// Equality of JSON values that compares objects as maps: the same members with equal values, in any order.
// (Values of the ordered JSON type otherwise count member order, which is not part of a map's value.)
bool json_equal(const Json& a, const Json& b);

// Taken as read: null gives absent, anything else is kept unchanged.
OptionalText taken_as_read(const Json& value);

// The member `key` of `object`, or nullptr when it is missing; throws when `object` is not an object.
const Json* member(const Json& object, std::string_view key);

// Member readers: a missing member gives `fallback`, any stored value (null included) goes through the rule.
QString read_text(const Json& object, std::string_view key, const QString& fallback = {});
bool read_truth(const Json& object, std::string_view key, bool fallback);
qint64 read_integer_or_zero(const Json& object, std::string_view key);
OptionalText read_taken_as_read(const Json& object, std::string_view key);

// The shortest decimal form of `value` that reads back as the same number: exponent notation ("1e+16",
// "1.5e-05") when the magnitude is at least 1e16 or below 1e-4 (zero aside), fixed notation otherwise,
// with ".0" added to whole values.
std::string format_float(double value);

}  // namespace mossgate
