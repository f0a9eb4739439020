#include "mossgate/platform/session_environment_posix.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QByteArray>
#include <QFile>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>

#include "mossgate/platform/acting_user_posix.h"
#include "mossgate/platform/desktop_user_posix.h"
#include "mossgate/platform/handover_posix.h"
#include "mossgate/platform/posix_support.h"
#include "mossgate/platform/root_programs_posix.h"
#include "mossgate/platform/user_files_posix.h"

namespace mossgate::platform {

namespace {

// What the user's copy handed an elevated copy, checked. Set once at the start, before any other thread runs;
// read only afterwards.
std::optional<Handover> g_handover;

// The X authority that an elevated copy's own display connection uses: a copy of the user's in this run's
// folder of root's, which goes with the folder at exit. A fixed buffer: a quick exit removes it too.
char g_authority_copy[4096] = {};

void remove_authority_copy() {
    if (g_authority_copy[0] != '\0') ::unlink(g_authority_copy);
}

// The most of an X authority file taken: a few entries per display and host.
constexpr qint64 AUTHORITY_LIMIT = 1024 * 1024;

// A folder of root's at `path`, open to root only: one that stands there must be a real folder of root's (its
// mode is then set). False when it is not.
bool root_only_folder(const QByteArray& path) {
    const Descriptor folder(open_retrying(path.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info{};
    if (!folder.valid() || ::fstat(folder.get(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != 0)
        return false;
    return (info.st_mode & 07777) == S_IRWXU || ::fchmod(folder.get(), S_IRWXU) == 0;
}

// Gives root's own display connection the user's X authority, read as the user (see Handover): the cookie of
// a file the user cannot read never reaches a display the user names. Returns what went wrong.
QStringList settle_display_authority(const Handover& handover, unsigned user_id) {
    QStringList problems;
    QByteArray source = handover.xauthority;
    if (source.isEmpty()) {
        // Where the user's own programs look when the session names none.
        if (const std::optional<UserEntry> entry = user_entry(user_id); entry && !entry->home.isEmpty())
            source = QFile::encodeName(entry->home) + "/.Xauthority";
    }
    QByteArray content;
    if (!source.isEmpty()) {
        const Platform::UserFileRead read = read_file_as_user(source, AUTHORITY_LIMIT);
        if (read.content) {
            content = *read.content;
        } else if (!handover.xauthority.isEmpty()) {
            problems.append(QStringLiteral("The X authority handed over cannot be read as user %1: %2")
                                .arg(user_id)
                                .arg(read.error));
        }
    }
    // In this run's own folder, which goes with the run however it ends (the next start removes what a killed
    // run left), and which no run in another process-id namespace with the same id shares.
    std::optional<std::string> copy;
    try {
        copy = posix_run_file("xauthority", content);
    } catch (const std::runtime_error& error) {
        problems.append(QString::fromLocal8Bit(error.what()));
    }
    if (copy && copy->size() < sizeof g_authority_copy) {
        std::memcpy(g_authority_copy, copy->c_str(), copy->size() + 1);
        std::at_quick_exit(remove_authority_copy);
        qputenv("XAUTHORITY", QByteArray::fromStdString(*copy));
    } else {
        // Never root's own authority (its home's), whose cookies are not the user's to have.
        qputenv("XAUTHORITY", "/dev/null");
        problems.append(
            QStringLiteral("No folder of root's for the X authority: the display is used without"));
    }
    return problems;
}

// Takes the service override from the file the user's copy named, read as the user (see Handover): its text
// is checked as an argument's would be, and neither is ever quoted. Returns what went wrong.
QStringList settle_server_override(Handover& handover, unsigned user_id) {
    if (handover.server_override_file.isEmpty()) return {};
    const Platform::UserFileRead read =
        read_file_as_user(handover.server_override_file, MAX_SERVER_OVERRIDE_BYTES);
    if (!read.content) {
        return {QStringLiteral("The server override handed over cannot be read as user %1: %2")
                    .arg(user_id)
                    .arg(read.error)};
    }
    if (const QString problem = server_override_problem(*read.content); !problem.isEmpty()) {
        return {QStringLiteral(
                    "Refused an argument handed to the elevated copy: --elevated-server-override-file: ") +
                problem};
    }
    handover.server_override = *read.content;
    return {};
}

}  // namespace

QStringList settle_session_environment(const QStringList& arguments) {
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    const std::optional<unsigned> invoking = invoking_user_id();
    if (!invoking) {
        // Root's own copy clears what earlier runs left in root's folders as an elevated one does: the next
        // start, whoever makes it, removes a killed run's copies.
        if (::geteuid() == 0) posix_remove_abandoned_runs();
        // The bus libraries would otherwise start a bus of their own on an X display (dbus-launch), or go
        // where an address that leads to no socket of the session's says (see bus_only_connects).
        if (!bus_only_connects(qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS"))) {
            const QString own = runtime_folder_bus(runtime);
            qputenv("DBUS_SESSION_BUS_ADDRESS",
                    own.isEmpty() ? QByteArray(NO_SESSION_BUS) : own.toLocal8Bit());
        }
        return {};
    }
    // What earlier runs left in root's folders goes first: a copy of a user's cookie among it.
    posix_remove_abandoned_runs();
    // pkexec cleared the environment: what the user's copy handed over comes as arguments, each checked.
    ParsedHandover parsed = parse_handover(arguments);
    QStringList problems;
    for (const QString& refused : parsed.refused)
        problems.append(QStringLiteral("Refused an argument handed to the elevated copy: ") + refused);
    problems += settle_server_override(parsed.handover, *invoking);
    keep_desktop_session(parsed.handover.bus, parsed.handover.xauthority);
    g_handover = parsed.handover;
    // The window shows on the local display handed over, through the platform Qt picks by itself: nothing of
    // the user's chooses it (a platform plugin with options, a Wayland display).
    if (parsed.handover.display.isEmpty()) {
        qunsetenv("DISPLAY");
    } else {
        qputenv("DISPLAY", parsed.handover.display);
    }
    qunsetenv("WAYLAND_DISPLAY");
    // Qt keeps its own runtime files in a folder of root's: the user's is refused (and a folder in /tmp made
    // instead), and root's files have no place there.
    const std::optional<QByteArray> own = elevated_runtime_folder();
    if (own) {
        qputenv("XDG_RUNTIME_DIR", *own);
    } else {
        qunsetenv("XDG_RUNTIME_DIR");
    }
    problems += settle_display_authority(parsed.handover, *invoking);
    // Root talks to no bus of its own accord; the user's bus is for what runs as the user (see desktop_user).
    qputenv("DBUS_SESSION_BUS_ADDRESS", NO_SESSION_BUS);
    return problems;
}

bool handed_variable(const QByteArray& name, std::optional<QByteArray>& value) {
    if (!g_handover) return false;
    const struct {
        const char* name;
        QByteArray Handover::* slot;
    } handed[] = {
        {"MOSSGATE_RUNTIME_ROOT", &Handover::runtime_root},
        {"MOSSGATE_SERVER_OVERRIDE", &Handover::server_override},
        {"SSL_CERT_FILE", &Handover::cert_file},
        {"SSL_CERT_DIR", &Handover::cert_dir},
    };
    for (const auto& variable : handed) {
        if (name != variable.name) continue;
        const QByteArray& kept = (*g_handover).*(variable.slot);
        if (kept.isEmpty()) return false;
        value = kept;
        return true;
    }
    return false;
}

std::optional<QByteArray> elevated_runtime_folder() {
    if (::geteuid() != 0) return std::nullopt;
    // The system's own folder for root is used where it stands, never made: the login manager owns it.
    static const QByteArray system = QByteArrayLiteral("/run/user/0");
    if (root_only_folder(system)) return system;
    // A folder within the program's folder of root's, shared by the elevated copies and held by each while it
    // runs: the folders of the programs it runs as root live beside it there, and neither touches what the
    // other keeps.
    const std::optional<std::string> shared = posix_shared_runtime_folder();
    if (!shared) return std::nullopt;
    return QByteArray::fromStdString(*shared);
}

std::optional<QString> acting_environment(const QString& name) {
    // What the user's copy handed an elevated copy, checked, stands for what pkexec cleared.
    std::optional<QByteArray> handed;
    if (handed_variable(name.toLocal8Bit(), handed)) return QString::fromLocal8Bit(*handed);
    const char* value = std::getenv(name.toLocal8Bit().constData());
    if (value == nullptr) return std::nullopt;
    return QString::fromLocal8Bit(value);
}

}  // namespace mossgate::platform
