// The process's one logging configuration: the console and the rotating file behind the named loggers.
#pragma once

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

#include <QFile>
#include <QString>
#include <memory>
#include <mutex>
#include <string>

#include "mossgate/base/logger.h"
#include "mossgate/paths.h"

namespace mossgate {

// Creates the per-user folders (every call) and, the first time, the console and file outputs.
// Throws FileWriteError when the folders or the log file cannot be made; no output is added then.
void configure_logging(const AppPaths& paths);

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
