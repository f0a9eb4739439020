// The desktop on POSIX: opening addresses and files with the desktop's handlers, the system proxy's reset,
// notifications on the session bus, and the user's interface languages.
#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>
#include <QUrl>

#include "mossgate/platform/platform.h"

namespace mossgate::platform {

// See Platform::open_url and Platform::open_file.
bool open_posix_url(const QUrl& url);
bool open_posix_file(const QString& path, const QString& folder);

// See Platform::clear_system_proxy, clear_system_proxy_async and can_set_system_proxy.
Platform::ProxyResetResult clear_posix_system_proxy();
QCoro::Task<Platform::ProxyResetResult> clear_posix_system_proxy_async();
bool can_set_posix_system_proxy();

// See Platform::show_notification.
void show_posix_notification(const QString& app_name, const QString& title, const QString& message,
                             Platform::NotificationFailure on_failure);

// See Platform::user_interface_languages.
QStringList posix_user_interface_languages();

}  // namespace mossgate::platform
