/*
 * Puts a sink of its own on a named logger and opens that logger to all levels until the capture
 * is destroyed. Records gather in the sink under its base class's mutex, and the readers work on a
 * copy, so they can run while other threads log.
 */
#include "support/log_capture.h"

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

#include <algorithm>

namespace mossgate::testsupport {

class LogCapture::Sink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<Record> snapshot() {
        std::lock_guard lock(mutex_);
        return records_;
    }

protected:
    // The base class calls this with the mutex already held; locking it again here would deadlock.
    // The text is copied because the message only refers to it.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        records_.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
    }
    void flush_() override {}

private:
    std::vector<Record> records_;
};

LogCapture::LogCapture(const std::string& logger_name)
    : logger_(get_logger(logger_name)), sink_(std::make_shared<Sink>()), previous_level_(logger_->level()) {
    // Debug records are captured too, so a test can tell them from the written ones.
    logger_->set_level(spdlog::level::trace);
    logger_->sinks().push_back(sink_);
}

LogCapture::~LogCapture() {
    auto& sinks = logger_->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    logger_->set_level(previous_level_);
}

std::vector<LogCapture::Record> LogCapture::records() const {
    return sink_->snapshot();
}

std::vector<std::string> LogCapture::messages(spdlog::level::level_enum level) const {
    std::vector<std::string> found;
    for (const Record& record : records()) {
        if (record.level == level) found.push_back(record.message);
    }
    return found;
}

}  // namespace mossgate::testsupport
