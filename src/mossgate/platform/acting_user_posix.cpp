#include "mossgate/platform/acting_user_posix.h"

#include <pwd.h>
#include <unistd.h>

#include <QByteArray>
#include <cerrno>
#include <cstdlib>
#include <vector>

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

std::optional<UserEntry> user_entry(unsigned user_id) {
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
    return UserEntry{QString::fromLocal8Bit(entry.pw_dir != nullptr ? entry.pw_dir : ""),
                     static_cast<unsigned>(entry.pw_gid)};
}

}  // namespace mossgate::platform
