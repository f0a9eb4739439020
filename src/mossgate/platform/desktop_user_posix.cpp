#include "mossgate/platform/desktop_user_posix.h"

#include <sys/stat.h>

#include <QByteArray>
#include <QFile>
#include <QProcessEnvironment>
#include <QString>
#include <optional>

#include "mossgate/base/logger.h"

namespace mossgate::platform {

namespace {

// A D-Bus address value: bytes outside the few that may stand as they are become %XX.
QString bus_address_escaped(const QByteArray& path) {
    static const QByteArray plain = QByteArrayLiteral("-_/.\\*");
    QString escaped;
    for (const char c : path) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= '0' && byte <= '9') || (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
            plain.contains(c)) {
            escaped += QLatin1Char(c);
        } else {
            escaped += QStringLiteral("%%1").arg(byte, 2, 16, QLatin1Char('0'));
        }
    }
    return escaped;
}

bool is_folder(const QByteArray& path) {
    struct stat info{};
    return !path.isEmpty() && ::stat(path.constData(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool is_socket(const QByteArray& path) {
    struct stat info{};
    return ::stat(path.constData(), &info) == 0 && S_ISSOCK(info.st_mode);
}

struct UserSession {
    QByteArray runtime;
    QByteArray bus;
    QByteArray xauthority;
};

// Set once at the start, before any other thread runs; read only afterwards.
std::optional<UserSession> g_kept_session;

UserSession user_session() {
    if (g_kept_session) return *g_kept_session;
    return {qgetenv("XDG_RUNTIME_DIR"), qgetenv("DBUS_SESSION_BUS_ADDRESS"), QByteArray()};
}

}  // namespace

bool bus_only_connects(const QString& address) {
    if (address == QLatin1String(NO_SESSION_BUS)) return true;
    bool any = false;
    for (const QString& entry : address.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
        if (!entry.startsWith(QLatin1String("unix:"))) return false;
        bool names_socket = false;
        for (const QString& pair : entry.mid(5).split(QLatin1Char(','))) {
            if (!pair.contains(QLatin1Char('='))) return false;
            const QString key = pair.section(QLatin1Char('='), 0, 0);
            if (key == QLatin1String("path") || key == QLatin1String("abstract")) {
                names_socket = true;
            } else if (key != QLatin1String("guid")) {
                return false;
            }
        }
        if (!names_socket) return false;
        any = true;
    }
    return any;
}

QString runtime_folder_bus(const QByteArray& runtime) {
    if (runtime.isEmpty() || !is_socket(runtime + "/bus")) return {};
    return QStringLiteral("unix:path=") + bus_address_escaped(runtime + "/bus");
}

void keep_desktop_session(const QByteArray& bus, const QByteArray& xauthority) {
    // The user's runtime folder is not handed over: the desktop tools find it where the system keeps it.
    g_kept_session = UserSession{QByteArray(), bus, xauthority};
}

std::optional<DesktopUser> desktop_user() {
    const std::optional<unsigned> invoking = invoking_user_id();
    if (!invoking) return std::nullopt;
    DesktopUser user;
    user.user_id = *invoking;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("PKEXEC_UID"));
    const std::optional<PasswdEntry> entry = passwd_entry(*invoking);
    set_login_groups(user, entry);
    if (entry) {
        // A home that does not exist (a system account's) is still the one the user's programs expect.
        environment.insert(QStringLiteral("HOME"), entry->home.isEmpty() ? QStringLiteral("/") : entry->home);
        environment.insert(QStringLiteral("USER"), QString::fromLocal8Bit(entry->name));
        environment.insert(QStringLiteral("LOGNAME"), QString::fromLocal8Bit(entry->name));
    } else {
        // No home of root's.
        environment.insert(QStringLiteral("HOME"), QStringLiteral("/"));
        environment.remove(QStringLiteral("USER"));
        environment.remove(QStringLiteral("LOGNAME"));
    }
    // The user's own X authority: the one the user's copy handed over, else where the user's programs look
    // when the session names none; never root's copy, which only root may read.
    const QByteArray authority = g_kept_session ? g_kept_session->xauthority : QByteArray();
    if (!authority.isEmpty()) {
        environment.insert(QStringLiteral("XAUTHORITY"), QFile::decodeName(authority));
    } else if (!environment.value(QStringLiteral("HOME")).isEmpty() &&
               environment.value(QStringLiteral("HOME")) != QStringLiteral("/")) {
        environment.insert(QStringLiteral("XAUTHORITY"),
                           environment.value(QStringLiteral("HOME")) + "/.Xauthority");
    } else {
        environment.remove(QStringLiteral("XAUTHORITY"));
    }
    // The session's folder as the unelevated copy handed it on; else where the system puts it.
    const UserSession session = user_session();
    QByteArray runtime = session.runtime;
    if (runtime.isEmpty()) {
        const QByteArray standard = "/run/user/" + QByteArray::number(*invoking);
        if (is_folder(standard)) runtime = standard;
    }
    if (runtime.isEmpty()) {
        environment.remove(QStringLiteral("XDG_RUNTIME_DIR"));
    } else {
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), QString::fromLocal8Bit(runtime));
    }
    // The user's bus as the user's copy handed it on, where it can only lead to a socket; else the one a user
    // session keeps in the runtime folder; else none at all, so that no tool starts a bus of its own.
    QString bus = QString::fromLocal8Bit(session.bus);
    if (!bus.isEmpty() && !bus_only_connects(bus)) {
        static const Logger log = get_logger("mossgate.platform.acting_user");
        log->warn(
            "The session bus address '{}' could start or run something; the desktop tools use the "
            "session's own bus or none",
            log_safe(bus));
        bus.clear();
    }
    if (bus.isEmpty()) bus = runtime_folder_bus(runtime);
    environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"),
                       bus.isEmpty() ? QString::fromLatin1(NO_SESSION_BUS) : bus);
    user.environment = environment.toStringList();
    return user;
}

}  // namespace mossgate::platform
