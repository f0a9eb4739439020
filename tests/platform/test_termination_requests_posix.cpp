// The POSIX termination watch: a signal wakes the loop, which calls the handler; the old handlers return.
#include <gtest/gtest.h>
#include <signal.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>
#include <stdexcept>

#include "mossgate/platform/platform.h"
#include "mossgate/platform/termination_requests_posix.h"
#include "support/fail_safe.h"
#include "support/in_a_child.h"

namespace {

using mossgate::platform::system_platform;
using mossgate::platform::watch_posix_termination_signals;

// Runs the loop until `done` holds, for at most five seconds.
template <typename Predicate>
bool run_loop_until(Predicate done) {
    const QDeadlineTimer deadline(mossgate::testsupport::FAIL_SAFE_MS);
    while (!done() && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    }
    return done();
}

// Restores a signal's disposition when the test ends, however it ends.
class DispositionGuard {
public:
    explicit DispositionGuard(int signal_number) : signal_number_(signal_number) {
        ::sigaction(signal_number_, nullptr, &saved_);
    }
    ~DispositionGuard() { ::sigaction(signal_number_, &saved_, nullptr); }
    void (*handler() const)(int) { return saved_.sa_handler; }

private:
    int signal_number_;
    struct sigaction saved_{};
};

void (*current_handler(int signal_number))(int) {
    struct sigaction current{};
    ::sigaction(signal_number, nullptr, &current);
    return current.sa_handler;
}

TEST(TerminationWatchPosix, EachSignalBecomesOneRequestOnTheLoopThread) {
    for (const int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(signal_number);
        const DispositionGuard guard(signal_number);
        ::signal(signal_number, SIG_DFL);
        int calls = 0;
        QThread* called_on = nullptr;
        {
            const auto watch = system_platform().watch_termination_requests([&] {
                ++calls;
                called_on = QThread::currentThread();
            });
            // Two signals before the loop comes round: the process lives on, and they make one request.
            ASSERT_EQ(::raise(signal_number), 0);
            ASSERT_EQ(::raise(signal_number), 0);
            EXPECT_EQ(calls, 0);
            EXPECT_TRUE(run_loop_until([&] { return calls > 0; }));
            QCoreApplication::processEvents();
            EXPECT_EQ(calls, 1);
            EXPECT_EQ(called_on, QThread::currentThread());
        }
        // Released: the signal's earlier disposition is back.
        EXPECT_EQ(current_handler(signal_number), SIG_DFL);
    }
}

// A watch holds from the moment it is made, before anything takes its requests: the process lives on, the
// request shows at once, and it reaches the loop once the watch is told whom to call.
TEST(TerminationWatchPosix, ARequestBeforeAnyoneTakesItIsKeptAndDeliveredLater) {
    const DispositionGuard guard(SIGTERM);
    ::signal(SIGTERM, SIG_DFL);
    const auto watch = system_platform().watch_termination_requests();
    EXPECT_FALSE(watch->requested());
    ASSERT_EQ(::raise(SIGTERM), 0);
    EXPECT_TRUE(watch->requested());
    int calls = 0;
    watch->deliver([&] { ++calls; });
    EXPECT_TRUE(run_loop_until([&] { return calls > 0; }));
    QCoreApplication::processEvents();
    EXPECT_EQ(calls, 1);
}

TEST(TerminationWatchPosix, IgnoredSignalStaysIgnoredAndOnlyOneWatchAtATime) {
    const DispositionGuard guard(SIGHUP);
    ::signal(SIGHUP, SIG_IGN);
    int calls = 0;
    {
        const auto watch = watch_posix_termination_signals([&] { ++calls; });
        // A program started under nohup keeps ignoring the hang-up.
        EXPECT_EQ(current_handler(SIGHUP), SIG_IGN);
        EXPECT_THROW(watch_posix_termination_signals([] {}), std::runtime_error);
        // The refused second watch left the first one working.
        ASSERT_EQ(::raise(SIGTERM), 0);
        EXPECT_TRUE(run_loop_until([&] { return calls > 0; }));
    }
    EXPECT_EQ(current_handler(SIGHUP), SIG_IGN);
    // Once released, a new watch may begin.
    EXPECT_NO_THROW(watch_posix_termination_signals([] {}));
}

// The program's watch holds the requests until the process ends: released, it leaves each signal noted and
// nothing more, so the end that follows (what static objects remove) runs through. In a child: the hold lasts
// for the rest of the process.
TEST(TerminationWatchPosix, AWatchHeldUntilTheExitKeepsTheSignalsCaughtAfterItsRelease) {
    const QByteArray found = mossgate::testsupport::in_a_child([] {
        for (const int signal_number : {SIGTERM, SIGINT, SIGHUP}) ::signal(signal_number, SIG_DFL);
        {
            const auto watch = system_platform().watch_termination_requests();
            watch->hold_until_exit();
        }
        for (const int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
            if (current_handler(signal_number) == SIG_DFL)
                return QByteArray("released to the default action");
            // Ends the child on the default action.
            if (::raise(signal_number) != 0) return QByteArray("cannot raise");
        }
        return QByteArray();
    });
    EXPECT_EQ(found.toStdString(), "");
}

}  // namespace
