// SingboxManager: runs one sing-box core at a time, hands it its configuration and waits until it is ready.
#pragma once

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "mossgate/async.h"
#include "mossgate/base/counted_jobs.h"
#include "mossgate/platform/platform.h"

namespace mossgate {

class RuntimeResourceManager;

class SingboxManager {
public:
    static constexpr int PROXY_STARTUP_TIMEOUT_SECONDS = 12;
    static constexpr int TUN_STARTUP_TIMEOUT_SECONDS = 40;
    // How many of the core's latest lines a failed start reports.
    static constexpr int STARTUP_TAIL_LINES = 20;

    // Receives every non-empty output line of the core, trimmed, its terminal control sequences (colours)
    // removed. The readers queue each line onto the thread of the manager's context object, before they test
    // it for readiness and log it; the lines of one stream arrive in their order. So a start's readiness line
    // reaches a context on the awaiting thread before the awaiting coroutine goes on.
    using OutputCallback = std::function<void(const QString&)>;
    // Decides on the reader thread, before anything is queued, which lines reach the output callback; it must
    // touch nothing but the line. None: every line.
    using OutputFilter = std::function<bool(const QString&)>;
    // Told the last output lines of a core that ended on its own after a successful start.
    using ExitCallback = std::function<void(const QString& last_lines)>;

    // The waits of a start and a stop; tests shorten them.
    struct Timings {
        std::chrono::milliseconds proxy_startup{std::chrono::seconds(PROXY_STARTUP_TIMEOUT_SECONDS)};
        std::chrono::milliseconds tun_startup{std::chrono::seconds(TUN_STARTUP_TIMEOUT_SECONDS)};
        std::chrono::milliseconds terminate_wait{std::chrono::seconds(5)};
        std::chrono::milliseconds kill_wait{std::chrono::seconds(5)};
        std::chrono::milliseconds settle_pause{500};
        std::chrono::milliseconds retry_pause{std::chrono::seconds(2)};
        // How long an exited core's last output may take to arrive.
        std::chrono::milliseconds output_drain_wait{std::chrono::seconds(2)};
        // How often the readiness wait looks at the process.
        std::chrono::milliseconds exit_check_interval{200};
        // How long a core must keep running after its readiness line to count as started: the steps that
        // follow the line (system proxy, routes) can still fail.
        std::chrono::milliseconds ready_settle{1000};
    };

    // `output_callback` runs on the thread of `context`, which must come with it: once `context` is
    // destroyed, lines still queued for it are dropped and no further line is queued, whatever the core still
    // writes. Throws std::invalid_argument for a callback without a context.
    explicit SingboxManager(RuntimeResourceManager& resources, QObject* context = nullptr,
                            OutputCallback output_callback = {});
    SingboxManager(RuntimeResourceManager& resources, QObject* context, OutputCallback output_callback,
                   Timings timings, OutputFilter output_filter = {});
    // Ends the manager's work still on a worker thread first (a start at once, a stop runs out; work that has
    // not begun never does) and waits for it, since that work uses the manager; then ends a core that still
    // runs. A start whose caller resumes after the manager is gone ends with OperationCancelled and touches
    // nothing of it.
    ~SingboxManager();
    SingboxManager(const SingboxManager&) = delete;
    SingboxManager& operator=(const SingboxManager&) = delete;

    // Starts the core with `config_json` on a worker thread and returns once it reported ready, kept
    // running for the settle time and still runs when the caller resumes. Throws std::runtime_error with a
    // readable message when it exits first or stays silent past the time-out, OperationCancelled when `token`
    // is cancelled or a stop comes first; either way no core of this start is left running.
    QCoro::Task<> start(QString config_json, CancelToken token = {});
    // Ends the running core on a worker thread; a start under way ends as cancelled.
    QCoro::Task<> stop();
    // Ends the running core on the calling thread; a start under way ends as cancelled.
    void stop_sync();
    bool is_running() const;
    // Reports, once per core, a core that ends on its own after a successful start (crashed, killed from
    // outside, failed after it was counted as started): `callback` runs on the thread of `context` once the
    // core's output has ended and its last lines have been queued. A stop or a new start never reports the
    // core it ends; nothing is reported once `context` is destroyed. The report follows the process's end
    // (waited for as long as the output drain wait; a core that closed its output but runs on is then ended
    // as a stop would), so its handler finds the core reaped. Set it before the first start.
    void set_exit_handler(QObject* context, ExitCallback callback);

    // The configuration with every TUN inbound's "interface_name" set to `interface_name`, written anew;
    // a text that is not JSON comes back unchanged.
    static QString _with_tun_interface_name(const QString& config_json, const QString& interface_name);
    // The readiness wait for a configuration: the longer one when it creates a TUN interface.
    std::chrono::milliseconds _startup_timeout_for(const QString& config_json) const;

    void _start_blocking(const QString& config_json);
    void _stop_blocking();

    RuntimeResourceManager& resources;

private:
    class OutputRelay;
    struct ExitWatch;
    struct StartControl;
    struct LaunchOutput;
    struct StartControls;
    enum class LaunchEvent { Ready, Exited, DeadlinePassed, Cancelled };

    // The start as a stop generation saw it: a stop after that reading ends it, even one that came before
    // the worker thread took it up.
    void _start_blocking(const QString& config_json, std::uint64_t stop_generation,
                         const std::shared_ptr<StartControl>& control);
    std::uint64_t _current_stop_generation() const;
    void _start_once(const QString& config_json, std::chrono::milliseconds startup_timeout,
                     std::uint64_t stop_generation, const std::shared_ptr<StartControl>& control);
    // The rule sets that root's core loads (a file name and its content), read from the user's runtime copies
    // and, where those are missing or unfit, from the installed ones.
    std::vector<std::pair<QString, QByteArray>> _rule_sets_for_root() const;
    // Watches a launched core until `deadline`: what happened first of its readiness line (looked for only
    // `until_ready`), its exit, the cancellation of its start and the deadline.
    LaunchEvent _watch_launch(platform::Platform::ChildProcess& child, LaunchOutput& output,
                              std::chrono::steady_clock::time_point deadline, bool until_ready) const;
    // False when the output of a launch that is still the recorded one has ended already.
    bool _output_runs_on(LaunchOutput* output) const;
    // True when a public stop came after the launch that read `generation` began.
    bool _stopped_since(std::uint64_t generation) const;
    // On the start's caller's thread once the start's work is done: watches the recorded core for an end
    // of its own, or returns false when it has ended already (died before the caller resumed).
    bool _watch_started();
    // Takes the ended core's record like a stop; its last lines, or a plain text when it left none.
    QString _take_ended_core();
    static void _start_log_pump(std::shared_ptr<platform::Platform::OutputStream> stream, int level,
                                std::shared_ptr<LaunchOutput> output);
    // Runs `fn`, which may use the manager, on a worker thread as work the destructor waits for once it has
    // begun; work still queued at the manager's end never runs and ends as cancelled.
    template <typename Fn>
    auto _on_worker(Fn fn);

    const std::shared_ptr<OutputRelay> output_relay_;  // none without an output callback
    const Timings timings_;
    // Shared with the readers, which may outlive the manager.
    const std::shared_ptr<ExitWatch> exit_watch_;
    // The manager's work on worker threads; shared with that work and with the starts awaiting it.
    const std::shared_ptr<CountedJobs> jobs_;
    // The controls of the starts under way, shared with their frames, which may outlive the manager.
    const std::shared_ptr<StartControls> starts_;
    mutable std::mutex mutex_;  // guards the three fields below
    std::shared_ptr<platform::Platform::ChildProcess> _process;
    std::shared_ptr<LaunchOutput> process_output_;
    // Counts public stops, so that a launch overtaken by one does not leave a core behind.
    std::uint64_t stop_generation_ = 0;
};

}  // namespace mossgate
