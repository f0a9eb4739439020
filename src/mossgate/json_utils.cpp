#include "mossgate/json_utils.h"

#include <cstddef>
#include <optional>
#include <string>

namespace mossgate {

namespace {

// The byte offset at which the nesting first goes deeper than the limit, or nothing. Brackets inside strings
// do not count; the text need not be valid JSON (the parser judges that afterwards).
std::optional<std::size_t> too_deep_at(std::string_view text, int max_nesting) {
    int depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > max_nesting) return i;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return std::nullopt;
}

// Where the reader fails on `text`, as its event interface reports it (the place and the token last read).
// Builds no value: it only runs again over text that is known to fail.
struct FailurePlace {
    std::size_t position = 0;
    std::size_t token_size = 0;

    bool null() { return true; }
    bool boolean(bool) { return true; }
    bool number_integer(Json::number_integer_t) { return true; }
    bool number_unsigned(Json::number_unsigned_t) { return true; }
    bool number_float(Json::number_float_t, const Json::string_t&) { return true; }
    bool string(Json::string_t&) { return true; }
    bool binary(Json::binary_t&) { return true; }
    bool start_object(std::size_t) { return true; }
    bool key(Json::string_t&) { return true; }
    bool end_object() { return true; }
    bool start_array(std::size_t) { return true; }
    bool end_array() { return true; }
    bool parse_error(std::size_t at, const std::string& last_token, const nlohmann::detail::exception&) {
        position = at;
        token_size = last_token.size();
        return false;
    }
};

// The reader reports a number beyond the range of a double apart from syntax errors, without a place and
// quoting the number. It is unreadable text like any other: a parse error at the number's first byte.
nlohmann::json::parse_error number_overflow_error(std::string_view text) {
    FailurePlace place;
    Json::sax_parse(text, &place);
    const std::size_t first = place.position >= place.token_size ? place.position - place.token_size + 1 : 1;
    return nlohmann::json::parse_error::create(
        101, first, "syntax error while parsing value - number beyond the range of a double", nullptr);
}

}  // namespace

// The reader takes a NUL byte for the end of the text, as in a C string, and would accept a value followed
// by a NUL and anything at all. A NUL is no JSON character: the text ends in error there, and nothing beyond
// it is read, by the nesting check either.
Json parse_json_limited(std::string_view text, int max_nesting) {
    const std::size_t nul = text.find('\0');
    const std::string_view readable = text.substr(0, nul);
    if (const auto at = too_deep_at(readable, max_nesting)) {
        throw nlohmann::json::parse_error::create(
            101, *at + 1, "value nested more than " + std::to_string(max_nesting) + " levels deep", nullptr);
    }
    Json value;
    try {
        value = Json::parse(readable);
    } catch (const nlohmann::json::out_of_range& error) {
        if (error.id != 406) throw;
        throw number_overflow_error(readable);
    }
    if (nul != std::string_view::npos) {
        throw nlohmann::json::parse_error::create(
            101, nul + 1, "syntax error while parsing value - NUL byte; expected end of input", nullptr);
    }
    return value;
}

Json parse_json_limited_or_discarded(std::string_view text, int max_nesting) {
    if (text.find('\0') != std::string_view::npos) return Json(Json::value_t::discarded);
    if (too_deep_at(text, max_nesting)) return Json(Json::value_t::discarded);
    return Json::parse(text, nullptr, false);
}

}  // namespace mossgate
