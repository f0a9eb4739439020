// Counting the proxy requests that the core reports, the traffic-rate limit and the personal daily quota.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <chrono>

#include "mossgate/controller.h"
#include "mossgate/time_utils.h"
#include "support/controller_harness.h"
#include "support/core_bursts.h"
#include "support/signal_recorder.h"

using namespace mossgate;
using namespace mossgate::testsupport;
using namespace std::chrono_literals;

namespace {

// Connected through the stand-in core.
AppController& connected_controller(ControllerHarness& harness) {
    AppController& controller = harness.make_loaded_controller();
    run_to_completion(controller.connect_selected());
    // ASSERT macros return void and cannot be used in a function that returns a value. The
    // exception fails the calling test instead.
    if (controller.connection_state != ConnectionState::CONNECTED) throw std::runtime_error("not connected");
    return controller;
}

// Connected as far as counting is concerned, without a core.
AppController& counting_controller(ControllerHarness& harness) {
    // Counting requires both a CONNECTED state and a monitored host. Setting the two by hand lets
    // tests call the counting methods directly, with no process output to wait for.
    AppController& controller = harness.make_loaded_controller();
    controller.connection_state = ConnectionState::CONNECTED;
    controller._monitored_node_host = QStringLiteral("n1.example");
    return controller;
}

}  // namespace

// A line counts when it holds both the proxy's outbound tag and a phrase for an outbound
// connection or packet connection. Letter case and the order of the parts do not matter, and
// colour codes around other words do no harm. One part alone is not enough, as the direct and
// "connection closed" rows show.
TEST(ControllerCounting, RecognisesProxyRequestLines) {
    const struct {
        const char* line;
        bool counted;
    } cases[] = {
        {"INFO[0002] [1 0ms] outbound/vless[proxy]: outbound connection to a.example:443", true},
        {"INFO[0002] outbound/vless[proxy]: outbound packet connection to 8.8.8.8:53", true},
        {"\x1b[36mINFO\x1b[0m[0002] OUTBOUND/VLESS[Proxy]: Outbound Connection To a.example:443", true},
        // No order between the two parts.
        {"outbound connection to a.example:443 via outbound/vless[proxy]", true},
        {"INFO[0002] outbound/direct[direct]: outbound connection to a.example:443", false},
        {"INFO[0002] outbound/vless[other]: outbound connection to a.example:443", false},
        {"INFO[0002] outbound/vless[proxy]: connection closed", false},
        {"INFO[0002] inbound/mixed[mixed-in]: inbound connection to a.example:443", false},
        {"", false},
    };
    for (const auto& c : cases) {
        // The line is printed on failure, since the rows have no names.
        EXPECT_EQ(AppController::_is_proxy_request_log(QString::fromUtf8(c.line)), c.counted) << c.line;
    }
}

// Lines pass through the real path here, from the core's output to the counter, with unrelated
// traffic mixed in.
TEST(ControllerCounting, CountsOnlyTheProxyOutboundLinesOfTheCore) {
    ControllerHarness harness;
    CoreBursts core(harness.temp.path());
    AppController& controller = connected_controller(harness);

    core.burst({
        "INFO[0002] [7 0ms] outbound/direct[direct]: outbound connection to cn.example:443",
        "INFO[0002] [8 0ms] outbound/direct[direct]: outbound packet connection to 223.5.5.5:53",
        "INFO[0002] [9 0ms] inbound/mixed[mixed-in]: inbound connection from 127.0.0.1:50000",
        "INFO[0002] [9 0ms] outbound/vless[proxy]: outbound packet connection to 8.8.8.8:53",
        "INFO[0002] [9 2ms] dns: exchanged a.example A 1.2.3.4",
        CoreBursts::proxy_line(1),
    });
    // The lines of one stream are counted in their order: the last one counted means all were seen.
    ASSERT_TRUE(ControllerHarness::wait_until([&] { return controller.state.personal_usage_count >= 2; }));
    // Lets any further count that is already queued arrive, so that the exact comparison can catch
    // a surplus. The wait above accepts 2 or more for the same reason.
    QCoreApplication::processEvents();
    EXPECT_EQ(controller.state.personal_usage_count, 2);
    // Each counted request also leaves one time reading, which the rate limits are worked out
    // from.
    EXPECT_EQ(controller._proxy_request_timestamps.size(), 2u);
    EXPECT_EQ(controller.connection_state, ConnectionState::CONNECTED);
}

// Two limits apply to the same readings: more than 106 requests in one second, or more than 1000
// in one minute. Crossing either one starts a 60-second cool-down, saves it, notifies the user and
// disconnects.
TEST(ControllerCounting, ABurstAboveTheRateLimitsStartsTheCoolDownAndDisconnects) {
    struct Burst {
        int lines;
        std::chrono::seconds after;  // time passed before the burst
    };
    const struct {
        const char* name;
        // In the first row 106 requests are still allowed and one more at the same clock reading
        // makes 107. In the second, ten bursts of 100 spread over 9 × 6 = 54 seconds make 1000,
        // with at most 100 in any second, so the last line can cross just the minute limit.
        std::vector<Burst> bursts;  // the last one crosses a limit
    } cases[] = {
        {"107 within one second", {{106, 0s}, {1, 0s}}},
        {"1001 within one minute",
         {{100, 0s},
          {100, 6s},
          {100, 6s},
          {100, 6s},
          {100, 6s},
          {100, 6s},
          {100, 6s},
          {100, 6s},
          {100, 6s},
          {100, 6s},
          {1, 0s}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ControllerHarness harness;
        CoreBursts core(harness.temp.path());
        AppController& controller = connected_controller(harness);
        SignalRecorder recorder(controller);
        qint64 sent = 0;
        for (const Burst& burst : c.bursts) {
            // The test clock moves between bursts, after the previous lines have been counted.
            // Advancing it earlier would give late lines the wrong time.
            harness.clock.advance(burst.after);
            core.burst(CoreBursts::proxy_lines(burst.lines));
            sent += burst.lines;
            // Waiting for the running total ensures that the whole burst was recorded at the
            // current clock reading.
            ASSERT_TRUE(
                ControllerHarness::wait_until([&] { return controller.state.personal_usage_count == sent; }));
            // Comparing addresses singles out the last burst. Those before it must leave the
            // connection up, which pins the limit exactly.
            if (&burst != &c.bursts.back())
                ASSERT_EQ(controller.connection_state, ConnectionState::CONNECTED);
        }
        // The count changes before the disconnect has finished, so the end of the connection is
        // awaited separately.
        ASSERT_TRUE(ControllerHarness::wait_until(
            [&] { return controller.connection_state == ConnectionState::DISCONNECTED; }));

        // The clock has stood still since the last burst, so the expected end can be computed
        // exactly.
        const QString until = format_cst_timestamp(harness.clock.now() + 60s);
        EXPECT_EQ(controller.state.traffic_rate_limited_until, until);
        // The readings are dropped with the activation. If they stayed, requests from before the
        // cool-down could weigh on the next connection.
        EXPECT_TRUE(controller._proxy_request_timestamps.empty());
        EXPECT_TRUE(harness.running_cores().empty());
        const AppState saved = harness.saved_state();
        EXPECT_EQ(saved.traffic_rate_limited_until, until);
        EXPECT_EQ(saved.personal_usage_count, sent);
        ASSERT_EQ(harness.platform.notifications_shown.size(), 1u);
        EXPECT_EQ(harness.platform.notifications_shown[0].title, "Mossgate");
        EXPECT_EQ(harness.platform.notifications_shown[0].message,
                  controller.text(QStringLiteral("toast.traffic_rate_limited")));
        const QStringList events = recorder.events();
        // Earlier events depend on how the bursts were counted, so just the last three are fixed.
        // Checking the size first keeps the start index below from going negative.
        ASSERT_GE(events.size(), 3);
        EXPECT_EQ(events.mid(events.size() - 3),
                  (QStringList{"traffic_quota_changed", "traffic_quota_changed",
                               "connection_changed:disconnected"}));

        // Connecting is refused until the cool-down has passed; the first refresh after it clears the end.
        recorder.clear();
        // The refusal shows as a lone quota signal, with no "connecting" before it.
        run_to_completion(controller.connect_selected());
        EXPECT_EQ(recorder.take(), QStringList{"traffic_quota_changed"});
        EXPECT_EQ(controller.rate_limit_remaining_seconds(), 60);
        // At exactly 60 seconds the cool-down is already over, so the end itself is not part of
        // the blocked time.
        harness.clock.advance(60s);
        run_to_completion(controller.connect_selected());
        // The expired end is cleared and announced before the connection attempt begins.
        EXPECT_EQ(recorder.take(), (QStringList{"traffic_quota_changed", "connection_changed:connecting",
                                                "connection_changed:connected"}));
        EXPECT_EQ(controller.state.traffic_rate_limited_until, std::nullopt);
    }
}

// Each row takes a controller that would count and breaks one condition. The call must then have
// no effect at all: no count, no time reading, no unsaved mark, no signal and no notification.
TEST(ControllerCounting, NothingIsCountedOutsideAConnectionOrUnderALimit) {
    const struct {
        const char* name;
        std::function<void(ControllerHarness&, AppController&)> arrange;
    } cases[] = {
        {"connecting",
         [](ControllerHarness&, AppController& c) { c.connection_state = ConnectionState::CONNECTING; }},
        {"disconnected",
         [](ControllerHarness&, AppController& c) { c.connection_state = ConnectionState::DISCONNECTED; }},
        {"error", [](ControllerHarness&, AppController& c) { c.connection_state = ConnectionState::ERROR; }},
        {"no monitored node", [](ControllerHarness&, AppController& c) { c._monitored_node_host.clear(); }},
        {"cool-down",
         [](ControllerHarness& h, AppController& c) {
             c.state.traffic_rate_limited_until = format_cst_timestamp(h.clock.now() + 30s);
         }},
        {"quota blocks",
         [](ControllerHarness& h, AppController& c) {
             // This is the state just after the quota was crossed: one request above 8000, with
             // the moment of crossing recorded.
             c.state.personal_usage_count = 8001;
             c.state.personal_quota_exceeded_at = format_cst_timestamp(h.clock.now());
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ControllerHarness harness;
        AppController& controller = counting_controller(harness);
        // Two readings placed beforehand show that a refused call neither adds to the list nor
        // trims it.
        controller._proxy_request_timestamps = {1.0, 2.0};
        c.arrange(harness, controller);
        // Read after the arrangement, because the quota row sets the count itself.
        const qint64 count = controller.state.personal_usage_count;
        SignalRecorder recorder(controller);

        controller._record_proxy_request_from_log();

        EXPECT_EQ(controller.state.personal_usage_count, count);
        EXPECT_EQ(controller._proxy_request_timestamps, (std::deque<double>{1.0, 2.0}));
        EXPECT_FALSE(controller._personal_usage_dirty);
        EXPECT_TRUE(recorder.events().isEmpty());
        EXPECT_TRUE(harness.platform.notifications_shown.empty());
    }
}

// A reading is dropped once it is more than 60 seconds old, not when it reaches 60.
TEST(ControllerCounting, TheMinuteWindowKeepsAReadingExactlySixtySecondsOld) {
    ControllerHarness harness;
    AppController& controller = counting_controller(harness);
    const double start = harness.clock.monotonic();

    controller._record_proxy_request_from_log();
    harness.clock.advance(60s);
    controller._record_proxy_request_from_log();
    EXPECT_EQ(controller._proxy_request_timestamps, (std::deque<double>{start, start + 60}));

    // The first reading is now 60.000001 seconds old and goes. The second stays and the new one
    // joins it, which again makes two.
    harness.clock.advance(1us);
    controller._record_proxy_request_from_log();
    EXPECT_EQ(controller._proxy_request_timestamps.size(), 2u);
    EXPECT_EQ(controller._proxy_request_timestamps.front(), start + 60);
    // Trimming the window does not touch the daily count, which includes all three requests.
    EXPECT_EQ(controller.state.personal_usage_count, 3);
}

// Activation would set an end 60 seconds from now, but the stored one is 90 seconds away. The
// later end wins, and the call leaves everything else alone too, including the connection.
TEST(ControllerCounting, ALongerCoolDownIsNeverShortened) {
    ControllerHarness harness;
    AppController& controller = counting_controller(harness);
    const QString stored = format_cst_timestamp(harness.clock.now() + 90s);
    controller.state.traffic_rate_limited_until = stored;
    // One reading is enough to reveal whether the list was cleared.
    controller._proxy_request_timestamps = {1.0};
    SignalRecorder recorder(controller);

    controller._activate_rate_limit();

    EXPECT_EQ(controller.state.traffic_rate_limited_until, stored);
    EXPECT_EQ(controller._proxy_request_timestamps.size(), 1u);
    EXPECT_TRUE(recorder.events().isEmpty());
    EXPECT_TRUE(harness.platform.notifications_shown.empty());
    EXPECT_EQ(controller.connection_state, ConnectionState::CONNECTED);
}

// The controller has to know which thread's loop does the counting before it can accept output.
TEST(ControllerCounting, LinesAreDroppedUntilALoopIsKnown) {
    ControllerHarness harness;
    AppController& controller = counting_controller(harness);
    controller._event_loop = nullptr;
    const QString line = CoreBursts::proxy_line(1);

    controller._handle_singbox_output(line);
    EXPECT_EQ(controller.state.personal_usage_count, 0);

    // With the current thread as the loop's thread, the line is counted within the call, so no
    // event processing is needed before the check.
    controller._event_loop = QThread::currentThread();
    controller._handle_singbox_output(line);
    // The result is 1, not 2: the earlier line was discarded, not kept for later.
    EXPECT_EQ(controller.state.personal_usage_count, 1);
}

// The limit is 8000 requests in a usage day, and request 8001 is the one that blocks. The block
// can end in two ways, and both must leave a controller that connects, counts from zero and can
// hit the limit again.
TEST(ControllerQuota, TheRequestAboveTheDailyLimitDisconnectsAndBlocksUntilReleased) {
    // The user may reset ten minutes after the hit, while a new usage day releases the block
    // without a reset.
    enum class Release { ByUserAfterTheWait, ByANewUsageDay };
    for (const Release release : {Release::ByUserAfterTheWait, Release::ByANewUsageDay}) {
        SCOPED_TRACE(release == Release::ByUserAfterTheWait ? "reset by the user" : "new usage day");
        ControllerHarness harness;
        CoreBursts core(harness.temp.path());
        // 10:00 in UTC+8: the usage day began two hours ago.
        harness.clock.set_now(at("2026-03-05T10:00:00+08:00"));
        AppState stored;
        // The stored day has to match the clock's usage day. With another day the count would
        // start again from zero and the limit would be out of reach.
        stored.personal_usage_day = QStringLiteral("2026-03-05");
        // One request brings this to 8000, which is still allowed, and the next to 8001, which is
        // not.
        stored.personal_usage_count = 7999;
        // Written before the controller is made, because the controller loads the file.
        harness.write_state(stored);
        AppController& controller = connected_controller(harness);
        SignalRecorder recorder(controller);

        core.burst({CoreBursts::proxy_line(1)});
        ASSERT_TRUE(
            ControllerHarness::wait_until([&] { return controller.state.personal_usage_count == 8000; }));
        EXPECT_EQ(controller.connection_state, ConnectionState::CONNECTED);
        EXPECT_TRUE(harness.platform.notifications_shown.empty());
        // Drops the signals of the permitted request, so that the next list starts with the one
        // that crosses the limit.
        recorder.clear();

        // Both lines are sent together, so the second is handled when the block is already in
        // place.
        core.burst({CoreBursts::proxy_line(2), CoreBursts::proxy_line(3)});
        ASSERT_TRUE(ControllerHarness::wait_until(
            [&] { return controller.connection_state == ConnectionState::DISCONNECTED; }));
        // The second line came during the block: not counted.
        EXPECT_EQ(controller.state.personal_usage_count, 8001);
        // The alert carries the full wait of ten minutes and comes before the disconnect is
        // announced.
        EXPECT_EQ(recorder.take(), (QStringList{"traffic_quota_changed", "traffic_quota_changed",
                                                "personal_quota_alert:" + wait_text(controller, "10:00"),
                                                "connection_changed:disconnected"}));
        EXPECT_EQ(controller.state.personal_quota_exceeded_at, "2026-03-05T10:00:00+08:00");
        const AppState saved = harness.saved_state();
        EXPECT_EQ(saved.personal_usage_count, 8001);
        EXPECT_EQ(saved.personal_quota_exceeded_at, "2026-03-05T10:00:00+08:00");
        ASSERT_EQ(harness.platform.notifications_shown.size(), 1u);
        EXPECT_EQ(harness.platform.notifications_shown[0].message,
                  controller.text(QStringLiteral("toast.personal_quota_exceeded")));

        // Blocked: connecting is refused with the alert, and the user may not reset yet.
        harness.clock.advance(4min + 30s);
        // After 4:30 of the ten minutes, 05:30 remain. Connecting and resetting are both turned
        // down with the same alert.
        run_to_completion(controller.connect_selected());
        controller.reset_personal_usage_quota();
        EXPECT_EQ(recorder.take(), (QStringList{"personal_quota_alert:" + wait_text(controller, "05:30"),
                                                "personal_quota_alert:" + wait_text(controller, "05:30")}));
        EXPECT_EQ(controller.state.personal_usage_count, 8001);
        EXPECT_TRUE(harness.running_cores().empty());

        if (release == Release::ByUserAfterTheWait) {
            // 4:30 plus 5:29 is 9:59, one second short, so the reset is still refused. The next
            // second completes the wait, and the reset is then allowed at exactly ten minutes.
            harness.clock.advance(5min + 29s);
            controller.reset_personal_usage_quota();
            EXPECT_EQ(recorder.take(), QStringList{"personal_quota_alert:" + wait_text(controller, "00:01")});
            harness.clock.advance(1s);
            // The message changes as soon as the wait is over, before any reset has been made.
            EXPECT_EQ(controller.personal_quota_message(),
                      controller.text(QStringLiteral("quota.daily_exceeded.ready")));
            controller.reset_personal_usage_quota();
            EXPECT_EQ(recorder.take(), QStringList{"traffic_quota_changed"});
            // The reset writes the file at once, so a restart would not bring the block back.
            EXPECT_EQ(harness.saved_state().personal_usage_count, 0);
            EXPECT_EQ(harness.saved_state().personal_quota_exceeded_at, std::nullopt);
        } else {
            // 08:00 in UTC+8 the next morning.
            harness.clock.set_now(at("2026-03-06T08:00:00+08:00"));
        }
        // In the new-day case nothing has been reset yet. Connecting itself notices the new usage
        // day, clears the count and the block, and then goes ahead.
        run_to_completion(controller.connect_selected());
        EXPECT_EQ(controller.connection_state, ConnectionState::CONNECTED);
        EXPECT_EQ(controller.state.personal_usage_count, 0);
        EXPECT_EQ(controller.state.personal_quota_exceeded_at, std::nullopt);

        // After a release, the next hit is a first hit again.
        controller.state.personal_usage_count = 8000;
        // One line takes the count from 8000 to 8001 and crosses the limit again.
        core.burst({CoreBursts::proxy_line(4)});
        ASSERT_TRUE(ControllerHarness::wait_until(
            [&] { return controller.connection_state == ConnectionState::DISCONNECTED; }));
        // The first hit gave one notification and this one gives the second, so a release also
        // re-arms the notification.
        EXPECT_EQ(harness.platform.notifications_shown.size(), 2u);
    }
}

// Hours appear from 3600 seconds on and are not capped: 360000 / 3600 gives 100 hours. Below that
// just minutes and seconds are shown, so 3599 is 59:59, and a negative rest reads as 00:00. For
// example, 3661 = 3600 + 60 + 1 becomes 01:01:01.
TEST(ControllerQuota, CountdownTexts) {
    const struct {
        qint64 seconds;
        const char* text;
    } cases[] = {
        {0, "00:00"},       {59, "00:59"},      {61, "01:01"},         {600, "10:00"}, {3599, "59:59"},
        {3600, "01:00:00"}, {3661, "01:01:01"}, {360000, "100:00:00"}, {-5, "00:00"},  {86399, "23:59:59"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AppController::format_countdown(c.seconds), QString::fromLatin1(c.text)) << c.seconds;
    }
}
