/*
 * Turns loosely typed JSON values into texts, integers, truth values and copies by switching on
 * the kind of value. The read_ functions look a member up through member() and hand what they find
 * to the matching rule, so their fallback covers a missing member only. Containers pass
 * check_nesting before they are dumped or copied, because both steps recurse. OptionalText builds
 * on the same rules to hold a value's text next to its original, which lets it write back what was
 * read.
 */
#include "mossgate/conversions.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "mossgate/json_utils.h"
#include "mossgate/text_utils.h"

namespace mossgate {

namespace {

const char* kind_name(const Json& value) {
    return value.type_name();
}

// Copying and rendering a JSON value recurse once per level; a value nested deeper than anything the
// program or the service writes is refused first, so that a crafted file cannot exhaust the stack.
constexpr int MAX_NESTING = MAX_JSON_NESTING;

// Walks the value with its own stack instead of recursing, so the check cannot run out of stack on
// the input it guards against. The outermost container is level 1 and plain values add no level:
// MAX_NESTING arrays inside one another pass, one more throws.
void check_nesting(const Json& value) {
    if (!value.is_structured()) {
        return;
    }
    std::vector<std::pair<const Json*, int>> pending{{&value, 1}};
    while (!pending.empty()) {
        // Taken by value, because pop_back destroys the element and a reference to it would
        // dangle.
        const auto [current, depth] = pending.back();
        pending.pop_back();
        if (depth > MAX_NESTING) {
            throw ConversionError("value nested more than " + std::to_string(MAX_NESTING) + " levels deep");
        }
        for (const Json& child : *current) {
            if (child.is_structured()) {
                pending.emplace_back(&child, depth + 1);
            }
        }
    }
}

[[noreturn]] void fail(const char* rule, const Json& value) {
    throw ConversionError(std::string(rule) + " cannot take a value of kind " + kind_name(value));
}

// Decimal integer with an optional sign, nothing else (white space is stripped by the caller).
bool parse_decimal(std::string_view digits, qint64& out) {
    if (digits.empty()) {
        return false;
    }
    bool negative = false;
    if (digits.front() == '+' || digits.front() == '-') {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    // A sign on its own has no digits and is refused.
    if (digits.empty()) {
        return false;
    }
    // Accumulate negatively so that the minimum value parses too.
    qint64 result = 0;
    constexpr qint64 min = std::numeric_limits<qint64>::min();
    for (const char c : digits) {
        if (c < '0' || c > '9') {
            return false;
        }
        const int digit = c - '0';
        // Tests for overflow before it can happen. With -922337203685477580 so far, a digit 8
        // passes and gives exactly the minimum, while for a digit 9 the bound is
        // -922337203685477579 and the number is refused.
        if (result < (min + digit) / 10) {
            return false;
        }
        result = result * 10 - digit;
    }
    if (!negative) {
        // 9223372036854775808 without a minus sign has no positive counterpart in 64 bits, and
        // negating it would overflow.
        if (result == min) {
            return false;
        }
        result = -result;
    }
    // `out` is written only on success; a refused text leaves it as it was.
    out = result;
    return true;
}

}  // namespace

std::string format_float(double value) {
    // NaN and the infinities have no exponent part, and the parsing below relies on finding an
    // 'e'.
    if (std::isnan(value)) {
        return "nan";
    }
    if (std::isinf(value)) {
        return value < 0 ? "-inf" : "inf";
    }
    if (value == 0.0) {
        return std::signbit(value) ? "-0.0" : "0.0";
    }
    // Shortest round-trip digits in scientific form, e.g. "-1.2345e+02", then laid out by hand.
    char buf[64];
    // The longest shortest form of a double has 24 characters, so the buffer cannot be too small.
    // to_chars writes no terminating zero; the length comes from res.ptr.
    const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    std::string sign;
    if (sci.front() == '-') {
        sign = "-";
        sci.remove_prefix(1);
    }
    const auto e_pos = sci.find('e');
    std::string digits;
    for (const char c : sci.substr(0, e_pos)) {
        if (c != '.') {
            digits.push_back(c);
        }
    }
    int exponent = 0;
    // from_chars accepts a minus sign but no plus sign, so a '+' is stepped over first.
    std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+' ? 1 : 0), sci.data() + sci.size(),
                    exponent);

    // 0.00001234 has the digits "1234" and the exponent -5, which gives "1.234e-05"; the exponent
    // is padded to at least two digits.
    if (exponent < -4 || exponent >= 16) {
        std::string out = sign + digits.substr(0, 1);
        if (digits.size() > 1) {
            out += '.';
            out += digits.substr(1);
        }
        out += exponent < 0 ? "e-" : "e+";
        const int magnitude = exponent < 0 ? -exponent : exponent;
        if (magnitude < 10) {
            out += '0';
        }
        out += std::to_string(magnitude);
        return out;
    }
    if (exponent < 0) {
        // For 0.00123 the exponent is -3, so two zeros go between the point and the digits "123".
        return sign + "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
    }
    const auto int_len = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= int_len) {
        // 1200 has the digits "12" and four integer places, so two zeros are added before ".0".
        return sign + digits + std::string(int_len - digits.size(), '0') + ".0";
    }
    // 123.45 has the digits "12345" and the exponent 2, so the point goes after the third digit.
    return sign + digits.substr(0, int_len) + "." + digits.substr(int_len);
}

std::string text_conversion_utf8(const Json& value) {
    switch (value.type()) {
        case Json::value_t::string:
            return value.get_ref<const std::string&>();
        case Json::value_t::number_integer:
            return std::to_string(value.get<std::int64_t>());
        case Json::value_t::number_unsigned:
            return std::to_string(value.get<std::uint64_t>());
        case Json::value_t::number_float:
            return format_float(value.get<double>());
        case Json::value_t::boolean:
            return value.get<bool>() ? "True" : "False";
        case Json::value_t::null:
        case Json::value_t::discarded:
            return "None";
        default:
            check_nesting(value);
            // The replace handler puts a replacement character where a string holds invalid UTF-8;
            // the default handler would throw an exception other than ConversionError.
            return value.dump(-1, ' ', false, Json::error_handler_t::replace);
    }
}

QString text_conversion(const Json& value) {
    if (value.is_string()) {
        return from_utf8(value.get_ref<const std::string&>());
    }
    return from_utf8(text_conversion_utf8(value));
}

// Only emptiness counts for a text, so "0" and "false" are true. NaN is true as well, since it
// differs from zero.
bool truth_value(const Json& value) {
    switch (value.type()) {
        case Json::value_t::string:
            return !value.get_ref<const std::string&>().empty();
        case Json::value_t::number_integer:
            return value.get<std::int64_t>() != 0;
        case Json::value_t::number_unsigned:
            return value.get<std::uint64_t>() != 0;
        case Json::value_t::number_float:
            return value.get<double>() != 0.0;
        case Json::value_t::boolean:
            return value.get<bool>();
        case Json::value_t::array:
        case Json::value_t::object:
            return !value.empty();
        default:
            return false;
    }
}

qint64 integer_conversion(const Json& value) {
    switch (value.type()) {
        case Json::value_t::number_integer:
            return value.get<std::int64_t>();
        case Json::value_t::number_unsigned: {
            const auto n = value.get<std::uint64_t>();
            // Without this test the cast below would turn 2^63 and above into negative numbers.
            if (n > static_cast<std::uint64_t>(std::numeric_limits<qint64>::max())) {
                throw ConversionError("integer conversion: value out of range");
            }
            return static_cast<qint64>(n);
        }
        case Json::value_t::number_float: {
            // Truncation comes first, so -0.9 gives 0 and 3.9 gives 3; NaN and the infinities
            // survive it and are caught by the range test.
            const double d = std::trunc(value.get<double>());
            // 2^63 is exactly representable; everything from there on is out of range.
            if (!std::isfinite(d) || d >= 9223372036854775808.0 || d < -9223372036854775808.0) {
                throw ConversionError("integer conversion: value out of range");
            }
            return static_cast<qint64>(d);
        }
        case Json::value_t::boolean:
            return value.get<bool>() ? 1 : 0;
        case Json::value_t::string: {
            // " +42 " gives 42, but "12.0" and "1e3" throw, because a text is never read as a
            // floating-point number.
            const QString text = strip(from_utf8(value.get_ref<const std::string&>()));
            qint64 result = 0;
            if (!parse_decimal(to_utf8(text), result)) {
                throw ConversionError("integer conversion: not a decimal integer");
            }
            return result;
        }
        default:
            fail("integer conversion", value);
    }
}

qint64 integer_or_zero(const Json& value) {
    // Null and empty containers, which integer_conversion refuses, give 0 here. A text of blanks
    // alone is not empty and still throws.
    return truth_value(value) ? integer_conversion(value) : 0;
}

Json map_copy(const Json& value) {
    if (!value.is_object()) {
        fail("map copy", value);
    }
    // Checked before the return, which makes the recursive copy.
    check_nesting(value);
    return value;
}

Json list_copy(const Json& value) {
    if (!value.is_array()) {
        fail("list copy", value);
    }
    check_nesting(value);
    return value;
}

// Recurses through objects and arrays itself, because the library's comparison would bring member
// order back at the first nested object. Array order does count: [1,2] and [2,1] differ.
bool json_equal(const Json& a, const Json& b) {
    if (a.is_object() && b.is_object()) {
        // With equal sizes and unique keys, finding each member of `a` in `b` is enough; `b`
        // cannot hold an extra one.
        if (a.size() != b.size()) {
            return false;
        }
        for (auto it = a.begin(); it != a.end(); ++it) {
            const auto found = b.find(it.key());
            if (found == b.end() || !json_equal(*it, *found)) {
                return false;
            }
        }
        return true;
    }
    if (a.is_array() && b.is_array()) {
        if (a.size() != b.size()) {
            return false;
        }
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (!json_equal(a[i], b[i])) {
                return false;
            }
        }
        return true;
    }
    // Plain values and mixed kinds are left to the library, which compares numbers by value, so 1
    // equals 1.0.
    return a == b;
}

OptionalText taken_as_read(const Json& value) {
    return OptionalText::from_json(value);
}

const Json* member(const Json& object, std::string_view key) {
    if (!object.is_object()) {
        throw ConversionError(std::string("member \"") + std::string(key) +
                              "\" looked up in a value of kind " + kind_name(object));
    }
    const auto it = object.find(key);
    // The pointer leads into `object` itself and is good only while that lives and is not changed.
    return it == object.end() ? nullptr : &*it;
}

QString read_text(const Json& object, std::string_view key, const QString& fallback) {
    const Json* value = member(object, key);
    // A stored null gives the text "None", not `fallback`.
    return value ? text_conversion(*value) : fallback;
}

bool read_truth(const Json& object, std::string_view key, bool fallback) {
    const Json* value = member(object, key);
    // A stored null reads as false even when `fallback` is true.
    return value ? truth_value(*value) : fallback;
}

qint64 read_integer_or_zero(const Json& object, std::string_view key) {
    const Json* value = member(object, key);
    return value ? integer_or_zero(*value) : 0;
}

OptionalText read_taken_as_read(const Json& object, std::string_view key) {
    const Json* value = member(object, key);
    return value ? taken_as_read(*value) : OptionalText{};
}

// OptionalText lives beside the rules: its text for a kept non-text value is the text conversion.
OptionalText OptionalText::from_json(const Json& stored) {
    OptionalText result;
    if (stored.is_null()) {
        return result;
    }
    check_nesting(stored);
    result.text_ = text_conversion(stored);
    // The original is kept only when it is not a text: for 5 the text is "5" and the kept value 5,
    // so to_json writes the number back and not a string.
    if (!stored.is_string()) {
        result.foreign_ = stored;
    }
    return result;
}

Json OptionalText::to_json() const {
    if (!text_) {
        return nullptr;
    }
    // Null can stand for "nothing kept" because from_json leaves before storing one.
    if (!foreign_.is_null()) {
        return foreign_;
    }
    return to_utf8(*text_);
}

}  // namespace mossgate
