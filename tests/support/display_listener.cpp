/*
 * Listens as an X display on the first free number from 90 to 199 and collects what its one client
 * sends first. The constructor binds the socket; setup_received() is then polled, accepts the
 * client once and adds to the same buffer on each call until the setup is complete.
 */
#include "support/display_listener.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

namespace mossgate::testsupport {

DisplayListener::DisplayListener() {
    for (int number = 90; number < 200 && listening_ < 0; ++number) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray name = "/tmp/.X11-unix/X" + QByteArray::number(number);
        // The zero byte left at the start of sun_path makes the name abstract; the length below
        // counts that byte and the name, but no terminator.
        std::memcpy(address.sun_path + 1, name.constData(), static_cast<std::size_t>(name.size()));
        const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0 && ::listen(fd, 4) == 0) {
            listening_ = fd;
            number_ = number;
        } else {
            ::close(fd);
        }
    }
}

DisplayListener::~DisplayListener() {
    if (client_ >= 0) ::close(client_);
    if (listening_ >= 0) ::close(listening_);
}

bool DisplayListener::setup_received() {
    if (client_ < 0) client_ = ::accept4(listening_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (client_ < 0) return false;
    char buffer[4096];
    for (ssize_t n; (n = ::recv(client_, buffer, sizeof buffer, 0)) > 0;) setup_.append(buffer, n);
    if (setup_.size() < 12) return false;
    const auto field = [this](int at) {
        const auto high = static_cast<unsigned char>(setup_[at + (setup_[0] == 'l' ? 1 : 0)]);
        const auto low = static_cast<unsigned char>(setup_[at + (setup_[0] == 'l' ? 0 : 1)]);
        // Rounds up to a multiple of four, as the setup pads both strings: lengths 18 and 16 take
        // 20 and 16 bytes, so 48 with the 12-byte header.
        return (((high << 8) | low) + 3) & ~3;
    };
    return setup_.size() >= 12 + field(6) + field(8);
}

}  // namespace mossgate::testsupport
