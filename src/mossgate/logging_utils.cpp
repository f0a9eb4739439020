#include "mossgate/logging_utils.h"

#include <cxxabi.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <QByteArrayView>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QtGlobal>
#include <cstdio>
#include <map>
#include <stdexcept>
#include <typeinfo>

#include "mossgate/files.h"
#include "mossgate/platform/platform.h"
#include "mossgate/text_utils.h"

namespace mossgate {

namespace {

// Every logger writes into this one sink; configure_logging puts the console and the file behind it.
std::shared_ptr<spdlog::sinks::dist_sink_mt> root_sink() {
    static auto sink = std::make_shared<spdlog::sinks::dist_sink_mt>();
    return sink;
}

std::mutex& registry_mutex() {
    static std::mutex mutex;
    return mutex;
}

std::map<std::string, Logger>& registry() {
    static std::map<std::string, Logger> loggers;
    return loggers;
}

const char* level_name(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::trace:
        case spdlog::level::debug:
            return "DEBUG";
        case spdlog::level::info:
            return "INFO";
        case spdlog::level::warn:
            return "WARNING";
        case spdlog::level::err:
            return "ERROR";
        case spdlog::level::critical:
            return "CRITICAL";
        default:
            return "NOTSET";
    }
}

class RecordFormatter final : public spdlog::formatter {
public:
    void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
        const std::string line = format_record(msg);
        dest.append(line.data(), line.data() + line.size());
    }
    std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<RecordFormatter>(); }
};

std::string demangle(const char* name) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> result(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                                  std::free);
    return status == 0 && result ? std::string(result.get()) : std::string(name);
}

void qt_message_handler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    static const Logger log = get_logger("mossgate.qt");
    // Qt's messages quote addresses and names from outside.
    const std::string text = log_safe(message);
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

std::terminate_handler g_default_terminate = nullptr;
bool g_exception_logging_installed = false;

void terminate_hook() {
    if (std::exception_ptr error = std::current_exception()) {
        log_unhandled_exception(error);
    }
    if (g_default_terminate != nullptr) g_default_terminate();
    std::abort();
}

}  // namespace

std::string format_record(const spdlog::details::log_msg& msg) {
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(msg.time.time_since_epoch()).count();
    // Local-time conversion is the costly part of a record: reuse it within the same second.
    thread_local qint64 cached_seconds = -1;
    thread_local std::string cached_stamp;
    if (seconds != cached_seconds) {
        cached_stamp =
            to_utf8(QDateTime::fromSecsSinceEpoch(seconds).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")));
        cached_seconds = seconds;
    }
    std::string line;
    line.reserve(cached_stamp.size() + msg.logger_name.size() + msg.payload.size() + 16);
    line += cached_stamp;
    line += " [";
    line += level_name(msg.level);
    line += "] ";
    line.append(msg.logger_name.data(), msg.logger_name.size());
    line += ": ";
    line.append(msg.payload.data(), msg.payload.size());
    line += '\n';
    return line;
}

std::string log_safe(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    const auto escape = [&out](const char* prefix, unsigned value, int digits) {
        char buffer[8];
        std::snprintf(buffer, sizeof buffer, "%s%0*x", prefix, digits, value);
        out += buffer;
    };
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        const auto next = [&](size_t at) {
            return at < text.size() ? static_cast<unsigned char>(text[at]) : 0u;
        };
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7F) {
            escape("\\x", c, 2);
        } else if (c == 0xC2 && next(i + 1) >= 0x80 && next(i + 1) <= 0x9F) {
            // C1 controls, NEL among them, which some viewers take as a line break.
            escape("\\u", next(i + 1), 4);
            i += 1;
        } else if (c == 0xE2 && next(i + 1) == 0x80 && (next(i + 2) == 0xA8 || next(i + 2) == 0xA9)) {
            // The Unicode line and paragraph separators.
            escape("\\u", 0x2000u | (next(i + 2) - 0x80u), 4);
            i += 2;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

std::string log_safe(const QString& text) {
    return log_safe(std::string_view(to_utf8(text)));
}

Logger get_logger(const std::string& name) {
    std::lock_guard lock(registry_mutex());
    auto& loggers = registry();
    if (auto it = loggers.find(name); it != loggers.end()) return it->second;
    auto logger = std::make_shared<spdlog::logger>(name, root_sink());
    logger->set_level(spdlog::level::info);
    logger->flush_on(spdlog::level::info);
    loggers.emplace(name, logger);
    return logger;
}

void configure_logging(const AppPaths& paths) {
    paths.ensure();
    auto root = root_sink();
    std::lock_guard lock(registry_mutex());
    if (!root->sinks().empty()) return;
    auto console = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    console->set_formatter(std::make_unique<RecordFormatter>());
    auto file = std::make_shared<RotatingFileSink>(join_path(paths.logs_dir, QStringLiteral("mossgate.log")),
                                                   LOG_FILE_MAX_BYTES, LOG_FILE_BACKUP_COUNT);
    root->add_sink(console);
    root->add_sink(file);
    qInstallMessageHandler(qt_message_handler);
}

void reset_logging_for_tests() {
    std::lock_guard lock(registry_mutex());
    root_sink()->set_sinks({});
    qInstallMessageHandler(nullptr);
}

void install_exception_logging() {
    get_logger("mossgate.unhandled");
    if (!g_exception_logging_installed) {
        // The handling in place before any hook of ours: it ends the process as it always did.
        g_default_terminate = std::get_terminate();
        g_exception_logging_installed = true;
    }
    std::set_terminate(terminate_hook);
}

std::string exception_message(std::exception_ptr error) {
    if (!error) return "unknown";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        const std::string message = e.what();
        return message.empty() ? "unknown" : message;
    } catch (...) {
        return "unknown";
    }
}

std::string describe_exception(std::exception_ptr error) {
    if (!error) return "";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        // The error's text may quote the service or a file; its line stays one line.
        return demangle(typeid(e).name()) + ": " + log_safe(e.what());
    } catch (...) {
        const std::type_info* type = abi::__cxa_current_exception_type();
        return type != nullptr ? demangle(type->name()) : std::string("unknown error");
    }
}

void log_unhandled_exception(std::exception_ptr error) {
    static const Logger log = get_logger("mossgate.unhandled");
    log->critical("Unhandled exception\n{}", describe_exception(error));
    log->flush();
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
