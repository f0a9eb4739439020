// AppPaths: every folder and file location the program uses, computed once per process.
#pragma once

#include <QString>

namespace mossgate {

struct AppPaths {
    QString workspace;
    QString source_core_dir;
    QString template_dir;
    QString i18n_dir;
    QString flags_assets_dir;
    QString icons_assets_dir;
    QString runtime_root;
    QString runtime_core_dir;
    QString ads_cache_dir;
    QString flags_cache_dir;
    QString logs_dir;
    QString state_file;
    QString vault_file;
    QString key_file;
    QString cfst_result_file;

    // Creates the per-user folders (runtime root, core, ad and flag caches, logs) with owner-only rights.
    // Throws std::runtime_error when one cannot be created; those made before it stay.
    void ensure() const;
};

// Reads the environment and the executable's location through the platform layer.
AppPaths build_paths();

// True in the installed build, false when run from the source tree.
bool _is_packaged();
// The install folder: the executable's folder when installed, the source-tree root otherwise.
QString _workspace_root();
// The per-user runtime root from MOSSGATE_RUNTIME_ROOT, LOCALAPPDATA or the home folder.
QString _runtime_root();

// The folder that holds the running executable, links resolved.
QString executable_folder();

// Joins path parts with "/" (Qt takes "/" on every system).
QString join_path(const QString& base, const QString& part);

}  // namespace mossgate
