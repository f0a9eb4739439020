#include "mossgate/services/windows_utils.h"

#include <QFile>
#include <QUrl>
#include <stdexcept>
#include <utility>

#include "mossgate/async.h"
#include "mossgate/base/logger.h"
#include "mossgate/files.h"
#include "mossgate/paths.h"
#include "mossgate/platform/platform.h"
#include "mossgate/text_utils.h"

namespace mossgate::windows_utils {

namespace {

const Logger& logger() {
    static const Logger logger = get_logger("mossgate.services.windows_utils");
    return logger;
}

using Failure = platform::Platform::ProxyResetResult::Failure;

void report_proxy_reset(const platform::Platform::ProxyResetResult& result) {
    switch (result.failure) {
        case Failure::None:
            break;
        case Failure::Change:
            logger()->warn("Failed to clear system proxy: {}", log_safe(result.message));
            break;
        case Failure::Announce:
            logger()->warn("Failed to refresh Internet settings after clearing proxy: {}",
                           log_safe(result.message));
            break;
    }
}

// A copy that did not start is no error for the program, but the reason goes to the log.
bool report_elevation(const platform::Platform::ElevationOutcome& outcome) {
    if (!outcome.started) logger()->warn("Elevated restart not started: {}", log_safe(outcome.failure));
    return outcome.started;
}

// Writes the service override for an elevated copy into a new file of the user's (see
// server_override_handover): its name, or an empty text when there is no override to hand over. Throws
// FileWriteError.
QString hand_over_server_override(const platform::Platform& os, const QString& runtime_root) {
    const QString value = os.environment(QStringLiteral("MOSSGATE_SERVER_OVERRIDE")).value_or(QString());
    if (value.isEmpty() || runtime_root.isEmpty()) return {};
    const QString path = server_override_handover(runtime_root);
    // Made afresh, exclusively and owner-only, whatever stood at the name.
    QFile file;
    open_for_writing(file, path);
    write_all(file, path, value.toLocal8Bit());
    file.close();
    return path;
}

}  // namespace

QString server_override_handover(const QString& runtime_root) {
    return join_path(runtime_root, QStringLiteral("elevated-server-override"));
}

void remove_server_override_handover(const QString& runtime_root) {
    try {
        platform::remove_file_entry(server_override_handover(runtime_root));
    } catch (const std::exception& error) {
        logger()->warn("Cannot remove the server override handed to an elevated copy: {}",
                       log_safe(error.what()));
    }
}

bool is_admin() {
    try {
        return platform::platform().is_admin();
    } catch (const std::exception&) {
        return false;
    }
}

QCoro::Task<bool> relaunch_as_admin_async(QStringList extra_args, QString runtime_root,
                                          std::stop_token stop) {
    // The platform in force now, not whichever is in force when the worker gets to it.
    const platform::Platform* os = &platform::platform();
    // Written afresh for this start, or no start: a hand-over left from before is never named instead.
    QString override_file;
    try {
        override_file = hand_over_server_override(*os, runtime_root);
    } catch (const FileWriteError& error) {
        co_return report_elevation({false, QString::fromUtf8(error.what())});
    }
    // The user answers the system's prompt at their own pace: the wait runs on a worker thread.
    auto starting = run_blocking([os, program = os->executable_path(), extra_args = std::move(extra_args),
                                  runtime_root, stop = std::move(stop), override_file] {
        return os->start_elevated(program, extra_args, runtime_root, stop, override_file);
    });
    const platform::Platform::ElevationOutcome outcome = co_await std::move(starting);
    // No copy is there to read it.
    if (!outcome.started && !override_file.isEmpty()) remove_server_override_handover(runtime_root);
    co_return report_elevation(outcome);
}

void open_url(const QString& url) {
    const QUrl parsed(url, QUrl::StrictMode);
    const QString scheme = parsed.scheme().toLower();
    if (!parsed.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")) ||
        parsed.host().isEmpty()) {
        throw std::invalid_argument("Refusing to open a non-web address: " + to_utf8(url.left(200)));
    }
    if (!platform::platform().open_url(parsed)) {
        throw std::runtime_error("No handler accepted the address: " + to_utf8(url.left(200)));
    }
}

void clear_system_proxy() {
    platform::Platform::ProxyResetResult result;
    try {
        result = platform::platform().clear_system_proxy();
    } catch (const std::exception& error) {
        result = {Failure::Change, QString::fromUtf8(error.what())};
    }
    report_proxy_reset(result);
}

QCoro::Task<> clear_system_proxy_async() {
    platform::Platform::ProxyResetResult result;
    try {
        auto resetting = platform::platform().clear_system_proxy_async();
        result = co_await std::move(resetting);
    } catch (const std::exception& error) {
        result = {Failure::Change, QString::fromUtf8(error.what())};
    }
    report_proxy_reset(result);
}

}  // namespace mossgate::windows_utils
