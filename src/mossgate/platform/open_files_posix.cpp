/*
 * Reads and raises the process's descriptor limit through getrlimit and setrlimit, and counts open
 * descriptors by listing a folder. The two public functions share no state: each asks the kernel
 * afresh, so the room reflects an earlier raise. A refused raise is no error and shows only as
 * equal before and after figures.
 */
#include "mossgate/platform/open_files_posix.h"

#include <dirent.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstdio>
#include <limits>

namespace mossgate::platform {

namespace {

// Saturates instead of truncating, so a value too wide for std::size_t becomes its largest.
std::size_t as_size(rlim_t value) {
    if (value == RLIM_INFINITY || value > std::numeric_limits<std::size_t>::max()) {
        return std::numeric_limits<std::size_t>::max();
    }
    return static_cast<std::size_t>(value);
}

// The most descriptors the kernel lets one process have, where it says; a hard limit of "unlimited" cannot
// be taken literally as a soft one.
std::optional<rlim_t> kernel_open_file_ceiling() {
    std::FILE* file = std::fopen("/proc/sys/fs/nr_open", "re");
    if (file == nullptr) return std::nullopt;
    unsigned long long value = 0;
    const bool read = std::fscanf(file, "%llu", &value) == 1;
    std::fclose(file);
    if (!read || value == 0) return std::nullopt;
    return static_cast<rlim_t>(value);
}

}  // namespace

std::optional<Platform::OpenFileLimit> raise_posix_open_file_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
    const std::size_t before = as_size(limit.rlim_cur);
    if (limit.rlim_cur != limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) != 0 && limit.rlim_max == RLIM_INFINITY) {
            // Tried only after an unlimited soft limit was refused; the comparison keeps this
            // fallback from lowering the current one.
            if (const auto ceiling = kernel_open_file_ceiling(); ceiling && *ceiling > limit.rlim_cur) {
                raised.rlim_cur = *ceiling;
                ::setrlimit(RLIMIT_NOFILE, &raised);
            }
        }
    }
    // Read again because a setrlimit call may have failed: this figure is the one in force.
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
    return Platform::OpenFileLimit{before, as_size(limit.rlim_cur)};
}

std::optional<std::size_t> posix_open_file_room() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
    DIR* folder = ::opendir("/proc/self/fd");
    if (folder == nullptr) folder = ::opendir("/dev/fd");
    if (folder == nullptr) {
        if (errno == EMFILE || errno == ENFILE) return 0;
        return std::nullopt;
    }
    std::size_t open = 0;
    while (const dirent* entry = ::readdir(folder)) {
        // Skips the "." and ".." entries, which are no descriptors.
        if (entry->d_name[0] != '.') ++open;
    }
    ::closedir(folder);
    // The folder's own descriptor was counted too, and is closed again.
    if (open > 0) --open;
    const std::size_t soft = as_size(limit.rlim_cur);
    // A limit lowered later leaves descriptors open, and the unsigned difference would wrap: 256
    // with 300 open gives 0.
    return soft > open ? soft - open : 0;
}

}  // namespace mossgate::platform
