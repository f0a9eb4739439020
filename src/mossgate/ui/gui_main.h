// The GUI start-up: paths, logging, the application, the controller, its preload and the main window.
#pragma once

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QStringList>
#include <memory>

#include "mossgate/async.h"
#include "mossgate/platform/platform.h"
#include "mossgate/ui/ui_guard.h"

namespace mossgate {

// Whether an argument after the program path is exactly "--resume-connect".
bool resume_connect_requested(const QStringList& arguments);

class AppController;
class MainWindow;

// Every request to end the program, the controller's request_exit and the system's termination requests
// (SIGTERM, SIGINT, SIGHUP: kill, Ctrl+C, logout), ends it the way the tray's Exit does: the window's close
// is forced, so hiding to the tray cannot hold the quit up, and the quit's shutdown stops the cores, saves
// the request counter and resets the proxy settings. The system's requests are watched from the first line of
// the start: one that comes before the window exists is kept, and the start then ends where it is, waits of
// its own (the elevated copy's wait for the running copy, a message box) included, instead of going on.
class ExitRoute final : public QObject {
public:
    // Starts watching for termination requests; no application needs to exist yet.
    ExitRoute();
    ~ExitRoute() override;

    // Once the application exists: the requests reach request() on its loop, one that came before included.
    void listen();
    // Connects the controller's request_exit and the application's quit to the controller's shutdown.
    void set_controller(AppController& controller);
    void set_window(MainWindow* window);
    void request();
    // Whether the program was asked to end, also by a request the loop has not taken yet.
    bool requested() const;
    // Cancelled by the first request the loop takes: a wait of the start-up ends with it.
    const CancelToken& token() const { return token_; }

private:
    CancelToken token_;
    QPointer<AppController> controller_;
    QPointer<MainWindow> window_;
    std::unique_ptr<platform::Platform::TerminationWatch> termination_watch_;
    bool requested_ = false;
};

// The start-up work once the window shows: a pending resume that may skip today's synchronisation connects
// first and synchronises in the background; otherwise the first synchronisation runs, then the pending
// resume and the noted latency run. Catches nothing.
QCoro::Task<> run_startup(QPointer<AppController> controller);
// Starts run_startup on a later turn of the loop, so it begins once the loop runs; what escapes it is logged.
KeptTask start_startup_task(AppController& controller);

// Runs the program with its window until the application quits; 0 when it quit, also when the preload
// handed over to an elevated copy and no window was made, or the system asked it to end at any moment of the
// start; 1 when the runtime folder cannot be written or prepared.
int run_gui(int& argc, char** argv);

}  // namespace mossgate
