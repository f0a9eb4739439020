// Parsing of JSON text that comes from outside the program, with a limit on how deeply values nest.
#pragma once

#include <string_view>

#include "mossgate/json.h"

namespace mossgate {

// Copying and rendering a JSON value recurse once per level of nesting: nothing the program or its service
// writes comes near this depth, and refusing deeper values keeps a crafted input from exhausting the stack.
constexpr int MAX_JSON_NESTING = 100;

// The program's own files keep values from outside (a decrypted payload as the vault's "nodes", the ad list
// in state.json's "ads_state") one level below their top, so they are read with that level added: whatever
// was accepted from outside and stored always reads back.
constexpr int STORED_JSON_NESTING = MAX_JSON_NESTING + 1;

// Parses `text` (UTF-8 JSON). Throws nlohmann::json::parse_error for text that is not JSON and for arrays or
// objects nested more than `max_nesting` levels deep.
Json parse_json_limited(std::string_view text, int max_nesting = MAX_JSON_NESTING);

// The same, but returns a discarded value (`is_discarded()`) where parse_json_limited throws.
Json parse_json_limited_or_discarded(std::string_view text, int max_nesting = MAX_JSON_NESTING);

}  // namespace mossgate
