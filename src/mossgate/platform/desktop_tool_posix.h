// Running a desktop tool (the proxy settings tool) to its end on POSIX: in a process group of its own, as the
// user an elevated copy acts for, bounded in time; nothing of it outlives the run.
#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>
#include <chrono>

namespace mossgate::platform {

struct DesktopToolOutcome {
    enum class End {
        Exited,         // ran to its end: see exit_code and signal
        FailedToStart,  // see failure
        TimedOut,       // overran the bound: it was ended with its process group, and reaped
    };
    End end = End::Exited;
    int exit_code = 0;
    // The signal that ended it; 0 when it exited.
    int signal = 0;
    // What it wrote to its standard error (the first part of it).
    QByteArray error_output;
    // Why it did not start.
    QString failure;
};

// Runs `program` with `arguments` and waits for its end, blocking the calling thread, for at most `bound`.
// The tool leads a process group of its own and runs as the user an elevated copy acts for (see
// DesktopUser). A tool that overruns is asked to end with everything in its group (SIGTERM), then forced
// (SIGKILL); whatever its group still holds once it has ended goes too, and it is reaped before this
// returns. Never throws.
DesktopToolOutcome run_desktop_tool(const QString& program, const QStringList& arguments,
                                    std::chrono::milliseconds bound);
// The same for a coroutine on the loop thread: the loop keeps running while the tool starts and runs. A run
// whose coroutine is never resumed (the loop ended first) is ended with its group and reaped as the program
// ends.
QCoro::Task<DesktopToolOutcome> run_desktop_tool_async(QString program, QStringList arguments,
                                                       std::chrono::milliseconds bound);

}  // namespace mossgate::platform
