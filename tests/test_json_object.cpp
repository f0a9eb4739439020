#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "mossgate/conversions.h"
#include "mossgate/json.h"
#include "mossgate/json_utils.h"

using mossgate::Json;

namespace {

// Sizes on both sides of the point where an object starts to keep an index.
const int SIZES[] = {0, 1, 15, 16, 17, 100, 5000};

// Distinct keys in an order that is neither sorted nor hash order.
std::string key_of(int i) {
    return "k" + std::to_string((i * 7919) % 100003);
}

std::vector<std::string> keys_of(const Json& object) {
    std::vector<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
    return keys;
}

std::vector<std::string> expected_keys(int count) {
    std::vector<std::string> keys;
    for (int i = 0; i < count; ++i) keys.push_back(key_of(i));
    return keys;
}

}  // namespace

TEST(JsonObject, ParsedAndBuiltObjectsKeepInsertionOrderAndFindEveryMember) {
    for (const int size : SIZES) {
        SCOPED_TRACE(size);
        std::string text = "{";
        Json built = Json::object();
        for (int i = 0; i < size; ++i) {
            text += (i ? ",\"" : "\"") + key_of(i) + "\":" + std::to_string(i);
            built[key_of(i)] = i;
        }
        text += "}";
        const Json parsed = mossgate::parse_json_limited(text);
        EXPECT_EQ(keys_of(parsed), expected_keys(size));
        EXPECT_EQ(keys_of(built), expected_keys(size));
        EXPECT_EQ(parsed.dump(), text);
        EXPECT_EQ(parsed, built);
        for (int i = 0; i < size; ++i) {
            ASSERT_EQ(parsed.at(key_of(i)), i);
            ASSERT_EQ(built.value(key_of(i), -1), i);
        }
        EXPECT_FALSE(parsed.contains("absent"));
        EXPECT_THROW(static_cast<void>(parsed.at("absent")), nlohmann::json::out_of_range);
    }
}

TEST(JsonObject, ARepeatedKeyKeepsItsPlaceAndTakesTheLaterValue) {
    for (const int size : SIZES) {
        SCOPED_TRACE(size);
        std::string text = R"({"dup":"first")";
        for (int i = 0; i < size; ++i) text += ",\"" + key_of(i) + "\":" + std::to_string(i);
        text += R"(,"dup":"second"})";
        const Json parsed = mossgate::parse_json_limited(text);
        ASSERT_EQ(parsed.size(), static_cast<size_t>(size) + 1);
        EXPECT_EQ(parsed.begin().key(), "dup");
        EXPECT_EQ(parsed["dup"], "second");

        // Building follows the same rule; emplace and insert keep the value already there.
        Json built = parsed;
        built["dup"] = "third";
        EXPECT_FALSE(built.emplace("dup", "fourth").second);
        const Json other = {{"dup", "fifth"}};
        built.insert(other.begin(), other.end());
        EXPECT_EQ(built.begin().key(), "dup");
        EXPECT_EQ(built["dup"], "third");
        EXPECT_EQ(built.size(), parsed.size());
    }
}

TEST(JsonObject, RemovingKeepsTheOrderAndTheLookupsOfTheRest) {
    for (const int size : SIZES) {
        SCOPED_TRACE(size);
        Json object = Json::object();
        for (int i = 0; i < size; ++i) object[key_of(i)] = i;
        std::vector<std::string> remaining = expected_keys(size);

        // By key, every third member; then by iterator and by range at the front.
        for (int i = 0; i < size; i += 3) {
            EXPECT_EQ(object.erase(key_of(i)), 1u);
            std::erase(remaining, key_of(i));
        }
        EXPECT_EQ(object.erase("absent"), 0u);
        if (object.size() >= 3) {
            object.erase(object.begin());
            object.erase(object.begin(), std::next(object.begin(), 2));
            remaining.erase(remaining.begin(), remaining.begin() + 3);
        }
        EXPECT_EQ(keys_of(object), remaining);
        for (const std::string& key : remaining) ASSERT_TRUE(object.contains(key)) << key;
        for (int i = 0; i < size; i += 3) ASSERT_FALSE(object.contains(key_of(i)));

        // A key added again goes to the end.
        if (size > 0) {
            object[key_of(0)] = "back";
            EXPECT_EQ(std::prev(object.end()).key(), key_of(0));
            EXPECT_EQ(object[key_of(0)], "back");
        }
    }
}

TEST(JsonObject, UpdateCopiesAndKeysOfEveryKind) {
    Json object = Json::object();
    for (int i = 0; i < 40; ++i) object[key_of(i)] = i;

    // A copy is independent of its source, index included.
    Json copy = object;
    copy[key_of(1)] = "changed";
    copy["added"] = true;
    EXPECT_EQ(object[key_of(1)], 1);
    EXPECT_FALSE(object.contains("added"));
    EXPECT_TRUE(copy.contains("added"));

    // update() overwrites in place and appends what is new, in the order given.
    object.update(Json{{key_of(2), "new"}, {"z-new", 1}, {"a-new", 2}});
    EXPECT_EQ(object[key_of(2)], "new");
    EXPECT_EQ(keys_of(object)[2], key_of(2));
    EXPECT_EQ(keys_of(object).back(), "a-new");

    // Empty, non-ASCII and NUL-holding keys are keys like any other; lookups take any text-like key.
    const std::string nul_key("a\0b", 3);
    object[""] = 0;
    object["東京"] = 1;
    object[nul_key] = 2;
    EXPECT_EQ(object.at(std::string_view("東京")), 1);
    EXPECT_EQ(object.at(nul_key), 2);
    EXPECT_FALSE(object.contains("a"));
    EXPECT_EQ(object.count(""), 1u);
    EXPECT_EQ(Json::parse(object.dump()), object);

    // Equality of the type counts member order, as in the list that it is; maps compare without it.
    const Json ab = Json::parse(R"({"a":1,"b":2})");
    const Json ba = Json::parse(R"({"b":2,"a":1})");
    EXPECT_NE(ab, ba);
    EXPECT_TRUE(mossgate::json_equal(ab, ba));
}
