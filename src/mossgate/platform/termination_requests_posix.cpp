#include "mossgate/platform/termination_requests_posix.h"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QObject>
#include <QSocketNotifier>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

namespace mossgate::platform {

namespace {

constexpr std::array<int, 3> TERMINATION_SIGNALS{SIGTERM, SIGINT, SIGHUP};

// The write end of the active watch's socket pair, or -1, and whether a request came. Read and written inside
// the signal handler, so they must be lock-free atomics.
std::atomic<int> g_wake_fd{-1};
std::atomic<bool> g_requested{false};
// Whether a watch's release leaves its handler in place for the rest of the process.
std::atomic<bool> g_held_until_exit{false};
static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free);

// Runs in signal context: only async-signal-safe calls. A full socket buffer already holds a pending wake.
extern "C" void wake_on_termination_signal(int) {
    const int saved_errno = errno;
    g_requested.store(true);
    const int fd = g_wake_fd.load(std::memory_order_relaxed);
    if (fd >= 0) {
        const char byte = 1;
        // A watch released meanwhile may have closed the other end: no SIGPIPE for that.
        [[maybe_unused]] const ssize_t written = ::send(fd, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    errno = saved_errno;
}

class PosixTerminationWatch final : public Platform::TerminationWatch {
public:
    PosixTerminationWatch() {
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds_.data()) != 0) {
            throw std::runtime_error(std::string("Cannot create the termination socket pair: ") +
                                     std::strerror(errno));
        }
        int expected = -1;
        if (!g_wake_fd.compare_exchange_strong(expected, fds_[1])) {
            close_fds();
            throw std::runtime_error("A termination watch is already active");
        }
        g_requested.store(false);
        for (std::size_t i = 0; i < TERMINATION_SIGNALS.size(); ++i) {
            struct sigaction current{};
            if (::sigaction(TERMINATION_SIGNALS[i], nullptr, &current) != 0) continue;
            if (current.sa_handler == SIG_IGN) continue;
            struct sigaction wanted{};
            wanted.sa_handler = wake_on_termination_signal;
            sigemptyset(&wanted.sa_mask);
            // Interrupted system calls elsewhere in the program resume instead of failing with EINTR.
            wanted.sa_flags = SA_RESTART;
            if (::sigaction(TERMINATION_SIGNALS[i], &wanted, &previous_[i]) == 0) installed_[i] = true;
        }
    }

    ~PosixTerminationWatch() override {
        // Held: a request from now on is only noted, as the handler does once nobody is to be woken. The
        // default action would end the process before what its end removes is gone.
        if (!g_held_until_exit.load()) {
            for (std::size_t i = 0; i < TERMINATION_SIGNALS.size(); ++i) {
                if (installed_[i]) ::sigaction(TERMINATION_SIGNALS[i], &previous_[i], nullptr);
            }
        }
        g_wake_fd.store(-1);
        notifier_.reset();
        close_fds();
    }

    PosixTerminationWatch(const PosixTerminationWatch&) = delete;
    PosixTerminationWatch& operator=(const PosixTerminationWatch&) = delete;

    bool requested() const override { return g_requested.load(); }

    void deliver(std::function<void()> on_request) override {
        on_request_ = std::move(on_request);
        if (notifier_) return;
        // A byte written before this is read at the loop's first turn.
        notifier_ = std::make_unique<QSocketNotifier>(fds_[0], QSocketNotifier::Read);
        QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(), [this] { drain(); });
    }

    void hold_until_exit() override { g_held_until_exit.store(true); }

private:
    // Several signals before the loop came round are one request.
    void drain() {
        std::array<char, 64> buffer{};
        while (::read(fds_[0], buffer.data(), buffer.size()) > 0) {
        }
        if (on_request_) on_request_();
    }

    void close_fds() {
        for (int& fd : fds_) {
            if (fd >= 0) ::close(fd);
            fd = -1;
        }
    }

    std::function<void()> on_request_;
    std::array<int, 2> fds_{-1, -1};
    std::unique_ptr<QSocketNotifier> notifier_;
    std::array<struct sigaction, TERMINATION_SIGNALS.size()> previous_{};
    std::array<bool, TERMINATION_SIGNALS.size()> installed_{};
};

}  // namespace

std::unique_ptr<Platform::TerminationWatch> watch_posix_termination_signals(
    std::function<void()> on_request) {
    auto watch = std::make_unique<PosixTerminationWatch>();
    if (on_request) watch->deliver(std::move(on_request));
    return watch;
}

}  // namespace mossgate::platform
