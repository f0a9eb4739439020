/*
 * Holds the first matching open of a chosen program by keeping back the answer to its fanotify
 * permission event. A thread started in the constructor answers the other opens on the marked
 * mounts; on a match it keeps the event's descriptor and records the process id, which wakes
 * wait_until_held(). release() then sends the answer that was kept back. The mutex guards the held
 * id, the held descriptor and the released flag, which that thread shares with the callers.
 */
#include "support/held_start.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <QFile>
#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>

namespace mossgate::testsupport {

namespace {

void answer(int group, int fd, unsigned response) {
    const fanotify_response reply{fd, response};
    [[maybe_unused]] const ssize_t written = ::write(group, &reply, sizeof reply);
}

}  // namespace

HeldStart::HeldStart(const QString& program, const QString& argument)
    : program_(QFile::encodeName(program)), argument_(QFile::encodeName(argument)) {
    group_ = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC | O_LARGEFILE);
    stop_ = ::eventfd(0, EFD_CLOEXEC);
    if (group_ < 0 || stop_ < 0) {
        unavailable_ = std::string("fanotify: ") + std::strerror(errno);
        return;
    }
    // Answered from the start: an open of this very process on a watched mount waits for the thread too.
    answering_ = std::thread([this] { answer_opens(); });
    // A mount mark covers everything on the mount that the path lies on, so two of these paths on
    // one mount simply share a mark.
    for (const char* path : {"/etc/ld.so.cache", "/usr/lib", "/lib"}) {
        if (::access(path, F_OK) != 0) continue;
        if (::fanotify_mark(group_, FAN_MARK_ADD | FAN_MARK_MOUNT, FAN_OPEN_PERM, AT_FDCWD, path) != 0) {
            unavailable_ = std::string("fanotify mark on the mount of ") + path + ": " + std::strerror(errno);
            return;
        }
    }
}

HeldStart::~HeldStart() {
    // Comes first, so that the thread cannot hold a new open while it is being stopped.
    release();
    if (answering_.joinable()) {
        // Wakes the poll in answer_opens(), which has no time-out. The join must come before the
        // descriptors that the thread polls are closed.
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(stop_, &one, sizeof one);
        answering_.join();
    }
    // Closing the group allows whatever it still holds, and watches no more.
    if (group_ >= 0) ::close(group_);
    if (stop_ >= 0) ::close(stop_);
}

qint64 HeldStart::wait_until_held(std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    // The id is not reset by release(), so a hold that came before this call, or has already
    // ended, is reported at once.
    changed_.wait_for(lock, bound, [this] { return held_pid_ != 0; });
    return held_pid_;
}

void HeldStart::release() {
    const std::lock_guard lock(mutex_);
    // Set even when nothing is held yet: from then on answer_opens() allows a matching open too.
    released_ = true;
    if (held_event_ >= 0) {
        answer(group_, held_event_, FAN_ALLOW);
        ::close(held_event_);
        held_event_ = -1;
    }
}

// Read from /proc, which no mark watches: nothing this thread does waits for itself.
bool HeldStart::is_the_start(qint64 pid) const {
    const std::string folder = "/proc/" + std::to_string(pid);
    std::array<char, 4096> link{};
    // The link holds the resolved path of the running file, so a program given through a symbolic
    // link does not match. readlink() adds no closing zero, hence the view of `length` bytes.
    const ssize_t length = ::readlink((folder + "/exe").c_str(), link.data(), link.size());
    if (length < 0 ||
        std::string_view(link.data(), static_cast<std::size_t>(length)) != program_.toStdString())
        return false;
    const int file = ::open((folder + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0) return false;
    std::array<char, 16384> line{};
    const ssize_t read = ::read(file, line.data(), line.size());
    ::close(file);
    std::string_view rest(line.data(), read > 0 ? static_cast<std::size_t>(read) : 0);
    // Each argument ends with a zero byte: "tool\0--run\0" is compared as "tool", then as "--run".
    for (std::size_t end = rest.find('\0'); end != std::string_view::npos; end = rest.find('\0')) {
        if (rest.substr(0, end) == std::string_view(argument_.constData(), argument_.size())) return true;
        rest.remove_prefix(end + 1);
    }
    return false;
}

void HeldStart::answer_opens() {
    for (;;) {
        std::array<pollfd, 2> ready{pollfd{group_, POLLIN, 0}, pollfd{stop_, POLLIN, 0}};
        if (::poll(ready.data(), ready.size(), -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Looked at before the events: those still unread are allowed when the destructor closes
        // the group.
        if ((ready[1].revents & POLLIN) != 0) return;
        alignas(fanotify_event_metadata) std::array<char, 4096> buffer{};
        const ssize_t length = ::read(group_, buffer.data(), buffer.size());
        auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer.data());
        for (ssize_t left = length; FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left)) {
            if (event->fd < 0) continue;
            if ((event->mask & FAN_OPEN_PERM) != 0) {
                // Held across both the check and the recording, so a release() cannot fall between
                // them and miss the new hold.
                const std::lock_guard lock(mutex_);
                if (!released_ && held_pid_ == 0 && is_the_start(event->pid)) {
                    // Left unanswered: its open waits until release().
                    held_pid_ = event->pid;
                    held_event_ = event->fd;
                    changed_.notify_all();
                    // Skips the close below, since release() needs this descriptor to name the
                    // event it answers.
                    continue;
                }
                answer(group_, event->fd, FAN_ALLOW);
            }
            ::close(event->fd);
        }
    }
}

}  // namespace mossgate::testsupport
