#include "mossgate/ui/exit_route.h"

#include <QCoreApplication>
#include <exception>

#include "mossgate/base/logger.h"
#include "mossgate/controller.h"
#include "mossgate/ui/main_window.h"

namespace mossgate {

ExitRoute::ExitRoute() {
    try {
        termination_watch_ = platform::platform().watch_termination_requests();
    } catch (const std::exception& error) {
        get_logger("mossgate.app")->warn("Cannot watch for termination requests: {}", error.what());
        return;
    }
    // The route lives as long as the start; what the process removes as it ends comes after it.
    termination_watch_->hold_until_exit();
}

ExitRoute::~ExitRoute() = default;

void ExitRoute::listen() {
    if (!termination_watch_) return;
    termination_watch_->deliver([this] {
        get_logger("mossgate.app")->info("Termination requested by the system; quitting");
        request();
    });
}

void ExitRoute::set_controller(AppController& controller) {
    controller_ = &controller;
    QObject::connect(&controller, &AppController::request_exit, this, &ExitRoute::request);
    AppController* target = &controller;
    QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, this,
                     [target] { target->shutdown_sync(); });
}

void ExitRoute::set_window(MainWindow* window) {
    window_ = window;
}

void ExitRoute::request() {
    requested_ = true;
    token_.cancel();
    if (window_) {
        window_->_quit_from_tray();
    } else if (controller_) {
        // The start-up's prompt waits while the loop turns; the quit's shutdown ends the window's.
        controller_->end_elevation_prompts();
    }
}

bool ExitRoute::requested() const {
    return requested_ || (termination_watch_ && termination_watch_->requested());
}

}  // namespace mossgate
