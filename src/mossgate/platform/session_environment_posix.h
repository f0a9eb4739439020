// The session's environment of a POSIX copy: its bus and X authority, and what an elevated copy took over
// from the user's copy.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <optional>

namespace mossgate::platform {

// See Platform::environment: the value handed over by the user's copy where an elevated copy took one, else
// the variable of this process.
std::optional<QString> acting_environment(const QString& name);

// Settles this process's session variables (see Platform::settle_session_environment) from the program's
// `arguments` (its path first). An elevated copy takes what the user's copy handed over there (see
// Handover), each value checked, and nothing of its environment: the local display; the X authority, read as
// the user and given to its own display connection as a copy only root can read, kept in this run's folder of
// root's (see posix_run_file); the user's bus, kept for desktop_user() only; the service override, read as
// the user from the file the user's copy named, the authorities and the runtime folder (see handed_variable).
// It takes a runtime folder of its own and no bus. Until then desktop_user() reads the session from the
// environment as it is. Any other copy without a bus address gets the one of its session's runtime folder, or
// none. Every copy run as root first removes the run folders of root's that no run holds (see
// posix_remove_abandoned_runs). Returns what was refused or failed, for the log.
QStringList settle_session_environment(const QStringList& arguments);

// For a settled elevated copy: whether the user's copy handed over a value for `name`, one of the variables
// that pkexec cleared (MOSSGATE_RUNTIME_ROOT, MOSSGATE_SERVER_OVERRIDE, SSL_CERT_FILE, SSL_CERT_DIR), and
// then that checked value in `value`. False otherwise: the environment, root's own, holds.
bool handed_variable(const QByteArray& name, std::optional<QByteArray>& value);

// A runtime folder of root's own for an elevated copy (real, root's, 0700, outside /tmp): the system's
// /run/user/0 where it stands, else the one elevated copies share beside their run folders (see
// posix_shared_runtime_folder); nothing when neither can be had.
std::optional<QByteArray> elevated_runtime_folder();

}  // namespace mossgate::platform
