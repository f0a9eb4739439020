// The system helpers around a connection: administrator rights, elevated restart, web addresses, proxy reset.
#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>
#include <stop_token>

namespace mossgate::windows_utils {

// True when the process runs with administrator rights; false on any error, silently.
bool is_admin();

// Starts an elevated copy of this program with `extra_args` as its only arguments (the switches of the
// current process are not carried over), working in `runtime_root` when one is given (the copy may run as
// another user). True when the copy was started; the current process goes on either way. Awaited on the
// loop, which keeps running while the prompt is open (the wait runs on a worker thread). A stop requested on
// `stop` (the program quits) ends a prompt still open: no copy starts then. Logs a warning with the reason
// when no copy was started (the tool is missing, the user declined): that is no error. The service override
// (MOSSGATE_SERVER_OVERRIDE), which may carry a password, goes to the copy in a new owner-only file of the
// user's in `runtime_root` (see server_override_handover), never as an argument: when that file cannot be
// written no copy is started, and when no copy starts it is removed again.
QCoro::Task<bool> relaunch_as_admin_async(QStringList extra_args = {}, QString runtime_root = QString(),
                                          std::stop_token stop = {});

// The file in the runtime folder `runtime_root` that hands the service override to an elevated copy.
QString server_override_handover(const QString& runtime_root);

// Removes the hand-over of the service override from `runtime_root`, where one was left: the copy that holds
// the folder's lock does so as it starts (an elevated copy has read it by then), so no later start finds it.
// Never throws.
void remove_server_override_handover(const QString& runtime_root);

// Opens an http or https address with the desktop's default handler. Any other address (file:, javascript:, a
// text without a scheme) is refused with std::invalid_argument, since service-supplied links reach this;
// a handler that does not take the address gives std::runtime_error.
void open_url(const QString& url);

// Switches the user's system proxy settings off. Never throws; a failure is logged as a warning. Blocks
// while the system works: for the start-up before the loop runs and the blocking stop at quit.
void clear_system_proxy();
// The same, awaited on the loop, which keeps running while the system works.
QCoro::Task<> clear_system_proxy_async();

}  // namespace mossgate::windows_utils
