#include <gtest/gtest.h>

#include <string>

#include "mossgate/json_utils.h"

using namespace mossgate;

namespace {

std::string nested(int levels, const std::string& inner = "") {
    return std::string(static_cast<size_t>(levels), '[') + inner +
           std::string(static_cast<size_t>(levels), ']');
}

}  // namespace

TEST(JsonUtils, RefusesValuesNestedPastTheLimit) {
    struct Case {
        const char* name;
        std::string text;
        bool accepted;
    };
    const std::string deep_objects = [] {
        std::string text;
        for (int i = 0; i < MAX_JSON_NESTING + 1; ++i) text += "{\"a\":";
        return text + "1" + std::string(MAX_JSON_NESTING + 1, '}');
    }();
    const std::vector<Case> cases = {
        {"at the limit", nested(MAX_JSON_NESTING), true},
        {"one past", nested(MAX_JSON_NESTING + 1), false},
        {"objects one past", deep_objects, false},
        {"far past", nested(200000), false},
        // Brackets inside texts are characters, escaped quotes included.
        {"brackets in a text", "{\"a\": \"" + std::string(500, '[') + "\\\"" + std::string(500, '{') + "\"}",
         true},
        {"siblings add no depth",
         "[" + nested(MAX_JSON_NESTING - 1) + "," + nested(MAX_JSON_NESTING - 1) + "]", true},
        {"not JSON", "{\"a\": ", false},
        {"unbalanced closers", "]]]", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.accepted) {
            EXPECT_NO_THROW(parse_json_limited(c.text));
            EXPECT_FALSE(parse_json_limited_or_discarded(c.text).is_discarded());
        } else {
            EXPECT_THROW(parse_json_limited(c.text), nlohmann::json::parse_error);
            EXPECT_TRUE(parse_json_limited_or_discarded(c.text).is_discarded());
        }
    }
    EXPECT_EQ(parse_json_limited(R"({"b": [1, "]"], "a": null})").dump(), R"({"b":[1,"]"],"a":null})");

    // The program's own files are read one level deeper, and no further.
    EXPECT_NO_THROW(parse_json_limited(nested(STORED_JSON_NESTING), STORED_JSON_NESTING));
    EXPECT_THROW(parse_json_limited(nested(STORED_JSON_NESTING + 1), STORED_JSON_NESTING),
                 nlohmann::json::parse_error);
}

TEST(JsonUtils, NulBytesAndNumbersBeyondADoubleAreNotJson) {
    using namespace std::string_literals;
    struct Case {
        const char* name;
        std::string text;
        std::size_t byte;  // where the error points, counted from 1
    };
    const std::vector<Case> cases = {
        // The reader would stop at a NUL as at the end of the text and take what came before it.
        {"NUL and junk after the value", "[1]\0junk"s, 4},
        {"NUL alone after the value", "{\"a\": 1}  \0"s, 11},
        {"NUL inside the value", "[1\0]"s, 3},
        {"NUL first", "\0[1]"s, 1},
        {"NUL inside a text", "[\"a\0\"]"s, 4},
        // The nesting beyond a NUL is not read: the NUL is the fault.
        {"deep after a NUL", "[1]\0"s + nested(MAX_JSON_NESTING + 1), 4},
        // Too large for a double: the error points at the number's first byte.
        {"number overflow", "[1e400]", 2},
        {"negative overflow in an object", "{\"quota\": -1e400}", 11},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            parse_json_limited(c.text);
            ADD_FAILURE() << "accepted";
        } catch (const nlohmann::json::parse_error& error) {
            EXPECT_EQ(error.byte, c.byte) << error.what();
            EXPECT_EQ(std::string(error.what()).find("1e400"), std::string::npos) << error.what();
        }
        EXPECT_TRUE(parse_json_limited_or_discarded(c.text).is_discarded());
    }
    // Escaped, a NUL is an ordinary character of a text; a large number within range stays a number.
    EXPECT_EQ(parse_json_limited(R"(["a\u0000b", 1e300])")[0].get<std::string>(), "a\0b"s);
    EXPECT_EQ(parse_json_limited(R"(["a\u0000b", 1e300])")[1].get<double>(), 1e300);
}
