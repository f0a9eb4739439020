#include "mossgate/platform/acting_user_posix.h"

#include <dirent.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <QByteArray>
#include <QFile>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "mossgate/platform/child_spawner_posix.h"
#include "mossgate/platform/platform.h"

extern char** environ;

namespace mossgate::platform {

std::optional<unsigned> invoking_user_id() {
    // Only an elevated copy acts for someone else; a stray variable in an ordinary process changes nothing.
    if (::geteuid() != 0) return std::nullopt;
    const char* invoking = std::getenv("PKEXEC_UID");
    if (invoking == nullptr) return std::nullopt;
    bool ok = false;
    const uint id = QByteArray(invoking).toUInt(&ok);
    if (!ok || id == 0) return std::nullopt;
    return id;
}

unsigned acting_user_id() {
    return invoking_user_id().value_or(static_cast<unsigned>(::getuid()));
}

std::optional<PasswdEntry> passwd_entry(unsigned user_id) {
    // The reentrant form: files are handed over from worker threads and the log writer too.
    long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(static_cast<std::size_t>(suggested > 0 ? suggested : 16384));
    passwd entry{};
    passwd* found = nullptr;
    for (;;) {
        const int error =
            ::getpwuid_r(static_cast<uid_t>(user_id), &entry, buffer.data(), buffer.size(), &found);
        if (error == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (error != 0 || found == nullptr) return std::nullopt;
        break;
    }
    return PasswdEntry{QByteArray(entry.pw_name != nullptr ? entry.pw_name : ""),
                       QString::fromLocal8Bit(entry.pw_dir != nullptr ? entry.pw_dir : ""), entry.pw_gid};
}

namespace {

// The supplementary groups of `name` with `group_id` among them, as a login would set them.
std::vector<unsigned> login_groups(const QByteArray& name, gid_t group_id) {
    std::vector<gid_t> groups(64);
    for (;;) {
        int count = static_cast<int>(groups.size());
        if (::getgrouplist(name.constData(), group_id, groups.data(), &count) >= 0) {
            groups.resize(static_cast<std::size_t>(count));
            break;
        }
        if (count <= static_cast<int>(groups.size())) count = static_cast<int>(groups.size()) * 2;
        if (count > 65536) return {static_cast<unsigned>(group_id)};
        groups.resize(static_cast<std::size_t>(count));
    }
    return std::vector<unsigned>(groups.begin(), groups.end());
}

}  // namespace

std::optional<UserEntry> user_entry(unsigned user_id) {
    const std::optional<PasswdEntry> entry = passwd_entry(user_id);
    if (!entry) return std::nullopt;
    return UserEntry{entry->home, static_cast<unsigned>(entry->group_id)};
}

void set_login_groups(DesktopUser& user, const std::optional<PasswdEntry>& entry) {
    if (entry) {
        user.group_id = static_cast<unsigned>(entry->group_id);
        user.groups = login_groups(entry->name, entry->group_id);
    } else {
        user.group_id = user.user_id;
        user.groups = {user.user_id};
    }
}

namespace {

// The threads of this process, as /proc shows them; 0 when it cannot tell.
int thread_count() {
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr) return 0;
    int count = 0;
    while (const dirent* entry = ::readdir(tasks)) {
        if (entry->d_name[0] != '.') ++count;
    }
    ::closedir(tasks);
    return count;
}

}  // namespace

int become_invoking_user() {
    const std::optional<unsigned> invoking = invoking_user_id();
    if (!invoking) return 0;
    // The change below is made for the calling thread alone: another thread would go on as root.
    if (thread_count() != 1) return EBUSY;
    DesktopUser user;
    user.user_id = *invoking;
    const std::optional<PasswdEntry> entry = passwd_entry(*invoking);
    set_login_groups(user, entry);
    const SpawnRequest::Identity identity{static_cast<uid_t>(user.user_id), static_cast<gid_t>(user.group_id),
                                          std::vector<gid_t>(user.groups.begin(), user.groups.end())};
    if (const int error = take_identity(identity); error != 0) return error;
    // The user's home as the user's own copy finds it; nothing is left that says root acts for someone.
    if (entry && !entry->home.isEmpty()) {
        ::setenv("HOME", QFile::encodeName(entry->home).constData(), 1);
    } else {
        ::unsetenv("HOME");
    }
    ::unsetenv("PKEXEC_UID");
    return 0;
}

QString acting_home_folder() {
    // An elevated copy's HOME is root's: it works in the folders of the user it acts for.
    if (const std::optional<unsigned> invoking = invoking_user_id()) {
        const std::optional<UserEntry> entry = user_entry(*invoking);
        if (!entry || entry->home.isEmpty()) {
            throw std::runtime_error("Cannot determine the home folder of user " + std::to_string(*invoking));
        }
        return entry->home;
    }
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
        return QString::fromLocal8Bit(home);
    }
    // An entry that names no home gives an empty one: such an account (a service's) still starts where the
    // environment names its runtime folder.
    if (const std::optional<UserEntry> entry = user_entry(static_cast<unsigned>(::geteuid())))
        return entry->home;
    throw std::runtime_error("Cannot determine the home folder");
}

}  // namespace mossgate::platform
