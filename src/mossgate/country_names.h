// The country names that a node's summary shows, by country code and interface language.
#pragma once

#include <QString>

#include "mossgate/models.h"
#include "mossgate/ordered_map.h"

namespace mossgate {

// Upper-case two-letter country code -> language code ("en", "zh-CN", "fa") -> the country's name.
// A fixed table; every row has all three languages.
extern const OrderedMap<QString, TextMap> COUNTRY_LOCALIZED_NAMES;

}  // namespace mossgate
