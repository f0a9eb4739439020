// Test entry: one Qt application for the whole run, so event loops, coroutines and sockets work in every
// test.
#include <gtest/gtest.h>

#include <QByteArray>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "mossgate/app.h"
#include "mossgate/async.h"
#include "support/fail_safe.h"

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    mossgate::MossgateApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    const int status = RUN_ALL_TESTS();
    // The run ends as the program does: work a failed test left on a worker (a fetch waiting on its server)
    // is stopped and awaited before the application and the libraries go, so a failure never turns into a
    // crash at exit. Work that does not stop is a fault of its own, reported without that clean-up.
    if (!mossgate::drain_blocking_work(std::chrono::milliseconds(mossgate::testsupport::FAIL_SAFE_MS))) {
        std::fputs("Work still running on a worker at the end of the tests\n", stderr);
        std::fflush(nullptr);
        std::_Exit(EXIT_FAILURE);
    }
    return status;
}
