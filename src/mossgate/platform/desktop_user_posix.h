// The desktop session of the user this POSIX copy acts for, and who runs the programs that an elevated copy
// starts for that desktop.
#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

#include "mossgate/platform/acting_user_posix.h"

namespace mossgate::platform {

// The bus address that names no bus: a D-Bus library given it fails instead of starting a bus of its own.
inline constexpr char NO_SESSION_BUS[] = "disabled:";

// Whether a bus library given `address` can only connect to a socket that stands there: every entry is a
// unix: one that names its socket (path=, abstract=), or none at all. Any other (autolaunch: starts a bus
// that outlives the run, unixexec: runs a program, tcp: and the like lead off the machine's own sockets) is
// refused as a whole, since a library tries the next entry when one fails.
bool bus_only_connects(const QString& address);

// The address of the bus that a user session keeps in its runtime folder `runtime`; empty where none stands
// there.
QString runtime_folder_bus(const QByteArray& runtime);

// Keeps the session that the user's copy handed an elevated copy (its bus address and X authority, each
// checked, either possibly empty) for desktop_user(), in place of the environment. Called once at the start,
// before any other thread runs.
void keep_desktop_session(const QByteArray& bus, const QByteArray& xauthority);

// Who runs the programs that an elevated copy starts for the desktop (see DesktopUser). Nothing when this
// copy runs as its own user: its desktop programs then run as it does.
std::optional<DesktopUser> desktop_user();

}  // namespace mossgate::platform
