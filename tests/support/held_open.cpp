/*
 * Stops an open in the kernel by leaving its fanotify permission event unanswered. The constructor
 * sets up the group and its mark, wait_until_held() reads the events on the caller's own thread
 * and allows those that do not match, and release() closes the group. No thread answers in
 * between, so a watched open waits until one of these two calls runs.
 */
#include "support/held_open.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <cstring>

namespace mossgate::testsupport {

namespace {

// The name of the file an event's descriptor stands for.
QString opened_name(int fd) {
    // The kernel links each descriptor to its file's path: a link to /srv/data/key.pem gives
    // "key.pem".
    return QFileInfo(QFile::symLinkTarget(QStringLiteral("/proc/self/fd/%1").arg(fd))).fileName();
}

void answer(int group, int fd, unsigned response) {
    const fanotify_response reply{fd, response};
    [[maybe_unused]] const ssize_t written = ::write(group, &reply, sizeof reply);
}

}  // namespace

HeldOpen::HeldOpen(const QString& path, bool files_in, bool folders_too) {
    fd_ = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) {
        unavailable_ = std::string("fanotify: ") + std::strerror(errno);
        return;
    }
    if (::fanotify_mark(fd_, FAN_MARK_ADD,
                        FAN_OPEN_PERM | (files_in ? FAN_EVENT_ON_CHILD : 0) | (folders_too ? FAN_ONDIR : 0),
                        AT_FDCWD, QFile::encodeName(path).constData()) != 0) {
        unavailable_ = std::string("fanotify mark: ") + std::strerror(errno);
    }
}

HeldOpen::~HeldOpen() {
    release();
}

bool HeldOpen::wait_until_held(std::chrono::milliseconds bound, const QString& name, qint64 by) {
    if (fd_ < 0) return false;
    const QDeadlineTimer deadline(bound);
    while (!deadline.hasExpired()) {
        pollfd ready{fd_, POLLIN, 0};
        // A time-out or an interrupted poll goes back to the deadline check, which ends the loop
        // once `bound` is spent.
        if (::poll(&ready, 1, static_cast<int>(deadline.remainingTime())) <= 0) continue;
        alignas(fanotify_event_metadata) char buffer[4096];
        const ssize_t length = ::read(fd_, buffer, sizeof buffer);
        bool held = false;
        auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
        // A failed read gives -1, for which FAN_EVENT_OK is false. One read can bring several
        // events, and those after a match are still answered here, as nothing would read them
        // again.
        for (ssize_t left = length; FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left)) {
            if (event->fd < 0) continue;
            // The first match stays unanswered, so its open waits; closing the group answers it at last.
            if (!held && (event->mask & FAN_OPEN_PERM) != 0 && (by == 0 || event->pid == by) &&
                opened_name(event->fd).startsWith(name)) {
                held = true;
            } else if ((event->mask & FAN_OPEN_PERM) != 0) {
                answer(fd_, event->fd, FAN_ALLOW);
            }
            ::close(event->fd);
        }
        if (held) return true;
    }
    return false;
}

void HeldOpen::release() {
    // Closing the group allows every open it still holds, and watches no more.
    if (fd_ >= 0) ::close(fd_);
    // With -1 a second release(), such as the destructor's, closes nothing, and a later wait
    // returns false at once.
    fd_ = -1;
}

}  // namespace mossgate::testsupport
