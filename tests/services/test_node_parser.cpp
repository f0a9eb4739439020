/*
 * GoogleTest cases that fix how JSON payloads for nodes, an account and ads turn into typed
 * records. Node tests build a payload, run it through parse_node_payload and compare the link
 * parts, the item fields and a SHA-256 fingerprint that the test computes again from a readable
 * string. Account and ad tests do the same with account_from_payload and ads_from_payload, where
 * the line between an empty result and a ConversionError matters most. The last table covers
 * flag_emoji. Tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <QCryptographicHash>

#include "mossgate/conversions.h"
#include "mossgate/services/node_parser.h"

using mossgate::ConversionError;
using mossgate::Json;
using mossgate::NodeRecord;

namespace {

Json parse(const std::string& text) {
    return Json::parse(text);
}

// Hashes the UTF-8 bytes and returns 64 lower-case hex digits, so a test can spell out the joined
// parts in clear and still compare with the stored digest.
QString sha256_of(const QString& text) {
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex());
}

// Wraps one link in a one-item payload. The size check is EXPECT, since ASSERT can't be used in a
// function that returns a value; the empty record then avoids calling front() on an empty vector.
NodeRecord parse_link(const char* link) {
    Json items = Json::array();
    items.push_back({{"config", link}, {"index", 1}});
    const auto records = mossgate::parse_node_payload(items);
    EXPECT_EQ(records.size(), 1u);
    return records.empty() ? NodeRecord{} : records.front();
}

TEST(NodeFingerprint, WorkedExample) {
    const Json items = parse(R"([{"config":"vless://10.0.0.5:443","index":3,"country_code":"jp"}])");
    const auto records = mossgate::parse_node_payload(items);
    ASSERT_EQ(records.size(), 1u);
    const NodeRecord& node = records.front();
    EXPECT_EQ(node.fingerprint, sha256_of("3||10.0.0.5|10.0.0.5|443|||JP"));
    EXPECT_EQ(node.country_code, "JP");
    // The fallback to the address applies to the fingerprint alone; the record's own field stays
    // empty.
    EXPECT_EQ(node.server_ip, "");
    EXPECT_EQ(mossgate::node_fingerprint(node), node.fingerprint);
}

// The two items differ in host letter case, query order, sni, fragment, names and outer spaces,
// yet hash alike. A change that lets one of these into the fingerprint breaks the equality below.
TEST(NodeFingerprint, CoversTheEightPartsOnly) {
    const Json items = parse(R"([
        {"config":"vless://id@Host.example:8443?host=cdn.example&path=%2Fws&sni=a#one","index":4,
         "country_code":"de","server_ip":"203.0.113.9","name":"A","country_name":"Germany"},
        {"config":" vless://id@host.example:8443?path=%2Fws&host=cdn.example&sni=b#two ","index":4,
         "country_code":"DE","server_ip":"203.0.113.9","name":"B","country_name":"Deutschland"}])");
    const auto records = mossgate::parse_node_payload(items);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].fingerprint, sha256_of("4|id|host.example|203.0.113.9|8443|cdn.example|/ws|DE"));
    EXPECT_EQ(records[0].fingerprint, records[1].fingerprint);  // both stay in the list
    // Outer spaces are trimmed, but the query order and the fragment stay as sent.
    EXPECT_EQ(records[1].raw_config, "vless://id@host.example:8443?path=%2Fws&host=cdn.example&sni=b#two");
    EXPECT_EQ(records[0].display_name, "A");
    EXPECT_EQ(records[0].country_name, "Germany");
    EXPECT_FALSE(records[0].latency_ms.has_value());
}

struct LinkCase {
    const char* link;
    // The text before the last "@", cut at its first colon: "a:b@c@h:2" gives "a". Percent escapes
    // are not decoded here, so "%41" stays.
    const char* uuid;
    // Lower-cased without decoding, so "h%2Fx" becomes "h%2fx". IPv6 brackets are dropped, and a
    // zone after "%" keeps its case, as in "fe80::a%Eth0".
    const char* address;
    // 0 stands for a missing or empty port as well as a written 0. Leading zeros are accepted:
    // "00443" is 443.
    int port;
    // Decoded once, with "+" read as a space: "%252Fws" gives "%2Fws".
    const char* host;
    // Decoded a second time after the query decoding, so "%252Fws" gives "/ws" and "%2525" gives
    // "%". The second pass leaves "+" alone: "%2B" ends as "+", not as a space.
    const char* path;
};

// Query names are decoded and then matched by exact case, and the first non-empty value wins:
// "host=&host=h2" gives "h2". Only "&" separates pairs. Broken escapes stay as text, while bytes
// that are not valid UTF-8 become U+FFFD. The fragment is cut off first, so a "?" behind "#"
// starts no query.
TEST(NodeLink, SplitsAndDecodesByTheLinkRules) {
    // An authority needs "//" at the start or after a valid scheme. "vless:u@h:1?host=x" therefore
    // has no address, though its query is still read, and a scheme may not begin with a digit.
    const LinkCase cases[] = {
        {"vless://uuid-1@Example.COM:443?host=h.example&path=%2Fws#name", "uuid-1", "example.com", 443,
         "h.example", "/ws"},
        {"vless://u@h:1?path=%252Fws&host=%252Fws", "u", "h", 1, "%2Fws", "/ws"},
        {"vless://u@h:1?path=a+b&host=a+b", "u", "h", 1, "a b", "a b"},
        {"vless://u@h:1?path=%2B&host=%2B", "u", "h", 1, "+", "+"},
        {"vless://u@h:1?path=%252B", "u", "h", 1, "", "+"},
        {"vless://u@h:1?host=&host=h2&path=&path=/p", "u", "h", 1, "h2", "/p"},
        {"vless://u@h:1?path=/a&path=/b&host=x&host=y", "u", "h", 1, "x", "/a"},
        {"vless://u@h:1?Host=x&PATH=/p", "u", "h", 1, "", ""},
        {"vless://u@h:1?h%6Fst=named&p%61th=%2Fq", "u", "h", 1, "named", "/q"},
        {"vless://u@h:1?host=a;path=b", "u", "h", 1, "a;path=b", ""},
        {"vless://u@h:1?host&path=/p&=x&&", "u", "h", 1, "", "/p"},
        {"vless://u@h:1#frag?host=x", "u", "h", 1, "", ""},
        {"vless://u@h:1/some/path?host=x#f", "u", "h", 1, "x", ""},
        {"vless://u@h%2Fx:1?path=%2F%2F", "u", "h%2fx", 1, "", "//"},
        {"vless://u@h:1?path=%E4%B8%AD%e6%96%87", "u", "h", 1, "", "中文"},
        {"vless://u@h:1?path=%E2%82&host=%FF", "u", "h", 1, "\xEF\xBF\xBD", "\xEF\xBF\xBD"},
        {"vless://u@h:1?path=%ZZ%2&host=100%", "u", "h", 1, "100%", "%ZZ%2"},
        {"vless://u@h:1?path=%2525", "u", "h", 1, "", "%"},
        {"vless://u@[2001:DB8::1]:8443?x=1", "u", "2001:db8::1", 8443, "", ""},
        {"vless://u@[FE80::A%Eth0]:1", "u", "fe80::a%Eth0", 1, "", ""},
        {"vless://u@[::ffff:1.2.3.4]", "u", "::ffff:1.2.3.4", 0, "", ""},
        {"vless://u:secret@h:1", "u", "h", 1, "", ""},
        {"vless://a:b@c@h:2", "a", "h", 2, "", ""},
        {"vless://%41@h:3", "%41", "h", 3, "", ""},
        {"vless://h", "", "h", 0, "", ""},
        {"vless://u@h:", "u", "h", 0, "", ""},
        {"vless://u@h:0", "u", "h", 0, "", ""},
        {"vless://u@h:65535", "u", "h", 65535, "", ""},
        {"vless://u@h:00443", "u", "h", 443, "", ""},
        {"VLESS+x.y://u@h:4", "u", "h", 4, "", ""},
        {"//u@h:5?host=x", "u", "h", 5, "x", ""},
        {"vless:u@h:1?host=x", "", "", 0, "x", ""},
        {"1vless://u@h:1", "", "", 0, "", ""},
        {"None", "", "", 0, "", ""},
        {"vless://ÜSER@HÖST.example:7", "ÜSER", "höst.example", 7, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link);
        const NodeRecord node = parse_link(c.link);
        EXPECT_EQ(node.uuid, QString::fromUtf8(c.uuid));
        EXPECT_EQ(node.address, QString::fromUtf8(c.address));
        EXPECT_EQ(node.port, c.port);
        EXPECT_EQ(node.host, QString::fromUtf8(c.host));
        EXPECT_EQ(node.path, QString::fromUtf8(c.path));
        // Even a link without an authority gets a full digest.
        EXPECT_EQ(node.fingerprint.size(), 64);
    }
}

// Ports must be plain ASCII digits up to 65535, so signs, spaces, Arabic digits and overlong
// numbers fail. Brackets must pair up around a valid IPv6 address, and a zone, if begun, can't be
// empty. A stray bracket before the "@" fails too.
TEST(NodeLink, BadPortsAndBracketsFailTheWholeList) {
    const char* const links[] = {
        "vless://u@h:65536",   "vless://u@h:+443",
        "vless://u@h:44a",     "vless://u@h:-1",
        "vless://u@h: 1",      "vless://u@h:99999999999999999999",
        "vless://u@h:٣",       "vless://u@[::1:1",
        "vless://u@::1]:1",    "vless://u@[1.2.3.4]:1",
        "vless://u@[xyz]:1",   "vless://u@[::1%]:1",
        "vless://u@[1::2::3]", "vless://u@[1:2:3:4:5:6:7:8:9]",
        "vless://u@[::1]:x",   "vless://u[@h:1",
    };
    for (const char* link : links) {
        Json items = Json::array();
        // This link is valid by itself, so the throw shows that one bad item loses the whole list
        // and is not skipped.
        items.push_back({{"config", "vless://fine@h:1"}});
        items.push_back({{"config", link}});
        EXPECT_THROW(mossgate::parse_node_payload(items), ConversionError) << link;
    }
}

// Without an index, an item takes its place among the kept items, counted from 1. The blank and
// the missing config use up no number, but the item with index 7 does, so the next one gets 3.
// Duplicates are allowed: 7 appears twice.
TEST(NodePayload, IndicesAndSkippedItems) {
    const Json items = parse(R"([
        {"config":"   "},
        {"config":"vless://a@h:1"},
        {"name":"no config"},
        {"config":"vless://b@h:1","index":7},
        {"config":"vless://c@h:1"},
        {"config":null},
        {"config":"vless://d@h:1","index":"7"}])");
    const auto records = mossgate::parse_node_payload(items);
    ASSERT_EQ(records.size(), 5u);
    EXPECT_EQ(records[0].index, 1);
    EXPECT_EQ(records[1].index, 7);
    EXPECT_EQ(records[2].index, 3);
    EXPECT_EQ(records[3].index, 4);
    // A null config turns into the text "None", which is not blank, so the item is kept, unlike
    // one with no config key.
    EXPECT_EQ(records[3].raw_config, "None");
    EXPECT_EQ(records[3].address, "");
    EXPECT_EQ(records[3].port, 0);
    EXPECT_EQ(records[4].index, 7);
}

TEST(NodePayload, ItemValuesByTheirRules) {
    const auto records = mossgate::parse_node_payload(parse(R"([{"config":"vless://u@h:1","country_code":"ß",
        "server_ip":" 1.2.3.4 ","name":5,"country_name":null}])"));
    ASSERT_EQ(records.size(), 1u);
    // Upper-casing may lengthen the text: "ß" becomes "SS".
    EXPECT_EQ(records[0].country_code, "SS");
    // Unlike the config, server_ip is not trimmed, and its spaces reach the fingerprint as well.
    EXPECT_EQ(records[0].server_ip, " 1.2.3.4 ");
    EXPECT_EQ(records[0].display_name, "5");
    EXPECT_EQ(records[0].country_name, "None");
    EXPECT_EQ(records[0].fingerprint, sha256_of("1|u|h| 1.2.3.4 |1|||SS"));
}

TEST(NodePayload, ALeadingByteOrderMarkStaysInEveryText) {
    // Qt's UTF-8 decoding can take a leading U+FEFF for an encoding header and drop it. The name
    // below starts with two marks, so losing just one would show.
    const QString mark(QChar(0xFEFF));
    const auto records = mossgate::parse_node_payload(parse(R"([{"config":"\ufeffvless://u@h:1",
        "server_ip":"\ufeff1.2.3.4","name":"\ufeff\ufeffname","country_name":"\ufeffJapan"}])"));
    ASSERT_EQ(records.size(), 1u);
    // The mark is no white space and stands before the scheme, so the link has none and no authority.
    EXPECT_EQ(records[0].raw_config, mark + "vless://u@h:1");
    EXPECT_EQ(records[0].uuid, "");
    EXPECT_EQ(records[0].address, "");
    EXPECT_EQ(records[0].port, 0);
    EXPECT_EQ(records[0].server_ip, mark + "1.2.3.4");
    EXPECT_EQ(records[0].display_name, mark + mark + "name");
    EXPECT_EQ(records[0].country_name, mark + "Japan");
    // The fingerprint is that of the fields as they stand.
    EXPECT_EQ(records[0].fingerprint, sha256_of("1|||" + records[0].server_ip + "|0|||"));
}

// A null index fails although a missing one is filled in. One element that is not an object fails
// the list.
TEST(NodePayload, ShapeErrors) {
    for (const char* text :
         {"null", "5", "1.5", "true", R"("x")", R"({"a":1})", "[1]", "[null]", R"([[]])",
          R"([{"config":"vless://u@h:1","index":null}])", R"([{"config":"vless://u@h:1","index":"seven"}])",
          R"([{"config":"vless://u@h:1","index":[]}])"}) {
        EXPECT_THROW(mossgate::parse_node_payload(parse(text)), ConversionError) << text;
    }
    // Empty containers and the empty string count as no nodes, whereas null, above, is an error.
    for (const char* text : {"[]", R"("")", "{}"}) {
        EXPECT_TRUE(mossgate::parse_node_payload(parse(text)).empty()) << text;
    }
}

// These fields accept values of several types, so a nested list gets as far as the conversion. At
// 1000 levels it must end in a ConversionError and not exhaust the stack.
TEST(NodePayload, DeeplyNestedValuesFailInsteadOfRecursing) {
    const std::string deep = std::string(1000, '[') + std::string(1000, ']');
    EXPECT_THROW(mossgate::parse_node_payload(parse(R"([{"config":)" + deep + "}]")), ConversionError);
    EXPECT_THROW(mossgate::ads_from_payload(parse(R"([{"last_clicked_at":)" + deep + "}]")), ConversionError);
    EXPECT_THROW(mossgate::account_from_payload(parse(R"({"account_id":)" + deep + "}")), ConversionError);
}

TEST(AccountPayload, Table) {
    // Empty or zero-like payloads mean no account, and so does an object whose account_id is
    // missing, empty, null or 0, whatever else it holds.
    for (const char* text : {"null", "{}", "false", "0", R"("")", "[]", R"({"account_id":""})",
                             R"({"account_id":null})", R"({"account_id":0})", R"({"raw_node_index":3})"}) {
        EXPECT_FALSE(mossgate::account_from_payload(parse(text)).has_value()) << text;
    }
    // Numbers become text for the id, an empty raw_node_index becomes 0, and node_indices takes
    // numeric strings and cuts fractions: 4.9 gives 4.
    const auto account = mossgate::account_from_payload(
        parse(R"({"account_id":42,"raw_node_index":"","node_indices":["3",4.9]})"));
    ASSERT_TRUE(account.has_value());
    EXPECT_EQ(*account,
              (mossgate::AccountInfo{.account_id = "42", .raw_node_index = 0, .node_indices = {3, 4}}));
    EXPECT_EQ(
        mossgate::account_from_payload(parse(R"({"account_id":"a","raw_node_index":null})"))->raw_node_index,
        0);
    EXPECT_EQ(
        mossgate::account_from_payload(parse(R"({"account_id":"a","raw_node_index":"5"})"))->raw_node_index,
        5);

    // Non-empty values of the wrong shape throw where their empty forms gave no account: "[1]"
    // against "[]", 1 against 0. A null node_indices is an error, though the key may be absent.
    for (const char* text :
         {"[1]", R"("x")", "1", "true", R"({"account_id":"a","node_indices":null})",
          R"({"account_id":"a","node_indices":5})", R"({"account_id":"a","node_indices":[null]})",
          R"({"account_id":"a","node_indices":["x"]})", R"({"account_id":"a","raw_node_index":"x"})"}) {
        EXPECT_THROW(mossgate::account_from_payload(parse(text)), ConversionError) << text;
    }
}

// Reduces the ads to their ids so that one comparison checks both the selection and the order.
std::vector<QString> ad_ids(const std::vector<mossgate::AdItem>& ads) {
    std::vector<QString> ids;
    for (const auto& ad : ads) {
        ids.push_back(ad.id);
    }
    return ids;
}

// Elements that are not objects are skipped here, while the node list rejects them. The string "1"
// sorts as the number 1, so b and c tie and must keep their input order ahead of a.
TEST(AdsPayload, ShapesAndStableOrder) {
    const char* const list =
        R"([{"id":"a","sort_order":2},5,{"id":"b","sort_order":"1"},null,{"id":"c","sort_order":1}])";
    const std::vector<QString> expected = {"b", "c", "a"};
    EXPECT_EQ(ad_ids(mossgate::ads_from_payload(parse(list))), expected);
    EXPECT_EQ(ad_ids(mossgate::ads_from_payload(parse(std::string(R"({"items":)") + list + "}"))), expected);

    // Null, text and objects without a usable list give no ads; booleans, numbers and a null or
    // numeric "items" throw in the next loop.
    for (const char* text : {"null", "{}", R"({"other":[{"id":"x"}]})", R"("text")", R"({"items":"x"})",
                             R"({"items":{"id":"x"}})", "[]"}) {
        EXPECT_TRUE(mossgate::ads_from_payload(parse(text)).empty()) << text;
    }
    for (const char* text :
         {"true", "false", "3", R"({"items":null})", R"({"items":1})", R"([{"sort_order":"x"}])",
          R"([{"display_seconds":[1]}])", R"([{"click_count":"x"}])"}) {
        EXPECT_THROW(mossgate::ads_from_payload(parse(text)), ConversionError) << text;
    }
}

TEST(AdsPayload, ItemFields) {
    const auto ads = mossgate::ads_from_payload(parse(R"([
        {"id":1,"image_url":"https://i","target_url":"https://t","title":"T","display_seconds":8,"click_count":0,
         "last_clicked_at":12.5},
        {"enabled":"false","display_seconds":0,"click_count":null},
        {"enabled":false,"click_count":false,"display_seconds":"","last_clicked_at":null},
        {"enabled":0,"sort_order":null,"click_count":"4","last_clicked_at":"2026-01-01"}])"));
    ASSERT_EQ(ads.size(), 4u);
    EXPECT_EQ(ads[0].id, "1");
    EXPECT_EQ(ads[0].image_url, "https://i");
    EXPECT_EQ(ads[0].target_url, "https://t");
    EXPECT_EQ(ads[0].title, "T");
    // An ad without an "enabled" key is on.
    EXPECT_TRUE(ads[0].enabled);
    EXPECT_EQ(ads[0].display_seconds, 8);
    EXPECT_EQ(ads[0].click_count, 0);
    // The click time keeps its JSON type, so a number stays a number and a string stays a string.
    EXPECT_EQ(ads[0].last_clicked_at.to_json(), Json(12.5));
    EXPECT_FALSE(ads[0].cache_file.has_value());

    // "enabled" goes by truthiness: the non-empty string "false" counts as true, while the JSON
    // values false and 0 turn the ad off.
    EXPECT_TRUE(ads[1].enabled);
    EXPECT_EQ(ads[1].id, "");
    // A display time of 0 or "" means no value, but a click count of 0 or false is a real 0; only
    // null leaves the count unset.
    EXPECT_FALSE(ads[1].display_seconds.has_value());
    EXPECT_FALSE(ads[1].click_count.has_value());

    EXPECT_FALSE(ads[2].enabled);
    EXPECT_EQ(ads[2].click_count, 0);
    EXPECT_FALSE(ads[2].display_seconds.has_value());
    EXPECT_FALSE(ads[2].last_clicked_at.has_value());

    EXPECT_FALSE(ads[3].enabled);
    EXPECT_EQ(ads[3].sort_order, 0);
    EXPECT_EQ(ads[3].click_count, 4);
    EXPECT_EQ(ads[3].last_clicked_at, QStringLiteral("2026-01-01"));
}

// Two ASCII letters of either case map to regional indicator symbols: "jp" gives U+1F1EF and
// U+1F1F5. Other input gives the globe, including two-letter codes outside ASCII such as "éé",
// which a general letter test would let through.
TEST(FlagEmoji, Table) {
    const QString globe = QString::fromUtf8("🌐");
    const std::pair<QString, QString> cases[] = {
        {"jp", QString::fromUtf8("🇯🇵")},
        {"US", QString::fromUtf8("🇺🇸")},
        {"Gb", QString::fromUtf8("🇬🇧")},
        {QString(), globe},
        {"", globe},
        {"USA", globe},
        {"U1", globe},
        {"U", globe},
        {QString::fromUtf8("éé"), globe},
        {QString::fromUtf8("ЖЖ"), globe},
    };
    for (const auto& [code, expected] : cases) {
        EXPECT_EQ(mossgate::flag_emoji(code), expected) << code.toStdString();
    }
}

}  // namespace
