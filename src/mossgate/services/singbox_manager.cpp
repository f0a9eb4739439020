#include "mossgate/services/singbox_manager.h"

#include <spdlog/spdlog.h>

#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "mossgate/async.h"
#include "mossgate/base/logger.h"
#include "mossgate/clock.h"
#include "mossgate/constants.h"
#include "mossgate/services/config_builder.h"
#include "mossgate/services/runtime_resources.h"
#include "mossgate/text_utils.h"

namespace mossgate {

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// A rule set larger than this is no rule set: root's core gets none in its place.
constexpr qint64 MAX_RULE_SET_BYTES = 64LL * 1024 * 1024;

const Logger& logger() {
    static const Logger instance = get_logger("mossgate.services.singbox_manager");
    return instance;
}

// Lower-case texts whose presence in a line means the core is ready.
constexpr std::array<const char*, 4> READINESS_MARKERS = {
    "sing-box started",
    "tcp server started at",
    "inbound/tun[tun-in]: started at",
    "inbound: start inbound/tun[tun-in] completed",
};

bool is_tun_config(const QString& config_json) {
    return config_json.contains(QStringLiteral("\"type\": \"tun\""));
}

// "12" for whole seconds, "0.25" otherwise.
QString seconds_text(milliseconds duration) {
    if (duration.count() % 1000 == 0) return QString::number(duration.count() / 1000);
    return QString::number(static_cast<double>(duration.count()) / 1000.0);
}

qint64 unix_milliseconds() {
    return std::chrono::duration_cast<milliseconds>(system_clock().now().time_since_epoch()).count();
}

// Interface names are limited to 15 characters here: "Mossgate-" and six digits of the Unix time.
QString fresh_tun_interface_name() {
    const qint64 seconds = unix_milliseconds() / 1000;
    return QStringLiteral("Mossgate-%1").arg(seconds % 1'000'000, 6, 10, QLatin1Char('0'));
}

// Asks `child` to end, so that a core can take its routes and interface down, and kills it when it does not;
// false when even the kill did not end it in time.
bool end_process(platform::Platform::ChildProcess& child, milliseconds terminate_wait,
                 milliseconds kill_wait) {
    child.terminate();
    if (child.wait_for_exit(terminate_wait)) return true;
    child.kill();
    return child.wait_for_exit(kill_wait);
}

// The two failures of one launch (time-out, early exit); only they take part in the TUN retry.
class LaunchFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The core's own report of a TUN interface name that is taken, recognised on every platform.
constexpr auto TUN_NAME_TAKEN = "cannot create a file when that file already exists";

// Whether a launch failed because the TUN interface name is taken: the core's own text, or the system's
// error text that the core passes on, which the platform names.
bool is_tun_name_taken(const LaunchFailure& failure) {
    const QString message = QString::fromUtf8(failure.what()).toLower();
    if (message.contains(QLatin1String(TUN_NAME_TAKEN))) return true;
    const QString taken = platform::platform().tun_name_taken_text().toLower();
    return !taken.isEmpty() && message.contains(taken);
}

}  // namespace

// Queues the core's lines onto the context's thread. The context's destruction is seen under the same lock
// that every queueing takes, so no line is queued to a context that is gone; the lines already queued go with
// it.
class SingboxManager::OutputRelay {
public:
    OutputRelay(QObject* context, OutputCallback callback, OutputFilter filter)
        : context_(context),
          callback_(std::make_shared<const OutputCallback>(std::move(callback))),
          filter_(std::move(filter)) {}

    static std::shared_ptr<OutputRelay> make(QObject* context, OutputCallback callback, OutputFilter filter) {
        if (!callback) return nullptr;
        if (context == nullptr)
            throw std::invalid_argument("sing-box output callback needs a context object");
        auto relay = std::make_shared<OutputRelay>(context, std::move(callback), std::move(filter));
        QObject::connect(context, &QObject::destroyed, [relay] {
            std::lock_guard lock(relay->mutex_);
            relay->context_ = nullptr;
        });
        return relay;
    }

    void deliver(const QString& text) {
        if (filter_ && !filter_(text)) return;
        std::lock_guard lock(mutex_);
        if (context_ == nullptr) return;
        QMetaObject::invokeMethod(
            context_,
            [callback = callback_, text] {
                try {
                    (*callback)(text);
                } catch (const std::exception& error) {
                    logger()->warn("sing-box output handler failed: {}", log_safe(error.what()));
                }
            },
            Qt::QueuedConnection);
    }

private:
    std::mutex mutex_;
    QObject* context_;  // guarded by mutex_; none once destroyed
    const std::shared_ptr<const OutputCallback> callback_;
    const OutputFilter filter_;
};

// Which started core's end is reported, and to whom. The readers of every launch share it with the manager.
// Lock order: this mutex, then the manager's, then a launch's.
struct SingboxManager::ExitWatch {
    // Called by the reader that closes the last stream of `output`, after its lines were queued. The report
    // waits (up to `exit_wait`) for the process to end and be reaped, so that whoever handles it finds the
    // core gone rather than a zombie that only the next stop would collect.
    void output_ended(const LaunchOutput* output, const QString& last_lines,
                      const std::shared_ptr<platform::Platform::ChildProcess>& child,
                      milliseconds exit_wait) {
        {
            std::lock_guard lock(mutex);
            if (watched == nullptr || watched != output) return;
        }
        if (child && !child->wait_for_exit(exit_wait) && reports_on(output)) {
            // Its output has ended but the process runs on: nothing of it can be watched or drained any
            // more, so it ends here, and what the handler is told has ended has ended. A stop that takes it
            // meanwhile ends it as well, which does no harm.
            logger()->warn("sing-box closed its output but kept running; stopping it");
            if (!end_process(*child, terminate_wait, kill_wait))
                logger()->warn("sing-box process did not exit after kill");
        }
        std::lock_guard lock(mutex);
        if (watched == nullptr || watched != output) return;
        watched = nullptr;
        if (context == nullptr || !callback) return;
        QMetaObject::invokeMethod(
            context,
            [callback = callback, last_lines] {
                try {
                    callback(last_lines);
                } catch (const std::exception& error) {
                    logger()->warn("sing-box exit handler failed: {}", log_safe(error.what()));
                }
            },
            Qt::QueuedConnection);
    }

    // Whether the end of `output`'s core is still to be reported to someone.
    bool reports_on(const LaunchOutput* output) {
        std::lock_guard lock(mutex);
        return watched != nullptr && watched == output && context != nullptr && callback;
    }

    std::mutex mutex;
    QObject* context = nullptr;  // none once destroyed
    ExitCallback callback;
    // How a core that outlives its output is ended (the manager's stop waits).
    milliseconds terminate_wait{0};
    milliseconds kill_wait{0};
    // The running core whose end would be unexpected: set when its start's caller resumes with it running,
    // cleared by the stop or start that takes it and by the report itself. A core that ends before is a
    // failed start, never also a report.
    const LaunchOutput* watched = nullptr;
};

// What one start shares with the worker that runs it: whether it was cancelled, and the lock and wake-up of
// every wait of its launches, so that a cancellation ends any of them at once.
struct SingboxManager::StartControl {
    void cancel() {
        {
            std::lock_guard lock(mutex);
            cancelled = true;
        }
        changed.notify_all();
    }

    bool is_cancelled() {
        std::lock_guard lock(mutex);
        return cancelled;
    }

    std::mutex mutex;
    std::condition_variable changed;
    bool cancelled = false;
};

// The controls of the starts under way, from the moment a start is queued until its caller resumes: a stop
// and the manager's end cancel them at once, so a core a stop ends is never taken for one that failed to
// start, and the end does not wait for a start to run out.
struct SingboxManager::StartControls {
    void cancel_all() {
        std::lock_guard lock(mutex);
        for (const auto& start : starts) start->cancel();
    }

    // Keeps `start` among the starts under way for its own lifetime.
    class Entry {
    public:
        Entry(std::shared_ptr<StartControls> controls, std::shared_ptr<StartControl> start)
            : controls_(std::move(controls)), start_(std::move(start)) {
            std::lock_guard lock(controls_->mutex);
            controls_->starts.push_back(start_);
        }
        ~Entry() {
            std::lock_guard lock(controls_->mutex);
            std::erase(controls_->starts, start_);
        }
        Entry(const Entry&) = delete;
        Entry& operator=(const Entry&) = delete;

    private:
        const std::shared_ptr<StartControls> controls_;
        const std::shared_ptr<StartControl> start_;
    };

    std::mutex mutex;
    std::vector<std::shared_ptr<StartControl>> starts;
};

// What the readers of one launch share with the launching thread; it outlives the launch.
struct SingboxManager::LaunchOutput {
    LaunchOutput(std::shared_ptr<OutputRelay> relay, std::shared_ptr<StartControl> start,
                 std::shared_ptr<ExitWatch> exit_watch)
        : relay(std::move(relay)), start(std::move(start)), exit_watch(std::move(exit_watch)) {}

    // Keeps the line, queues it for the manager's callback, then tests it for readiness.
    void on_output(const QString& text, const QString& normalized) {
        {
            std::lock_guard lock(mutex);
            recent.push_back(text);
            if (recent.size() > static_cast<std::size_t>(STARTUP_TAIL_LINES)) recent.pop_front();
        }
        if (relay) relay->deliver(text);
        const bool ready_line =
            std::any_of(READINESS_MARKERS.begin(), READINESS_MARKERS.end(),
                        [&](const char* marker) { return normalized.contains(QLatin1String(marker)); });
        if (ready_line) {
            std::lock_guard lock(mutex);
            ready = true;
            changed.notify_all();
        }
    }

    void stream_ended() {
        bool last = false;
        {
            std::lock_guard lock(mutex);
            last = --open_streams == 0;
            changed.notify_all();
        }
        if (!last) return;
        std::shared_ptr<platform::Platform::ChildProcess> process;
        milliseconds wait{0};
        {
            std::lock_guard lock(mutex);
            process = child.lock();
            wait = exit_wait;
        }
        exit_watch->output_ended(this, tail(), process, wait);
    }

    // False when a stream is still open after `timeout`.
    bool wait_streams_ended(milliseconds timeout) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, timeout, [this] { return open_streams == 0; });
    }

    // The latest lines, one a line.
    QString tail() {
        std::lock_guard lock(mutex);
        return QStringList(recent.begin(), recent.end()).join(QLatin1Char('\n'));
    }

    const std::shared_ptr<OutputRelay> relay;
    const std::shared_ptr<StartControl> start;
    const std::shared_ptr<ExitWatch> exit_watch;
    std::mutex& mutex = start->mutex;
    std::condition_variable& changed = start->changed;
    std::deque<QString> recent;
    bool ready = false;
    int open_streams = 2;
    // The launched process, once there is one, and how long its end may lag behind its output's.
    std::weak_ptr<platform::Platform::ChildProcess> child;
    milliseconds exit_wait{0};
};

SingboxManager::SingboxManager(RuntimeResourceManager& resources, QObject* context,
                               OutputCallback output_callback)
    : SingboxManager(resources, context, std::move(output_callback), Timings{}) {}

SingboxManager::SingboxManager(RuntimeResourceManager& resources, QObject* context,
                               OutputCallback output_callback, Timings timings, OutputFilter output_filter)
    : resources(resources),
      output_relay_(OutputRelay::make(context, std::move(output_callback), std::move(output_filter))),
      timings_(timings),
      exit_watch_(std::make_shared<ExitWatch>()),
      jobs_(std::make_shared<CountedJobs>()),
      starts_(std::make_shared<StartControls>()) {
    exit_watch_->terminate_wait = timings.terminate_wait;
    exit_watch_->kill_wait = timings.kill_wait;
}

SingboxManager::~SingboxManager() {
    // A quit can come while a start or a stop still runs on a worker thread; it must not go on with a
    // manager that is gone (nor with the resources that go with its owner).
    starts_->cancel_all();
    jobs_->close();
    _stop_blocking();
}

template <typename Fn>
auto SingboxManager::_on_worker(Fn fn) {
    return run_blocking(jobs_->counted(std::move(fn)));
}

QCoro::Task<> SingboxManager::start(QString config_json, CancelToken token) {
    token.throw_if_cancelled();
    const std::uint64_t generation = _current_stop_generation();
    const auto control = std::make_shared<StartControl>();
    // Lives in this frame, so the token reaches the worker only while the start runs.
    QObject cancel_link;
    QObject::connect(token.notifier(), &CancelNotifier::cancelled, &cancel_link,
                     [control] { control->cancel(); });
    if (token.is_cancelled()) control->cancel();  // cancelled on another thread before the connection
    const std::shared_ptr<CountedJobs> jobs = jobs_;
    bool cancelled = false;
    {
        const StartControls::Entry under_way(starts_, control);
        // The task is made before it is awaited: g++ 12 destroys a lambda temporary inside co_await twice.
        auto work = _on_worker(
            [this, config_json, generation, control] { _start_blocking(config_json, generation, control); });
        try {
            co_await std::move(work);
        } catch (const OperationCancelled&) {
            cancelled = true;
        }
    }
    // A stop that came after the work was done has taken its core all the same: the start was cancelled too,
    // never failed. Once the manager is gone, nothing of it is touched.
    if (cancelled || jobs->is_closed() || _stopped_since(generation)) {
        logger()->info("sing-box start cancelled");
        throw OperationCancelled();
    }
    // The core can end between the worker's last look and this resumption: a core already gone is a failed
    // start, never a running one. Only a core still running here is watched, so its end is reported once
    // and a failed start is never reported as well.
    if (_watch_started()) co_return;
    auto taking = _on_worker([this] { return _take_ended_core(); });
    const QString message = co_await std::move(taking);
    throw std::runtime_error(to_utf8(message));
}

bool SingboxManager::_watch_started() {
    std::lock_guard watch_lock(exit_watch_->mutex);
    std::lock_guard lock(mutex_);
    // A stop that came meanwhile has taken the core: nothing to watch.
    if (!_process || !process_output_) return true;
    {
        std::lock_guard output_lock(process_output_->mutex);
        if (process_output_->open_streams == 0) return false;
    }
    if (_process->has_exited()) return false;
    exit_watch_->watched = process_output_.get();
    return true;
}

QString SingboxManager::_take_ended_core() {
    std::shared_ptr<LaunchOutput> output;
    {
        std::lock_guard lock(mutex_);
        output = process_output_;
    }
    if (output) output->wait_streams_ended(timings_.output_drain_wait);
    const QString message = output ? strip(output->tail()) : QString();
    // Takes the record; the process has ended, so nothing is waited for.
    _stop_blocking();
    return message.isEmpty() ? QStringLiteral("sing-box exited unexpectedly") : message;
}

QCoro::Task<> SingboxManager::stop() {
    {
        std::lock_guard lock(mutex_);
        ++stop_generation_;
    }
    starts_->cancel_all();
    auto work = _on_worker([this] { _stop_blocking(); });
    co_await std::move(work);
}

void SingboxManager::stop_sync() {
    {
        std::lock_guard lock(mutex_);
        ++stop_generation_;
    }
    starts_->cancel_all();
    _stop_blocking();
}

void SingboxManager::set_exit_handler(QObject* context, ExitCallback callback) {
    {
        std::lock_guard lock(exit_watch_->mutex);
        exit_watch_->context = context;
        exit_watch_->callback = std::move(callback);
    }
    if (context == nullptr) return;
    QObject::connect(context, &QObject::destroyed, [watch = exit_watch_, context] {
        std::lock_guard lock(watch->mutex);
        if (watch->context == context) watch->context = nullptr;
    });
}

bool SingboxManager::is_running() const {
    std::lock_guard lock(mutex_);
    return _process && !_process->has_exited();
}

std::uint64_t SingboxManager::_current_stop_generation() const {
    std::lock_guard lock(mutex_);
    return stop_generation_;
}

bool SingboxManager::_stopped_since(std::uint64_t generation) const {
    std::lock_guard lock(mutex_);
    return stop_generation_ != generation;
}

milliseconds SingboxManager::_startup_timeout_for(const QString& config_json) const {
    return is_tun_config(config_json) ? timings_.tun_startup : timings_.proxy_startup;
}

QString SingboxManager::_with_tun_interface_name(const QString& config_json, const QString& interface_name) {
    nlohmann::ordered_json document = nlohmann::ordered_json::parse(to_utf8(config_json), nullptr, false);
    if (document.is_discarded()) return config_json;
    if (document.is_object()) {
        auto inbounds = document.find("inbounds");
        if (inbounds != document.end() && inbounds->is_array()) {
            for (auto& inbound : *inbounds) {
                if (inbound.is_object() && inbound.value("type", nlohmann::ordered_json()) == "tun") {
                    inbound["interface_name"] = to_utf8(interface_name);
                }
            }
        }
    }
    return from_utf8(document.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

void SingboxManager::_start_blocking(const QString& config_json) {
    _start_blocking(config_json, _current_stop_generation(), std::make_shared<StartControl>());
}

void SingboxManager::_start_blocking(const QString& config_json, std::uint64_t generation,
                                     const std::shared_ptr<StartControl>& control) {
    if (control->is_cancelled()) throw OperationCancelled();
    const bool tun = is_tun_config(config_json);
    const milliseconds startup_timeout = _startup_timeout_for(config_json);
    QString pending_config = config_json;
    bool retried_interface_name = false;
    for (;;) {
        try {
            _start_once(pending_config, startup_timeout, generation, control);
            return;
        } catch (const LaunchFailure& failure) {
            if (control->is_cancelled()) throw OperationCancelled();
            if (!tun || retried_interface_name || !is_tun_name_taken(failure) || _stopped_since(generation))
                throw;
        }
        retried_interface_name = true;
        pending_config = _with_tun_interface_name(pending_config, fresh_tun_interface_name());
        logger()->warn("Tun interface name conflict detected; retrying with a fresh interface name");
        _stop_blocking();
        std::unique_lock lock(control->mutex);
        if (control->changed.wait_for(lock, timings_.retry_pause, [&] { return control->cancelled; }))
            throw OperationCancelled();
    }
}

std::vector<std::pair<QString, QByteArray>> SingboxManager::_rule_sets_for_root() const {
    std::vector<std::pair<QString, QByteArray>> files;
    for (const QString& name : ConfigBuilder::RULE_SET_FILES) {
        // The user's copy (the updater's newer download) is read as a regular file of the user's only, never
        // through a link.
        platform::PrivateFileRead read = platform::read_private_file(
            join_path(resources.paths.runtime_core_dir, name), MAX_RULE_SET_BYTES);
        if (read.outcome == platform::PrivateFileRead::Outcome::Read) {
            files.emplace_back(name, std::move(read.content));
            continue;
        }
        if (read.outcome == platform::PrivateFileRead::Outcome::Refused)
            logger()->warn("Not using the rule set {} of the runtime folder: {}", to_utf8(name), read.reason);
        // Else the installed one, as the runtime copy is made from it; none at all: the core reports the
        // missing file as it would in the runtime folder.
        QFile installed(join_path(resources.paths.source_core_dir, name));
        if (QFileInfo(installed.fileName()).isFile() && installed.size() <= MAX_RULE_SET_BYTES &&
            installed.open(QIODevice::ReadOnly)) {
            QByteArray content = installed.read(MAX_RULE_SET_BYTES);
            if (installed.error() == QFileDevice::NoError) files.emplace_back(name, std::move(content));
        }
    }
    return files;
}

void SingboxManager::_start_once(const QString& config_json, milliseconds startup_timeout,
                                 std::uint64_t stop_generation,
                                 const std::shared_ptr<StartControl>& control) {
    resources.ensure();
    _stop_blocking();
    if (control->is_cancelled()) throw OperationCancelled();
    // Never the user's runtime copy for an elevated start.
    const std::unique_ptr<platform::Platform::ProgramFile> program = resources.singbox_to_run();

    auto& os = platform::platform();
    const QString pipe_name =
        QStringLiteral("%1-%2-%3").arg(PIPE_NAME_PREFIX).arg(os.current_pid()).arg(unix_milliseconds());
    auto output = std::make_shared<LaunchOutput>(output_relay_, control, exit_watch_);
    QString core_dir = resources.paths.runtime_core_dir;
    QString served_config = config_json;
    if (os.runs_elevated_for_user()) {
        // Root's core works in a folder of root's, on copies of the rule sets: nothing it opens by name is
        // the user's to change.
        core_dir = os.root_core_folder(_rule_sets_for_root());
        served_config = ConfigBuilder::_with_rule_sets_in(config_json, core_dir);
    }
    // Released when this launch ends, whatever the outcome: a pipe the core never opened leaves nothing
    // behind.
    const std::unique_ptr<platform::Platform::ConfigPipe> pipe =
        os.serve_config_once(pipe_name, served_config.toUtf8());
    const platform::Platform::ChildSpec command{
        program->path(),
        {QStringLiteral("run"), QStringLiteral("-c"), pipe->path(), QStringLiteral("-D"), core_dir},
        core_dir,
    };
    const std::shared_ptr<platform::Platform::ChildProcess> child = os.start_hidden_child(command);
    bool adopted = false;
    {
        std::lock_guard lock(mutex_);
        if (stop_generation_ == stop_generation) {
            _process = child;
            process_output_ = output;
            adopted = true;
        }
    }
    {
        std::lock_guard lock(output->mutex);
        output->child = child;
        output->exit_wait = timings_.output_drain_wait;
    }
    if (!adopted) {
        // A stop arrived while this launch was on its way; it must not leave a core running.
        child->kill();
        child->wait_for_exit(timings_.kill_wait);
        throw OperationCancelled();
    }
    try {
        _start_log_pump(child->standard_output(), spdlog::level::info, output);
        _start_log_pump(child->standard_error(), spdlog::level::warn, output);
    } catch (...) {
        _stop_blocking();
        throw;
    }

    LaunchEvent event = _watch_launch(*child, *output, steady_clock::now() + startup_timeout, true);
    if (event == LaunchEvent::Ready) {
        // The core reports ready before its last start-up steps (system proxy, routes), which can still end
        // it.
        event = _watch_launch(*child, *output, steady_clock::now() + timings_.ready_settle, false);
        if (event == LaunchEvent::DeadlinePassed) {
            if (!_output_runs_on(output.get())) {
                // Its output ended just now: what is left of it is no started core.
                const QString message = strip(output->tail());
                _stop_blocking();
                throw LaunchFailure(message.isEmpty() ? std::string("sing-box exited unexpectedly")
                                                      : to_utf8(message));
            }
            logger()->info("Started sing-box with pipe config: {}", to_utf8(pipe->path()));
            return;
        }
    }
    if (event == LaunchEvent::Cancelled) {
        // Asked to end like any stop, so a TUN core can take its routes down.
        _stop_blocking();
        throw OperationCancelled();
    }
    const bool exited = event == LaunchEvent::Exited;

    if (!exited) {
        const QString tail = output->tail();
        _stop_blocking();
        throw LaunchFailure(to_utf8(strip(QStringLiteral("sing-box did not report ready within %1s.\n%2")
                                              .arg(seconds_text(startup_timeout), tail))));
    }
    // The readers own both streams; the core's last words reach them once the streams end.
    if (!output->wait_streams_ended(timings_.output_drain_wait)) {
        // Something the core left behind still holds its output. Not a launch failure, so never retried;
        // the record stays until the next stop or launch.
        throw std::runtime_error(to_utf8(QStringLiteral("sing-box output did not end within %1s of its exit")
                                             .arg(seconds_text(timings_.output_drain_wait))));
    }
    const QString message = strip(output->tail());
    {
        std::lock_guard lock(mutex_);
        if (_process == child) {
            _process.reset();
            process_output_.reset();
        }
    }
    throw LaunchFailure(message.isEmpty() ? std::string("sing-box exited unexpectedly") : to_utf8(message));
}

SingboxManager::LaunchEvent SingboxManager::_watch_launch(platform::Platform::ChildProcess& child,
                                                          LaunchOutput& output,
                                                          steady_clock::time_point deadline,
                                                          bool until_ready) const {
    for (;;) {
        bool streams_ended = false;
        {
            std::unique_lock lock(output.mutex);
            const auto slice_end = std::min(deadline, steady_clock::now() + timings_.exit_check_interval);
            output.changed.wait_until(lock, slice_end, [&] {
                return output.start->cancelled || (until_ready && output.ready) || output.open_streams == 0;
            });
            if (output.start->cancelled) return LaunchEvent::Cancelled;
            if (until_ready && output.ready) return LaunchEvent::Ready;
            streams_ended = output.open_streams == 0;
        }
        if (child.has_exited()) return LaunchEvent::Exited;
        const auto now = steady_clock::now();
        if (now >= deadline) return LaunchEvent::DeadlinePassed;
        // Both streams closed while the process lingers: wait for its exit rather than spin.
        if (streams_ended) {
            child.wait_for_exit(
                std::min(timings_.exit_check_interval, std::chrono::ceil<milliseconds>(deadline - now)));
        }
    }
}

bool SingboxManager::_output_runs_on(LaunchOutput* output) const {
    std::lock_guard lock(mutex_);
    // A stop that came meanwhile has taken the launch: its end is no surprise.
    if (process_output_.get() != output) return true;
    std::lock_guard output_lock(output->mutex);
    return output->open_streams != 0;
}

void SingboxManager::_stop_blocking() {
    std::shared_ptr<platform::Platform::ChildProcess> child;
    std::shared_ptr<LaunchOutput> output;
    {
        // Taken out of the watch with the record, so the end this stop causes is not reported.
        std::lock_guard watch_lock(exit_watch_->mutex);
        exit_watch_->watched = nullptr;
        std::lock_guard lock(mutex_);
        child = std::move(_process);
        output = std::move(process_output_);
        _process.reset();
        process_output_.reset();
    }
    if (!child || child->has_exited()) return;
    if (!end_process(*child, timings_.terminate_wait, timings_.kill_wait))
        logger()->warn("sing-box process did not exit after kill");
    // Its last lines are queued for the output callback before the stop returns.
    if (output) output->wait_streams_ended(timings_.output_drain_wait);
    std::this_thread::sleep_for(timings_.settle_pause);
}

void SingboxManager::_start_log_pump(std::shared_ptr<platform::Platform::OutputStream> stream, int level,
                                     std::shared_ptr<LaunchOutput> output) {
    const auto log_level = static_cast<spdlog::level::level_enum>(level);
    std::thread([stream = std::move(stream), log_level, output = std::move(output)] {
        const auto handle_line = [&](const std::string& bytes) {
            // The core colours its lines; what is kept, passed on, tested and logged is the plain text, and
            // the log escapes any other control character in it.
            const QString text =
                strip(QString::fromUtf8(strip_terminal_controls(QByteArray::fromStdString(bytes))));
            if (text.isEmpty()) return;
            const QString normalized = text.toLower();
            output->on_output(text, normalized);
            const auto line_level =
                normalized.contains(QLatin1String("debug")) ? spdlog::level::debug : log_level;
            logger()->log(line_level, "sing-box: {}", log_address(text));
        };
        std::string line;
        bool after_carriage_return = false;
        std::array<char, 8192> buffer{};
        try {
            for (;;) {
                const std::size_t count = stream->read(buffer.data(), buffer.size());
                if (count == 0) break;
                for (std::size_t i = 0; i < count; ++i) {
                    const char c = buffer[i];
                    if (c == '\n' && after_carriage_return) {
                        after_carriage_return = false;  // the second half of "\r\n"
                        continue;
                    }
                    after_carriage_return = c == '\r';
                    if (c == '\n' || c == '\r') {
                        handle_line(line);
                        line.clear();
                    } else {
                        line.push_back(c);
                    }
                }
            }
            if (!line.empty()) handle_line(line);
        } catch (const std::exception& error) {
            logger()->warn("Failed to read sing-box output: {}", log_safe(error.what()));
        }
        output->stream_ended();
    }).detach();
}

}  // namespace mossgate
