// Node selection, the effective address and country of a node, and the data of its card.
#include <gtest/gtest.h>

#include <QFile>

#include "mossgate/controller.h"
#include "mossgate/services/node_parser.h"
#include "support/controller_harness.h"
#include "support/signal_recorder.h"

using namespace mossgate;
using namespace mossgate::testsupport;

namespace {

// The index, uuid, port, host, path and country feed the stable override key, while the
// fingerprint varies with the index alone. The default server address carries spaces, so a latency
// target taken from it has to be trimmed.
NodeRecord node_with(qint64 index, const QString& country, const QString& address = "203.0.113.7",
                     const QString& server_ip = " 198.51.100.7 ") {
    NodeRecord node;
    node.index = index;
    node.uuid = "uuid-1";
    node.address = address;
    node.port = 443;
    node.host = "edge.example";
    node.path = "/ws";
    node.country_code = country;
    node.country_name = "Own Name";
    node.server_ip = server_ip;
    node.fingerprint = "fp-" + QString::number(index);
    return node;
}

TextMap entry(const QString& address, const QString& country, const QString& colo = "SJC") {
    return {{"address", address}, {"country_code", country}, {"colo", colo}};
}

// The order matters, since a node's index picks a candidate by position. The lower-case "us" shows
// whether country codes come back in upper case.
LocalPreferredResult three_candidates() {
    LocalPreferredResult result;
    result.entries = {entry("1.1.1.1", "us"), entry("2.2.2.2", "HK"), entry("3.3.3.3", "JP")};
    return result;
}

}  // namespace

TEST(ControllerNodes, SelectionFallsBackToTheFirstNode) {
    ControllerHarness harness;
    AppController& controller = harness.make_controller();
    SignalRecorder recorder(controller);
    EXPECT_EQ(controller.get_selected_node(), std::nullopt);

    controller.nodes = parse_node_payload(ControllerHarness::node_items(3));
    // Picks the last node, since the first is also the fallback and could not show that the
    // fingerprint was matched.
    controller.select_node(controller.nodes[2].fingerprint);
    EXPECT_EQ(controller.get_selected_node(), controller.nodes[2]);
    EXPECT_EQ(harness.saved_state().selected_node_fingerprint, controller.nodes[2].fingerprint);

    // Stored as given, neither trimmed nor checked; the first node stands in for an unknown one.
    controller.select_node(" " + controller.nodes[2].fingerprint);
    EXPECT_EQ(controller.state.selected_node_fingerprint, " " + controller.nodes[2].fingerprint);
    EXPECT_EQ(controller.get_selected_node(), controller.nodes[0]);
    // Each select_node call signals once, even for a fingerprint no node has; filling the list
    // directly and reading the selection signal nothing.
    EXPECT_EQ(recorder.events(), (QStringList{"nodes_changed", "nodes_changed"}));
}

// Server mode comes first and uses the node's own address and country. Otherwise a preferred scan
// goes before a manual override: it tries the candidate at the node's index, then the first
// address listed for the node's country, then the node's own address. The scan's entry or metadata
// can supply the country, else the node does, in upper case.
TEST(ControllerNodes, EffectiveAddressAndCountry) {
    struct Case {
        const char* name;
        bool server = false;
        bool preferred = false;
        bool manual = false;
        qint64 index = 1;
        QString country = "sg";
        LocalPreferredResult result = {};
        TextMap overrides = {};
        QString address;
        QString country_code;
        // Latency is measured against the trimmed server address while the node's own address is
        // in use, and against the trimmed effective address once a scan or an override replaces
        // it.
        QString latency_target;
    };
    // With no entries, the candidates come from the keys of the metadata; the blank key must be
    // left out, or it could be the one index 1 picks.
    LocalPreferredResult meta_only;
    meta_only.address_meta = {{"   ", {{"country_code", "de"}}},
                              {"1.2.3.4", {{"country_code", "us"}, {"colo", "LAX"}}}};
    LocalPreferredResult blank_candidate;
    blank_candidate.entries = {entry("  ", "JP")};
    blank_candidate.by_country = {{"SG", {"5.5.5.5", "6.6.6.6"}}};
    blank_candidate.address_meta = {{"5.5.5.5", {{"colo", "SIN"}}}};
    // The same fallback, but now the metadata names a country and it wins over the SG of the list:
    // "my" becomes MY.
    LocalPreferredResult by_country_with_meta = blank_candidate;
    by_country_with_meta.address_meta = {{"5.5.5.5", {{"country_code", "my"}}}};
    // Neither the chosen candidate nor the node's country gives an address; the own address has metadata.
    LocalPreferredResult own_address_meta;
    own_address_meta.entries = {entry(" ", "JP")};
    own_address_meta.by_country = {{"JP", {"9.9.9.9"}}};
    own_address_meta.address_meta = {{"203.0.113.7", {{"country_code", "nl"}}}};
    LocalPreferredResult padded;
    padded.entries = {entry("  7.7.7.7 ", "")};
    // The separator U+001F is a control character that ordinary text does not contain, so
    // neighbouring fields cannot run together. The node's "sg" enters the key as SG, and its
    // address is not part of it.
    const QString stable_key =
        QStringList{"1", "uuid-1", "443", "edge.example", "/ws", "SG"}.join(QChar(0x1F));

    const Case cases[] = {
        {.name = "server mode ignores scan and overrides",
         .server = true,
         .preferred = true,
         .manual = true,
         .result = three_candidates(),
         .overrides = {{stable_key, "8.8.8.8"}},
         .address = "203.0.113.7",
         .country_code = "SG",
         .latency_target = "198.51.100.7"},
        {.name = "preferred index 1",
         .preferred = true,
         .index = 1,
         .result = three_candidates(),
         .address = "1.1.1.1",
         .country_code = "US",
         .latency_target = "1.1.1.1"},
        {.name = "preferred index 3",
         .preferred = true,
         .index = 3,
         .result = three_candidates(),
         .address = "3.3.3.3",
         .country_code = "JP",
         .latency_target = "3.3.3.3"},
        {.name = "preferred index 4 wraps",
         .preferred = true,
         .index = 4,
         .result = three_candidates(),
         .address = "1.1.1.1",
         .country_code = "US",
         .latency_target = "1.1.1.1"},
        {.name = "preferred index 0",
         .preferred = true,
         .index = 0,
         .result = three_candidates(),
         .address = "1.1.1.1",
         .country_code = "US",
         .latency_target = "1.1.1.1"},
        {.name = "preferred index -5",
         .preferred = true,
         .index = -5,
         .result = three_candidates(),
         .address = "1.1.1.1",
         .country_code = "US",
         .latency_target = "1.1.1.1"},
        {.name = "candidates from the address metadata skip blank addresses",
         .preferred = true,
         .result = meta_only,
         .address = "1.2.3.4",
         .country_code = "US",
         .latency_target = "1.2.3.4"},
        {.name = "blank candidate falls back to the first address of the country",
         .preferred = true,
         .index = 2,
         .result = blank_candidate,
         .address = "5.5.5.5",
         .country_code = "SG",
         .latency_target = "5.5.5.5"},
        {.name = "country of the fallback from its metadata",
         .preferred = true,
         .result = by_country_with_meta,
         .address = "5.5.5.5",
         .country_code = "MY",
         .latency_target = "5.5.5.5"},
        {.name = "no usable preferred entry: own address, country from its metadata",
         .preferred = true,
         .result = own_address_meta,
         .address = "203.0.113.7",
         .country_code = "NL",
         .latency_target = "198.51.100.7"},
        {.name = "no preferred entry and no metadata",
         .preferred = true,
         .address = "203.0.113.7",
         .country_code = "SG",
         .latency_target = "198.51.100.7"},
        {.name = "preferred address is trimmed",
         .preferred = true,
         .result = padded,
         .address = "7.7.7.7",
         .country_code = "SG",
         .latency_target = "7.7.7.7"},
        {.name = "preferred off ignores the scan",
         .manual = false,
         .result = three_candidates(),
         .address = "203.0.113.7",
         .country_code = "SG",
         .latency_target = "198.51.100.7"},
        {.name = "preferred wins over manual",
         .preferred = true,
         .manual = true,
         .result = three_candidates(),
         .overrides = {{stable_key, "8.8.8.8"}},
         .address = "1.1.1.1",
         .country_code = "US",
         .latency_target = "1.1.1.1"},
        {.name = "manual keeps the node's country",
         .manual = true,
         .result = own_address_meta,
         .overrides = {{stable_key, " 8.8.8.8"}},
         .address = " 8.8.8.8",
         .country_code = "SG",
         .latency_target = "8.8.8.8"},
        {.name = "manual override of empty text",
         .manual = true,
         .overrides = {{stable_key, ""}},
         .address = "203.0.113.7",
         .country_code = "SG",
         .latency_target = "198.51.100.7"},
        {.name = "manual off ignores overrides",
         .overrides = {{stable_key, "8.8.8.8"}},
         .address = "203.0.113.7",
         .country_code = "SG",
         .latency_target = "198.51.100.7"},
    };

    ControllerHarness harness;
    AppController& controller = harness.make_controller();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // One controller serves all rows, so each row sets all five fields; a field left out would
        // carry over from the row before.
        controller.state.sync_with_server_address = c.server;
        controller.state.use_local_preferred_ip = c.preferred;
        controller.state.allow_manual_address_edit = c.manual;
        controller.state.local_preferred_result = c.result;
        controller.state.manual_address_overrides = c.overrides;
        const NodeRecord node = node_with(c.index, c.country);
        EXPECT_EQ(controller.effective_address(node), c.address);
        EXPECT_EQ(controller.effective_country_code(node), c.country_code);
        EXPECT_EQ(controller._latency_target(node), c.latency_target);
        const AppController::NodeLabel label = controller.node_label(node);
        // The flag follows the effective country, so a node from SG shows the US flag while a US
        // candidate stands in for it.
        EXPECT_EQ(label.flag, flag_emoji(c.country_code));
        EXPECT_EQ(label.address, c.address);
    }
    // None of these reads wrote the state.
    EXPECT_FALSE(harness.state_file_exists());
}

// The first read finds an override stored under the fingerprint, copies it to the stable key and
// saves. Reading an address can therefore write the state file, until the stable key has its
// entry.
TEST(ControllerNodes, LegacyManualAddressMovesToTheStableKeyOnce) {
    ControllerHarness harness;
    AppController& controller = harness.make_controller();
    controller.state.sync_with_server_address = false;
    controller.state.allow_manual_address_edit = true;
    const NodeRecord node = node_with(2, "jp");
    controller.state.manual_address_overrides = {{node.fingerprint, "10.0.0.2"}};
    const QString key = controller._manual_override_key(node);
    EXPECT_EQ(key, QStringList({"2", "uuid-1", "443", "edge.example", "/ws", "JP"}).join(QChar(0x1F)));

    EXPECT_EQ(controller.effective_address(node), "10.0.0.2");
    // The fingerprint entry is kept beside the copy, so both keys hold the address afterwards.
    EXPECT_EQ(harness.saved_state().manual_address_overrides,
              (TextMap{{node.fingerprint, "10.0.0.2"}, {key, "10.0.0.2"}}));

    // With the file gone, a second save would show as a new file.
    QFile::remove(harness.paths.state_file);
    EXPECT_EQ(controller.effective_address(node), "10.0.0.2");
    EXPECT_EQ(controller.effective_country_code(node), "JP");
    EXPECT_FALSE(harness.state_file_exists());

    // Without any entry there is nothing to migrate.
    EXPECT_EQ(controller._manual_override_value(node_with(3, "jp")), std::nullopt);
    EXPECT_FALSE(harness.state_file_exists());
}

// No scan result or override is set here, so the effective address is the node's own. A server
// address of only spaces counts as none, and two empty texts give an empty target.
TEST(ControllerNodes, LatencyTargetPrefersTheServerAddressOnlyForTheNodesOwnAddress) {
    ControllerHarness harness;
    AppController& controller = harness.make_controller();
    const struct {
        const char* address;
        const char* server_ip;
        const char* target;
    } cases[] = {
        {"203.0.113.7", " 198.51.100.7 ", "198.51.100.7"},
        {"203.0.113.7", "  ", "203.0.113.7"},
        // A padded own address is the effective address itself and is measured trimmed.
        {" 203.0.113.7 ", "", "203.0.113.7"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(controller._latency_target(node_with(1, "sg", c.address, c.server_ip)), c.target)
            << c.address;
    }
}

// The code is matched without regard to case, and a known code ignores the node's own name. An
// unknown code falls back to that name, then to the code in upper case.
TEST(ControllerNodes, CountryDisplayNameFollowsTheLanguage) {
    const struct {
        const char* language;
        const char* code;
        const char* own_name;
        QString expected;
    } cases[] = {
        {"zh-CN", "hk", "Own", QStringLiteral("香港")},
        {"en", "HK", "Own", "Hong Kong"},
        {"fa", "jp", "Own", QStringLiteral("ژاپن")},
        // An unsupported language shows the English name.
        {"de", "jp", "Own", "Japan"},
        {"en", "xx", "Atlantis", "Atlantis"},
        {"en", "xx", "", "XX"},
        {"en", "", "", ""},
    };
    ControllerHarness harness;
    AppController& controller = harness.make_controller();
    for (const auto& c : cases) {
        controller.set_language(c.language);
        NodeRecord node = node_with(1, c.code);
        node.country_name = c.own_name;
        EXPECT_EQ(controller.country_display_name(node), c.expected) << c.language << " " << c.code;
    }
    // An empty country has no letters to build a flag from and gets the globe sign U+1F310.
    EXPECT_EQ(controller.node_label(node_with(1, "")).flag, QString::fromUcs4(U"\U0001F310"));
}
