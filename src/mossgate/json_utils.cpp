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

}  // namespace

Json parse_json_limited(std::string_view text, int max_nesting) {
    if (const auto at = too_deep_at(text, max_nesting)) {
        throw nlohmann::json::parse_error::create(
            101, *at + 1, "value nested more than " + std::to_string(max_nesting) + " levels deep", nullptr);
    }
    return Json::parse(text);
}

Json parse_json_limited_or_discarded(std::string_view text, int max_nesting) {
    if (too_deep_at(text, max_nesting)) return Json(Json::value_t::discarded);
    return Json::parse(text, nullptr, false);
}

}  // namespace mossgate
