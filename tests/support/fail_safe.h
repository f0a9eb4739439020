// The bounds of a test's waits for a condition: far beyond what any of them takes on a busy machine, so only
// a test that has already failed reaches one. The waits of one test share one budget, so a test stuck in one
// wait after another still ends with failures that name them, well before ctest ends its process (after
// 300 s) without saying where it was.
#pragma once

#include <chrono>

namespace mossgate::testsupport {

// What the waits of one test may take in all, its set-up and tear-down included.
inline constexpr std::chrono::milliseconds TEST_BUDGET{150'000};
// The most that one wait takes.
inline constexpr std::chrono::milliseconds WAIT_BOUND{60'000};
// What the end of the test program waits for work left on a worker.
inline constexpr std::chrono::milliseconds END_OF_RUN_BOUND{20'000};
// How long after its start a test that is still running ends the program with a message that names it:
// it is caught in a wait with no fail-safe. With the end of the run this stays well under ctest's limit.
inline constexpr std::chrono::milliseconds TEST_WATCH{TEST_BUDGET + std::chrono::seconds(60)};

// The fail-safe of a wait that starts now: `most`, or what is left of the running test's budget when that
// is less (nothing once it is spent, so a later wait looks once and fails). Outside a test, `most`.
std::chrono::milliseconds fail_safe(std::chrono::milliseconds most = WAIT_BOUND);

// fail_safe() in milliseconds, for the waits that take a count of them. Read where the wait starts: it
// shrinks with what is left of the test's budget.
struct FailSafeMs {
    operator int() const { return static_cast<int>(fail_safe().count()); }
};
inline constexpr FailSafeMs FAIL_SAFE_MS{};

// Keeps the budgets for the test program's life: each test starts with a full one, and a test whose waits
// spent it says so at its end. A watch ends the program with a message naming the test when a test is still
// running TEST_WATCH after it began, or the end of the run overruns its bound.
class TestBudgets {
public:
    TestBudgets();
    ~TestBudgets();
    TestBudgets(const TestBudgets&) = delete;
    TestBudgets& operator=(const TestBudgets&) = delete;

    // The tests are over: the watch now gives `what` END_OF_RUN_BOUND and a little more.
    void watch_end_of_run(const char* what);
};

}  // namespace mossgate::testsupport
