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

// The start-up work once the window shows: a pending resume that may skip today's synchronisation connects
// first and synchronises in the background; otherwise the first synchronisation runs, then the pending
// resume and the noted latency run. Catches nothing.
QCoro::Task<> run_startup(QPointer<AppController> controller);
// Starts run_startup on a later turn of the loop, so it begins once the loop runs; what escapes it is logged.
KeptTask start_startup_task(AppController& controller);

// Runs the program with its window until the application quits; 0 when it quit, also when the preload
// handed over to an elevated copy and no window was made; 1 when the runtime folder cannot be written.
int run_gui(int& argc, char** argv);

}  // namespace mossgate
