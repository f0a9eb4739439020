// The GUI start-up: paths, logging, the application, the controller, its preload and the main window.
#pragma once

#include <QStringList>

#include "mossgate/ui/ui_guard.h"

namespace mossgate {

// Whether an argument after the program path is exactly "--resume-connect".
bool resume_connect_requested(const QStringList& arguments);

// Runs the program with its window until the application quits; 0 on every path that returns, also when
// the preload handed over to an elevated copy and no window was made.
int run_gui(int& argc, char** argv);

}  // namespace mossgate
