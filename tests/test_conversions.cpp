/*
 * Tables of inputs and expected results pin how loosely typed JSON values become text, truth
 * values, integers, maps and lists. The conversions either give a defined result or throw
 * ConversionError, and the tests check both sides, with the limits of the number types and very
 * deep nesting among the inputs.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "mossgate/conversions.h"

using mossgate::ConversionError;
using mossgate::Json;

namespace {

// Raw JSON text leaves no doubt about the type: as a brace initialiser, a list of pairs such as
// [["a",1]] would become an object. Malformed text throws.
Json parse(const char* text) {
    return Json::parse(text);
}

struct TextCase {
    Json value;
    const char* expected;
};

// Floats get the shortest text that reads back as the same number. A whole one keeps its ".0", and
// the exponent form starts at 1e16 and below 0.0001, with at least two exponent digits. Booleans
// and null become the words True, False and None, while lists and maps become compact JSON.
TEST(ConversionRules, TextConversion) {
    const TextCase cases[] = {
        {"abc", "abc"},
        {"", ""},
        {"日本 ✓", "日本 ✓"},
        {42, "42"},
        {-7, "-7"},
        {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
        {1.5, "1.5"},
        {2.0, "2.0"},
        {100.0, "100.0"},
        {-0.0, "-0.0"},
        {0.1, "0.1"},
        {0.0001, "0.0001"},
        {1e-05, "1e-05"},
        {1.25e-07, "1.25e-07"},
        {0.30000000000000004, "0.30000000000000004"},
        {9999999999999998.0, "9999999999999998.0"},
        {1e16, "1e+16"},
        {1.5e300, "1.5e+300"},
        {-2.5e-300, "-2.5e-300"},
        {5e-324, "5e-324"},
        {123456.789, "123456.789"},
        {true, "True"},
        {false, "False"},
        {nullptr, "None"},
        {parse(R"([1,"a"])"), R"([1,"a"])"},
        {parse(R"({"k":null})"), R"({"k":null})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mossgate::text_conversion(c.value), QString::fromUtf8(c.expected)) << c.value.dump();
    }
    // A byte-order mark is a character of the text like any other, at the start as well.
    const std::pair<const char*, const char16_t*> marked[] = {
        {"\xEF\xBB\xBF", u"\uFEFF"},
        {"\xEF\xBB\xBF"
         "a",
         u"\uFEFFa"},
        {"\xEF\xBB\xBF\xEF\xBB\xBF"
         "a",
         u"\uFEFF\uFEFFa"},
        {"a\xEF\xBB\xBF", u"a\uFEFF"},
    };
    // The expected texts are UTF-16 literals because QString::fromUtf8 drops a leading byte-order
    // mark, which would hide the very loss this looks for.
    for (const auto& [stored, expected] : marked) {
        EXPECT_EQ(mossgate::text_conversion(Json(stored)), QStringView(expected).toString()) << stored;
        EXPECT_EQ(mossgate::read_text(Json{{"k", stored}}, "k"), QStringView(expected).toString()) << stored;
    }
    EXPECT_EQ(mossgate::format_float(std::nan("")), "nan");
    EXPECT_EQ(mossgate::format_float(-HUGE_VAL), "-inf");
}

// Text counts as true by being non-empty, whatever it says, so "false", "0" and a single space are
// true. Lists and maps go by their size, not their content: [0] is true. NaN is true because it
// does not equal zero.
TEST(ConversionRules, TruthValue) {
    const std::pair<Json, bool> cases[] = {
        {"", false},
        {"false", true},
        {"0", true},
        {" ", true},
        {0, false},
        {-1, true},
        {0u, false},
        {7u, true},
        {0.0, false},
        {-0.0, false},
        {0.1, true},
        {std::nan(""), true},
        {true, true},
        {false, false},
        {nullptr, false},
        {Json::array(), false},
        {parse("[0]"), true},
        {Json::object(), false},
        {parse(R"({"a":0})"), true},
    };
    for (const auto& [value, expected] : cases) {
        // JSON has no NaN, so that case shows up as null in a failure message.
        EXPECT_EQ(mossgate::truth_value(value), expected) << value.dump();
    }
}

TEST(ConversionRules, IntegerConversion) {
    const std::pair<Json, qint64> accepted[] = {
        {"12", 12},
        {" 12 ", 12},
        {"\t-5\n", -5},
        {"+7", 7},
        {"007", 7},
        {"-0", 0},
        {"\u00a012\u3000", 12},
        {"9223372036854775807", std::numeric_limits<qint64>::max()},
        {"-9223372036854775808", std::numeric_limits<qint64>::min()},
        {12, 12},
        {-3, -3},
        {12.9, 12},
        {-2.9, -2},
        {0.5, 0},
        {true, 1},
        {false, 0},
    };
    for (const auto& [value, expected] : accepted) {
        EXPECT_EQ(mossgate::integer_conversion(value), expected) << value.dump();
    }
    // A fraction is refused in text although it is cut in a number: "1.5" throws, 12.9 does not.
    // Values past the 64-bit signed range throw instead of wrapping, from 9223372036854775808, one
    // above the largest. NaN and 1e300 must be caught before a cast, which would be undefined
    // behaviour.
    const Json rejected[] = {
        "",
        "   ",
        "abc",
        "1.5",
        "1 2",
        "+",
        "- 1",
        "12a",
        "0x10",
        "9223372036854775808",
        "99999999999999999999",
        nullptr,
        Json::array(),
        Json::object(),
        parse("[1]"),
        std::numeric_limits<std::uint64_t>::max(),
        1e300,
        std::nan(""),
    };
    for (const auto& value : rejected) {
        EXPECT_THROW(mossgate::integer_conversion(value), ConversionError) << value.dump();
    }
}

// Null, "" and empty containers give 0 here although integer_conversion throws for them. Values
// that are not false-like still have to convert, so [1] and "x" throw.
TEST(ConversionRules, IntegerOrZeroTakesFalseLikeAsZero) {
    for (const Json& value : {Json(""), Json(nullptr), Json(false), Json(0), Json::array(), Json::object()}) {
        EXPECT_EQ(mossgate::integer_or_zero(value), 0) << value.dump();
    }
    EXPECT_EQ(mossgate::integer_or_zero(" 5 "), 5);
    EXPECT_THROW(mossgate::integer_or_zero(parse("[1]")), ConversionError);
    EXPECT_THROW(mossgate::integer_or_zero("x"), ConversionError);
}

TEST(ConversionRules, MapAndListCopy) {
    const Json map = parse(R"({"b":1,"a":[2]})");
    // Compared as text so that the key order counts: "b" stays before "a".
    EXPECT_EQ(mossgate::map_copy(map).dump(), R"({"b":1,"a":[2]})");
    const Json list = parse(R"([3,{"x":1},"y"])");
    EXPECT_EQ(mossgate::list_copy(list), list);

    // A list of pairs is not read as a map, and empty values of another type are not taken for an
    // empty one.
    for (const Json& value :
         {Json(""), Json("ab"), Json(nullptr), Json(1), Json(true), Json::array(), parse(R"([["a",1]])")}) {
        EXPECT_THROW(mossgate::map_copy(value), ConversionError) << value.dump();
    }
    for (const Json& value : {Json(""), Json("ab"), Json(nullptr), Json(1), Json(false), Json::object()}) {
        EXPECT_THROW(mossgate::list_copy(value), ConversionError) << value.dump();
    }
}

// Null means no value, while "" is a value that happens to be empty. The result has two faces:
// dereferenced it gives the text, "5" for 5, and to_json gives back what was stored.
TEST(ConversionRules, TakenAsRead) {
    EXPECT_FALSE(mossgate::taken_as_read(nullptr).has_value());

    const auto empty = mossgate::taken_as_read("");
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(*empty, QString());
    EXPECT_EQ(empty.to_json(), Json(""));

    for (const Json& kept : {Json(5), Json(1.5), Json(false), parse(R"({"a":[1]})"), Json("2026-01-02")}) {
        const auto value = mossgate::taken_as_read(kept);
        ASSERT_TRUE(value.has_value());
        EXPECT_EQ(value.to_json(), kept);
        // Equality alone is not enough, since the JSON library holds 5 and 5.0 to be equal.
        EXPECT_EQ(value.to_json().type(), kept.type());
    }
    EXPECT_EQ(*mossgate::taken_as_read(5), QStringLiteral("5"));
}

// A missing key gives a null pointer, but asking anything other than an object throws, so callers
// can tell the two apart.
TEST(ConversionRules, MemberLookupNeedsAnObject) {
    const Json object = parse(R"({"a":1})");
    ASSERT_NE(mossgate::member(object, "a"), nullptr);
    EXPECT_EQ(mossgate::member(object, "b"), nullptr);
    for (const Json& value : {Json(nullptr), Json("a"), Json::array(), Json(1)}) {
        EXPECT_THROW(mossgate::member(value, "a"), ConversionError) << value.dump();
    }
}

}  // namespace

namespace {

// A depth of 3 gives "[[[]]]", the innermost list being empty.
Json nested(int depth) {
    return Json::parse(std::string(depth, '[') + std::string(depth, ']'));
}

// The accepted depth ends somewhere between 100 and 200000. Recursing through the deep value could
// exhaust the stack, which ends the process and cannot be caught as an exception; hence the
// refusal has to come first.
TEST(ConversionRules, DeepNestingIsRefusedNotRecursedInto) {
    const Json shallow = nested(100);
    EXPECT_NO_THROW(mossgate::list_copy(shallow));
    EXPECT_EQ(mossgate::text_conversion(nested(3)), "[[[]]]");

    Json deep = nested(200000);
    // These checks add no dump() to their messages, as it would itself recurse through the value.
    EXPECT_THROW(mossgate::list_copy(deep), ConversionError);
    EXPECT_THROW(mossgate::text_conversion(deep), ConversionError);
    EXPECT_THROW(mossgate::taken_as_read(deep), ConversionError);
    Json object = Json::object();
    // Moved, because copying would recurse through all the levels. The value is gone from `deep`
    // afterwards, so this check comes last; it shows that depth below a map's member counts too.
    object["k"] = std::move(deep);
    EXPECT_THROW(mossgate::map_copy(object), ConversionError);
}

}  // namespace
