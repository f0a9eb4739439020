/*
 * Works out where the program's files live and creates the folders it writes to. The read-only
 * side hangs off a workspace root, which depends on whether an installer marker lies beside the
 * executable; the writable side hangs off a per-user runtime root, which an environment variable
 * can replace. build_paths only computes the names, so AppPaths::ensure has to run before anything
 * is written below the runtime root.
 */
#include "mossgate/paths.h"

#include <QDir>
#include <QFileInfo>

#include "mossgate/files.h"
#include "mossgate/platform/platform.h"
#include "mossgate/text_utils.h"

namespace mossgate {

namespace {

// The installer puts this marker beside the executable; a build tree has none.
constexpr auto INSTALLED_MARKER = "mossgate.installed";

}  // namespace

// Links are resolved on the file first, so a start through a link elsewhere still gives the real
// program's folder. canonicalFilePath is empty for a path that does not exist, hence the fallback
// to the plain folder.
QString executable_folder() {
    const QString executable = QFileInfo(platform::platform().executable_path()).canonicalFilePath();
    const QString folder = QFileInfo(executable).absolutePath();
    const QString resolved = QFileInfo(folder).canonicalFilePath();
    return resolved.isEmpty() ? folder : resolved;
}

// Joins text only and never looks at the disk: "a" and "b" give "a/b", "a/" and "b" give the same,
// and an empty base gives "b" alone.
QString join_path(const QString& base, const QString& part) {
    if (base.isEmpty()) return part;
    if (base.endsWith(QLatin1Char('/'))) return base + part;
    return base + QLatin1Char('/') + part;
}

// The disk is asked once and the answer kept for the whole run, so the workspace root and the
// assets folder cannot disagree about the layout.
bool _is_packaged() {
    static const bool packaged =
        QFileInfo::exists(join_path(executable_folder(), QLatin1String(INSTALLED_MARKER)));
    return packaged;
}

QString _workspace_root() {
    if (_is_packaged()) return executable_folder();
    const QString root = QFileInfo(QStringLiteral(MOSSGATE_SOURCE_ROOT)).canonicalFilePath();
    return root.isEmpty() ? QStringLiteral(MOSSGATE_SOURCE_ROOT) : root;
}

QString _runtime_root() {
    auto& os = platform::platform();
    // A value of only spaces counts as unset. Any other is used as the root itself, with no
    // "Mossgate" folder added.
    const QString override_root =
        strip(os.environment(QStringLiteral("MOSSGATE_RUNTIME_ROOT")).value_or(QString()));
    if (!override_root.isEmpty()) return override_root;
    // The home folder is looked up even when LOCALAPPDATA is set, so a broken account fails the same way.
    const QString home = os.home_folder();
    const std::optional<QString> local_app_data = os.environment(QStringLiteral("LOCALAPPDATA"));
    const QString base = local_app_data
                             ? *local_app_data
                             : join_path(join_path(home, QStringLiteral("AppData")), QStringLiteral("Local"));
    return join_path(base, QStringLiteral("Mossgate"));
}

AppPaths build_paths() {
    const QString workspace = _workspace_root();
    const QString runtime_root = _runtime_root();
    const QString runtime_core_dir = join_path(runtime_root, QStringLiteral("core"));
    const QString assets = _is_packaged() ? join_path(workspace, QStringLiteral("mossgate/assets"))
                                          : join_path(workspace, QStringLiteral("src/mossgate/assets"));
    // Designated initialisers must follow the declaration order of the AppPaths fields.
    return AppPaths{
        .workspace = workspace,
        .source_core_dir = join_path(workspace, QStringLiteral("core")),
        .template_dir = join_path(workspace, QStringLiteral("docs/config-templates")),
        .i18n_dir = join_path(assets, QStringLiteral("i18n")),
        .flags_assets_dir = join_path(assets, QStringLiteral("flags")),
        .icons_assets_dir = join_path(assets, QStringLiteral("icons")),
        .runtime_root = runtime_root,
        .runtime_core_dir = runtime_core_dir,
        .ads_cache_dir = join_path(runtime_root, QStringLiteral("ads/cache")),
        .flags_cache_dir = join_path(runtime_root, QStringLiteral("flags/cache")),
        .logs_dir = join_path(runtime_root, QStringLiteral("logs")),
        .state_file = join_path(runtime_root, QStringLiteral("state.json")),
        .vault_file = join_path(runtime_root, QStringLiteral("vault.bin")),
        .key_file = join_path(runtime_root, QStringLiteral("vault.key")),
        .cfst_result_file = join_path(runtime_core_dir, QStringLiteral("result.csv")),
    };
}

void AppPaths::ensure() const {
    // Everything below is reached from the runtime folder's own descriptor, never through a link.
    open_runtime_folder(runtime_root);
    // Nothing is caught here, so an exception for one folder stops the loop and leaves the earlier
    // ones in place.
    for (const QString& folder : {runtime_core_dir, ads_cache_dir, flags_cache_dir, logs_dir}) {
        make_private_folder(folder);
    }
}

}  // namespace mossgate
