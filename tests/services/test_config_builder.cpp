/*
 * Exercises ConfigBuilder, which fills a JSON template with a node's values, adjusts sections such
 * as dns, inbounds and route, and returns the configuration as text. The template is picked by the
 * two modes: route mode "global" with proxy mode "tun" reads tun-global.json. One test compares
 * whole outputs of the shipped templates with recorded golden files. The fixture tests write small
 * templates into a temporary folder, so that each rule shows up on its own. A builder keeps the
 * template text it has read, so a test that changes a template needs a new builder to see the
 * change.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "mossgate/services/config_builder.h"
#include "mossgate/text_utils.h"
#include "support/fake_platform.h"

using namespace mossgate;
using mossgate::Json;
using mossgate::testsupport::FakePlatform;
using mossgate::testsupport::ScopedPlatform;

namespace {

const QString GOLDEN_DIR = QStringLiteral(MOSSGATE_TEST_DATA_DIR "/config_builder");
// The golden test runs on these templates themselves, not on copies, so an edit to one of them
// that changes the output also needs its golden file updated.
const QString SHIPPED_TEMPLATES = QStringLiteral(MOSSGATE_TEST_DATA_DIR "/../../docs/config-templates");
// A folder that exists nowhere, so the resolved rule-set paths in the golden files do not depend on the
// machine.
const QString GOLDEN_CORE_DIR = QStringLiteral("/nonexistent/mossgate-golden/core");

// The golden files contain values that come from this record, so changing a default here can break
// them. Tests that need another address pass it in; the other fields are overwritten on the
// returned copy.
NodeRecord node(QString address = QStringLiteral("node.example.com")) {
    NodeRecord record;
    record.index = 1;
    record.uuid = QStringLiteral("8f7c3a52-1d4e-4b7a-9c61-2f0e5d3b4a19");
    record.address = std::move(address);
    record.port = 443;
    record.host = QStringLiteral("cdn.example.com");
    record.path = QStringLiteral("/ws?ed=2048");
    return record;
}

AppPaths paths_with(const QString& template_dir, const QString& core_dir = GOLDEN_CORE_DIR) {
    AppPaths paths;
    paths.template_dir = template_dir;
    paths.runtime_core_dir = core_dir;
    return paths;
}

// A function that returns a value cannot use ASSERT_TRUE, so a failed open is recorded and the
// function goes on to return empty text. The caller's comparison then usually fails as well.
QString read_text(const QString& path) {
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
    return QString::fromUtf8(file.readAll());
}

// ASSERT_TRUE leaves only this helper, so the calling test carries on after a failed open.
// Truncate matters when a template is rewritten: without old content removed, a shorter text could
// leave a tail behind.
void write_text(const QString& path, const QByteArray& text) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(text);
}

Json parse(const QString& text) {
    return Json::parse(to_utf8(text));
}

// The default "" lets entries without a tag pass through uncounted instead of throwing. An entry
// that is not an object still throws, which fails the test.
int count_tagged(const Json& list, const char* tag) {
    int count = 0;
    for (const Json& item : list) count += item.value("tag", "") == tag ? 1 : 0;
    return count;
}

// A builder over templates written by the test itself.
class BuilderWithTemplates : public ::testing::Test {
protected:
    void write_template(const char* name, const QByteArray& text) { write_text(dir.filePath(name), text); }
    // Each call gives a new builder that has read nothing yet. Tests about repeated builds must
    // hold on to one instance.
    ConfigBuilder builder() { return ConfigBuilder(paths_with(dir.path())); }

    // GoogleTest creates a new fixture object for each test, so every test starts with an empty
    // folder, and the folder is removed along with the fixture.
    QTemporaryDir dir;
};

}  // namespace

TEST(ConfigBuilderGolden, ShippedTemplatesGiveTheRecordedConfigurations) {
    FakePlatform fake;  // a desktop whose system proxy can be set
    ScopedPlatform scope(fake);
    // One builder serves the whole table, so the two tun-global rows also show that a build for a
    // host name leaves nothing behind in the following build for an IP address.
    ConfigBuilder builder(paths_with(SHIPPED_TEMPLATES));
    const struct {
        const char* route_mode;
        const char* proxy_mode;
        const char* address;
        const char* golden;
        int local_servers;
    } cases[] = {
        // The rules templates bring their own "local" server; the global ones get it only for a host name.
        {"rules", "proxy", "node.example.com", "proxy-rules.host.json", 1},
        {"rules", "tun", "node.example.com", "tun-rules.host.json", 1},
        {"global", "proxy", "node.example.com", "proxy-global.host.json", 1},
        {"global", "tun", "node.example.com", "tun-global.host.json", 1},
        {"global", "tun", "203.0.113.7", "tun-global.ip.json", 0},
    };
    for (const auto& c : cases) {
        const QString text = builder.build(node(QString::fromUtf8(c.address)),
                                           QString::fromUtf8(c.route_mode), QString::fromUtf8(c.proxy_mode));
        // The comparison covers the exact text, so key order, indentation and line ends count, not
        // just the JSON values.
        EXPECT_EQ(text.toStdString(),
                  read_text(GOLDEN_DIR + QLatin1Char('/') + QString::fromUtf8(c.golden)).toStdString())
            << c.golden;
        const Json document = parse(text);
        EXPECT_EQ(count_tagged(document["dns"]["servers"], "local"), c.local_servers) << c.golden;
        EXPECT_EQ(count_tagged(document["outbounds"], "proxy"), 1) << c.golden;
        // The search string has a space after the colon, so it depends on the indented output
        // style. A compact dump would not contain it.
        EXPECT_EQ(text.contains(QStringLiteral("\"type\": \"tun\"")),
                  QString::fromUtf8(c.proxy_mode) == u"tun");
    }

    // The address passed here differs from the node's own, and the port is chosen by the caller;
    // the golden file records how both end up in the output.
    const QString sync_proxy =
        builder.build_temporary_sync_proxy(node(), QStringLiteral("198.51.100.4"), 53127);
    EXPECT_EQ(sync_proxy.toStdString(),
              read_text(GOLDEN_DIR + QStringLiteral("/sync-proxy.json")).toStdString());
}

TEST_F(BuilderWithTemplates, MinimalTemplateGetsLogDnsAndRouteAtTheEnd) {
    // The bare <port> is not valid JSON, so placeholders have to be replaced before the text is
    // parsed. That also makes the port a number, 443, while the quoted <address> stays a string.
    write_template("proxy-global.json",
                   R"({"outbounds": [{"type": "vless", "tag": "proxy", "server": "<address>",
        "server_port": <port>}, {"type": "vless", "tag": "proxy"}, {"tag": "direct"}], "empty": {}, "none": []})");
    const QString text = builder().build(node(), QStringLiteral("global"), QStringLiteral("proxy"));
    // Missing sections are appended after the template's own keys, in the order log, dns, route,
    // and template keys keep their places. The host name node.example.com needs resolving, so a
    // "local" server is added and both outbounds tagged "proxy" point to it, duplicates included.
    // The "direct" outbound gets no resolver.
    EXPECT_EQ(text.toStdString(), R"({
  "outbounds": [
    {
      "type": "vless",
      "tag": "proxy",
      "server": "node.example.com",
      "server_port": 443,
      "domain_resolver": "local"
    },
    {
      "type": "vless",
      "tag": "proxy",
      "domain_resolver": "local"
    },
    {
      "tag": "direct"
    }
  ],
  "empty": {},
  "none": [],
  "log": {
    "level": "debug",
    "timestamp": true
  },
  "dns": {
    "servers": [
      {
        "tag": "local",
        "type": "udp",
        "server": "223.5.5.5"
      }
    ]
  },
  "route": {
    "default_domain_resolver": "remote"
  }
})");
}

TEST_F(BuilderWithTemplates, TargetAddressDecidesTheLocalResolver) {
    // The template has no "local" server and carries a marker value as resolver, so the output
    // shows whether the builder stepped in: a host name gives one local server and the resolver
    // "local", while an IP address leaves "template" in place.
    write_template("proxy-global.json",
                   R"({"dns": {"servers": [{"tag": "remote", "type": "tls", "server": "8.8.8.8"}]},
        "outbounds": [{"tag": "proxy", "server": "<address>", "domain_resolver": "template"}]})");
    auto b = builder();
    const struct {
        std::optional<QString> effective;
        const char* server;
        bool local;
    } cases[] = {
        {std::nullopt, "node.example.com", true},
        {QString(), "node.example.com", true},
        {QStringLiteral("203.0.113.9"), "203.0.113.9", false},
        {QStringLiteral("2001:db8::1"), "2001:db8::1", false},
        {QStringLiteral("[2001:db8::1]"), "[2001:db8::1]", true},
        {QStringLiteral("203.0.113.9:443"), "203.0.113.9:443", true},
    };
    for (const auto& c : cases) {
        const Json doc =
            parse(b.build(node(), QStringLiteral("global"), QStringLiteral("proxy"), c.effective));
        EXPECT_EQ(doc["outbounds"][0]["server"], c.server);
        EXPECT_EQ(count_tagged(doc["dns"]["servers"], "local"), c.local ? 1 : 0) << c.server;
        EXPECT_EQ(doc["outbounds"][0]["domain_resolver"], c.local ? "local" : "template") << c.server;
    }
}

TEST_F(BuilderWithTemplates, ExistingLocalServerIsNotDuplicated) {
    write_template("proxy-global.json",
                   R"({"dns": {"servers": [{"tag": "local", "type": "udp", "server": "1.1.1.1"}]},
        "outbounds": [{"tag": "proxy"}]})");
    const Json doc = parse(builder().build(node(), QStringLiteral("global"), QStringLiteral("proxy")));
    ASSERT_EQ(doc["dns"]["servers"].size(), 1u);
    EXPECT_EQ(doc["dns"]["servers"][0]["server"], "1.1.1.1");
    EXPECT_EQ(doc["outbounds"][0]["domain_resolver"], "local");
}

TEST_F(BuilderWithTemplates, AdjustmentsKeepWhatTheTemplateSetsExceptLevelAndResolver) {
    // Entries come in near-identical variants that differ in one condition, so each assertion
    // below isolates one rule: a setting already present, a different server address, a different
    // tag, or nothing set.
    write_template("tun-rules.json", R"({
        "log": {"level": "warn", "timestamp": false},
        "dns": {"servers": [
            {"tag": "remote", "type": "tls", "server": "8.8.8.8", "detour": "direct", "tls": {"server_name": "x.test"}},
            {"tag": "remote", "type": "tls", "server": "9.9.9.9"},
            {"tag": "other", "type": "tls", "server": "8.8.8.8"},
            {"tag": "remote", "type": "tls", "server": "8.8.8.8"}]},
        "inbounds": [{"type": "tun", "stack": "gvisor", "interface_name": "tun7"}, {"type": "tun"}, {"type": "mixed"}],
        "route": {"default_domain_resolver": "other", "rule_set": [
            {"type": "local", "tag": "geoip-cn", "path": "/elsewhere/geoip.srs", "format": "source"},
            {"type": "local", "tag": "geosite-cn"},
            {"type": "local", "tag": "private", "path": "private.srs"}]}})");
    QTemporaryDir core;
    const QString link = core.filePath(QStringLiteral("link"));
    // The folder must really exist, because canonicalPath() gives an empty string for a missing
    // path. The builder gets the route through the link, while the expected paths use the real
    // folder, which proves that links are resolved.
    ASSERT_TRUE(QDir().mkpath(core.filePath(QStringLiteral("real/core"))));
    ASSERT_TRUE(QFile::link(core.filePath(QStringLiteral("real")), link));
    ConfigBuilder b(paths_with(dir.path(), link + QStringLiteral("/core")));
    const Json doc = parse(b.build(node(), QStringLiteral("rules"), QStringLiteral("tun")));

    EXPECT_EQ(doc["log"], Json::parse(R"({"level": "debug", "timestamp": false})"));
    const Json& servers = doc["dns"]["servers"];
    EXPECT_EQ(servers[0],
              Json::parse(R"({"tag": "remote", "type": "tls", "server": "8.8.8.8", "detour": "direct",
        "tls": {"server_name": "x.test"}})"));
    EXPECT_EQ(servers[1],
              Json::parse(R"({"tag": "remote", "type": "tls", "server": "9.9.9.9", "detour": "proxy"})"));
    EXPECT_EQ(servers[2], Json::parse(R"({"tag": "other", "type": "tls", "server": "8.8.8.8"})"));
    EXPECT_EQ(servers[3]["tls"], Json::parse(R"({"server_name": "dns.google"})"));
    EXPECT_EQ(servers[3]["detour"], "proxy");
    // The tun defaults fill gaps only: "gvisor" and "tun7" survive, and the bare tun entry gets
    // both values. The mixed inbound is left alone.
    EXPECT_EQ(doc["inbounds"], Json::parse(R"([{"type": "tun", "stack": "gvisor", "interface_name": "tun7"},
        {"type": "tun", "stack": "system", "interface_name": "Mossgate"}, {"type": "mixed"}])"));
    EXPECT_EQ(doc["route"]["default_domain_resolver"], "remote");

    // The expected path is made canonical too, since the temporary folder itself may lie behind a
    // link on some systems.
    const std::string real_core = to_utf8(QDir(core.filePath(QStringLiteral("real/core"))).canonicalPath());
    const Json& rule_sets = doc["route"]["rule_set"];
    // For geoip-cn and geosite-cn the file name comes from the tag, so "/elsewhere/geoip.srs"
    // becomes geoip-cn.srs in the core folder, and the format is forced to binary. The "private"
    // rule set keeps its relative path and gains no format.
    EXPECT_EQ(rule_sets[0]["path"], real_core + "/geoip-cn.srs");
    EXPECT_EQ(rule_sets[0]["format"], "binary");
    EXPECT_EQ(rule_sets[1], (Json{{"type", "local"},
                                  {"tag", "geosite-cn"},
                                  {"path", real_core + "/geosite-cn.srs"},
                                  {"format", "binary"}}));
    EXPECT_EQ(rule_sets[2], Json::parse(R"({"type": "local", "tag": "private", "path": "private.srs"})"));
    // Unlike log, dns and route in the minimal template test, a missing outbounds section is not
    // created.
    EXPECT_FALSE(doc.contains("outbounds"));
}

TEST_F(BuilderWithTemplates, SystemProxyIsAskedForOnlyWhereThePlatformCanSetIt) {
    write_template("proxy-rules.json", R"({"inbounds": [
        {"type": "mixed", "set_system_proxy": true, "tag": "a"}, {"type": "mixed", "set_system_proxy": false},
        {"type": "http", "set_system_proxy": true}, {"type": "mixed"}]})");
    // The platform can only take the request away. With settable false, both true values turn into
    // false, for mixed and http alike; an explicit false stays, and an inbound without the key
    // does not gain one.
    for (const bool settable : {true, false}) {
        FakePlatform fake;
        fake.system_proxy_settable = settable;
        ScopedPlatform scope(fake);
        const Json doc = parse(builder().build(node(), QStringLiteral("rules"), QStringLiteral("proxy")));
        const char* asked = settable ? "true" : "false";
        EXPECT_EQ(doc["inbounds"],
                  Json::parse(std::string(R"([{"type": "mixed", "set_system_proxy": )") + asked +
                              R"(, "tag": "a"}, {"type": "mixed", "set_system_proxy": false},
                  {"type": "http", "set_system_proxy": )" +
                              asked + R"(}, {"type": "mixed"}])"))
            << settable;
    }
}

TEST_F(BuilderWithTemplates, NodeValuesAreEscapedAndNonAsciiStaysRaw) {
    write_template("proxy-rules.json",
                   R"({"outbounds": [{"tag": "proxy", "server": "<address>", "uuid": "<uuid>",
        "host": "<host>", "path": "<path>", "note": "port <port>", "port": <port>}]})");
    // The values hold a quote, a backslash, a tab and a control character. Inserted unescaped, the
    // quote would end its JSON string early and the others would make the document invalid or
    // change its meaning.
    NodeRecord n = node(QStringLiteral("例え.jp"));
    n.uuid = QStringLiteral("a\"b");
    n.host = QStringLiteral("h\\x\u00e9");
    n.path = QStringLiteral("/p\tq\u0001\"");
    n.port = 8443;
    const QString text = builder().build(n, QStringLiteral("rules"), QStringLiteral("proxy"));
    const Json outbound = parse(text)["outbounds"][0];
    EXPECT_EQ(outbound["server"], "例え.jp");
    EXPECT_EQ(outbound["uuid"], "a\"b");
    EXPECT_EQ(outbound["host"], "h\\x\u00e9");
    EXPECT_EQ(outbound["path"], "/p\tq\u0001\"");
    EXPECT_EQ(outbound["note"], "port 8443");
    EXPECT_EQ(outbound["port"], 8443);
    EXPECT_TRUE(text.contains(QStringLiteral("\"server\": \"例え.jp\"")));
    EXPECT_TRUE(text.contains(QStringLiteral("\"host\": \"h\\\\x\u00e9\"")));
}

TEST_F(BuilderWithTemplates, EachTemplateIsReadOnce) {
    write_template("proxy-rules.json", R"({"outbounds": []})");
    write_template("tun-rules.json", R"({"inbounds": [{"type": "tun"}]})");
    // The same instance is used to the end of the test, because its stored template text is what
    // is being checked.
    auto b = builder();
    const QString first = b.build(node(), QStringLiteral("rules"), QStringLiteral("proxy"));
    // Changed and then removed on disk: the builder keeps the text of its first read.
    write_template("proxy-rules.json", R"({"changed": true})");
    EXPECT_EQ(b.build(node(), QStringLiteral("rules"), QStringLiteral("proxy")), first);
    ASSERT_TRUE(QFile::remove(dir.filePath(QStringLiteral("proxy-rules.json"))));
    EXPECT_EQ(b.build(node(), QStringLiteral("rules"), QStringLiteral("proxy")), first);
    // Another pair reads its own file.
    EXPECT_TRUE(
        b.build(node(), QStringLiteral("rules"), QStringLiteral("tun")).contains(u"\"type\": \"tun\""));
    // A failed read is not remembered: the file appears later and is used.
    EXPECT_THROW(b.build(node(), QStringLiteral("global"), QStringLiteral("tun")), std::runtime_error);
    // An empty object is a sufficient template: no section is required for a build to succeed.
    write_template("tun-global.json", R"({})");
    EXPECT_NO_THROW(b.build(node(), QStringLiteral("global"), QStringLiteral("tun")));
}

TEST_F(BuilderWithTemplates, FailuresReachTheCaller) {
    auto b = builder();
    // No template exists yet, so std::out_of_range shows that the modes are checked before a file
    // is read. The names are case-sensitive: "Rules" is refused.
    EXPECT_THROW(b.build(node(), QStringLiteral("rules"), QStringLiteral("socks")), std::out_of_range);
    EXPECT_THROW(b.build(node(), QStringLiteral("Rules"), QStringLiteral("proxy")), std::out_of_range);
    EXPECT_THROW(b.build(node(), QStringLiteral("rules"), QStringLiteral("proxy")),
                 std::runtime_error);  // missing

    // The byte 0xff can never occur in UTF-8. An ordinary literal is used because a raw one would
    // write the escape as four plain characters. The same builder failed on this missing file just
    // before, so it also reads the file anew here.
    write_template("proxy-rules.json", "{\"bad\": \"\xff\"}");
    EXPECT_THROW(b.build(node(), QStringLiteral("rules"), QStringLiteral("proxy")), std::runtime_error);

    write_template("tun-rules.json", R"({"outbounds": [{"server": "<address>"}],})");
    EXPECT_THROW(b.build(node(), QStringLiteral("rules"), QStringLiteral("tun")),
                 nlohmann::json::parse_error);

    // Each text is valid JSON with a value of the wrong kind in one place. The library's own type
    // errors do not derive from std::runtime_error, so the builder has to detect these cases
    // itself and report them.
    const char* wrong_kinds[] = {
        R"([])",
        R"(null)",
        R"({"log": []})",
        R"({"dns": "x"})",
        R"({"dns": {"servers": {}}})",
        R"({"dns": {"servers": [1]}})",
        R"({"dns": {"servers": [{"tag": "remote", "type": "tls", "server": "8.8.8.8", "tls": true}]}})",
        R"({"inbounds": {}})",
        R"({"inbounds": ["tun"]})",
        R"({"outbounds": [null]})",
        R"({"route": []})",
        R"({"route": {"rule_set": [[]]}})",
    };
    for (const char* text : wrong_kinds) {
        // A reused builder would keep the first text, "[]", and the later rows would pass without
        // being tested.
        ConfigBuilder fresh(paths_with(dir.path()));
        write_template("proxy-global.json", text);
        EXPECT_THROW(fresh.build(node(), QStringLiteral("global"), QStringLiteral("proxy")),
                     std::runtime_error)
            << text;
    }
}

TEST_F(BuilderWithTemplates, SyncProxyRewritesEveryMixedInbound) {
    write_template("proxy-global.json", R"({"inbounds": [
        {"type": "mixed", "tag": "mixed-in", "listen": "0.0.0.0", "listen_port": 7890, "set_system_proxy": true},
        {"type": "mixed"}, {"type": "tun"}]})");
    // No address is passed, so the node's own is used. The template is the global one for proxy
    // mode.
    const Json doc = parse(builder().build_temporary_sync_proxy(node(), std::nullopt, 41234));
    // Comparing dumps fixes the key order as well. Existing keys are overwritten where they stand,
    // and missing ones are appended as listen, listen_port, set_system_proxy, tag. An ordinary
    // build would leave a missing set_system_proxy out; here it is always written as false.
    EXPECT_EQ(
        doc["inbounds"][0].dump(),
        R"({"type":"mixed","tag":"sync-proxy-in","listen":"127.0.0.1","listen_port":41234,"set_system_proxy":false})");
    EXPECT_EQ(
        doc["inbounds"][1].dump(),
        R"({"type":"mixed","listen":"127.0.0.1","listen_port":41234,"set_system_proxy":false,"tag":"sync-proxy-in"})");
    EXPECT_EQ(doc["inbounds"][2]["type"], "tun");

    // Without a mixed inbound there is nothing to rewrite: the port is not used, and the text
    // equals a plain global proxy build for the same address.
    QTemporaryDir other;
    write_text(other.filePath(QStringLiteral("proxy-global.json")),
               R"({"inbounds": [{"type": "http"}], "x": 1.5})");
    ConfigBuilder plain(paths_with(other.path()));
    EXPECT_EQ(plain.build_temporary_sync_proxy(node(), QStringLiteral("203.0.113.1"), 1),
              plain.build(node(), QStringLiteral("global"), QStringLiteral("proxy"),
                          QStringLiteral("203.0.113.1")));
}

TEST(ConfigBuilderIpLiteral, AcceptsOnlyBareAddresses) {
    const struct {
        const char* text;
        bool expected;
    } cases[] = {
        {"0.0.0.0", true},
        {"255.255.255.255", true},
        {"203.0.113.7", true},
        {"256.1.1.1", false},
        {"01.2.3.4", false},
        {"1.2.3", false},
        {"1.2.3.4.5", false},
        {"1.2.3.4 ", false},
        {" 1.2.3.4", false},
        {"1.2.3.4:443", false},
        {"1..3.4", false},
        {"1.2.3.0x4", false},
        {"::", true},
        {"::1", true},
        {"2001:DB8::1", true},
        {"2001:db8:0:0:0:0:0:1", true},
        {"1:2:3:4:5:6:7::", true},
        {"::1:2:3:4:5:6:7", true},
        {"::ffff:192.0.2.1", true},
        {"64:ff9b::192.0.2.33", true},
        {"1:2:3:4:5:6:192.0.2.1", true},
        {"fe80::1%eth0", true},
        {"fe80::1%", false},
        {"fe80::1%a%b", false},
        {"[2001:db8::1]", false},
        {"2001:db8::1::2", false},
        {":1::2", false},
        {"1::2:", false},
        {"1:2:3:4:5:6:7:8:9", false},
        {"1:2:3:4:5:6:7", false},
        {"12345::1", false},
        {"g::1", false},
        {"::ffff:192.0.2.256", false},
        {"1:2:3:4:5:6:7:192.0.2.1", false},
        {"1.2.3.4%eth0", false},
        {"", false},
        {"localhost", false},
        {"example.com", false},
        {"١.٢.٣.٤", false},
    };
    for (const auto& c : cases) {
        // Decoding as UTF-8 matters for the row with Arabic-Indic digits: they arrive as real
        // digit characters and must still be refused, as only ASCII digits count.
        EXPECT_EQ(ConfigBuilder::_is_ip_literal(QString::fromUtf8(c.text)), c.expected) << c.text;
    }
}
