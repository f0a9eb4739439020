// Desktop notifications on POSIX: the freedesktop notification service on a D-Bus connection.
#pragma once

#include <QDBusConnection>
#include <QString>

namespace mossgate::platform {

// Sends one notification of `title` and `message` under `app_name` and waits for the service to take it.
// Both texts show as given: where the service reads markup in the body, the message is escaped for it.
// Throws std::runtime_error with the bus's reason when the bus or the service is missing or refuses.
void send_desktop_notification(const QDBusConnection& bus, const QString& app_name, const QString& title,
                               const QString& message);

}  // namespace mossgate::platform
