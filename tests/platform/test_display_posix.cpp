// Whether the application can open its display: a platform that needs no display server, or a server that
// takes a connection; never a guess that would end the process when the application is made.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QByteArray>
#include <QTemporaryDir>
#include <cstddef>
#include <cstring>

#include "mossgate/platform/platform.h"
#include "support/display_listener.h"
#include "support/scoped_env.h"

namespace {

using mossgate::testsupport::DisplayListener;
using mossgate::testsupport::ScopedEnv;

// A listening socket file, as a Wayland compositor keeps in the session's runtime folder.
bool listen_at(const QString& path, int& fd) {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray native = path.toLocal8Bit();
    std::memcpy(address.sun_path, native.constData(), static_cast<std::size_t>(native.size()));
    return ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
           ::listen(fd, 4) == 0;
}

TEST(DisplayPosix, ADisplayCountsWhenItsServerTakesAConnectionOrThePlatformNeedsNone) {
    DisplayListener x;
    ASSERT_TRUE(x.listening());
    QTemporaryDir session;
    int wayland = -1;
    ASSERT_TRUE(listen_at(session.filePath(QStringLiteral("wayland-test")), wayland));
    // A display number no server of this machine serves.
    const QByteArray unserved = ":4999";

    const struct {
        const char* name;
        const char* platform;  // QT_QPA_PLATFORM; none when null
        QByteArray display;    // DISPLAY; none when empty
        const char* wayland;   // WAYLAND_DISPLAY; none when null
        bool opens;
    } cases[] = {
        {"offscreen needs no server", "offscreen", {}, nullptr, true},
        {"a VNC server is made by the program", "vnc:port=5999", {}, nullptr, true},
        {"a platform Qt does not know", "no-such-platform", x.name(), nullptr, false},
        {"by default the X display when its server answers", nullptr, x.name(), nullptr, true},
        {"by default the X display with a screen", nullptr, x.name() + ".0", nullptr, true},
        {"by default no display named", nullptr, {}, nullptr, false},
        {"by default an X display nobody serves", nullptr, unserved, nullptr, false},
        {"the X platform asked for and nobody serves", "xcb", unserved, nullptr, false},
        {"a display on another host is not tried", "xcb", "remote.example:0", nullptr, false},
        {"a forwarded display is not tried", nullptr, "localhost:10.0", nullptr, false},
        {"a list falls back to offscreen", "xcb;offscreen", unserved, nullptr, true},
        {"Wayland where the compositor listens", "wayland", {}, "wayland-test", true},
        {"Wayland where nothing listens", "wayland", {}, "wayland-none", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ScopedEnv platform_name("QT_QPA_PLATFORM", c.platform);
        const ScopedEnv display("DISPLAY", c.display.isEmpty() ? nullptr : c.display.constData());
        const ScopedEnv wayland_display("WAYLAND_DISPLAY", c.wayland);
        const ScopedEnv runtime("XDG_RUNTIME_DIR", session.path().toLocal8Bit());
        EXPECT_EQ(mossgate::platform::system_platform().can_open_display(), c.opens);
    }
    ::close(wayland);
}

}  // namespace
