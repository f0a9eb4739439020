// The POSIX implementation of the platform layer.
#include <pwd.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <array>
#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

#include "mossgate/platform/data_protection_posix.h"
#include "mossgate/platform/desktop_notifications_posix.h"
#include "mossgate/platform/platform.h"

namespace mossgate::platform {

namespace {

// The target of /proc/<pid>/exe; unreadable for other users' processes and for zombies.
QString proc_executable(const QString& folder) {
    std::array<char, 4096> buffer{};
    const QByteArray link = (folder + QStringLiteral("/exe")).toLocal8Bit();
    const ssize_t length = ::readlink(link.constData(), buffer.data(), buffer.size() - 1);
    if (length <= 0) return {};
    QString path = QString::fromLocal8Bit(buffer.data(), static_cast<qsizetype>(length));
    // An executable replaced or removed while running still names its old file.
    static const QString deleted_mark = QStringLiteral(" (deleted)");
    if (path.endsWith(deleted_mark) && !QFileInfo::exists(path)) path.chop(deleted_mark.size());
    return path;
}

// The parent's id, the fourth field of /proc/<pid>/stat; counted after the name's closing parenthesis, since the
// name itself may hold blanks and parentheses.
qint64 proc_parent_pid(const QString& folder) {
    QFile stat(folder + QStringLiteral("/stat"));
    if (!stat.open(QIODevice::ReadOnly)) return 0;
    const QByteArray text = stat.readAll();
    const qsizetype close = text.lastIndexOf(')');
    if (close < 0) return 0;
    const QList<QByteArray> fields = text.mid(close + 1).trimmed().split(' ');
    return fields.size() > 1 ? fields[1].toLongLong() : 0;
}

// The user this program acts for: the one who started it through pkexec when it runs elevated, else its own.
uint acting_user_id() {
    if (const char* invoking = std::getenv("PKEXEC_UID"); invoking != nullptr) {
        bool ok = false;
        const uint id = QByteArray(invoking).toUInt(&ok);
        if (ok) return id;
    }
    return static_cast<uint>(::getuid());
}

class PosixPlatform final : public Platform {
public:
    // ---- Process environment -------------------------------------------------------------------------
    QString executable_path() const override {
        QString path = QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget();
        if (path.isEmpty() && QCoreApplication::instance() != nullptr) {
            path = QCoreApplication::applicationFilePath();
        }
        return path;
    }

    std::optional<QString> environment(const QString& name) const override {
        const char* value = std::getenv(name.toLocal8Bit().constData());
        if (value == nullptr) return std::nullopt;
        return QString::fromLocal8Bit(value);
    }

    QString home_folder() const override {
        if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
            return QString::fromLocal8Bit(home);
        }
        if (const passwd* entry = ::getpwuid(::geteuid()); entry != nullptr && entry->pw_dir != nullptr) {
            return QString::fromLocal8Bit(entry->pw_dir);
        }
        throw std::runtime_error("Cannot determine the home folder");
    }

    qint64 current_pid() const override { return static_cast<qint64>(::getpid()); }

    // ---- Processes: list and terminate -----------------------------------------------------------------
    std::vector<ProcessInfo> list_processes() const override {
        std::vector<ProcessInfo> processes;
        const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        for (const QString& entry : entries) {
            bool numeric = false;
            const qint64 pid = entry.toLongLong(&numeric);
            if (!numeric || pid <= 0) continue;
            const QString folder = QStringLiteral("/proc/") + entry;
            ProcessInfo info;
            info.pid = pid;
            info.executable_path = proc_executable(folder);
            if (!info.executable_path.isEmpty()) {
                info.image_name = QFileInfo(info.executable_path).fileName();
            } else {
                QFile comm(folder + QStringLiteral("/comm"));
                // A process that ended between the listing and this read is simply left out.
                if (!comm.open(QIODevice::ReadOnly)) continue;
                info.image_name = QString::fromLocal8Bit(comm.readAll()).trimmed();
            }
            info.parent_pid = proc_parent_pid(folder);
            info.same_user = QFileInfo(folder).ownerId() == acting_user_id();
            processes.push_back(std::move(info));
        }
        return processes;
    }

    bool kill_process(qint64 pid) const override {
        if (pid <= 0) return false;
        return ::kill(static_cast<pid_t>(pid), SIGKILL) == 0;
    }

    // ---- Child processes and the configuration pipe ----------------------------------------------------

    // ---- Data protection: protect and unprotect a small secret ------------------------------------------
    QByteArray protect_data(const QByteArray& secret, const QString& description) const override {
        return machine_protect(secret, description);
    }
    QByteArray unprotect_data(const QByteArray& blob) const override { return machine_unprotect(blob); }

    // ---- Shell: administrator rights, elevated restart, URLs and files ---------------------------------
    bool is_admin() const override { return ::geteuid() == 0; }

    bool start_elevated(const QString& program, const QStringList& arguments) const override {
        const QString pkexec = QStandardPaths::findExecutable(QStringLiteral("pkexec"));
        // env(1) below would read a program path holding "=" as one more variable.
        if (pkexec.isEmpty() || program.contains(QLatin1Char('='))) return false;
        // pkexec clears the environment; the display variables go along through env(1) so the elevated copy can
        // show its window. Every value stays one argument of its own.
        QStringList command{QStringLiteral("env")};
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "XDG_RUNTIME_DIR", "QT_QPA_PLATFORM"}) {
            if (const char* value = std::getenv(name); value != nullptr && value[0] != '\0') {
                command.append(QString::fromLatin1(name) + QLatin1Char('=') + QString::fromLocal8Bit(value));
            }
        }
        command.append(program);
        command.append(arguments);
        return QProcess::startDetached(pkexec, command);
    }

    bool open_url(const QUrl& url) const override {
        // A desktop handler would also open local files and run other schemes; only web addresses go through.
        const QString scheme = url.scheme().toLower();
        if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) return false;
        return QDesktopServices::openUrl(url);
    }

    // ---- System proxy settings -------------------------------------------------------------------------
    ProxyResetResult clear_system_proxy() const override {
        // Only a GNOME-style desktop keeps a system proxy the core may have set; elsewhere there is nothing to reset.
        const QString gsettings = QStandardPaths::findExecutable(QStringLiteral("gsettings"));
        if (gsettings.isEmpty()) return {};
        QProcess process;
        process.start(gsettings, {QStringLiteral("set"), QStringLiteral("org.gnome.system.proxy"),
                                  QStringLiteral("mode"), QStringLiteral("none")});
        using Failure = ProxyResetResult::Failure;
        if (!process.waitForStarted(5000)) return {Failure::Change, process.errorString()};
        if (!process.waitForFinished(5000)) {
            process.kill();
            process.waitForFinished(1000);
            return {Failure::Change, QStringLiteral("gsettings timed out")};
        }
        if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
            QString message = QString::fromUtf8(process.readAllStandardError()).trimmed();
            if (message.isEmpty()) message = QStringLiteral("gsettings exited with status %1").arg(process.exitCode());
            return {Failure::Change, message};
        }
        return {};
    }

    // ---- Desktop notifications -------------------------------------------------------------------------
    // The freedesktop notification service on the session bus.
    void show_notification(const QString& app_name, const QString& title, const QString& message) override {
        send_desktop_notification(QDBusConnection::sessionBus(), app_name, title, message);
    }

    // ---- User-interface languages ----------------------------------------------------------------------
    // POSIX has no UI language ids; the default locale comes from the environment as the C library reads it
    // (LC_ALL, then LC_CTYPE, then LANG), the current one from the character-type category.
    QStringList user_interface_languages() const override {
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

    // The language part of a locale name such as "zh_CN.UTF-8" or "sr_RS@latin"; nothing for the C locale.
    static std::optional<QString> locale_language(const char* locale_name) {
        const std::string_view name(locale_name);
        const std::string_view language = name.substr(0, name.find_first_of(".@"));
        if (language.empty() || language == "C" || language == "POSIX") return std::nullopt;
        return QString::fromLocal8Bit(language.data(), static_cast<qsizetype>(language.size()));
    }
};

Platform* g_replacement = nullptr;

}  // namespace

Platform& system_platform() {
    static PosixPlatform instance;
    return instance;
}

Platform& platform() {
    return g_replacement != nullptr ? *g_replacement : system_platform();
}

void set_platform(Platform* replacement) {
    g_replacement = replacement;
}

bool sync_to_disk(int fd) {
    while (::fsync(fd) != 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

}  // namespace mossgate::platform
