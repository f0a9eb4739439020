// ConfigBuilder: turns one node into the sing-box configuration text, from the template of the chosen modes.
#pragma once

#include <QString>
#include <QStringList>
#include <map>
#include <optional>
#include <utility>

#include "mossgate/models.h"
#include "mossgate/paths.h"

namespace mossgate {

class ConfigBuilder {
public:
    // (route mode, proxy mode) -> template file name in AppPaths::template_dir.
    static const std::map<std::pair<QString, QString>, QString> TEMPLATE_MAP;
    // The TLS name of the public resolver at 8.8.8.8, for a "remote" DNS-over-TLS server that names none.
    static const QString REMOTE_DNS_TLS_SERVER_NAME;

    explicit ConfigBuilder(AppPaths paths);

    // The configuration of a connection to `node`. The target is `effective_address` unless that is absent or
    // empty, then the node's own address. An inbound asks the core to set the system proxy only where the
    // platform can set (and reset) it. Throws std::out_of_range for a mode pair without a template,
    // std::runtime_error for an unreadable template or a section of the wrong kind, nlohmann's parse error
    // for a text that is no JSON after the replacements.
    QString build(const NodeRecord& node, const QString& route_mode, const QString& proxy_mode,
                  const std::optional<QString>& effective_address = std::nullopt);

    // The configuration of the temporary local proxy: the global proxy-mode configuration whose mixed
    // inbounds listen on 127.0.0.1:`listen_port`, without touching the system proxy.
    QString build_temporary_sync_proxy(const NodeRecord& node,
                                       const std::optional<QString>& effective_address, int listen_port);

    // The configuration with the path of each rule set that build() names in the runtime core folder
    // (geoip-cn and geosite-cn) set to its file in `folder` instead, as given; the rest stays as it is. A
    // text that is not a JSON object comes back unchanged.
    static QString _with_rule_sets_in(const QString& config_json, const QString& folder);
    // The file names of the rule sets that build() names.
    static const QStringList RULE_SET_FILES;

    // True when `value` is exactly an IPv4 address in dotted-decimal form or an IPv6 address (with an
    // optional
    // "%zone"); host names, brackets, ports and white space give false.
    static bool _is_ip_literal(const QString& value);

    const AppPaths paths;

private:
    // The text of one template file, read once per builder.
    const QString& _template(const QString& name);

    std::map<QString, QString> _cache;
};

}  // namespace mossgate
