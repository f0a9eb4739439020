/*
 * Checks the admin query, the elevated relaunch, the opening of web addresses and the clearing of
 * the system proxy without touching the real system. Each test sets up a FakePlatform, puts it in
 * force through a ScopedPlatform, calls the windows_utils function and then reads back what the
 * fake recorded. Relaunching is a coroutine and is run to completion here, while proxy clearing is
 * exercised in both its blocking and its awaited form.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "mossgate/async.h"
#include "mossgate/services/windows_utils.h"
#include "support/fake_platform.h"
#include "support/log_capture.h"

using namespace mossgate;
using mossgate::testsupport::FakePlatform;
using mossgate::testsupport::LogCapture;
using mossgate::testsupport::ScopedPlatform;
using ProxyFailure = platform::Platform::ProxyResetResult::Failure;

namespace {

const std::string LOGGER = "mossgate.services.windows_utils";

// The blocking form of a call and the one a coroutine awaits must behave alike.
enum class Form { Blocking, Awaited };
constexpr Form BOTH_FORMS[] = {Form::Blocking, Form::Awaited};

const char* name_of(Form form) {
    return form == Form::Blocking ? "blocking" : "awaited";
}

bool relaunch(const QStringList& args) {
    return run_to_completion(windows_utils::relaunch_as_admin_async(args));
}

// Hides the difference between the two forms, so one test body can hold both to the same
// expectations.
void clear_proxy(Form form) {
    if (form == Form::Blocking) return windows_utils::clear_system_proxy();
    run_to_completion(windows_utils::clear_system_proxy_async());
}

}  // namespace

TEST(WindowsUtils, AdminCheckFollowsThePlatform) {
    FakePlatform fake;
    ScopedPlatform scope(fake);
    EXPECT_FALSE(windows_utils::is_admin());
    // The value changes between two calls within one scope, so an answer remembered from the first
    // call would fail here.
    fake.admin_value = true;
    EXPECT_TRUE(windows_utils::is_admin());
}

TEST(WindowsUtils, RelaunchPassesTheArgumentsAsAVector) {
    // Quotes, blanks and a trailing backslash must reach the new process unchanged, one argument each.
    const QStringList args = {QStringLiteral("--resume-connect"), QStringLiteral("a \"b\" c\\")};
    FakePlatform fake;
    ScopedPlatform scope(fake);
    EXPECT_TRUE(relaunch(args));
    ASSERT_EQ(fake.elevated_starts.size(), 1u);
    EXPECT_EQ(fake.elevated_starts[0].program, fake.executable_path_value);
    EXPECT_EQ(fake.elevated_starts[0].arguments, args);

    // An empty list must still start the process, recorded as the second entry with no arguments.
    EXPECT_TRUE(relaunch({}));
    EXPECT_TRUE(fake.elevated_starts[1].arguments.isEmpty());

    // A failed elevation has to come back as false, not as an exception.
    fake.elevation_succeeds = false;
    EXPECT_FALSE(relaunch({QStringLiteral("--resume-connect")}));
}

TEST(WindowsUtils, OpenUrlTakesOnlyWebAddresses) {
    FakePlatform fake;
    ScopedPlatform scope(fake);
    for (const char* refused :
         {"file:///etc/passwd", "javascript:alert(1)", "JavaScript:alert(1)", "ftp://example.com/",
          "example.com", "", "http://", "data:text/html,<b>x</b>", "mailto:a@example.com"}) {
        EXPECT_THROW(windows_utils::open_url(QString::fromUtf8(refused)), std::invalid_argument) << refused;
    }
    // The refusal has to come before the platform is called, not just end in an exception.
    EXPECT_TRUE(fake.opened_urls.empty());

    windows_utils::open_url(QStringLiteral("https://example.com/ad?id=3&x=%20"));
    // The scheme is accepted in capitals and reads back as "http", because QUrl lower-cases it.
    windows_utils::open_url(QStringLiteral("HTTP://Example.com"));
    ASSERT_EQ(fake.opened_urls.size(), 2u);
    EXPECT_EQ(fake.opened_urls[0].toString(QUrl::FullyEncoded).toStdString(),
              "https://example.com/ad?id=3&x=%20");
    EXPECT_EQ(fake.opened_urls[1].scheme().toStdString(), "http");

    // An accepted address that the platform fails to open gives runtime_error, which callers can
    // tell apart from the invalid_argument of a refused one.
    fake.open_url_succeeds = false;
    EXPECT_THROW(windows_utils::open_url(QStringLiteral("https://example.com")), std::runtime_error);
}

TEST(WindowsUtils, ProxyResetLogsOneWarningPerFailureAndNeverThrows) {
    const struct {
        ProxyFailure failure;
        std::vector<std::string> expected;
    } cases[] = {
        {ProxyFailure::None, {}},
        {ProxyFailure::Change, {"Failed to clear system proxy: access denied"}},
        {ProxyFailure::Announce, {"Failed to refresh Internet settings after clearing proxy: access denied"}},
    };
    for (const Form form : BOTH_FORMS) {
        for (const auto& c : cases) {
            SCOPED_TRACE(name_of(form));
            // Fake and capture are new for each of the six runs (two forms, three cases), so the
            // count of 1 and the messages belong to one call. The scope is declared after the fake
            // and is therefore destroyed before it.
            FakePlatform fake;
            fake.proxy_reset_result = {c.failure, QStringLiteral("access denied")};
            ScopedPlatform scope(fake);
            LogCapture log(LOGGER);
            EXPECT_NO_THROW(clear_proxy(form));
            EXPECT_EQ(fake.proxy_reset_calls, 1);
            EXPECT_EQ(log.messages(spdlog::level::warn), c.expected);
        }
    }
}
