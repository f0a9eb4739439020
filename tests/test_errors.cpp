/*
 * Checks how a server's JSON reply becomes the message of an ApiError and how that error reads as
 * text. A table of payloads goes through normalize_api_error under several statuses, and
 * hand-built errors then show when the status is put in front.
 */
#include <gtest/gtest.h>

#include "mossgate/errors.h"

using namespace mossgate;
using json = mossgate::Json;

TEST(Errors, NormalizeTable) {
    // A string detail with text left after trimming wins; otherwise error is used, with message
    // joined on by a colon, and failing that the fixed text. So a blank detail, " boom " and " why
    // " give "boom: why".
    const struct {
        json payload;
        const char* message;
    } cases[] = {
        {json::array({1, 2}), "Unexpected server response"},
        {json(42), "Unexpected server response"},
        {json("<html>oops</html>"), "Unexpected server response"},
        {json::object(), "Unexpected server response"},
        {json{{"detail", "  bad token \n"}}, "bad token"},
        {json{{"detail", "wins"}, {"error", "e"}, {"message", "m"}}, "wins"},
        {json{{"detail", json::array({"x"})}, {"error", "boom"}}, "boom"},
        {json{{"detail", " \t\n"}, {"error", " boom "}, {"message", " why "}}, "boom: why"},
        {json{{"error", "boom"}, {"message", "   "}}, "boom"},
        {json{{"error", "boom"}, {"message", 5}}, "boom"},
        {json{{"message", "only message"}}, "Unexpected server response"},
        {json{{"detail", nullptr}, {"error", false}}, "Unexpected server response"},
        {json{{"detail", "\u3000全角\u3000"}}, "全角"},
    };
    for (const auto& c : cases) {
        // The empty optional is a failure without a status; the message must not depend on which
        // status came.
        for (std::optional<int> status :
             {std::optional<int>(400), std::optional<int>(502), std::optional<int>()}) {
            const ApiError error = normalize_api_error(status, c.payload);
            EXPECT_EQ(error.message, QString::fromUtf8(c.message)) << c.payload.dump();
            EXPECT_EQ(error.status_code, status);
            ASSERT_TRUE(error.payload.has_value());
            EXPECT_EQ(*error.payload, c.payload);
        }
    }
}

TEST(Errors, TextForm) {
    EXPECT_EQ(ApiError(std::nullopt, QStringLiteral("Network error: refused")).text(),
              QStringLiteral("Network error: refused"));
    const ApiError with_status(502, QStringLiteral("Bad gateway"));
    EXPECT_EQ(with_status.text(), QStringLiteral("[502] Bad gateway"));
    EXPECT_STREQ(with_status.what(), "[502] Bad gateway");
    EXPECT_FALSE(with_status.payload.has_value());
}
