// The process table on POSIX: the processes /proc lists, what /proc tells of each, and ending one.
#include "mossgate/platform/process_table_posix.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <array>
#include <optional>

#include "mossgate/platform/acting_user_posix.h"
#include "mossgate/platform/posix_support.h"
#include "mossgate/platform/root_programs_posix.h"
#include "mossgate/platform/runtime_folder_posix.h"

namespace mossgate::platform {

namespace {

using ProcessInfo = Platform::ProcessInfo;

// Where one of /proc/<pid>'s links (its executable, its working folder) leads; unreadable for other users'
// processes and for zombies.
QString proc_link(const QString& folder, const QString& name) {
    std::array<char, 4096> buffer{};
    const QByteArray link = (folder + QLatin1Char('/') + name).toLocal8Bit();
    const ssize_t length = ::readlink(link.constData(), buffer.data(), buffer.size() - 1);
    if (length <= 0) return {};
    QString path = QString::fromLocal8Bit(buffer.data(), static_cast<qsizetype>(length));
    // A file or folder replaced or removed meanwhile still names its old path.
    static const QString deleted_mark = QStringLiteral(" (deleted)");
    if (path.endsWith(deleted_mark) && !QFileInfo::exists(path)) path.chop(deleted_mark.size());
    return path;
}

QString proc_executable(const QString& folder) {
    return proc_link(folder, QStringLiteral("exe"));
}

// The process's real user, the first number of the "Uid:" line of /proc/<pid>/status: the user who started
// it, whom the system checks a signal against. The owner of /proc/<pid> is the effective user instead, root
// for a user's program that runs with root's rights.
std::optional<unsigned> proc_owner(const QString& folder) {
    QFile status(folder + QStringLiteral("/status"));
    if (!status.open(QIODevice::ReadOnly)) return std::nullopt;
    const std::optional<ProcessUsers> users = status_users(status.readAll());
    return users ? std::optional<unsigned>(users->real) : std::nullopt;
}

// What one of /proc/<pid>'s links (its executable, its working folder) leads to, as the process holds it;
// nothing where the system does not show it (another user's process to a user, a zombie).
std::optional<Platform::FileIdentity> proc_identity(const QString& folder, const QString& name) {
    struct stat info{};
    if (::stat(QFile::encodeName(folder + QLatin1Char('/') + name).constData(), &info) != 0)
        return std::nullopt;
    return Platform::FileIdentity{static_cast<quint64>(info.st_dev), static_cast<quint64>(info.st_ino)};
}

}  // namespace

std::vector<Platform::ProcessInfo> list_posix_processes() {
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
        if (const std::optional<ProcessStat> stat = read_process_stat(pid))
            info.parent_pid = stat->parent_pid;
        info.owner_id = proc_owner(folder);
        info.working_dir = proc_link(folder, QStringLiteral("cwd"));
        info.executable_identity = proc_identity(folder, QStringLiteral("exe"));
        info.working_dir_identity = proc_identity(folder, QStringLiteral("cwd"));
        if (info.owner_id == 0u) {
            // The folder the process works in, whatever its name is by now.
            const Descriptor cwd(
                openat_retrying(AT_FDCWD, QFile::encodeName(folder + QStringLiteral("/cwd")).constData(),
                                O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (cwd.valid()) info.core_for_runtime_folder = runtime_folder_of_core(cwd.get());
        }
        info.same_user = info.owner_id.value_or(QFileInfo(folder).ownerId()) == acting_user_id();
        processes.push_back(std::move(info));
    }
    return processes;
}

bool posix_process_works_in(const Platform::ProcessInfo& process, const QString& folder) {
    if (!process.working_dir_identity) return false;
    const std::optional<Platform::FileIdentity> held = folder_identity(folder);
    return held && *held == *process.working_dir_identity;
}

bool posix_process_runs_from(const Platform::ProcessInfo& process, const QString& folder) {
    return process.executable_identity && !process.executable_path.isEmpty() &&
           holds_file_inside(folder, process.executable_path, *process.executable_identity);
}

bool kill_posix_process(qint64 pid) {
    if (pid <= 0) return false;
    return ::kill(static_cast<pid_t>(pid), SIGKILL) == 0;
}

QString posix_executable_path() {
    QString path = QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget();
    if (path.isEmpty() && QCoreApplication::instance() != nullptr) {
        path = QCoreApplication::applicationFilePath();
    }
    return path;
}

}  // namespace mossgate::platform
