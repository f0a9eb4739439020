/*
 * Derives an install and a runtime folder from root; the fields of the record are one of these two
 * or a path below them.
 */
#include "support/temp_app_paths.h"

namespace mossgate::testsupport {

AppPaths temp_app_paths(const QString& root) {
    const QString install = join_path(root, QStringLiteral("install"));
    const QString runtime = join_path(root, QStringLiteral("runtime"));
    // Shared by two fields, so that the result file lies inside the runtime core folder: root
    // "/tmp/t" gives "/tmp/t/runtime/core/result.csv".
    const QString runtime_core = join_path(runtime, QStringLiteral("core"));
    // C++ wants designated initializers in the order in which AppPaths declares its fields, so a
    // new field goes in at its matching place; one left out takes its default.
    return AppPaths{
        .workspace = install,
        .source_core_dir = join_path(install, QStringLiteral("core")),
        .template_dir = join_path(install, QStringLiteral("docs/config-templates")),
        .i18n_dir = join_path(install, QStringLiteral("mossgate/assets/i18n")),
        .flags_assets_dir = join_path(install, QStringLiteral("mossgate/assets/flags")),
        .icons_assets_dir = join_path(install, QStringLiteral("mossgate/assets/icons")),
        .runtime_root = runtime,
        .runtime_core_dir = runtime_core,
        .ads_cache_dir = join_path(runtime, QStringLiteral("ads/cache")),
        .flags_cache_dir = join_path(runtime, QStringLiteral("flags/cache")),
        .logs_dir = join_path(runtime, QStringLiteral("logs")),
        .state_file = join_path(runtime, QStringLiteral("state.json")),
        .vault_file = join_path(runtime, QStringLiteral("vault.bin")),
        .key_file = join_path(runtime, QStringLiteral("vault.key")),
        .cfst_result_file = join_path(runtime_core, QStringLiteral("result.csv")),
    };
}

}  // namespace mossgate::testsupport
