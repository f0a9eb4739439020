#include "mossgate/ui/gui_main.h"

#include <QDir>
#include <QEvent>
#include <QIcon>
#include <QStyleFactory>
#include <QTimer>
#include <QWindow>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include "mossgate/app.h"
#include "mossgate/async.h"
#include "mossgate/controller.h"
#include "mossgate/logging_utils.h"
#include "mossgate/paths.h"
#include "mossgate/platform/platform.h"
#include "mossgate/single_instance.h"
#include "mossgate/ui/data_folder_failure.h"
#include "mossgate/ui/exit_route.h"
#include "mossgate/ui/main_window.h"

namespace mossgate {

namespace {

// How long the start-up task waits for the window to appear before it starts anyway (a desktop that keeps
// the window unmapped).
constexpr int STARTUP_EXPOSE_WAIT_MS = 1000;

// How long the end waits for work still running on a worker: a fetch stops within a short poll, a core start
// or stop within its own time-outs.
constexpr std::chrono::seconds BLOCKING_WORK_BOUND{10};

// Nothing started on a worker may outlive `main`: the libraries' clean-up at exit (OpenSSL's tables) would
// run under it. Work that is still running at the bound is left to the system, and the program ends without
// that clean-up, but with the few ends registered for a quick exit (the desktop tools still running).
void end_blocking_work(int status) {
    if (drain_blocking_work(BLOCKING_WORK_BOUND)) return;
    get_logger("mossgate.app")
        ->warn("Work still running on a worker after {} s; ending without the libraries' clean-up",
               BLOCKING_WORK_BOUND.count());
    std::quick_exit(status);
}

// Calls `start` once, on the loop, as soon as `window` is first on screen, or after the wait above. Work
// done before the display server has the window would hold back its first appearance.
class StartWhenExposed final : public QObject {
public:
    StartWhenExposed(QWindow* window, std::function<void()> start)
        : QObject(window), start_(std::move(start)) {
        window->installEventFilter(this);
        QTimer::singleShot(STARTUP_EXPOSE_WAIT_MS, this, [this] { fire(); });
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Expose && static_cast<QWindow*>(watched)->isExposed()) {
            // Queued: the expose and the first paint go first.
            QTimer::singleShot(0, this, [this] { fire(); });
        }
        return false;
    }

private:
    void fire() {
        if (!start_) return;
        const std::function<void()> start = std::move(start_);
        start_ = nullptr;
        start();
        deleteLater();
    }

    std::function<void()> start_;
};

}  // namespace

bool resume_connect_requested(const QStringList& arguments) {
    return arguments.indexOf(QStringLiteral("--resume-connect"), 1) >= 1;
}

QCoro::Task<> run_startup(QPointer<AppController> controller) {
    if (!controller) co_return;
    if (controller->should_fast_resume_connect()) {
        auto resuming = controller->after_window_shown();
        co_await std::move(resuming);
        if (controller) controller->start_background_initialize();
        co_return;
    }
    auto initializing = controller->initialize();
    const bool ok = co_await std::move(initializing);
    if (!ok || !controller) co_return;
    auto showing = controller->after_window_shown();
    co_await std::move(showing);
}

KeptTask start_startup_task(AppController& controller) {
    return start_kept(
        [target = QPointer<AppController>(&controller)](CancelToken) { return run_startup(target); });
}

int report_data_folder_failure_before_start(const AppPaths& paths, const FileWriteError& error, int& argc,
                                            char** argv, ExitRoute& exits) {
    // Standard error first: the only output where no display can be opened, and one that stays should the
    // display fail after all.
    print_data_folder_failure(paths, error);
    // Asked to end already: no display is opened for a box nobody is to answer.
    if (exits.requested()) return 1;
    std::optional<MossgateApplication> made;
    if (QCoreApplication::instance() == nullptr) {
        if (!platform::platform().can_open_display()) return 1;
        made.emplace(argc, argv);
        QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    }
    exits.listen();
    if (!exits.requested()) show_data_folder_failure(paths, error, exits.token());
    return 1;
}

namespace {

// The start's steps and the run, for run_gui: what one of them throws leaves here with everything they made
// unwound.
int start_and_run(int& argc, char** argv, ExitRoute& exits) {
    QStringList arguments;
    for (int i = 0; i < argc; ++i) arguments.append(QString::fromLocal8Bit(argv[i]));
    // Before anything reads them (the logging's threads, the application).
    const QStringList unsettled = platform::platform().settle_session_environment(arguments);
    const AppPaths paths = build_paths();
    // An elevated copy hands Qt nothing of its command line but its name: Qt's own options there (a platform,
    // a display, a style sheet to read) would be chosen by whoever started it.
    int application_argc = platform::platform().runs_elevated_for_user() ? std::min(argc, 1) : argc;
    try {
        configure_logging(paths);
    } catch (const FileWriteError& error) {
        return report_data_folder_failure_before_start(paths, error, application_argc, argv, exits);
    }
    install_exception_logging();
    for (const QString& problem : unsettled) get_logger("mossgate.app")->error("{}", log_safe(problem));
    if (exits.requested()) return 0;
    // A latency run has a connection open to every node at once: more than a desktop's usual soft limit on
    // open files allows once the node list is long.
    if (const auto limit = platform::platform().raise_open_file_limit();
        limit && limit->after != limit->before) {
        get_logger("mossgate.app")->info("Open-file limit raised from {} to {}", limit->before, limit->after);
    }

    const bool resume = resume_connect_requested(arguments);

    MossgateApplication app(application_argc, argv);
    exits.listen();
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    const QIcon icon = MainWindow::load_app_icon(paths.workspace);
    if (!icon.isNull()) QApplication::setWindowIcon(icon);
    if (exits.requested()) return 0;

    // One copy per runtime folder: a second start hands over to the running copy and ends.
    SingleInstance::Options instance_options;
    instance_options.ended = exits.token();
    const std::unique_ptr<SingleInstance> instance =
        SingleInstance::acquire(paths, platform::platform().runs_elevated_for_user(), instance_options);
    if (!instance) return 0;

    // Unguarded, this copy leaves alone what runs from the folder: it may be another copy's.
    AppController::Options options;
    options.holds_runtime_folder_lock = instance->holds_lock();
    // The runtime folder may have changed since logging prepared it (a sub-folder swapped for another
    // user's): the controller's own preparation then ends the start-up with the message as well.
    std::unique_ptr<AppController> controller;
    if (!run_or_report(
            paths, [&] { controller = std::make_unique<AppController>(paths, resume, options); },
            exits.token())) {
        return 1;
    }
    // Both quit connections exist before the preload, which may already ask to end the program.
    exits.set_controller(*controller);
    // Nothing is started yet: no prompt for an elevated copy once the program was asked to end.
    if (exits.requested()) return 0;
    // A data file it cannot write ends the start-up with a message box, before any window exists.
    const std::optional<bool> preloaded = preload_or_report(*controller, exits.token());
    if (!preloaded) return 1;
    if (!*preloaded) return 0;
    // Asked to end while the preload waited on the loop: end as the quit would, without a window.
    if (exits.requested()) {
        controller->shutdown_sync();
        end_blocking_work(0);
        return 0;
    }

    auto window = std::make_unique<MainWindow>(*controller);
    exits.set_window(window.get());
    QObject::connect(instance.get(), &SingleInstance::show_requested, window.get(), [target = window.get()] {
        get_logger("mossgate.app")->info("A second start asked for the window; showing it");
        target->show_main_window();
    });
    window->show();
    AppController* started = controller.get();
    if (QWindow* handle = window->windowHandle()) {
        new StartWhenExposed(handle, [started] { start_startup_task(*started); });
    } else {
        start_startup_task(*controller);
    }
    QApplication::exec();
    end_blocking_work(0);
    window.reset();
    controller.reset();
    flush_deferred_deletes();
    return 0;
}

// An error that left the start: logged as unhandled where logging is in place (its console output is
// standard error), else written there alone.
void report_start_failure(const std::exception_ptr& error) {
    if (log_outputs_installed()) {
        log_unhandled_exception(error);
        return;
    }
    std::fprintf(stderr, "Unhandled exception\n%s\n", describe_exception(error).c_str());
    std::fflush(stderr);
}

}  // namespace

int run_gui(int& argc, char** argv) {
    // First of all: a request to end at any later moment of the start ends it with 0, and what the run made
    // (an elevated copy's run folder, with its copy of the user's X authority) goes with the process's
    // ordinary end. The request is kept; the start looks at it before each step that connects to the display,
    // waits, or starts something (a session that ends takes its display with it, and Qt ends the process on a
    // display it cannot open), and every wait of its own races against it. The route outlives the start's
    // objects, so requests stay heard while they are unwound.
    ExitRoute exits;
    try {
        return start_and_run(argc, argv, exits);
    } catch (...) {
        // A cancellation included: nothing may reach std::terminate, which would leave the run's files.
        report_start_failure(std::current_exception());
    }
    // As at a quit: nothing the start put on a worker outlives the process's ordinary end.
    end_blocking_work(1);
    return 1;
}

}  // namespace mossgate
