/*
 * Builds the configuration text for a node in two stages: placeholders are replaced in a
 * template's plain text, then the result is parsed and its sections are adjusted as JSON. The mode
 * pair picks the template, which is read from disk once and then kept in the builder. The
 * temporary sync proxy variant starts from a finished build and rewrites its mixed inbounds, while
 * the rule-set rewrite takes configuration text and needs no builder. Helpers separate an absent
 * section, which is added or skipped, from one of the wrong kind, which throws.
 */
#include "mossgate/services/config_builder.h"

#include <QDir>
#include <QFile>
#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "mossgate/json.h"
#include "mossgate/json_utils.h"
#include "mossgate/platform/address_policy.h"
#include "mossgate/platform/platform.h"
#include "mossgate/text_utils.h"

namespace mossgate {

// Both halves of the key are matched exactly, case included. A new mode needs a row for each
// pairing, or build() throws for it.
const std::map<std::pair<QString, QString>, QString> ConfigBuilder::TEMPLATE_MAP = {
    {{QStringLiteral("rules"), QStringLiteral("proxy")}, QStringLiteral("proxy-rules.json")},
    {{QStringLiteral("rules"), QStringLiteral("tun")}, QStringLiteral("tun-rules.json")},
    {{QStringLiteral("global"), QStringLiteral("proxy")}, QStringLiteral("proxy-global.json")},
    {{QStringLiteral("global"), QStringLiteral("tun")}, QStringLiteral("tun-global.json")},
};

const QString ConfigBuilder::REMOTE_DNS_TLS_SERVER_NAME = QStringLiteral("dns.google");
// Each name is a rule-set tag plus ".srs". The tag lists in build() and _with_rule_sets_in() must
// stay in step with these names.
const QStringList ConfigBuilder::RULE_SET_FILES = {QStringLiteral("geoip-cn.srs"),
                                                   QStringLiteral("geosite-cn.srs")};

namespace {

const char* const LOCAL_DNS_SERVER = "223.5.5.5";
const char* const TUN_INTERFACE_NAME = "Mossgate";

[[noreturn]] void wrong_kind(const std::string& where, const char* kind) {
    throw std::runtime_error("Configuration section \"" + where + "\" must be " + kind);
}

void require_object(const Json& value, const std::string& where) {
    if (!value.is_object()) wrong_kind(where, "an object");
}

// The object under `key`, added empty when absent.
Json& object_member(Json& parent, const char* key, const std::string& where) {
    auto it = parent.find(key);
    // The returned reference points into `parent`. Finish with it before adding another member to
    // `parent`, which may move the existing ones.
    if (it == parent.end()) return parent[key] = Json::object();
    require_object(*it, where);
    return *it;
}

// The array under `key`, or nullptr when absent; every element must be an object.
Json* object_array(Json& parent, const char* key, const std::string& where) {
    auto it = parent.find(key);
    if (it == parent.end()) return nullptr;
    // Only a missing key counts as absent: a section written as null is present but no array, so
    // it throws.
    if (!it->is_array()) wrong_kind(where, "an array");
    for (const Json& element : *it) require_object(element, where + " element");
    return &*it;
}

// Exact comparison; a member that is absent or no text never matches.
bool text_is(const Json& object, const char* key, const char* expected) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() && it->get_ref<const std::string&>() == expected;
}

void set_if_absent(Json& object, const char* key, Json value) {
    // A member that is present keeps its value, even null or false, so the template's own choice
    // wins.
    if (!object.contains(key)) object[key] = std::move(value);
}

// A JSON string literal: quotation mark, backslash and control characters escaped, everything else as itself.
QString json_string(const QString& value) {
    return from_utf8(Json(to_utf8(value)).dump());
}

QString serialise(const Json& document) {
    // Indents by two spaces and keeps non-ASCII characters as they are. The strict handler throws
    // on text that is not valid UTF-8 instead of replacing the bad bytes.
    return from_utf8(document.dump(2, ' ', false, Json::error_handler_t::strict));
}

// The rule-set file in the runtime core folder, absolute with links resolved, in the system's own form.
std::string rule_set_path(const QString& folder, const char* file_name) {
    const std::filesystem::path path = std::filesystem::path(to_utf8(folder)) / file_name;
    // weakly_canonical() resolves the part of the path that exists and keeps the rest, so the
    // rule-set file need not be there yet.
    const std::filesystem::path resolved = std::filesystem::weakly_canonical(std::filesystem::absolute(path));
    return to_utf8(QDir::toNativeSeparators(from_utf8(resolved.string())));
}

}  // namespace

ConfigBuilder::ConfigBuilder(AppPaths paths) : paths(std::move(paths)) {}

// Returns a reference into the cache; std::map does not move its entries, so it stays valid when
// other templates are added. A failed read throws before anything is cached, so the next call
// tries the file again.
const QString& ConfigBuilder::_template(const QString& name) {
    if (auto it = _cache.find(name); it != _cache.end()) return it->second;
    const QString path = join_path(paths.template_dir, name);
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        throw std::runtime_error("Cannot read configuration template " + to_utf8(path) + ": " +
                                 to_utf8(file.errorString()));
    }
    const QByteArray bytes = file.readAll();
    // readAll() reports no failure itself and may return only part of the file, so the error state
    // is checked before the text is used.
    if (file.error() != QFileDevice::NoError) {
        throw std::runtime_error("Cannot read configuration template " + to_utf8(path) + ": " +
                                 to_utf8(file.errorString()));
    }
    const std::string_view view(bytes.constData(), static_cast<size_t>(bytes.size()));
    if (!is_valid_utf8(view)) {
        throw std::runtime_error("Configuration template " + to_utf8(path) + " is not valid UTF-8");
    }
    return _cache.emplace(name, from_utf8(view)).first->second;
}

QString ConfigBuilder::build(const NodeRecord& node, const QString& route_mode, const QString& proxy_mode,
                             const std::optional<QString>& effective_address) {
    // Fills the address placeholder and later decides whether a local resolver is needed, so both
    // follow the address really dialled.
    const QString target =
        effective_address && !effective_address->isEmpty() ? *effective_address : node.address;

    const auto row = TEMPLATE_MAP.find({route_mode, proxy_mode});
    if (row == TEMPLATE_MAP.end()) {
        throw std::out_of_range("No configuration template for route mode \"" + to_utf8(route_mode) +
                                "\" and proxy mode \"" + to_utf8(proxy_mode) + "\"");
    }

    // Plain text replacement, in this order, each over the result of the one before.
    QString text = _template(row->second);
    // The quoted placeholders are replaced together with their quotation marks, because
    // json_string() brings its own: a path of a"b goes in as "a\"b". The port placeholder has no
    // quotes, so 443 becomes a JSON number.
    text.replace(QStringLiteral("\"<address>\""), json_string(target));
    text.replace(QStringLiteral("<port>"), QString::number(node.port));
    text.replace(QStringLiteral("\"<uuid>\""), json_string(node.uuid));
    text.replace(QStringLiteral("\"<host>\""), json_string(node.host));
    text.replace(QStringLiteral("\"<path>\""), json_string(node.path));

    Json document = parse_json_limited(to_utf8(text));
    require_object(document, "(document)");

    Json& log = object_member(document, "log", "log");
    // The level is forced whatever the template says, while its timestamp setting is kept.
    log["level"] = "debug";
    set_if_absent(log, "timestamp", true);

    Json& dns = object_member(document, "dns", "dns");
    // The empty array goes in first, so object_array() cannot return nullptr here and its result
    // can be dereferenced.
    if (!dns.contains("servers")) dns["servers"] = Json::array();
    Json& servers = *object_array(dns, "servers", "dns.servers");
    bool has_local_dns = std::any_of(servers.begin(), servers.end(),
                                     [](const Json& server) { return text_is(server, "tag", "local"); });

    for (Json& server : servers) {
        if (!text_is(server, "tag", "remote")) continue;
        // Sends this resolver's queries through the outbound tagged "proxy", unless the template
        // names another way out.
        set_if_absent(server, "detour", "proxy");
        if (text_is(server, "type", "tls") && text_is(server, "server", "8.8.8.8")) {
            Json& tls = object_member(server, "tls", "dns.servers.tls");
            set_if_absent(tls, "server_name", to_utf8(REMOTE_DNS_TLS_SERVER_NAME));
        }
    }

    if (Json* inbounds = object_array(document, "inbounds", "inbounds")) {
        // A core asked to set a system proxy it cannot set exits at once; and only a proxy the program can
        // reset may be set, or one left behind by a core that died would cut the user off.
        std::optional<bool> system_proxy_settable;
        for (Json& inbound : *inbounds) {
            const auto asks = inbound.find("set_system_proxy");
            // Only the boolean true counts as asking. The iterator is used before members are
            // added to the inbound below, since that may move them.
            if (asks != inbound.end() && *asks == true) {
                // The platform is asked at most once per build, and only if some inbound wants the
                // system proxy.
                if (!system_proxy_settable)
                    system_proxy_settable = platform::platform().can_set_system_proxy();
                if (!*system_proxy_settable) *asks = false;
            }
            if (!text_is(inbound, "type", "tun")) continue;
            set_if_absent(inbound, "stack", "system");
            set_if_absent(inbound, "interface_name", TUN_INTERFACE_NAME);
        }
    }

    // Replaces any resolver the template names and adds "route" when it is missing, which the
    // rule-set step below relies on. Adding it may move the "dns" section, so `dns` and `servers`
    // must not be used after this line.
    object_member(document, "route", "route")["default_domain_resolver"] = "remote";

    // A node named by host name must be resolved without the tunnel it is about to carry.
    if (!_is_ip_literal(target)) {
        if (Json* outbounds = object_array(document, "outbounds", "outbounds")) {
            for (Json& outbound : *outbounds) {
                if (!text_is(outbound, "tag", "proxy")) continue;
                // A template's own "local" server is used as it stands. Otherwise one is added for
                // the first "proxy" outbound, and the flag keeps a second such outbound from
                // adding it again.
                if (!has_local_dns) {
                    // Looked up afresh: members added to the document since may have moved the sections.
                    document["dns"]["servers"].push_back(
                        Json{{"tag", "local"}, {"type", "udp"}, {"server", LOCAL_DNS_SERVER}});
                    has_local_dns = true;
                }
                outbound["domain_resolver"] = "local";
            }
        }
    }

    if (Json* rule_sets = object_array(document["route"], "rule_set", "route.rule_set")) {
        for (Json& rule_set : *rule_sets) {
            for (const char* tag : {"geoip-cn", "geosite-cn"}) {
                if (!text_is(rule_set, "tag", tag)) continue;
                // The file name comes from the tag, so "geoip-cn" points to geoip-cn.srs in the
                // runtime core folder. A path or format from the template is overwritten.
                rule_set["path"] = rule_set_path(paths.runtime_core_dir, (std::string(tag) + ".srs").c_str());
                rule_set["format"] = "binary";
            }
        }
    }

    return serialise(document);
}

QString ConfigBuilder::build_temporary_sync_proxy(const NodeRecord& node,
                                                  const std::optional<QString>& effective_address,
                                                  int listen_port) {
    const QString config_json =
        build(node, QStringLiteral("global"), QStringLiteral("proxy"), effective_address);
    // Works on the finished text, so the edits below override what build() decided, including an
    // inbound it left asking for the system proxy.
    Json document = Json::parse(to_utf8(config_json));
    bool changed = false;
    if (Json* inbounds = object_array(document, "inbounds", "inbounds")) {
        for (Json& inbound : *inbounds) {
            if (!text_is(inbound, "type", "mixed")) continue;
            inbound["listen"] = "127.0.0.1";
            inbound["listen_port"] = listen_port;
            inbound["set_system_proxy"] = false;
            inbound["tag"] = "sync-proxy-in";
            changed = true;
        }
    }
    // Without a mixed inbound nothing is changed, and `listen_port` does not appear in the result.
    return changed ? serialise(document) : config_json;
}

QString ConfigBuilder::_with_rule_sets_in(const QString& config_json, const QString& folder) {
    // With exceptions turned off, bad JSON gives a discarded value, which is handed back as the
    // original text instead of throwing.
    Json document = Json::parse(to_utf8(config_json), nullptr, false);
    if (document.is_discarded() || !document.is_object()) return config_json;
    const auto route = document.find("route");
    if (route == document.end() || !route->is_object()) return config_json;
    const auto rule_sets = route->find("rule_set");
    if (rule_sets == route->end() || !rule_sets->is_array()) return config_json;
    for (Json& rule_set : *rule_sets) {
        // A path is only ever replaced, not added: an entry that has none is left alone.
        if (!rule_set.is_object() || !rule_set.contains("path")) continue;
        for (const char* tag : {"geoip-cn", "geosite-cn"}) {
            if (!text_is(rule_set, "tag", tag)) continue;
            // Unlike rule_set_path(), this neither makes the folder absolute nor resolves links.
            rule_set["path"] = to_utf8(join_path(folder, QString::fromLatin1(tag) + QStringLiteral(".srs")));
        }
    }
    // Reached even when no tag matched, so the text may come back with a different layout but the
    // same content.
    return serialise(document);
}

bool ConfigBuilder::_is_ip_literal(const QString& value) {
    return is_ip_literal(value);
}

}  // namespace mossgate
