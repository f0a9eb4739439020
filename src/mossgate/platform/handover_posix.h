// What the user's copy hands the copy that pkexec starts for it as root, and how that copy checks it. pkexec
// clears the environment so that nothing the user controls steers root: the few values the elevated copy
// needs go along as its arguments ("--elevated-display=:0", ...), and it takes each only in its expected
// form.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <string>
#include <vector>

namespace mossgate::platform {

// The values handed over, each checked (empty: not handed, or refused).
struct Handover {
    // A local display, ":N" or ":N.M".
    QByteArray display;
    // The user's X authority file (absolute): read as the user, never by root.
    QByteArray xauthority;
    // The user's session bus: for the programs the elevated copy runs as the user, never for root's own.
    QByteArray bus;
    // The service override (an http or https address).
    QByteArray server_override;
    // The authorities the user trusts (absolute): read as the user, never by root.
    QByteArray cert_file;
    QByteArray cert_dir;
    // The user's runtime folder (absolute), walked as the user's folder it must be.
    QByteArray runtime_root;
};

// The arguments that hand this copy's values over: DISPLAY, XAUTHORITY, DBUS_SESSION_BUS_ADDRESS,
// MOSSGATE_SERVER_OVERRIDE, SSL_CERT_FILE and SSL_CERT_DIR where set (paths made absolute), and
// `runtime_root` where not empty. Nothing else of the environment goes along: no platform plugin, no
// Wayland display, no runtime folder.
std::vector<std::string> handover_arguments(const QByteArray& runtime_root);

struct ParsedHandover {
    Handover handover;
    // The arguments that hand nothing over, the program's path first.
    QStringList rest;
    // One line per argument refused ("--elevated-display: not a local display name"), its value never
    // quoted.
    QStringList refused;
};
// Takes the handed values out of `arguments` (the program's path first). A value of the wrong form, and an
// unknown "--elevated-" name, is refused and left unused.
ParsedHandover parse_handover(const QStringList& arguments);

}  // namespace mossgate::platform
