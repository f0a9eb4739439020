// Test entry: one Qt application for the whole run, so event loops, coroutines and sockets work in every
// test.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "mossgate/app.h"
#include "mossgate/async.h"
#include "support/fail_safe.h"
#include "support/private_run.h"

int main(int argc, char** argv) {
    // The tests touch nothing of the desktop that runs them, nor of what other runs keep in /run: the desktop
    // tools that a test reaches (gsettings) keep their settings in memory, no test finds the tester's own bus
    // (a test that needs one starts its own), and the elevated copies make their folders in a /run of this
    // process's own. Set before anything starts, so every program a test starts has it too.
    mossgate::testsupport::make_run_private();
    qputenv("GSETTINGS_BACKEND", "memory");
    qputenv("DBUS_SESSION_BUS_ADDRESS", "disabled:");
    // Qt keeps its runtime files in the session's folder, else in one it makes in /tmp and leaves there: a
    // run outside a session has a folder of its own that goes with it.
    std::optional<QTemporaryDir> runtime;
    if (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR")) {
        runtime.emplace(QDir::tempPath() + QStringLiteral("/mossgate-tests-runtime-XXXXXX"));
        if (runtime->isValid()) qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime->path()));
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    mossgate::MossgateApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    mossgate::testsupport::TestBudgets budgets;
    const int status = RUN_ALL_TESTS();
    // The run ends as the program does: work a failed test left on a worker (a fetch waiting on its server)
    // is stopped and awaited before the application and the libraries go, so a failure never turns into a
    // crash at exit. Work that does not stop is a fault of its own, reported without that clean-up.
    budgets.watch_end_of_run("The wait for the work left on workers at the end of the tests");
    if (!mossgate::drain_blocking_work(mossgate::testsupport::END_OF_RUN_BOUND)) {
        std::fputs("Work still running on a worker at the end of the tests\n", stderr);
        std::fflush(nullptr);
        std::_Exit(EXIT_FAILURE);
    }
    return status;
}
