#include "mossgate/base/logger.h"

#include <cxxabi.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/dist_sink.h>

#include <QDateTime>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <typeinfo>

namespace mossgate {

namespace {

// Every logger writes into this one sink; install_log_outputs puts the console and the file behind it.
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

std::string demangle(const char* name) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> result(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                                  std::free);
    return status == 0 && result ? std::string(result.get()) : std::string(name);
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
        cached_stamp = QDateTime::fromSecsSinceEpoch(seconds)
                           .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))
                           .toStdString();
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
    return log_safe(std::string_view(text.toStdString()));
}

std::string without_user_information(std::string_view text) {
    const auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    const auto scheme_character = [&letter](char c) {
        return letter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    };
    // Where the part that names the host ends: a path, a query, a fragment, or what no address holds.
    const auto ends_authority = [](char c) {
        return c == '/' || c == '?' || c == '#' || c == '"' || c == '\'' || c == '<' || c == '>' ||
               static_cast<unsigned char>(c) <= 0x20 || c == 0x7F;
    };
    std::string out;
    out.reserve(text.size());
    size_t copied = 0;
    for (size_t colon = text.find(":/"); colon != std::string_view::npos;
         colon = text.find(":/", colon + 1)) {
        size_t scheme = colon;
        while (scheme > copied && scheme_character(text[scheme - 1])) --scheme;
        // A scheme begins with a letter: digits and signs before it ("502-https://") belong to the text.
        while (scheme < colon && !letter(text[scheme])) ++scheme;
        if (scheme == colon) continue;
        size_t authority = colon + 1;
        while (authority < text.size() && text[authority] == '/') ++authority;
        size_t end = authority;
        while (end < text.size() && !ends_authority(text[end])) ++end;
        const size_t at = text.substr(authority, end - authority).rfind('@');
        if (at == std::string_view::npos) continue;
        out.append(text.substr(copied, authority - copied));
        copied = authority + at + 1;
        colon = copied - 1;
    }
    out.append(text.substr(copied));
    return out;
}

QString without_user_information(const QString& text) {
    if (!text.contains(QLatin1String(":/"))) return text;
    return QString::fromStdString(without_user_information(std::string_view(text.toStdString())));
}

std::string log_address(std::string_view text) {
    return log_safe(without_user_information(text));
}

std::string log_address(const QString& text) {
    return log_address(std::string_view(text.toStdString()));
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

bool install_log_outputs(const std::function<std::vector<spdlog::sink_ptr>()>& make_outputs) {
    auto root = root_sink();
    std::lock_guard lock(registry_mutex());
    if (!root->sinks().empty()) return false;
    root->set_sinks(make_outputs());
    return true;
}

void remove_log_outputs() {
    std::lock_guard lock(registry_mutex());
    root_sink()->set_sinks({});
}

bool log_outputs_installed() {
    std::lock_guard lock(registry_mutex());
    return !root_sink()->sinks().empty();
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
        // The error's text may quote the service, an address or a file; its line stays one line.
        return demangle(typeid(e).name()) + ": " + log_address(e.what());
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

}  // namespace mossgate
