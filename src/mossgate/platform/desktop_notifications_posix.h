// Desktop notifications on POSIX: the freedesktop notification service on a D-Bus connection.
#pragma once

#include <QDBusConnection>
#include <QString>
#include <chrono>
#include <functional>

namespace mossgate::platform {

// Sends one notification of `title` and `message` under `app_name` and returns at once; the service's
// answers are taken by the calling thread's loop, so nothing waits for a slow or silent desktop. Both texts
// show as given: where the service reads markup in the body, the message is escaped for it. When the bus or
// the service is missing, refuses or does not answer in time, `on_failure` is called once with the bus's
// reason (at once when there is no bus). A desktop that has not answered a call within `answer_timeout` is
// taken to have failed.
void send_desktop_notification(const QDBusConnection& bus, const QString& app_name, const QString& title,
                               const QString& message, std::function<void(const QString&)> on_failure,
                               std::chrono::milliseconds answer_timeout = std::chrono::seconds(3));

// The same for a copy elevated for a user: the desktop's tool for bus calls (gdbus) runs as that user, in
// that user's session and on that user's bus (see run_desktop_tool_async), and does the calls itself, so root
// connects to no bus the user named. `on_failure` gets the tool's own report of what failed.
void send_desktop_notification_as_user(const QString& app_name, const QString& title, const QString& message,
                                       std::function<void(const QString&)> on_failure,
                                       std::chrono::milliseconds answer_timeout = std::chrono::seconds(3));

}  // namespace mossgate::platform
