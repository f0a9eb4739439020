#pragma once

// Turns the service's node, account and ad payloads into records and gives the node fingerprint. Stateless;
// nothing here catches an error: a bad payload throws ConversionError and nothing partial is returned.

#include <QString>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mossgate/json.h"
#include "mossgate/models.h"

namespace mossgate {

// The node items in payload order (null, a number or a boolean throw; an item that is not an object throws).
// Items with a blank "config" are skipped; "index" defaults to the number of records made so far plus 1.
std::vector<NodeRecord> parse_node_payload(const Json& items);

// One record from a trimmed link and the item's other values. Throws ConversionError for a port that is not
// made of ASCII digits or is above 65535, for unpaired square brackets in the authority and for a bracketed
// host that is not an IPv6 address.
NodeRecord parse_vless_record(const QString& config, qint64 index, const QString& country_code,
                              const QString& country_name, const QString& server_ip,
                              const QString& display_name);

// Lower-case SHA-256 hex of the eight parts joined with the fingerprint separator: index, uuid, address,
// server_ip (address when empty), port, host, path, upper-case country code.
QString node_fingerprint(const NodeRecord& record);

// The account from the decrypted account object; absent for null, a false-like payload or a missing or
// false-like "account_id". Throws for a payload that is not false-like and not an object.
std::optional<AccountInfo> account_from_payload(const Json& payload);

// The ads of an ads response (an object with "items", or the list itself; null gives no ads), stably sorted
// by sort_order. Entries that are not objects are skipped.
std::vector<AdItem> ads_from_payload(const Json& payload);

// The flag emoji of a two-letter country code, or the globe "🌐" for anything else.
QString flag_emoji(const QString& country_code);

}  // namespace mossgate
