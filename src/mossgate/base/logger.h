// The logger's front: named loggers and the helpers that fit values and errors into one line. It stands below
// every other part of the program (the platform layer logs through it) and includes nothing of ours; the
// outputs behind it are put in place by configure_logging (logging_utils.h).
#pragma once

#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>

#include <QString>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace mossgate {

using Logger = std::shared_ptr<spdlog::logger>;

// The logger of one module ("mossgate.services.sync_service"); every logger writes through the shared sinks.
Logger get_logger(const std::string& name);

// Puts the outputs that `make_outputs()` returns behind every logger, unless outputs are in place already;
// true when it did. `make_outputs` is called only then, and what it throws reaches the caller with no output
// added.
bool install_log_outputs(const std::function<std::vector<spdlog::sink_ptr>()>& make_outputs);

// Takes every output away again (for tests that configure logging afresh).
void remove_log_outputs();

// Whether outputs are in place: until then a record reaches nobody.
bool log_outputs_installed();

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

// `text` with the user information (a user name and password, up to the last "@" before the host) of every
// address in it left out: "http://user:password@host/path" becomes "http://host/path", in a lone address as
// in a text that quotes one (a network error). Everything else is kept as it is.
std::string without_user_information(std::string_view text);
QString without_user_information(const QString& text);

// An address, or a text that may quote one, fit for one log line: as log_safe, with every address's user
// information left out (see without_user_information). Every address the program logs goes through it.
std::string log_address(std::string_view text);
std::string log_address(const QString& text);
inline std::string log_address(const char* text) {
    return log_address(std::string_view(text));
}

// "Type: message" lines describing an error, for the lines that follow a record which carries one.
std::string describe_exception(std::exception_ptr error);
// The message of an error, or "unknown" when it has none.
std::string exception_message(std::exception_ptr error);

// Formats one record: "YYYY-MM-DD HH:MM:SS [LEVEL] logger.name: message" and a line break (local time).
std::string format_record(const spdlog::details::log_msg& msg);

}  // namespace mossgate
