// The update commands of the window and the update dialog: which server to ask, the check, the download
// and handing the installer over.
#include <QFileInfo>
#include <stdexcept>
#include <utility>

#include "mossgate/base/logger.h"
#include "mossgate/constants.h"
#include "mossgate/controller.h"
#include "mossgate/conversions.h"
#include "mossgate/platform/portable.h"
#include "mossgate/text_utils.h"

namespace mossgate {

namespace {

const Logger& logger() {
    static const Logger logger = get_logger("mossgate.controller");
    return logger;
}

}  // namespace

QString AppController::update_base_url() const {
    const QString active_base = read_text(vault.server_snapshot, "active_base");
    return UpdateService::resolve_base_url(active_base, state.sync_status.last_known_current_server);
}

QCoro::Task<std::optional<UpdateInfo>> AppController::check_for_update() {
    std::optional<UpdateInfo> info;
    try {
        const QString base_url = update_base_url();
        auto checking = update_service.check(base_url, APP_VERSION);
        info = co_await std::move(checking);
    } catch (const std::exception& error) {
        // To the window a failed check looks like "no newer version".
        logger()->warn("Update check failed: {}", log_address(error.what()));
        info.reset();
    }
    co_return info;
}

QCoro::Task<QString> AppController::download_update(UpdateInfo info,
                                                    UpdateService::ProgressCallback progress_cb,
                                                    CancelToken token) {
    auto downloading = update_service.download(std::move(info), std::move(progress_cb), std::move(token));
    QString path = co_await std::move(downloading);
    co_return path;
}

void AppController::launch_update_installer(const QString& installer_path) {
    const QString folder = update_service.download_dir;
    if (!QFileInfo::exists(installer_path)) {
        throw std::runtime_error("Installer not found: " + to_utf8(installer_path));
    }
    // Only what the update service downloaded and verified is handed over, and it is never run from here:
    // the desktop opens it with the handler registered for its type.
    if (!platform::regular_file_inside(installer_path, folder)) {
        throw std::runtime_error("Installer is not a file in the updates folder: " + to_utf8(installer_path));
    }
    if (!platform::platform().open_file(installer_path, folder)) {
        throw std::runtime_error("No handler opened the installer: " + to_utf8(installer_path));
    }
}

}  // namespace mossgate
