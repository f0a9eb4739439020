#include "mossgate/platform/desktop_notifications_posix.h"

#include <QDBusError>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>
#include <QStandardPaths>
#include <QStringList>
#include <QVariantMap>
#include <algorithm>
#include <optional>
#include <utility>

#include "mossgate/base/detached_task.h"
#include "mossgate/platform/desktop_tool_posix.h"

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

// `text` as a GVariant text literal, which the bus tool reads each argument as: quoted, so nothing in it
// reads as another type, an option or an escape. NUL, which no bus text may hold, is left out.
QString variant_literal(const QString& text) {
    QString literal = QStringLiteral("\"");
    for (const QChar ch : text) {
        const char16_t unit = ch.unicode();
        if (unit == 0) continue;
        if (ch == QLatin1Char('"') || ch == QLatin1Char('\\')) {
            literal += QLatin1Char('\\');
            literal += ch;
        } else if (unit < 0x20 || unit == 0x7f) {
            literal += QStringLiteral("\\u%1").arg(static_cast<uint>(unit), 4, 16, QLatin1Char('0'));
        } else {
            literal += ch;
        }
    }
    return literal + QLatin1Char('"');
}

// Asks for the service's capabilities, then sends the notification with the body as given ($5) or, where the
// service reads markup in it, escaped ($6). The texts arrive as arguments, never as part of the script.
const QString NOTIFY_SCRIPT = QStringLiteral(
    "capabilities=$(\"$1\" call --session --timeout \"$2\" --dest org.freedesktop.Notifications "
    "--object-path /org/freedesktop/Notifications "
    "--method org.freedesktop.Notifications.GetCapabilities) || exit\n"
    "body=$5\n"
    "case $capabilities in *\"'body-markup'\"*) body=$6 ;; esac\n"
    "exec \"$1\" call --session --timeout \"$2\" --dest org.freedesktop.Notifications "
    "--object-path /org/freedesktop/Notifications --method org.freedesktop.Notifications.Notify "
    "\"$3\" 'uint32 0' '\"\"' \"$4\" \"$body\" '@as []' '@a{sv} {}' 'int32 -1'\n");

// Why the tool's run did not deliver the notification; nothing when it did.
std::optional<QString> tool_failure(const DesktopToolOutcome& outcome) {
    switch (outcome.end) {
        case DesktopToolOutcome::End::FailedToStart:
            return QStringLiteral("cannot start gdbus: ") + outcome.failure;
        case DesktopToolOutcome::End::TimedOut:
            return QStringLiteral("gdbus timed out");
        case DesktopToolOutcome::End::Exited:
            break;
    }
    if (outcome.signal == 0 && outcome.exit_code == 0) return std::nullopt;
    const QString reported = QString::fromUtf8(outcome.error_output).trimmed();
    if (!reported.isEmpty()) return reported;
    return outcome.signal != 0 ? QStringLiteral("gdbus was ended by signal %1").arg(outcome.signal)
                               : QStringLiteral("gdbus exited with status %1").arg(outcome.exit_code);
}

QCoro::Task<> notify_through_tool(QStringList arguments, std::chrono::milliseconds bound,
                                  FailureCallback on_failure) {
    auto running = run_desktop_tool_async(QStringLiteral("/bin/sh"), std::move(arguments), bound);
    const DesktopToolOutcome outcome = co_await std::move(running);
    if (const std::optional<QString> failure = tool_failure(outcome)) on_failure(*failure);
}

}  // namespace

void send_desktop_notification_as_user(const QString& app_name, const QString& title, const QString& message,
                                       std::function<void(const QString&)> on_failure,
                                       std::chrono::milliseconds answer_timeout) {
    if (!on_failure) on_failure = [](const QString&) {};
    const QString gdbus = QStandardPaths::findExecutable(QStringLiteral("gdbus"));
    if (gdbus.isEmpty()) {
        on_failure(QStringLiteral("gdbus not found"));
        return;
    }
    // The tool counts in whole seconds; two calls, and room for the tool to start and end.
    const auto seconds = std::max<qint64>(1, std::chrono::ceil<std::chrono::seconds>(answer_timeout).count());
    const std::chrono::milliseconds bound = std::chrono::seconds(2 * seconds + 5);
    const QStringList arguments = {QStringLiteral("-c"),
                                   NOTIFY_SCRIPT,
                                   QStringLiteral("mossgate-notify"),
                                   gdbus,
                                   QString::number(seconds),
                                   variant_literal(app_name),
                                   variant_literal(title),
                                   variant_literal(message),
                                   variant_literal(message.toHtmlEscaped())};
    // The run reports its own end through `on_failure`.
    spawn_detached([arguments, bound, on_failure = std::move(on_failure)] {
        return notify_through_tool(arguments, bound, on_failure);
    });
}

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
