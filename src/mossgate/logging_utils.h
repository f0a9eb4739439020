// The process's one logging configuration: named loggers, the console and the rotating file.
#pragma once

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

#include <QFile>
#include <QString>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "mossgate/paths.h"

namespace mossgate {

using Logger = std::shared_ptr<spdlog::logger>;

// The logger of one module ("mossgate.services.sync_service"); every logger writes through the shared sinks.
Logger get_logger(const std::string& name);

// Creates the per-user folders (every call) and, the first time, the console and file outputs.
// Throws FileWriteError when the folders or the log file cannot be made; no output is added then.
void configure_logging(const AppPaths& paths);

// Logs what reaches the last-chance handler at CRITICAL as "Unhandled exception" on mossgate.unhandled.
void install_exception_logging();

// Logs the exception in flight (or `error`) at CRITICAL as "Unhandled exception" on mossgate.unhandled.
void log_unhandled_exception(std::exception_ptr error);

// A value from outside (an address, a name, a text of the service, a node field, a file name) fit for one
// log line: line breaks and other control characters are written as escapes ("\n", "\r", "\t", "\x1b",
// "\u0085", "\u2028"), so that no value can begin a line of its own in the log. Other text is kept as is.
std::string log_safe(std::string_view text);
std::string log_safe(const QString& text);
inline std::string log_safe(const char* text) {
    return log_safe(std::string_view(text));
}

// "Type: message" lines describing an error, for the lines that follow a record which carries one.
std::string describe_exception(std::exception_ptr error);
// The message of an error, or "unknown" when it has none.
std::string exception_message(std::exception_ptr error);

// Formats one record: "YYYY-MM-DD HH:MM:SS [LEVEL] logger.name: message" and a line break (local time).
std::string format_record(const spdlog::details::log_msg& msg);

// Size-rotated log file: a record that would bring the file to the limit or past it goes to a fresh file;
// backups are "name.1" (newest) to "name.N".
// Only the constructor throws: FileWriteError when the file cannot be opened. Later failures (the folder
// removed, a full disk, no file descriptor left) lose the record and are reported on standard error; the next
// record opens the file again.
class RotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    RotatingFileSink(QString path, qint64 max_bytes, int backup_count);
    ~RotatingFileSink() override;

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override;

private:
    // Throws FileWriteError when the file cannot be opened.
    void open_or_throw_();
    // Each returns false with `error` set when the file is not open afterwards.
    bool open_(std::string& error);
    bool rotate_(std::string& error);
    bool write_(const std::string& line, std::string& error);
    void close_();
    void report_(const std::string& error) const;

    QString path_;
    qint64 max_bytes_;
    int backup_count_;
    QFile file_;
    qint64 size_ = 0;
};

constexpr qint64 LOG_FILE_MAX_BYTES = 1'000'000;
constexpr int LOG_FILE_BACKUP_COUNT = 5;

// For tests: drops every output so that configure_logging starts afresh.
void reset_logging_for_tests();

}  // namespace mossgate
