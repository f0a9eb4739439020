/*
 * Pins down how the persisted application state and node vault are read from JSON and written
 * back. Most tests parse a short literal, pass it to from_dict, and check either the record
 * itself, the text of its to_dict, or a ConversionError. Comparing dumped text exposes key order
 * and number kind, while comparing records ignores map order, so the two kinds of check are not
 * interchangeable. DEFAULT_STATE and full_state supply the two extremes: a record with nothing set
 * and one with every member moved off its default.
 */
#include <gtest/gtest.h>

#include "mossgate/conversions.h"
#include "mossgate/models.h"

using mossgate::AppState;
using mossgate::ConversionError;
using mossgate::Json;
using mossgate::NodeVault;

namespace {

// A typo in a test literal surfaces here as the JSON library's own parse error, which EXPECT_THROW
// for ConversionError does not accept, so malformed text cannot pass as a reader rejection.
Json parse(const std::string& text) {
    return Json::parse(text);
}

// The default state as written to state.json: 31 members in field order.
const char* const DEFAULT_STATE =
    R"({"language":"en","client_id":"","selected_node_fingerprint":"",)"
    R"("route_mode":"rules","proxy_mode":"proxy","today_sync_completed":false,)"
    R"("sync_status":{"last_successful_sync_at":null,"last_successful_sync_date":null,)"
    R"("last_known_current_server":"","last_known_spare_server":""},)"
    R"("use_local_preferred_ip":false,"allow_manual_address_edit":false,)"
    R"("sync_with_server_address":true,"auto_test_latency_after_sync":true,)"
    R"("close_to_tray_on_close":true,)"
    R"("local_preferred_result":{"entries":[],"by_country":{},"address_meta":{},)"
    R"("last_updated":null},)"
    R"("manual_address_overrides":{},"node_latency_cache":{},)"
    R"("last_ruleset_update_date":null,"usage_last_check_slot":null,)"
    R"("account_usage":null,"account_usage_fetched_at":null,)"
    R"("account_usage_last_attempt_at":null,"account_usage_last_error":null,)"
    R"("account_usage_synced_at":null,"account_usage_window_start":null,)"
    R"("account_usage_window_end":null,"personal_usage_day":null,)"
    R"("personal_usage_count":0,"personal_quota_exceeded_at":null,)"
    R"("traffic_rate_limited_until":null,"usage_resync_date":null,)"
    R"("usage_resync_count":0,)"
    R"("ads_state":{"rotation_index":0,"items":[],"last_refreshed_at":null}})";

// AppState stores route_mode and proxy_mode as plain text rather than as enumerators, and its
// defaults are "rules" and "proxy". Changing a text here would therefore stop matching state that
// has already been saved.
TEST(Enumerations, Texts) {
    using namespace mossgate;
    EXPECT_EQ(text_of(RouteMode::RULES), "rules");
    EXPECT_EQ(text_of(RouteMode::GLOBAL), "global");
    EXPECT_EQ(text_of(ProxyMode::PROXY), "proxy");
    EXPECT_EQ(text_of(ProxyMode::TUN), "tun");
    EXPECT_EQ(text_of(ConnectionState::DISCONNECTED), "disconnected");
    EXPECT_EQ(text_of(ConnectionState::CONNECTING), "connecting");
    EXPECT_EQ(text_of(ConnectionState::CONNECTED), "connected");
    EXPECT_EQ(text_of(ConnectionState::ERROR), "error");
}

// The comparison is byte for byte, so adding, renaming or moving a member means updating
// DEFAULT_STATE, and a changed member count also affects the 31 expected in
// UnknownMembersAreDropped.
TEST(Records, DefaultsInFieldOrder) {
    EXPECT_EQ(AppState{}.to_dict().dump(), DEFAULT_STATE);
    // No member is mandatory: an object with nothing in it reads as the default record, which lets
    // older or partial state load.
    EXPECT_EQ(AppState::from_dict(Json::object()), AppState{});
    EXPECT_EQ(
        NodeVault{}.to_dict().dump(),
        R"({"client_id":"","generated_at":null,"nodes":[],"account_info":{},"ads":[],"server_snapshot":{}})");
    EXPECT_EQ(NodeVault::from_dict(Json::object()), NodeVault::empty());

    // Just the three texts are set, so the output shows the remaining defaults: enabled is true,
    // sort_order is 0, and the optional members are written as null instead of being left out.
    mossgate::AdItem ad;
    ad.id = "a";
    ad.image_url = "i";
    ad.target_url = "t";
    EXPECT_EQ(ad.to_dict().dump(),
              R"({"id":"a","image_url":"i","target_url":"t","title":"","enabled":true,"sort_order":0,)"
              R"("display_seconds":null,"click_count":null,"last_clicked_at":null,"cache_file":null})");
}

// Assigning b = a before a change resets the earlier one, so an inequality can come from just the
// member touched last. The members chosen sit at different depths: inside a nested record, in a
// typed map and in free-form JSON.
TEST(Records, EqualityFollowsEveryField) {
    AppState a;
    AppState b;
    EXPECT_EQ(a, b);
    b.sync_status.last_known_spare_server = "https://spare";
    EXPECT_NE(a, b);
    b = a;
    b.node_latency_cache.insert_or_assign("fp", 5);
    EXPECT_NE(a, b);
    b = a;
    b.ads_state["items"].push_back(1);
    EXPECT_NE(a, b);
    // Pushing into b must leave a untouched, which shows that copying a state copies its free-form
    // JSON too and shares nothing.
    EXPECT_EQ(a.ads_state["items"], Json::array());

    // Maps are equal by their members, not by the order they were read in, the free-form ones as well.
    b = a;
    // Same members and values as the default ads_state, listed in reverse. The next change,
    // rotation_index from 0 to 1, proves that ignoring order does not mean ignoring values.
    b.ads_state = parse(R"({"last_refreshed_at":null,"items":[],"rotation_index":0})");
    EXPECT_EQ(a, b);
    b.ads_state["rotation_index"] = 1;
    EXPECT_NE(a, b);
    // The two vaults differ in key order at three places: the top level, the snapshot, and an
    // object inside the nodes array. Equality has to disregard order at depth, yet still notice
    // index going from 1 to 2 below.
    const NodeVault x = NodeVault::from_dict(parse(
        R"({"nodes":[{"config":"c","index":1}],"server_snapshot":{"current_server":"s","spare_server":"t"}})"));
    NodeVault y = NodeVault::from_dict(parse(
        R"({"server_snapshot":{"spare_server":"t","current_server":"s"},"nodes":[{"index":1,"config":"c"}]})"));
    EXPECT_EQ(x, y);
    y.nodes[0]["index"] = 2;
    EXPECT_NE(x, y);
}

// At the top level even null is rejected, unlike a null sync_status, which reads as defaults.
TEST(StateReader, NonObjectPayloadFails) {
    for (const char* text : {"[]", R"("x")", "1", "true", "false", "null"}) {
        EXPECT_THROW(AppState::from_dict(parse(text)), ConversionError) << text;
        EXPECT_THROW(NodeVault::from_dict(parse(text)), ConversionError) << text;
    }
}

// One row of the conversion table. The payload normally carries just the member under test,
// leaving the rest to their defaults.
struct FieldCase {
    const char* payload;  // the stored object
    const char* path;     // JSON pointer into to_dict() of the record read back
    // JSON text, so a string needs its own quotes: R"("5")" is the text 5, while "5" would be the
    // number.
    const char* expected;
};

// Text members turn other kinds into text, with null becoming "None" and true becoming "True".
// Flags follow truthiness, so the non-empty text "false" and the list [0] both give true. Counters
// map empty or false values to 0 and otherwise convert to an integer: " 12 " gives 12 and 12.9 is
// cut to 12. Members such as personal_usage_day keep whatever kind they were given.
TEST(StateReader, ConvertsEachMemberByItsRule) {
    // Near-identical rows mark boundaries. account_usage keeps null but turns false into 0. A
    // null, 0, "" or [] for sync_status means a default sub-record. Entries are built from
    // address_meta when the list is empty; a non-empty list is used as it stands, without filling
    // in country_code or colo. ads_state is carried through unchanged, so {"items":[]} does not
    // gain the other default keys.
    const FieldCase cases[] = {
        {R"({"language":null})", "/language", R"("None")"},
        {R"({"language":""})", "/language", R"("")"},
        {R"({"route_mode":"sideways"})", "/route_mode", R"("sideways")"},
        {R"({"route_mode":5})", "/route_mode", R"("5")"},
        {R"({"client_id":true})", "/client_id", R"("True")"},
        {R"({"proxy_mode":1.0})", "/proxy_mode", R"("1.0")"},
        {R"({"today_sync_completed":"false"})", "/today_sync_completed", "true"},
        {R"({"close_to_tray_on_close":null})", "/close_to_tray_on_close", "false"},
        {R"({"sync_with_server_address":0})", "/sync_with_server_address", "false"},
        {R"({"sync_with_server_address":null})", "/sync_with_server_address", "false"},
        {R"({"use_local_preferred_ip":[0]})", "/use_local_preferred_ip", "true"},
        {R"({"personal_usage_count":null})", "/personal_usage_count", "0"},
        {R"({"personal_usage_count":false})", "/personal_usage_count", "0"},
        {R"({"personal_usage_count":""})", "/personal_usage_count", "0"},
        {R"({"personal_usage_count":[]})", "/personal_usage_count", "0"},
        {R"({"personal_usage_count":" 12 "})", "/personal_usage_count", "12"},
        {R"({"personal_usage_count":12.9})", "/personal_usage_count", "12"},
        {R"({"usage_resync_count":"3"})", "/usage_resync_count", "3"},
        {R"({"account_usage":null})", "/account_usage", "null"},
        {R"({"account_usage":false})", "/account_usage", "0"},
        {R"({"account_usage":"7"})", "/account_usage", "7"},
        {R"({"account_usage_last_error":""})", "/account_usage_last_error", R"("")"},
        {R"({"personal_usage_day":20260101})", "/personal_usage_day", "20260101"},
        {R"({"usage_last_check_slot":{"a":[1]}})", "/usage_last_check_slot", R"({"a":[1]})"},
        {R"({"sync_status":null})", "/sync_status/last_known_current_server", R"("")"},
        {R"({"sync_status":0})", "/sync_status/last_known_current_server", R"("")"},
        {R"({"sync_status":""})", "/sync_status/last_known_current_server", R"("")"},
        {R"({"sync_status":[]})", "/sync_status/last_known_current_server", R"("")"},
        {R"({"sync_status":{"last_known_current_server":null}})", "/sync_status/last_known_current_server",
         R"("None")"},
        {R"({"sync_status":{"last_successful_sync_date":20260101.5}})",
         "/sync_status/last_successful_sync_date", "20260101.5"},
        {R"({"node_latency_cache":{"a":"120","b":99.6,"c":-1}})", "/node_latency_cache",
         R"({"a":120,"b":99,"c":-1})"},
        {R"({"manual_address_overrides":{"k":null,"n":5}})", "/manual_address_overrides",
         R"({"k":"None","n":"5"})"},
        {R"({"local_preferred_result":{"by_country":{"US":[1,"2"]}}})", "/local_preferred_result/by_country",
         R"({"US":["1","2"]})"},
        {R"({"local_preferred_result":{"address_meta":{"  ":{},"a":{"colo":7}}}})",
         "/local_preferred_result/address_meta", R"({"  ":{},"a":{"colo":"7"}})"},
        {R"({"local_preferred_result":{"entries":[{"address":"x","n":1}],"address_meta":{"y":{}}}})",
         "/local_preferred_result/entries", R"([{"address":"x","n":"1"}])"},
        {R"({"local_preferred_result":{"entries":[],"address_meta":{"y":{}}}})",
         "/local_preferred_result/entries", R"([{"address":"y","country_code":"","colo":""}])"},
        {R"({"local_preferred_result":{"last_updated":3}})", "/local_preferred_result/last_updated", "3"},
        {R"({"ads_state":{"items":[]}})", "/ads_state", R"({"items":[]})"},
        {R"({"ads_state":{"z":{"deep":[null]},"a":1}})", "/ads_state", R"({"z":{"deep":[null]},"a":1})"},
    };
    // The value is observed after both reading and writing, so a row can fail through either
    // from_dict or to_dict.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        const Json written = AppState::from_dict(parse(c.payload)).to_dict();
        // Both sides are dumped because JSON equality treats 12 and 12.0 as equal, whereas their
        // texts differ. Parsing the expected text first removes differences in spacing but keeps
        // its key order.
        EXPECT_EQ(written.at(Json::json_pointer(c.path)).dump(), parse(c.expected).dump());
    }
}

// Conversion is all or nothing: a bad value anywhere, even inside a nested map, throws instead of
// falling back to that member's default.
TEST(StateReader, OneBadValueFailsTheWholeReader) {
    // Many rows are close neighbours of accepted input. The number 12.9 is truncated but the text
    // "1.5" fails; an empty list counts as 0 but [1] fails; "" is 0 for personal_usage_count yet
    // an error for account_usage. A null sync_status reads as defaults, while null for ads_state,
    // node_latency_cache or manual_address_overrides is an error. A null inside node_latency_cache
    // fails too, though manual_address_overrides turns one into "None".
    const char* const failing[] = {
        R"({"personal_usage_count":"abc"})",
        R"({"personal_usage_count":"1.5"})",
        R"({"personal_usage_count":[1]})",
        R"({"account_usage":""})",
        R"({"account_usage":[]})",
        R"({"sync_status":["x"]})",
        R"({"sync_status":"x"})",
        R"({"sync_status":true})",
        R"({"local_preferred_result":1})",
        R"({"local_preferred_result":{"entries":null}})",
        R"({"local_preferred_result":{"entries":["x"]}})",
        R"({"local_preferred_result":{"entries":[null]}})",
        R"({"local_preferred_result":{"by_country":{"US":5}}})",
        R"({"local_preferred_result":{"by_country":null}})",
        R"({"local_preferred_result":{"address_meta":{"a":null}}})",
        R"({"local_preferred_result":{"address_meta":{"a":"x"}}})",
        R"({"local_preferred_result":{"address_meta":[]}})",
        R"({"node_latency_cache":{"a":null}})",
        R"({"node_latency_cache":{"a":"fast"}})",
        R"({"node_latency_cache":null})",
        R"({"manual_address_overrides":null})",
        R"({"manual_address_overrides":[]})",
        R"({"ads_state":null})",
        R"({"ads_state":[]})",
    };
    for (const char* text : failing) {
        EXPECT_THROW(AppState::from_dict(parse(text)), ConversionError) << text;
    }
}

// Nesting depth is limited whatever the member's rule, so the keys span free-form, kept-as-read,
// text and map-of-text members. The exact limit is not pinned here, just that 1000 levels exceed
// it.
TEST(StateReader, DeeplyNestedValuesFailTheReader) {
    // The brackets balance, so the text is valid JSON and parses; the failure has to come from the
    // record reader.
    const std::string deep = std::string(1000, '[') + std::string(1000, ']');
    for (const char* key : {"ads_state", "usage_last_check_slot", "language", "manual_address_overrides"}) {
        const Json payload = parse(std::string(R"({")") + key + R"(":{"x":)" + deep + "}}");
        EXPECT_THROW(AppState::from_dict(payload), ConversionError) << key;
    }
    EXPECT_THROW(NodeVault::from_dict(parse(R"({"nodes":)" + deep + "}")), ConversionError);
    // An ignored member is neither copied nor examined.
    EXPECT_NO_THROW(AppState::from_dict(parse(R"({"sync_status":{"x":)" + deep + "}}")));
}

TEST(StateReader, LegacyEntriesComeFromAddressMeta) {
    const Json payload = parse(R"({"local_preferred_result":{"entries":[],"address_meta":{
        " 1.1.1.1 ":{"country_code":"US"},"  ":{}}}})");
    const AppState state = AppState::from_dict(payload);
    const auto& entries = state.local_preferred_result.entries;
    ASSERT_EQ(entries.size(), 1);
    EXPECT_EQ(state.local_preferred_result.to_dict()["entries"].dump(),
              R"([{"address":" 1.1.1.1 ","country_code":"US","colo":""}])");
    EXPECT_EQ(state.local_preferred_result.address_meta.size(), 2);
}

TEST(StateReader, UnknownMembersAreDropped) {
    const Json payload =
        parse(R"({"extra":1,"sync_status":{"x":1},"local_preferred_result":{"y":2},"language":"fa"})");
    const Json written = AppState::from_dict(payload).to_dict();
    // The count checks two things at once: extra was not carried over, and the members absent from
    // the payload were written with their defaults.
    EXPECT_EQ(written.size(), 31u);
    EXPECT_FALSE(written.contains("extra"));
    EXPECT_EQ(written["sync_status"].size(), 4u);
    EXPECT_EQ(written["local_preferred_result"].size(), 4u);
    EXPECT_EQ(written["language"], "fa");
}

// Every member differs from its default. One forgotten by the reader or the writer then breaks the
// round trip, whereas a member left at its default would be lost unnoticed. New members belong
// here as well.
AppState full_state() {
    AppState state;
    state.language = "zh-CN";
    state.client_id = "windows-103-abc";
    state.selected_node_fingerprint = "ff";
    state.route_mode = "global";
    state.proxy_mode = "tun";
    state.today_sync_completed = true;
    state.sync_status.last_successful_sync_at = "2026-01-02T03:04:05.123456+08:00";
    // A number in a member that usually holds a date text, to show that its kind survives instead
    // of turning into "20260102".
    state.sync_status.last_successful_sync_date = mossgate::taken_as_read(20260102);
    state.sync_status.last_known_current_server = "https://a";
    state.sync_status.last_known_spare_server = "https://b";
    state.use_local_preferred_ip = true;
    state.allow_manual_address_edit = true;
    state.sync_with_server_address = false;
    state.auto_test_latency_after_sync = false;
    state.close_to_tray_on_close = false;
    state.local_preferred_result.entries = {
        {{"address", "1.1.1.1"}, {"country_code", "US"}, {"colo", "LAX"}}};
    state.local_preferred_result.by_country.insert_or_assign("US", {"1.1.1.1", "2.2.2.2"});
    state.local_preferred_result.address_meta.insert_or_assign("1.1.1.1",
                                                               {{"country_code", "US"}, {"colo", "LAX"}});
    state.local_preferred_result.last_updated = "2026-01-01";
    // Keys are deliberately out of alphabetical order, here and in node_latency_cache, so a
    // container that sorted them would change the dumped text. The non-ASCII value must also come
    // through unescaped.
    state.manual_address_overrides = {{"z-key", "9.9.9.9"}, {"a-key", "伺服器"}};
    state.node_latency_cache = {{"fp2", -1}, {"fp1", 120}};
    state.last_ruleset_update_date = "2026-01-01";
    // Empty text is distinct from the default null, and the round trip has to keep them apart.
    state.usage_last_check_slot = "";
    state.account_usage = 42;
    state.account_usage_fetched_at = "t1";
    state.account_usage_last_attempt_at = "t2";
    state.account_usage_last_error = "boom";
    state.account_usage_synced_at = "t3";
    state.account_usage_window_start = "t4";
    state.account_usage_window_end = "t5";
    state.personal_usage_day = "2026-01-01";
    state.personal_usage_count = 17;
    state.personal_quota_exceeded_at = "t6";
    state.traffic_rate_limited_until = "t7";
    state.usage_resync_date = "2026-01-01";
    state.usage_resync_count = 2;
    // image_failed is not among the keys AdItem writes, so this item survives just because
    // ads_state is kept as free-form JSON.
    state.ads_state =
        parse(R"({"rotation_index":0,"items":[{"id":"x","image_failed":true}],"last_refreshed_at":"t"})");
    return state;
}

TEST(Records, RoundTripThroughJson) {
    const AppState state = full_state();
    const Json written = state.to_dict();
    // Record equality disregards map order, so this step proves values alone; the text comparison
    // that follows covers what it cannot see.
    EXPECT_EQ(AppState::from_dict(written), state);
    // Through text as well, so that key order and kinds survive serialisation.
    EXPECT_EQ(AppState::from_dict(parse(written.dump())).to_dict().dump(), written.dump());
    EXPECT_EQ(written["manual_address_overrides"].dump(), R"({"z-key":"9.9.9.9","a-key":"伺服器"})");
    EXPECT_EQ(written["sync_status"]["last_successful_sync_date"], Json(20260102));

    NodeVault vault;
    vault.client_id = "windows-103-abc";
    vault.generated_at = "2026-01-02T03:04:05+08:00";
    // The elements 5 and "odd" are not node objects. The vault requires a list but does not check
    // what is in it.
    vault.nodes = parse(R"([{"config":"vless://u@h:1","index":1}, 5, "odd"])");
    vault.account_info = parse(R"({"account_id":"acc","node_indices":[1,2]})");
    vault.ads = parse(R"([{"id":"a","sort_order":2}])");
    vault.server_snapshot = parse(R"({"active_base":"https://a","last_updated":null})");
    EXPECT_EQ(NodeVault::from_dict(parse(vault.to_dict().dump())), vault);
}

// client_id follows the text rule, so 12 becomes "12" and null becomes "None", while generated_at
// keeps the number 7 as a number.
TEST(VaultReader, ConvertsEachMemberByItsRule) {
    const NodeVault vault =
        NodeVault::from_dict(parse(R"({"client_id":12,"generated_at":7,"nodes":[1,null]})"));
    EXPECT_EQ(vault.client_id, "12");
    EXPECT_EQ(vault.generated_at.to_json(), Json(7));
    EXPECT_EQ(vault.nodes.dump(), "[1,null]");
    EXPECT_EQ(NodeVault::from_dict(parse(R"({"client_id":null})")).client_id, "None");

    // An absent container reads as empty, but one that is present must have the right kind: null
    // is not a substitute for a list, nor a list for an object.
    for (const char* text : {R"({"nodes":null})", R"({"nodes":{}})", R"({"account_info":[]})",
                             R"({"ads":null})", R"({"server_snapshot":"x"})"}) {
        EXPECT_THROW(NodeVault::from_dict(parse(text)), ConversionError) << text;
    }
}

}  // namespace
