// LogCapture: records what one named logger writes while the capture lives.
#pragma once

#include <spdlog/common.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "mossgate/logging_utils.h"

namespace mossgate::testsupport {

class LogCapture {
public:
    struct Record {
        spdlog::level::level_enum level;
        std::string message;
    };

    explicit LogCapture(const std::string& logger_name);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<Record> records() const;
    // The messages logged at `level`, in order.
    std::vector<std::string> messages(spdlog::level::level_enum level) const;

private:
    class Sink;
    Logger logger_;
    std::shared_ptr<Sink> sink_;
    spdlog::level::level_enum previous_level_;
};

}  // namespace mossgate::testsupport
