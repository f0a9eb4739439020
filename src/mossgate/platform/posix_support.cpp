// The helpers that the POSIX files of the platform layer share (see posix_support.h).
#include "mossgate/platform/posix_support.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <QFile>
#include <QList>
#include <QString>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace mossgate::platform {

Descriptor::Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

Descriptor& Descriptor::operator=(Descriptor&& other) noexcept {
    if (this != &other) {
        reset();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

int Descriptor::release() {
    return std::exchange(fd_, -1);
}

void Descriptor::reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

int Descriptor::close() {
    return fd_ >= 0 ? ::close(std::exchange(fd_, -1)) : 0;
}

int open_retrying(const char* name, int flags, mode_t mode) {
    int fd = -1;
    do {
        fd = ::open(name, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

int openat_retrying(int folder, const char* name, int flags, mode_t mode) {
    int fd = -1;
    do {
        fd = ::openat(folder, name, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

void throw_errno(const std::string& what, int error) {
    throw std::runtime_error(what + ": " + std::strerror(error));
}

void fail_with(int code) {
    throw std::runtime_error(std::generic_category().message(code));
}

ssize_t read_fully(int fd, char* buffer, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::read(fd, buffer + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

bool write_fully(int fd, const char* buffer, std::size_t size) {
    std::size_t written = 0;
    while (written < size) {
        const ssize_t w = ::write(fd, buffer + written, size - written);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return false;
        written += static_cast<std::size_t>(w);
    }
    return true;
}

std::optional<ProcessStat> read_process_stat(qint64 pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) return std::nullopt;
    const QByteArray text = stat.readAll();
    const qsizetype open = text.indexOf('(');
    const qsizetype close = text.lastIndexOf(')');
    if (open < 0 || close < open) return std::nullopt;
    ProcessStat result;
    result.name = text.mid(open + 1, close - open - 1);
    const QList<QByteArray> fields = text.mid(close + 1).trimmed().split(' ');
    result.state = fields.value(0);
    result.parent_pid = fields.size() > 1 ? fields[1].toLongLong() : 0;
    return result;
}

bool process_alive(qint64 pid) {
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

bool take_lock_now(int fd) {
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

}  // namespace mossgate::platform
