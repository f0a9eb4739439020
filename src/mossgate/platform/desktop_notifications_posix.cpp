#include "mossgate/platform/desktop_notifications_posix.h"

#include <QDBusError>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>
#include <QStringList>
#include <QVariantMap>
#include <utility>

namespace mossgate::platform {

namespace {

const QString SERVICE = QStringLiteral("org.freedesktop.Notifications");
const QString PATH = QStringLiteral("/org/freedesktop/Notifications");
using FailureCallback = std::function<void(const QString&)>;

// Calls `on_answer` with the answer to `message` once it arrives (or the bus gives up), on this thread's
// loop.
template <typename OnAnswer>
void call_then(const QDBusConnection& connection, const QDBusMessage& message,
               std::chrono::milliseconds timeout, OnAnswer on_answer) {
    auto* watcher =
        new QDBusPendingCallWatcher(connection.asyncCall(message, static_cast<int>(timeout.count())));
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                     [on_answer = std::move(on_answer)](QDBusPendingCallWatcher* finished) {
                         finished->deleteLater();
                         on_answer(finished->reply());
                     });
}

void notify(const QDBusConnection& connection, const QDBusMessage& capabilities, const QString& app_name,
            const QString& title, const QString& message, const FailureCallback& on_failure,
            std::chrono::milliseconds timeout) {
    if (capabilities.type() == QDBusMessage::ErrorMessage) {
        on_failure(capabilities.errorMessage());
        return;
    }
    // A service that reads markup in the body would render "<b>" or "&amp;" from the message: escape them
    // there so that the text shows as given. The summary is always plain text.
    const bool body_markup =
        !capabilities.arguments().isEmpty() &&
        capabilities.arguments().constFirst().toStringList().contains(QStringLiteral("body-markup"));
    QDBusMessage request = QDBusMessage::createMethodCall(SERVICE, PATH, SERVICE, QStringLiteral("Notify"));
    request << app_name << 0u << QString() << title << (body_markup ? message.toHtmlEscaped() : message)
            << QStringList() << QVariantMap() << -1;
    call_then(connection, request, timeout, [on_failure](const QDBusMessage& reply) {
        if (reply.type() == QDBusMessage::ErrorMessage) on_failure(reply.errorMessage());
    });
}

}  // namespace

void send_desktop_notification(const QDBusConnection& bus, const QString& app_name, const QString& title,
                               const QString& message, std::function<void(const QString&)> on_failure,
                               std::chrono::milliseconds answer_timeout) {
    if (!on_failure) on_failure = [](const QString&) {};
    if (!bus.isConnected()) {
        on_failure(QStringLiteral("D-Bus session bus not available: ") + bus.lastError().message());
        return;
    }
    QDBusConnection connection(bus);
    call_then(
        connection, QDBusMessage::createMethodCall(SERVICE, PATH, SERVICE, QStringLiteral("GetCapabilities")),
        answer_timeout,
        [connection, app_name, title, message, on_failure, answer_timeout](const QDBusMessage& capabilities) {
            notify(connection, capabilities, app_name, title, message, on_failure, answer_timeout);
        });
}

}  // namespace mossgate::platform
