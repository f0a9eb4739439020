// The desktop on POSIX: open_url, open_file and open_on_desktop, the system proxy's reset through gsettings,
// the notifications, and the user-interface languages.
#include "mossgate/platform/desktop_posix.h"

#include <fcntl.h>
#include <unistd.h>

#include <QDBusConnection>
#include <QDesktopServices>
#include <QFile>
#include <QStandardPaths>
#include <chrono>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mossgate/platform/acting_user_posix.h"
#include "mossgate/platform/child_spawner_posix.h"
#include "mossgate/platform/desktop_notifications_posix.h"
#include "mossgate/platform/desktop_tool_posix.h"
#include "mossgate/platform/desktop_user_posix.h"
#include "mossgate/platform/portable.h"
#include "mossgate/platform/spawn_as_user_posix.h"

namespace mossgate::platform {

namespace {

using ProxyResetResult = Platform::ProxyResetResult;
using Failure = ProxyResetResult::Failure;

// The address goes to the desktop's opener, started by the spawner: Qt's own opener would copy this whole
// process on the loop's thread and wait for the copy's exec, freezing the window. An elevated copy runs the
// opener as the user it acts for (a browser or viewer started as root would write root's files into that
// user's session); the user's own copy runs it as itself, with its own environment. The opener is found
// here; the window does not wait for it to start, so a start that fails after all goes to the log.
bool open_on_desktop(const QUrl& url) {
    const std::optional<DesktopUser> user = desktop_user();
    const QString opener = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
    if (opener.isEmpty()) {
        // A desktop without xdg-open may still have a handler Qt knows of; never for an elevated copy,
        // whose Qt would start it as root.
        return user ? false : QDesktopServices::openUrl(url);
    }
    SpawnRequest request;
    request.program = QFile::encodeName(opener).toStdString();
    request.arguments = {request.program, url.toString(QUrl::FullyEncoded).toStdString()};
    request.working_dir = "/";
    if (user) run_as(request, *user);
    // The handler lives on after this program, and nobody waits for it.
    request.lifetime = SpawnRequest::Lifetime::Detached;
    const int null_output = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_output < 0) return false;
    request.stdout_fd = null_output;
    request.stderr_fd = null_output;
    spawn_detached_child(std::move(request),
                         [](int error) { qWarning("Cannot start xdg-open: %s", std::strerror(error)); });
    ::close(null_output);
    return true;
}

const QStringList PROXY_RESET_ARGUMENTS{QStringLiteral("set"), QStringLiteral("org.gnome.system.proxy"),
                                        QStringLiteral("mode"), QStringLiteral("none")};
// How long gsettings may take before it is ended.
constexpr std::chrono::milliseconds GSETTINGS_WAIT{10'000};

// What a gsettings run reports.
ProxyResetResult proxy_reset_outcome(const DesktopToolOutcome& outcome) {
    switch (outcome.end) {
        case DesktopToolOutcome::End::FailedToStart:
            return {Failure::Change, QStringLiteral("cannot start gsettings: ") + outcome.failure};
        case DesktopToolOutcome::End::TimedOut:
            return {Failure::Change, QStringLiteral("gsettings timed out")};
        case DesktopToolOutcome::End::Exited:
            break;
    }
    if (outcome.signal == 0 && outcome.exit_code == 0) return {};
    QString message = QString::fromUtf8(outcome.error_output).trimmed();
    if (message.isEmpty()) {
        message = outcome.signal != 0
                      ? QStringLiteral("gsettings was ended by signal %1").arg(outcome.signal)
                      : QStringLiteral("gsettings exited with status %1").arg(outcome.exit_code);
    }
    return {Failure::Change, message};
}

QString gsettings_program() {
    return QStandardPaths::findExecutable(QStringLiteral("gsettings"));
}

// The language part of a locale name such as "zh_CN.UTF-8" or "sr_RS@latin"; nothing for the C locale.
std::optional<QString> locale_language(const char* locale_name) {
    const std::string_view name(locale_name);
    const std::string_view language = name.substr(0, name.find_first_of(".@"));
    if (language.empty() || language == "C" || language == "POSIX") return std::nullopt;
    return QString::fromLocal8Bit(language.data(), static_cast<qsizetype>(language.size()));
}

}  // namespace

bool open_posix_url(const QUrl& url) {
    // A desktop handler would also open local files and run other schemes; only web addresses go through.
    const QString scheme = url.scheme().toLower();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) return false;
    return open_on_desktop(url);
}

bool open_posix_file(const QString& path, const QString& folder) {
    const auto file = regular_file_inside(path, folder);
    // The desktop opens it with the handler for its type, as a double click would; nothing runs it here.
    return file && open_on_desktop(QUrl::fromLocalFile(*file));
}

Platform::ProxyResetResult clear_posix_system_proxy() {
    // Only a GNOME-style desktop keeps a system proxy the core may have set; elsewhere there is nothing
    // to reset.
    const QString gsettings = gsettings_program();
    if (gsettings.isEmpty()) return {};
    return proxy_reset_outcome(run_desktop_tool(gsettings, PROXY_RESET_ARGUMENTS, GSETTINGS_WAIT));
}

QCoro::Task<Platform::ProxyResetResult> clear_posix_system_proxy_async() {
    const QString gsettings = gsettings_program();
    if (gsettings.isEmpty()) co_return ProxyResetResult{};
    auto running = run_desktop_tool_async(gsettings, PROXY_RESET_ARGUMENTS, GSETTINGS_WAIT);
    const DesktopToolOutcome outcome = co_await std::move(running);
    co_return proxy_reset_outcome(outcome);
}

// The core would also set a desktop's proxy through other tools, but only what the reset above can undo
// may be set: a proxy left behind by a core that died would cut the user off.
bool can_set_posix_system_proxy() {
    return !gsettings_program().isEmpty();
}

// The freedesktop notification service on the session bus. An elevated copy connects to no bus: the user's
// bus address is the user's to give, and a bus library of root's would run the program it names (unixexec:),
// send on a file it names (nonce-tcp:) or start a bus of root's (autolaunch:). The bus tool run as the user
// calls the service on the user's bus instead.
void show_posix_notification(const QString& app_name, const QString& title, const QString& message,
                             Platform::NotificationFailure on_failure) {
    if (invoking_user_id()) {
        send_desktop_notification_as_user(app_name, title, message, std::move(on_failure));
        return;
    }
    send_desktop_notification(QDBusConnection::sessionBus(), app_name, title, message, std::move(on_failure));
}

// POSIX has no UI language ids; the default locale comes from the environment as the C library reads it
// (LC_ALL, then LC_CTYPE, then LANG), the current one from the character-type category.
QStringList posix_user_interface_languages() {
    QStringList names;
    for (const char* variable : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        const char* value = std::getenv(variable);
        if (value == nullptr || value[0] == '\0') continue;
        if (auto name = locale_language(value)) names.append(*name);
        break;
    }
    if (const char* current = std::setlocale(LC_CTYPE, nullptr); current != nullptr) {
        if (auto name = locale_language(current)) names.append(*name);
    }
    return names;
}

}  // namespace mossgate::platform
