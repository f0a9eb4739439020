/*
 * Bounds how long tests wait, in two layers. At each test's start a listener stores the end of its
 * budget, from which fail_safe() cuts every later wait, and sets a later deadline on a watch
 * thread. That thread ends the whole process if the deadline passes, which catches waits that
 * never ask fail_safe(). The test's end resets both.
 */
#include "support/fail_safe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace mossgate::testsupport {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The end of the running test's budget in ticks of the steady clock; zero outside a test. Read on workers
// too (a held thread's fail-safe).
std::atomic<Clock::rep> g_budget_end{0};

long long whole_seconds(std::chrono::milliseconds span) {
    return std::chrono::duration_cast<std::chrono::seconds>(span).count();
}

// Ends the program with its message once its deadline passes, unless it is moved or cleared first.
class Watch {
public:
    void start() {
        thread_ = std::thread([this] { run(); });
    }
    void stop() {
        {
            const std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable()) thread_.join();
    }
    // Replaces any earlier deadline; the notification makes the thread drop its current wait and
    // take up the new one.
    void set(Clock::time_point deadline, std::string message) {
        {
            const std::lock_guard lock(mutex_);
            deadline_ = deadline;
            message_ = std::move(message);
        }
        changed_.notify_all();
    }
    void clear() { set(Clock::time_point::max(), {}); }

private:
    void run() {
        std::unique_lock lock(mutex_);
        while (!stopping_) {
            // No deadline is set, so only set() or stop() can wake the thread.
            if (deadline_ == Clock::time_point::max()) {
                // A wake-up proves nothing by itself: the loop looks at stopping_ and deadline_
                // afresh. The clock is compared again after a timeout because set() may have moved
                // the deadline before the lock was regained.
                changed_.wait(lock);
            } else if (changed_.wait_until(lock, deadline_) == std::cv_status::timeout && !stopping_ &&
                       Clock::now() >= deadline_) {
                std::fprintf(stderr, "\n%s\n", message_.c_str());
                std::fflush(nullptr);
                // Leaves without running destructors or exit handlers, which could block on the
                // stuck thread; hence the explicit flush before it.
                std::_Exit(EXIT_FAILURE);
            }
        }
    }

    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool stopping_ = false;
    Clock::time_point deadline_ = Clock::time_point::max();
    std::string message_;
};

Watch g_watch;

std::string test_name(const ::testing::TestInfo& info) {
    return std::string(info.test_suite_name()) + "." + info.name();
}

class BudgetListener : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo& info) override {
        const Clock::time_point now = Clock::now();
        g_budget_end = (now + TEST_BUDGET).time_since_epoch().count();
        g_watch.set(now + TEST_WATCH, "[  STUCK   ] " + test_name(info) + " is still running " +
                                          std::to_string(whole_seconds(TEST_WATCH)) +
                                          " s after it began: a wait without a fail-safe holds it");
    }
    void OnTestEnd(const ::testing::TestInfo& info) override {
        // Must be read before the budget's end is zeroed, since fail_safe() would then return its
        // full bound.
        const bool spent = fail_safe() == 0ms;
        g_budget_end = 0;
        g_watch.clear();
        if (spent) {
            std::fprintf(stderr,
                         "[  BUDGET  ] %s used up its fail-safe budget of %lld s: the first failed wait "
                         "above is the one that hung, later ones looked only once\n",
                         test_name(info).c_str(), whole_seconds(TEST_BUDGET));
        }
    }
};

}  // namespace

std::chrono::milliseconds fail_safe(std::chrono::milliseconds most) {
    const Clock::rep end = g_budget_end;
    if (end == 0) return most;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        Clock::time_point(Clock::duration(end)) - Clock::now());
    // With 100 s of the 150 s budget used, a 60 s wait gets 50 s; past the end the negative rest
    // becomes zero.
    return std::max(0ms, std::min(left, most));
}

TestBudgets::TestBudgets() {
    // The listeners own it.
    ::testing::UnitTest::GetInstance()->listeners().Append(new BudgetListener);
    g_watch.start();
}

TestBudgets::~TestBudgets() {
    g_watch.stop();
}

void TestBudgets::watch_end_of_run(const char* what) {
    // This gives 50 s. Call it after the last test, because a test's start or end replaces the
    // deadline.
    const auto bound = END_OF_RUN_BOUND + 30s;
    g_watch.set(Clock::now() + bound, std::string("[  STUCK   ] ") + what + " still runs " +
                                          std::to_string(whole_seconds(bound)) + " s after the tests ended");
}

}  // namespace mossgate::testsupport
