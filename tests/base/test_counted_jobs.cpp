#include <gtest/gtest.h>

#include <QByteArray>
#include <memory>
#include <stdexcept>

#include "mossgate/base/counted_jobs.h"
#include "support/in_a_child.h"

using namespace mossgate;

// A job counts only while it runs: the owner's end waits neither for a job whose start failed nor for one no
// worker has taken up yet, and that one, taken up after the end, ends as cancelled without running. In a
// child, as an end that waits for ever would hold the test.
TEST(CountedJobs, TheEndWaitsOnlyForJobsThatRun) {
    const QByteArray found = testsupport::in_a_child([]() -> QByteArray {
        const auto jobs = std::make_shared<CountedJobs>();
        int runs = 0;
        const auto work = [&runs] { return ++runs; };
        auto ran = jobs->counted(work);
        if (ran() != 1) return "a job did not run";
        auto waiting = jobs->counted(work);
        try {
            [](auto) { throw std::runtime_error("no worker"); }(jobs->counted(work));
        } catch (const std::runtime_error&) {
        }
        jobs->close();
        try {
            waiting();
            return "a job ran after the end";
        } catch (const OperationCancelled&) {
        }
        return runs == 1 ? QByteArray() : QByteArray("a job ran after the end");
    });
    EXPECT_EQ(found, QByteArray());
}
