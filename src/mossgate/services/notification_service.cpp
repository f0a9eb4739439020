/*
 * Gives the platform layer a message together with a callback that logs the texts, so a failure
 * thrown at once and one reported later end in the same log line.
 */
#include "mossgate/services/notification_service.h"

#include <stdexcept>

#include "mossgate/base/logger.h"
#include "mossgate/platform/platform.h"
#include "mossgate/text_utils.h"

namespace mossgate {

void NotificationService::show(const QString& title, const QString& message) {
    static const Logger log = get_logger("mossgate.services.notification_service");
    // Captures by value because it may be called after show() has returned.
    const auto fall_back = [title, message](const QString& reason) {
        log->info("Toast fallback: {} - {} ({})", log_safe(title), log_safe(message), log_safe(reason));
    };
    try {
        platform::platform().show_notification(APP_ID, title, message, fall_back);
    } catch (const std::exception& error) {
        fall_back(QString::fromUtf8(error.what()));
    }
}

}  // namespace mossgate
