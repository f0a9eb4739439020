// The elevated copies that a mode run for a user ends on POSIX: picked while the mode is still root, by the
// file they run, whom pkexec started them for and the arguments they run with, asked to quit, and held by
// process descriptors until they have ended.
#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <QString>
#include <QStringList>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mossgate/platform/acting_user_posix.h"
#include "mossgate/platform/platform.h"
#include "mossgate/platform/posix_support.h"
#include "mossgate/platform/root_programs_posix.h"

namespace mossgate::platform {

namespace {

// The most of a process's starting environment that is read: pkexec starts a program with a few variables.
constexpr std::size_t ENVIRONMENT_LIMIT = 64 * 1024;
constexpr std::size_t STATUS_LIMIT = 16 * 1024;
// The most of a process's command line that is read: what a copy is handed stays well below it.
constexpr std::size_t COMMAND_LINE_LIMIT = 128 * 1024;
// What the system adds to the name of a file that was removed, or replaced, since a process started it.
constexpr std::string_view DELETED_MARK = " (deleted)";
// The core's process name, which a core started from a script keeps too.
constexpr std::string_view CORE_NAME = "sing-box";

// Whether the process that `pidfd` holds has ended: its descriptor then reads as ready.
bool ended(int pidfd) {
    pollfd process{pidfd, POLLIN, 0};
    return ::poll(&process, 1, 0) > 0;
}

class HeldProcesses final : public EndingProcesses {
public:
    void hold(Descriptor pidfd) { held_.push_back(std::move(pidfd)); }

    bool all_ended() const override {
        for (const Descriptor& process : held_) {
            if (!ended(process.get())) return false;
        }
        return true;
    }

private:
    std::vector<Descriptor> held_;
};

// Whether this process may take another user's identity (see become_invoking_user): a mode that cannot asks
// nothing of anyone.
bool can_change_user() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    std::array<__user_cap_data_struct, _LINUX_CAPABILITY_U32S_3> data{};
    if (::syscall(SYS_capget, &header, data.data()) != 0) return false;
    const auto effective = [&](unsigned capability) {
        return (data[CAP_TO_INDEX(capability)].effective & CAP_TO_MASK(capability)) != 0;
    };
    return effective(CAP_SETUID) && effective(CAP_SETGID);
}

// Up to `limit` bytes of the file `name` in the open folder `folder`; nothing when it cannot be read.
std::optional<std::string> read_bounded(int folder, const char* name, std::size_t limit) {
    const Descriptor file(openat_retrying(folder, name, O_RDONLY | O_CLOEXEC));
    if (!file.valid()) return std::nullopt;
    std::string content(limit, '\0');
    const ssize_t length = read_fully(file.get(), content.data(), limit);
    if (length < 0) return std::nullopt;
    content.resize(static_cast<std::size_t>(length));
    return content;
}

// The program this mode runs: its file, and the path it runs from where only root can change anything on it
// (empty otherwise), the only place from which an earlier file of the program can have been started.
struct OwnProgram {
    struct stat file{};
    std::string root_only_path;
};

std::optional<OwnProgram> own_program() {
    OwnProgram own;
    if (::stat("/proc/self/exe", &own.file) != 0) return std::nullopt;
    std::array<char, 4096> path{};
    const ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size());
    if (length > 0 && static_cast<std::size_t>(length) < path.size()) {
        std::string resolved(path.data(), static_cast<std::size_t>(length));
        if (only_root_can_change(resolved)) own.root_only_path = std::move(resolved);
    }
    return own;
}

// Whether the process of the open /proc/<pid> folder `process` runs the program: the very file, compared by
// identity, so no file put at the program's name, and no name the user steers, counts; or a file that stood
// at the program's root-only path and has been removed since (an upgrade replaced it while the process ran),
// which only root can have put there.
bool runs_program(int process, const OwnProgram& program) {
    struct stat executable{};
    if (::fstatat(process, "exe", &executable, 0) != 0) return false;
    if (executable.st_dev == program.file.st_dev && executable.st_ino == program.file.st_ino) return true;
    if (program.root_only_path.empty() || executable.st_nlink != 0) return false;
    const std::string replaced = program.root_only_path + std::string(DELETED_MARK);
    std::string link(replaced.size() + 1, '\0');
    const ssize_t length = ::readlinkat(process, "exe", link.data(), link.size());
    return length >= 0 && static_cast<std::size_t>(length) == replaced.size() &&
           link.compare(0, replaced.size(), replaced) == 0;
}

// Whether the process runs as root, its real and its effective user alike: the user's own copies are the
// user's to end, as the user.
bool runs_as_root(int process) {
    const std::optional<std::string> status = read_bounded(process, "status", STATUS_LIMIT);
    if (!status) return false;
    const std::optional<ProcessUsers> users = status_users(QByteArray::fromStdString(*status));
    return users && users->real == 0 && users->effective == 0u;
}

// Whether the environment the process started with (which only the process itself could write over, and
// this program does not; only root may read it of root's processes) holds `entry` ("PKEXEC_UID=<id>") where
// the system's lookup finds that name: its first entry of that name.
bool started_with(int process, const std::string& entry) {
    const std::optional<std::string> environment = read_bounded(process, "environ", ENVIRONMENT_LIMIT);
    if (!environment) return false;
    const std::string_view name = std::string_view(entry).substr(0, entry.find('=') + 1);
    std::string_view rest(*environment);
    // Only whole entries count: one cut off at the bound ("PKEXEC_UID=1" of "PKEXEC_UID=10") names another
    // user.
    for (std::size_t end = rest.find('\0'); end != std::string_view::npos; end = rest.find('\0')) {
        const std::string_view variable = rest.substr(0, end);
        if (variable.substr(0, name.size()) == name) return variable == entry;
        rest.remove_prefix(end + 1);
    }
    return false;
}

// Whether the process runs as a copy of the program, not in a mode: by its command line, which `runs_a_copy`
// judges as the program judges its own. One too long to be read whole is no copy's.
bool runs_as_copy(int process, const std::function<bool(const QStringList&)>& runs_a_copy) {
    const std::optional<std::string> line = read_bounded(process, "cmdline", COMMAND_LINE_LIMIT + 1);
    if (!line || line->empty() || line->size() > COMMAND_LINE_LIMIT || line->back() != '\0') return false;
    QStringList arguments;
    std::string_view rest(*line);
    for (std::size_t end = rest.find('\0'); end != std::string_view::npos; end = rest.find('\0')) {
        arguments.append(QString::fromLocal8Bit(rest.data(), static_cast<qsizetype>(end)));
        rest.remove_prefix(end + 1);
    }
    return runs_a_copy(arguments);
}

// The process `pid` (its entry `name` in the open /proc folder `proc`) held by its descriptor when `fits`
// accepts its /proc folder. The descriptor is taken before the look and kept only when its process still
// runs after it: an id taken again meanwhile by another process shows as an ended descriptor, so whatever
// is held is the process looked at.
Descriptor hold_if(int proc, const std::string& name, pid_t pid, const std::function<bool(int)>& fits) {
    Descriptor pidfd(open_pidfd(pid));
    if (!pidfd.valid()) return {};
    const Descriptor folder(openat_retrying(proc, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.valid() || !fits(folder.get()) || ended(pidfd.get())) return {};
    return pidfd;
}

pid_t pid_named(const std::string& name) {
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos || name.size() > 9)
        return 0;
    return static_cast<pid_t>(std::stol(name));
}

}  // namespace

std::unique_ptr<EndingProcesses> end_invoking_users_elevated_copies(
    const std::function<bool(const QStringList&)>& runs_a_copy) {
    auto held = std::make_unique<HeldProcesses>();
    const std::optional<unsigned> invoking = invoking_user_id();
    if (!invoking || !can_change_user()) return held;
    posix_remove_abandoned_runs();
    const std::optional<OwnProgram> program = own_program();
    const Descriptor proc(open_retrying("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!program || !proc.valid()) return held;
    const std::string started_for_user = "PKEXEC_UID=" + std::to_string(*invoking);
    const pid_t own = ::getpid();
    const std::vector<std::string> names = names_in(proc.get());

    std::vector<std::pair<pid_t, Descriptor>> copies;
    for (const std::string& name : names) {
        const pid_t pid = pid_named(name);
        if (pid <= 0 || pid == own) continue;
        Descriptor copy = hold_if(proc.get(), name, pid, [&](int process) {
            return runs_program(process, *program) && runs_as_root(process) &&
                   started_with(process, started_for_user) && runs_as_copy(process, runs_a_copy);
        });
        if (copy.valid()) copies.emplace_back(pid, std::move(copy));
    }
    if (copies.empty()) return held;
    // The cores are not asked: each copy stops its own as a quit does, and its end would stop it too.
    for (const std::string& name : names) {
        const pid_t pid = pid_named(name);
        if (pid <= 0) continue;
        Descriptor core = hold_if(proc.get(), name, pid, [&](int) {
            const std::optional<ProcessStat> stat = read_process_stat(pid);
            if (!stat || stat->name != QByteArray(CORE_NAME.data(), CORE_NAME.size())) return false;
            for (const auto& copy : copies) {
                if (copy.first == stat->parent_pid) return true;
            }
            return false;
        });
        if (core.valid()) held->hold(std::move(core));
    }
    for (auto& copy : copies) {
        // Through its descriptor: the very process picked, whatever became of its id.
        if (::syscall(SYS_pidfd_send_signal, copy.second.get(), SIGTERM, nullptr, 0) == 0)
            held->hold(std::move(copy.second));
    }
    return held;
}

void remove_abandoned_elevated_runs() {
    if (::geteuid() == 0) posix_remove_abandoned_runs();
}

}  // namespace mossgate::platform
