#include "support/private_run.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace mossgate::testsupport {

namespace {

// Shows the entry `name` of the machine's /run (open as `machine`) at the same name in the new /run.
void show_through(int machine, const char* name) {
    struct stat info{};
    if (::fstatat(machine, name, &info, AT_SYMLINK_NOFOLLOW) != 0) return;
    const std::string target = std::string("/run/") + name;
    if (S_ISLNK(info.st_mode)) {
        char link[4096];
        const ssize_t length = ::readlinkat(machine, name, link, sizeof link - 1);
        if (length < 0) return;
        link[length] = '\0';
        ::symlink(link, target.c_str());
        return;
    }
    // The machine's entry, reached through the descriptor of the /run it stands in, now covered.
    const std::string source = "/proc/self/fd/" + std::to_string(machine) + "/" + name;
    if (S_ISDIR(info.st_mode)) {
        if (::mkdir(target.c_str(), 0755) != 0) return;
    } else {
        const int placeholder = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (placeholder < 0) return;
        ::close(placeholder);
    }
    ::mount(source.c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr);
}

}  // namespace

bool make_run_private() {
    if (::geteuid() != 0) return false;
    const int machine = ::open("/run", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (machine < 0) return false;
    // Mounts made from here on are seen by this process and its children alone.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
        ::close(machine);
        return false;
    }
    const int listing = ::dup(machine);
    if (DIR* dir = listing >= 0 ? ::fdopendir(listing) : nullptr) {
        while (const dirent* entry = ::readdir(dir)) {
            if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0 ||
                std::strcmp(entry->d_name, "mossgate") == 0)
                continue;
            show_through(machine, entry->d_name);
        }
        ::closedir(dir);
    } else if (listing >= 0) {
        ::close(listing);
    }
    ::close(machine);
    return true;
}

}  // namespace mossgate::testsupport
