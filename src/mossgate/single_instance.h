// SingleInstance: one running copy of the program per runtime folder, and the door through which a second
// start asks the running copy to show its window.
#pragma once

#include <QByteArray>
#include <QLocalServer>
#include <QObject>
#include <QString>
#include <chrono>
#include <memory>

#include "mossgate/async.h"
#include "mossgate/paths.h"
#include "mossgate/platform/platform.h"

namespace mossgate {

struct SingleInstanceOptions {
    // The pause between two tries of an elevated copy that waits for the lock.
    PauseFn pause = sleep_for;
    // How long an elevated copy waits for the copy that started it to quit.
    std::chrono::milliseconds elevated_wait{30'000};
    std::chrono::milliseconds retry_interval{100};
    // How long a second start waits for the running copy to take its request.
    std::chrono::milliseconds request_timeout{2'000};
    // Cancelled when the program is asked to end: the waits above end with it.
    CancelToken ended;
};

// Two copies on one runtime folder would both write the state and the vault, fight over the core's port, and
// the one that quits would reset the desktop's proxy under the other. The running copy holds a lock file in
// the runtime folder (the system drops it with the process, so a lock left by a copy that died is taken
// over) and, unless it runs elevated, listens on a local socket there; the folder is the user's own (0700).
class SingleInstance final : public QObject {
    Q_OBJECT
public:
    using Options = SingleInstanceOptions;

    static inline const QString LOCK_FILE_NAME = QStringLiteral("mossgate.lock");
    static inline const QString SOCKET_FILE_NAME = QStringLiteral("mossgate.sock");
    static inline const QByteArray SHOW_REQUEST = QByteArrayLiteral("show\n");

    // Takes the runtime folder of `paths` for this copy. Nothing when another copy runs there: the caller
    // then ends with 0, after this has asked the running copy to show its window (only when that copy runs as
    // this user, not elevated). An `elevated` copy (the one started for TUN mode while its starter quits)
    // waits for the lock instead, for a while. When the lock file cannot be used at all the copy runs
    // unguarded, with a warning, as it would without this guard. Nothing as well when `options.ended` is
    // cancelled during a wait: the caller ends with 0 all the same.
    static std::unique_ptr<SingleInstance> acquire(const AppPaths& paths, bool elevated,
                                                   const Options& options = Options());

    // Asks the copy that listens at `socket_path` to show its window; false when nobody took the request, or
    // `options.ended` was cancelled first.
    static bool ask_to_show(const QString& socket_path, const Options& options = Options());

    bool holds_lock() const { return lock_ != nullptr; }
    // Whether this copy takes show requests from a second start.
    bool is_listening() const { return server_.isListening(); }

signals:
    // A second start asked this copy to show its window.
    void show_requested();

private:
    explicit SingleInstance(std::unique_ptr<platform::FileLock> lock);
    void _listen(const QString& socket_path);
    void _take_connections();

    std::unique_ptr<platform::FileLock> lock_;
    QLocalServer server_;
};

}  // namespace mossgate
