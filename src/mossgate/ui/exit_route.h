// ExitRoute: the one way every request to end the program takes, from the first line of the start to its end.
#pragma once

#include <QObject>
#include <QPointer>
#include <memory>

#include "mossgate/async.h"
#include "mossgate/platform/platform.h"
#include "mossgate/ui/ui_guard.h"

namespace mossgate {

class AppController;
class MainWindow;

// Every request to end the program, the controller's request_exit and the system's termination requests
// (SIGTERM, SIGINT, SIGHUP: kill, Ctrl+C, logout), ends it the way the tray's Exit does: the window's close
// is forced, so hiding to the tray cannot hold the quit up, and the quit's shutdown stops the cores, saves
// the request counter and resets the proxy settings. The system's requests are watched from the first line of
// the start: one that comes before the window exists is kept, and the start then ends where it is, waits of
// its own (the elevated copy's wait for the running copy, a message box) included, instead of going on. From
// the route's release to the process's end the requests are only noted: the quit ends with 0 and what the
// process removes as it ends (an elevated copy's run folder) goes, however many come.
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

}  // namespace mossgate
