#include "mossgate/logging_utils.h"

#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <QByteArrayView>
#include <QFile>
#include <QtGlobal>
#include <cstdio>
#include <stdexcept>
#include <vector>

#include "mossgate/files.h"
#include "mossgate/platform/platform.h"
#include "mossgate/text_utils.h"

namespace mossgate {

namespace {

class RecordFormatter final : public spdlog::formatter {
public:
    void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
        const std::string line = format_record(msg);
        dest.append(line.data(), line.data() + line.size());
    }
    std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<RecordFormatter>(); }
};

void qt_message_handler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    static const Logger log = get_logger("mossgate.qt");
    // Qt's messages quote addresses and names from outside.
    const std::string text = log_address(message);
    const std::string category = context.category != nullptr ? context.category : "default";
    const std::string line = category == "default" ? text : category + ": " + text;
    switch (type) {
        case QtDebugMsg:
            log->debug(line);
            break;
        case QtInfoMsg:
            log->info(line);
            break;
        case QtWarningMsg:
            log->warn(line);
            break;
        case QtCriticalMsg:
            log->error(line);
            break;
        case QtFatalMsg:
            log->critical(line);
            log->flush();
            break;
    }
}

}  // namespace

void configure_logging(const AppPaths& paths) {
    paths.ensure();
    const bool installed = install_log_outputs([&paths] {
        auto console = std::make_shared<spdlog::sinks::stderr_sink_mt>();
        console->set_formatter(std::make_unique<RecordFormatter>());
        auto file =
            std::make_shared<RotatingFileSink>(join_path(paths.logs_dir, QStringLiteral("mossgate.log")),
                                               LOG_FILE_MAX_BYTES, LOG_FILE_BACKUP_COUNT);
        return std::vector<spdlog::sink_ptr>{console, file};
    });
    if (installed) qInstallMessageHandler(qt_message_handler);
}

void reset_logging_for_tests() {
    remove_log_outputs();
    qInstallMessageHandler(nullptr);
}

RotatingFileSink::RotatingFileSink(QString path, qint64 max_bytes, int backup_count)
    : path_(std::move(path)), max_bytes_(max_bytes), backup_count_(backup_count) {
    open_or_throw_();
}

RotatingFileSink::~RotatingFileSink() {
    close_();
}

void RotatingFileSink::open_or_throw_() {
    // A per-user file like the others: owner-only and the user's even in an elevated copy, never written
    // through a link planted at its name. The file goes on from its end.
    WriteOpening how;
    how.existing = platform::ExistingFile::Keep;
    how.append = true;
    how.failure = QStringLiteral("Cannot open log file");
    // This sink is the log: a warning about the name goes into the new file itself.
    how.log_warning = false;
    const std::optional<std::string> warning = open_for_writing(file_, path_, how);
    size_ = file_.size();
    if (warning) {
        const std::string record =
            format_record(spdlog::details::log_msg("mossgate.logging_utils", spdlog::level::warn, *warning));
        std::fputs(record.c_str(), stderr);
        std::string error;
        if (!write_(record, error)) report_(error);
    }
}

bool RotatingFileSink::open_(std::string& error) {
    try {
        open_or_throw_();
        return true;
    } catch (const FileWriteError& failure) {
        error = failure.what();
        return false;
    }
}

void RotatingFileSink::close_() {
    file_.close();
}

bool RotatingFileSink::rotate_(std::string& error) {
    close_();
    const auto backup = [this](int n) { return path_ + QLatin1Char('.') + QString::number(n); };
    // Names only: removing and renaming never follow a link, and nothing is copied.
    const auto move = [](const QString& from, const QString& to) {
        try {
            platform::remove_file_entry(to);
            platform::replace_file(from, to);
            return true;
        } catch (const std::runtime_error&) {
            return false;
        }
    };
    for (int n = backup_count_ - 1; n >= 1; --n) {
        if (platform::examine_private_file(backup(n))) move(backup(n), backup(n + 1));
    }
    // A file that cannot be moved aside stays closed: the next record tries the rotation again rather than
    // growing it past the limit.
    if (backup_count_ > 0) {
        if (!move(path_, backup(1)) && platform::examine_private_file(path_)) {
            error = "Cannot move log file " + to_utf8(path_) + " to " + to_utf8(backup(1));
            return false;
        }
    } else {
        try {
            platform::remove_file_entry(path_);
        } catch (const std::runtime_error&) {
            error = "Cannot remove log file " + to_utf8(path_);
            return false;
        }
    }
    return open_(error);
}

bool RotatingFileSink::write_(const std::string& line, std::string& error) {
    const auto length = static_cast<qint64>(line.size());
    if (!file_.isOpen() && !open_(error)) return false;
    if (size_ > 0 && size_ + length >= max_bytes_ && !rotate_(error)) return false;
    try {
        write_all(file_, path_, QByteArrayView(line.data(), length));
    } catch (const FileWriteError& failure) {
        error = "Cannot write log file " + to_utf8(path_) + ": " + to_utf8(failure.reason());
        close_();
        return false;
    }
    size_ += length;
    return true;
}

void RotatingFileSink::report_(const std::string& error) const {
    // The console may be the only output left, and whoever logged must not see the failure.
    std::fprintf(stderr, "Logging error: %s\n", error.c_str());
    std::fflush(stderr);
}

void RotatingFileSink::sink_it_(const spdlog::details::log_msg& msg) {
    std::string error;
    if (!write_(format_record(msg), error)) report_(error);
}

void RotatingFileSink::flush_() {
    // The file is unbuffered: each record reached the system when it was written.
}

}  // namespace mossgate
