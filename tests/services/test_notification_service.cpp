#include <gtest/gtest.h>

#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <mutex>

#include "mossgate/logging_utils.h"
#include "mossgate/services/notification_service.h"
#include "support/fake_platform.h"

using namespace mossgate;
using testsupport::FakePlatform;
using testsupport::ScopedPlatform;

namespace {

// Collects the records of one logger while it lives.
class CapturedLog final : public spdlog::sinks::base_sink<std::mutex> {
public:
    explicit CapturedLog(const std::string& logger_name) : logger_(get_logger(logger_name)) {}
    void attach(std::shared_ptr<CapturedLog> self) { logger_->sinks().push_back(std::move(self)); }
    void detach() {
        auto& sinks = logger_->sinks();
        sinks.erase(std::remove(sinks.begin(), sinks.end(), shared_from_sink()), sinks.end());
    }
    std::vector<std::pair<spdlog::level::level_enum, std::string>> records;

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        records.emplace_back(msg.level, std::string(msg.payload.data(), msg.payload.size()));
    }
    void flush_() override {}

private:
    spdlog::sink_ptr shared_from_sink() {
        for (auto& sink : logger_->sinks()) {
            if (sink.get() == this) return sink;
        }
        return nullptr;
    }
    Logger logger_;
};

class NotificationServiceTest : public ::testing::Test {
protected:
    void SetUp() override { log->attach(log); }
    void TearDown() override { log->detach(); }

    FakePlatform fake;
    ScopedPlatform scoped{fake};
    std::shared_ptr<CapturedLog> log = std::make_shared<CapturedLog>("mossgate.services.notification_service");
    NotificationService service;
};

TEST_F(NotificationServiceTest, ShowsTheTextsAsGivenUnderTheTitle) {
    service.show(QStringLiteral("Mossgate"), QStringLiteral("Daily limit & <b>quota</b> reached"));
    ASSERT_EQ(fake.notifications_shown.size(), 1u);
    EXPECT_EQ(fake.notifications_shown[0].app_name, QStringLiteral("Mossgate"));
    EXPECT_EQ(fake.notifications_shown[0].title, QStringLiteral("Mossgate"));
    EXPECT_EQ(fake.notifications_shown[0].message, QStringLiteral("Daily limit & <b>quota</b> reached"));
    EXPECT_TRUE(log->records.empty());
}

TEST_F(NotificationServiceTest, FallsBackToOneLogLinePerCall) {
    fake.notification_error = QStringLiteral("no session bus");
    service.show(QStringLiteral("Mossgate"), QStringLiteral("Limit & <reached>"));
    service.show(QStringLiteral("标题"), QStringLiteral("پیام"));
    EXPECT_TRUE(fake.notifications_shown.empty());
    ASSERT_EQ(log->records.size(), 2u);
    EXPECT_EQ(log->records[0].first, spdlog::level::info);
    EXPECT_EQ(log->records[0].second, "Toast fallback: Mossgate - Limit & <reached> (no session bus)");
    EXPECT_EQ(log->records[1].second, "Toast fallback: 标题 - پیام (no session bus)");
}

}  // namespace
