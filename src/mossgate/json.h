#pragma once

// The program's one JSON type: nlohmann::basic_json over JsonObject, so objects keep their members in the
// order read or built and stay fast however many members they hold.

#include <nlohmann/json.hpp>

#include "mossgate/json_object.h"

namespace mossgate {

using Json = nlohmann::basic_json<JsonObject>;

}  // namespace mossgate
