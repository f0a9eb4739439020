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
    // The user's file that holds the service override (absolute): read as the user, never by root. The
    // override itself may carry a password, so it never goes as an argument, which every local user can read.
    QByteArray server_override_file;
    // The service override read from that file, once taken (see server_override_problem).
    QByteArray server_override;
    // The authorities the user trusts (absolute): read as the user, never by root.
    QByteArray cert_file;
    QByteArray cert_dir;
    // The user's runtime folder (absolute), walked as the user's folder it must be.
    QByteArray runtime_root;
};

// The arguments that hand this copy's values over: DISPLAY, XAUTHORITY, DBUS_SESSION_BUS_ADDRESS,
// SSL_CERT_FILE and SSL_CERT_DIR where set (paths made absolute), and `runtime_root` and
// `server_override_file` where not empty. Nothing else of the environment goes along: no platform plugin, no
// Wayland display, no runtime folder, and never the service override's text.
std::vector<std::string> handover_arguments(const QByteArray& runtime_root,
                                            const QByteArray& server_override_file = QByteArray());

struct ParsedHandover {
    Handover handover;
    // The arguments that hand nothing over, the program's path first.
    QStringList rest;
    // One line per argument refused ("--elevated-display: not a local display name"), its value never
    // quoted.
    QStringList refused;
};
// Takes the handed values out of `arguments` (the program's path first). A value of the wrong form, and an
// unknown "--elevated-" name, is refused and left unused. The service override's file is named only: the
// settling reads it (see server_override_problem).
ParsedHandover parse_handover(const QStringList& arguments);

// The most of a service override taken from its file.
inline constexpr qsizetype MAX_SERVER_OVERRIDE_BYTES = 2048;

// Empty when `value` is a service override the elevated copy takes (https, or plain http to this machine
// only, as the service takes an override); else what is wrong with it, without quoting it.
QString server_override_problem(const QByteArray& value);

}  // namespace mossgate::platform
