// LogHook: runs a function on the logging thread for each record of one logger that starts with a prefix,
// while it lives: a way to act at a given point of work on another thread.
#pragma once

#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "mossgate/logging_utils.h"

namespace mossgate::testsupport {

class LogHook {
public:
    LogHook(const std::string& logger_name, std::string prefix, std::function<void()> hook)
        : logger_(get_logger(logger_name)),
          sink_(std::make_shared<Sink>(std::move(prefix), std::move(hook))) {
        logger_->sinks().push_back(sink_);
    }
    ~LogHook() {
        auto& sinks = logger_->sinks();
        sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    }
    LogHook(const LogHook&) = delete;
    LogHook& operator=(const LogHook&) = delete;

private:
    class Sink final : public spdlog::sinks::base_sink<std::mutex> {
    public:
        Sink(std::string prefix, std::function<void()> hook)
            : prefix_(std::move(prefix)), hook_(std::move(hook)) {}

    protected:
        void sink_it_(const spdlog::details::log_msg& msg) override {
            if (std::string_view(msg.payload.data(), msg.payload.size()).starts_with(prefix_)) hook_();
        }
        void flush_() override {}

    private:
        const std::string prefix_;
        const std::function<void()> hook_;
    };

    Logger logger_;
    std::shared_ptr<Sink> sink_;
};

// True once the child `pid` of this process has ended as a whole (every thread of it), so that a wait for
// it would return at once, or has been reaped already. Leaves it for its owner to reap.
bool child_has_ended(long pid);

}  // namespace mossgate::testsupport
