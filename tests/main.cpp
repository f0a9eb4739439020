// Test entry: one Qt application for the whole run, so event loops, coroutines and sockets work in every
// test.
#include <gtest/gtest.h>

#include <QByteArray>
#include <cstdlib>

#include "mossgate/app.h"

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    mossgate::MossgateApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
