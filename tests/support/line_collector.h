// LineCollector: keeps output lines that arrive on any thread (a tool's reader threads) for a test to check.
#pragma once

#include <QString>
#include <QStringList>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace mossgate::testsupport {

class LineCollector {
public:
    void add(const QString& line);
    QStringList all() const;
    // Blocks until a line equal to `line` has arrived; false after `timeout`.
    bool wait_for(const QString& line, std::chrono::milliseconds timeout);

private:
    mutable std::mutex mutex_;
    std::condition_variable added_;
    QStringList lines_;
};

}  // namespace mossgate::testsupport
