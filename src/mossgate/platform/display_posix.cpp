#include "mossgate/platform/display_posix.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QByteArray>
#include <QList>
#include <cstddef>
#include <cstring>

#include "mossgate/platform/posix_support.h"

namespace mossgate::platform {

namespace {

// Whether a stream socket at the Unix address `path` takes a connection; `abstract` for a name in the
// abstract namespace.
bool socket_answers(const QByteArray& path, bool abstract) {
    sockaddr_un address{};
    const std::size_t offset = abstract ? 1 : 0;
    if (path.isEmpty() || offset + static_cast<std::size_t>(path.size()) >= sizeof address.sun_path)
        return false;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + offset, path.constData(), static_cast<std::size_t>(path.size()));
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset +
                                               static_cast<std::size_t>(path.size()) + (abstract ? 0 : 1));
    const Descriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    return fd.valid() && ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), length) == 0;
}

// An X display of this machine (":N", "unix:N", with a screen or not) whose server takes a connection. One on
// another host (a forwarded one over ssh) is not counted: a connection there could only be tried over the
// network, and one that fails would end the process; such a start has a terminal for standard error.
bool x_display_answers(const QByteArray& display) {
    const qsizetype colon = display.lastIndexOf(':');
    if (colon < 0) return false;
    const QByteArray host = display.left(colon);
    if (!host.isEmpty() && host != "unix") return false;
    const QByteArray number = display.mid(colon + 1).split('.').value(0);
    bool numeric = false;
    number.toUInt(&numeric);
    if (!numeric) return false;
    const QByteArray path = "/tmp/.X11-unix/X" + number;
    return socket_answers(path, true) || socket_answers(path, false);
}

bool wayland_display_answers() {
    QByteArray name = qgetenv("WAYLAND_DISPLAY");
    if (name.isEmpty()) name = "wayland-0";
    if (name.startsWith('/')) return socket_answers(name, false);
    const QByteArray folder = qgetenv("XDG_RUNTIME_DIR");
    return !folder.isEmpty() && socket_answers(folder + '/' + name, false);
}

// Qt's platforms that draw without a display server to connect to beforehand: offscreen, a VNC server the
// program makes, the frame buffer and the screen's own devices. A name Qt does not know opens nothing.
const QList<QByteArray> SERVERLESS_PLATFORMS = {"offscreen", "minimal", "minimalegl",  "vnc",
                                                "linuxfb",   "eglfs",   "vkkhrdisplay"};

}  // namespace

bool posix_can_open_display() {
    // The platforms Qt is asked for, in its order of trying; by default the X one.
    QList<QByteArray> asked = qgetenv("QT_QPA_PLATFORM").split(';');
    asked.removeAll(QByteArray());
    if (asked.isEmpty()) asked = {QByteArrayLiteral("xcb")};
    for (const QByteArray& entry : asked) {
        const QByteArray name = entry.split(':').value(0).trimmed().toLower();
        if (name == "xcb") {
            if (x_display_answers(qgetenv("DISPLAY"))) return true;
        } else if (name.startsWith("wayland")) {
            if (wayland_display_answers()) return true;
        } else if (SERVERLESS_PLATFORMS.contains(name)) {
            return true;
        }
    }
    return false;
}

}  // namespace mossgate::platform
