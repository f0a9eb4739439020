// The GUI start-up: paths, logging, the application, the controller, its preload and the main window.
#pragma once

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QStringList>

#include "mossgate/async.h"
#include "mossgate/ui/ui_guard.h"

namespace mossgate {

// Whether an argument after the program path is exactly "--resume-connect".
bool resume_connect_requested(const QStringList& arguments);

class AppController;
class ExitRoute;
struct AppPaths;
class FileWriteError;

// The start-up work once the window shows: a pending resume that may skip today's synchronisation connects
// first and synchronises in the background; otherwise the first synchronisation runs, then the pending
// resume and the noted latency run. Catches nothing.
QCoro::Task<> run_startup(QPointer<AppController> controller);
// Starts run_startup on a later turn of the loop, so it begins once the loop runs; what escapes it is logged.
KeptTask start_startup_task(AppController& controller);

// For a failure before the application exists (logging cannot be configured): the message on standard error,
// and then in a message box where a display can be opened, in an application made for it alone (from `argc`
// and `argv`) when none exists yet. `exits` hears the requests to end meanwhile. 1, the start-up's status.
int report_data_folder_failure_before_start(const AppPaths& paths, const FileWriteError& error, int& argc,
                                            char** argv, ExitRoute& exits);

// Runs the program with its window until the application quits; 0 when it quit, also when the preload
// handed over to an elevated copy and no window was made, or the system asked it to end at any moment of the
// start; 1 when the runtime folder cannot be written or prepared, and when any other error leaves a step of
// the start (the paths, logging, the controller, its preload, the window, the loop): that error is logged as
// unhandled where logging is configured, written to standard error in any case, and what the start made
// (the single-instance lock and socket, the run folder) goes as on a quit.
int run_gui(int& argc, char** argv);

}  // namespace mossgate
