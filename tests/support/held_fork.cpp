#include "support/held_fork.h"

#include <fcntl.h>
#include <linux/userfaultfd.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace mossgate::testsupport {

namespace {

int open_userfaultfd() {
    const int flags = O_CLOEXEC | O_NONBLOCK;
#ifdef UFFD_USER_MODE_ONLY
    // Enough for a fork's event, and open to a user without the right to see the kernel's faults.
    const int fd = static_cast<int>(::syscall(SYS_userfaultfd, flags | UFFD_USER_MODE_ONLY));
    if (fd >= 0) return fd;
#endif
    return static_cast<int>(::syscall(SYS_userfaultfd, flags));
}

}  // namespace

HeldFork::HeldFork(std::chrono::milliseconds fail_safe) : fail_safe_(fail_safe) {
    const auto fail = [this](const char* step) {
        unavailable_ = std::string(step) + ": " + std::strerror(errno);
    };
    faults_ = open_userfaultfd();
    if (faults_ < 0) {
        fail("userfaultfd");
        return;
    }
    uffdio_api api{};
    api.api = UFFD_API;
    api.features = UFFD_FEATURE_EVENT_FORK;
    if (::ioctl(faults_, UFFDIO_API, &api) != 0) {
        fail("UFFDIO_API");
        return;
    }
    const long page_size = ::sysconf(_SC_PAGESIZE);
    void* page = ::mmap(nullptr, static_cast<size_t>(page_size), PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) {
        fail("mmap");
        return;
    }
    page_ = page;
    uffdio_register range{};
    range.range.start = reinterpret_cast<std::uintptr_t>(page_);
    range.range.len = static_cast<std::uint64_t>(page_size);
    range.mode = UFFDIO_REGISTER_MODE_MISSING;
    if (::ioctl(faults_, UFFDIO_REGISTER, &range) != 0) {
        fail("UFFDIO_REGISTER");
        return;
    }
    stop_ = ::eventfd(0, EFD_CLOEXEC);
    if (stop_ < 0) {
        fail("eventfd");
        return;
    }
    watcher_ = std::thread([this] { watch(); });
}

HeldFork::~HeldFork() {
    release();
    if (watcher_.joinable()) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(stop_, &one, sizeof one);
        watcher_.join();
    }
    // Closing it lets any fork still waiting for its event go, and unregisters the page.
    if (faults_ >= 0) ::close(faults_);
    if (stop_ >= 0) ::close(stop_);
    if (page_ != nullptr) ::munmap(page_, static_cast<size_t>(::sysconf(_SC_PAGESIZE)));
}

bool HeldFork::began() const {
    const std::lock_guard lock(mutex_);
    return began_;
}

bool HeldFork::wait_until_began(std::chrono::milliseconds bound) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, bound, [this] { return began_; });
}

void HeldFork::release() {
    const std::lock_guard lock(mutex_);
    if (began_ && !given_up_) released_while_held_ = true;
    released_ = true;
    changed_.notify_all();
}

bool HeldFork::released_while_held() const {
    const std::lock_guard lock(mutex_);
    return released_while_held_;
}

void HeldFork::watch() {
    bool held = false;
    for (;;) {
        pollfd fds[2] = {{faults_, POLLIN, 0}, {stop_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents != 0) return;
        if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return;
        if ((fds[0].revents & POLLIN) == 0) continue;
        if (!held) {
            // The fork waits in the kernel until its event is read below. Every fork that copies the page
            // while it is registered waits behind that event as well: unregistered now, it lets later forks
            // (another thread's, while this one is held) pass at once.
            held = true;
            uffdio_range range{reinterpret_cast<std::uintptr_t>(page_),
                               static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE))};
            ::ioctl(faults_, UFFDIO_UNREGISTER, &range);
            std::unique_lock lock(mutex_);
            began_ = true;
            changed_.notify_all();
            if (!changed_.wait_for(lock, fail_safe_, [this] { return released_; })) given_up_ = true;
        }
        uffd_msg message{};
        const ssize_t read = ::read(faults_, &message, sizeof message);
        // The new process's own userfaultfd comes along; closing it leaves that process alone.
        if (read == static_cast<ssize_t>(sizeof message) && message.event == UFFD_EVENT_FORK)
            ::close(static_cast<int>(message.arg.fork.ufd));
    }
}

}  // namespace mossgate::testsupport
