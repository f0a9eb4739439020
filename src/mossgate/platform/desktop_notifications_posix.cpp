#include "mossgate/platform/desktop_notifications_posix.h"

#include <QDBusError>
#include <QDBusMessage>
#include <QStringList>
#include <QVariantMap>
#include <stdexcept>

namespace mossgate::platform {

void send_desktop_notification(const QDBusConnection& bus, const QString& app_name, const QString& title,
                               const QString& message) {
    static const QString service = QStringLiteral("org.freedesktop.Notifications");
    static const QString path = QStringLiteral("/org/freedesktop/Notifications");
    // A blocking call on the loop thread: keep a silent or stuck desktop from holding the program for long.
    constexpr int timeout_ms = 3000;
    if (!bus.isConnected()) {
        throw std::runtime_error("D-Bus session bus not available: " +
                                 bus.lastError().message().toStdString());
    }
    QDBusConnection connection(bus);
    const QDBusMessage capabilities = connection.call(
        QDBusMessage::createMethodCall(service, path, service, QStringLiteral("GetCapabilities")),
        QDBus::Block, timeout_ms);
    if (capabilities.type() == QDBusMessage::ErrorMessage) {
        throw std::runtime_error(capabilities.errorMessage().toStdString());
    }
    // A service that reads markup in the body would render "<b>" or "&amp;" from the message: escape them
    // there so that the text shows as given. The summary is always plain text.
    const bool body_markup =
        !capabilities.arguments().isEmpty() &&
        capabilities.arguments().constFirst().toStringList().contains(QStringLiteral("body-markup"));
    QDBusMessage notify = QDBusMessage::createMethodCall(service, path, service, QStringLiteral("Notify"));
    notify << app_name << 0u << QString() << title << (body_markup ? message.toHtmlEscaped() : message)
           << QStringList() << QVariantMap() << -1;
    const QDBusMessage reply = connection.call(notify, QDBus::Block, timeout_ms);
    if (reply.type() == QDBusMessage::ErrorMessage)
        throw std::runtime_error(reply.errorMessage().toStdString());
}

}  // namespace mossgate::platform
