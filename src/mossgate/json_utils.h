// Parsing of JSON text that comes from outside the program, with a limit on how deeply values nest.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

namespace mossgate {

// Copying and rendering a JSON value recurse once per level of nesting: nothing the program or its service
// writes comes near this depth, and refusing deeper values keeps a crafted input from exhausting the stack.
constexpr int MAX_JSON_NESTING = 100;

// Parses `text` (UTF-8 JSON). Throws nlohmann::json::parse_error for text that is not JSON and for arrays or
// objects nested more than MAX_JSON_NESTING levels deep.
nlohmann::ordered_json parse_json_limited(std::string_view text);

// The same, but returns a discarded value (`is_discarded()`) where parse_json_limited throws.
nlohmann::ordered_json parse_json_limited_or_discarded(std::string_view text);

}  // namespace mossgate
