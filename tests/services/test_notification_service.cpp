/*
 * Sends notifications through a fake platform and checks both ways out of show(): the texts arrive
 * unaltered under the application id, or, when the platform reports an error, they go to the log
 * with the reason.
 */
#include <gtest/gtest.h>

#include "mossgate/services/notification_service.h"
#include "support/fake_platform.h"
#include "support/log_capture.h"

using namespace mossgate;
using testsupport::FakePlatform;
using testsupport::ScopedPlatform;

namespace {

class NotificationServiceTest : public ::testing::Test {
protected:
    // Declaration order matters: the fake is built first and destroyed last, so it outlives the
    // scope that refers to it, and the service is created with both the platform and the log
    // capture in place.
    FakePlatform fake;
    ScopedPlatform scoped{fake};
    testsupport::LogCapture log{"mossgate.services.notification_service"};
    NotificationService service;
};

TEST_F(NotificationServiceTest, ShowsTheTextsAsGivenUnderTheApplicationId) {
    service.show(QStringLiteral("莫斯门"), QStringLiteral("Daily limit & <b>quota</b> reached"));
    ASSERT_EQ(fake.notifications_shown.size(), 1u);
    EXPECT_EQ(fake.notifications_shown[0].app_name, QStringLiteral("Mossgate.Desktop"));
    EXPECT_EQ(fake.notifications_shown[0].title, QStringLiteral("莫斯门"));
    EXPECT_EQ(fake.notifications_shown[0].message, QStringLiteral("Daily limit & <b>quota</b> reached"));
    EXPECT_TRUE(log.records().empty());
}

TEST_F(NotificationServiceTest, FallsBackToOneLogLinePerCall) {
    fake.notification_error = QStringLiteral("no session bus");
    service.show(QStringLiteral("Mossgate"), QStringLiteral("Limit & <reached>"));
    service.show(QStringLiteral("标题"), QStringLiteral("پیام"));
    EXPECT_TRUE(fake.notifications_shown.empty());
    // Counts records of every level, so nothing besides the two info lines below may be logged.
    EXPECT_EQ(log.records().size(), 2u);
    EXPECT_EQ(log.messages(spdlog::level::info),
              (std::vector<std::string>{"Toast fallback: Mossgate - Limit & <reached> (no session bus)",
                                        "Toast fallback: 标题 - پیام (no session bus)"}));
}

}  // namespace
