// The bookkeeping of the traffic-rate limit and the personal quota, and the controller's stored times.
#include <gtest/gtest.h>

#include <QFile>
#include <chrono>

#include "mossgate/controller.h"
#include "mossgate/time_utils.h"
#include "support/controller_harness.h"
#include "support/signal_recorder.h"

using namespace mossgate;
using namespace mossgate::testsupport;
using namespace std::chrono_literals;

// A text with Z or an offset keeps it, and one without an offset counts as +08:00. All three texts
// here name the same instant, 02:00 UTC.
TEST(ControllerTimeStamps, ReadStoredTimesLeniently) {
    EXPECT_EQ(AppController::_parse_state_datetime(QStringLiteral("2025-01-01T02:00:00Z")),
              at("2025-01-01T10:00:00+08:00"));
    EXPECT_EQ(AppController::_parse_state_datetime(QStringLiteral("2025-01-01T10:00:00")),
              at("2025-01-01T10:00:00+08:00"));
    EXPECT_EQ(AppController::_parse_state_datetime(QStringLiteral("2025-01-01T10:00:00+08:00")),
              at("2025-01-01T02:00:00+00:00"));
    // Absent, empty and non-date texts all give nullopt, not an error.
    for (const std::optional<QString>& unreadable :
         {std::optional<QString>(), std::optional<QString>(""), std::optional<QString>("tomorrow")}) {
        EXPECT_EQ(AppController::_parse_state_datetime(unreadable), std::nullopt);
    }
}

// The usage day is the +08:00 calendar date of the moment eight hours earlier, which is also the
// UTC date. So 07:00 on 1 March still counts for 28 February, and 00:30 on 1 January for 31
// December of the year before.
TEST(ControllerLimits, UsageDayBeginsAt0800) {
    const struct {
        const char* now;
        const char* day;
    } cases[] = {
        {"2026-03-05T07:59:59+08:00", "2026-03-04"}, {"2026-03-05T08:00:00+08:00", "2026-03-05"},
        {"2026-03-01T07:00:00+08:00", "2026-02-28"}, {"2026-01-01T00:30:00+08:00", "2025-12-31"},
        {"2026-03-05T23:59:59+08:00", "2026-03-05"},
    };
    ControllerHarness harness;
    AppController& controller = harness.make_controller();
    for (const auto& c : cases) {
        harness.clock.set_now(at(c.now));
        EXPECT_EQ(controller._current_personal_usage_day(), c.day) << c.now;
    }
    // One microsecond before 08:00 is still the old day, so the time must not be rounded up first.
    harness.clock.set_now(at("2026-03-05T07:59:59+08:00") + 999999us);
    EXPECT_EQ(controller._current_personal_usage_day(), "2026-03-04");
}

// The expected values drop what is below a millisecond, then round up to whole seconds: 1,000,500
// us is 1000 ms and gives 1, 1,001,000 us is 1001 ms and gives 2, 500 us is 0 ms and gives 0. An
// end already passed gives 0.
TEST(ControllerLimits, RemainingSecondsRoundUpButNotBelowZero) {
    const struct {
        std::chrono::microseconds ahead;
        qint64 seconds;
    } cases[] = {
        {59'500'000us, 60}, {60s, 60}, {1'000'500us, 1}, {1'001'000us, 2}, {500us, 0}, {0us, 0}, {-5s, 0},
    };
    ControllerHarness harness;
    AppController& controller = harness.make_controller();
    const QString end = QStringLiteral("2026-01-01T10:00:00+08:00");
    for (const auto& c : cases) {
        harness.clock.set_now(at("2026-01-01T10:00:00+08:00") - c.ahead);
        controller.state.traffic_rate_limited_until = end;
        EXPECT_EQ(controller.rate_limit_remaining_seconds(), c.seconds) << c.ahead.count();
        // The flag follows the rounded seconds, so with 500 us left the limit already counts as
        // over.
        EXPECT_EQ(controller.is_rate_limited(), c.seconds > 0) << c.ahead.count();
        // The quota's wait counts from the hit plus ten minutes the same way.
        controller.state.personal_quota_exceeded_at = QStringLiteral("2026-01-01T09:50:00+08:00");
        EXPECT_EQ(controller.personal_quota_reset_remaining_seconds(), c.seconds) << c.ahead.count();
    }
    // An end that cannot be read counts as no wait. Whether the quota blocks is decided without
    // this reading.
    for (const OptionalText& unreadable : {OptionalText(), OptionalText(""), OptionalText("soon")}) {
        controller.state.traffic_rate_limited_until = unreadable;
        controller.state.personal_quota_exceeded_at = unreadable;
        EXPECT_EQ(controller.rate_limit_remaining_seconds(), 0);
        EXPECT_FALSE(controller.is_rate_limited());
        EXPECT_EQ(controller.personal_quota_reset_remaining_seconds(), 0);
    }
}

// The rows fit a harness clock that starts within the first second after 08:00 on 1 January 2026
// in +08:00: an end at 08:00:00 is over, one at 08:00:01 still runs. The two changes are
// independent, so a new day does not cut short a cool-down that ends at 08:00:30.
TEST(ControllerLimits, RefreshAppliesANewDayAndAnExpiredCooldown) {
    const struct {
        const char* name;
        const char* usage_day;  // nullptr: none stored
        const char* limited_until;
        bool changed;
        const char* limited_after;
    } cases[] = {
        {"first start", nullptr, nullptr, true, nullptr},
        {"nothing to do", "2026-01-01", nullptr, false, nullptr},
        {"new usage day", "2025-12-31", "2026-01-01T08:00:30+08:00", true, "2026-01-01T08:00:30+08:00"},
        {"cool-down ends at its time", "2026-01-01", "2026-01-01T08:00:00+08:00", true, nullptr},
        {"cool-down still runs", "2026-01-01", "2026-01-01T08:00:01+08:00", false,
         "2026-01-01T08:00:01+08:00"},
        {"unreadable end stays", "2026-01-01", "later", false, "later"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ControllerHarness harness;
        AppController& controller = harness.make_controller();
        AppState& state = controller.state;
        if (c.usage_day) state.personal_usage_day = QString::fromLatin1(c.usage_day);
        if (c.limited_until) state.traffic_rate_limited_until = QString::fromLatin1(c.limited_until);
        state.personal_usage_count = 8001;
        state.personal_quota_exceeded_at = QStringLiteral("2026-01-01T07:00:00+08:00");
        controller._proxy_request_timestamps = {1.0, 2.0};
        controller._personal_usage_dirty = true;
        // A missing day counts as a new one, so the first start resets the counters too.
        const bool new_day = c.usage_day == nullptr || QString(c.usage_day) != "2026-01-01";
        SignalRecorder recorder(controller);

        controller.refresh_traffic_limits();

        EXPECT_EQ(recorder.events(), c.changed ? QStringList{"traffic_quota_changed"} : QStringList{});
        EXPECT_EQ(harness.state_file_exists(), c.changed);
        EXPECT_EQ(state.personal_usage_day, "2026-01-01");
        EXPECT_EQ(state.personal_usage_count, new_day ? 0 : 8001);
        EXPECT_EQ(state.personal_quota_exceeded_at.has_value(), !new_day);
        // An expired cool-down alone keeps the request times; here they go only with the old day.
        EXPECT_EQ(controller._proxy_request_timestamps.empty(), new_day);
        // In the row where the cool-down ends, the file is written yet the flag stays set: the
        // refresh clears it only on a new day.
        EXPECT_EQ(controller._personal_usage_dirty, !new_day);
        EXPECT_EQ(state.traffic_rate_limited_until.to_optional(),
                  c.limited_after ? std::optional<QString>(c.limited_after) : std::nullopt);
        if (c.changed) EXPECT_EQ(harness.saved_state(), state);
    }
}

// Blocking needs a stored hit time and a count above 8000, both within the current usage day.
TEST(ControllerLimits, QuotaBlocksUntilTheNextUsageDayWithoutSaving) {
    ControllerHarness harness;
    AppController& controller = harness.make_controller();
    AppState& state = controller.state;
    state.personal_usage_day = QStringLiteral("2026-01-01");
    state.personal_usage_count = 8001;
    state.personal_quota_exceeded_at = QStringLiteral("2026-01-01T09:00:00+08:00");
    EXPECT_TRUE(controller.is_personal_quota_blocked());

    // The stored text itself decides, not its reading.
    state.personal_quota_exceeded_at = QStringLiteral("unreadable");
    EXPECT_TRUE(controller.is_personal_quota_blocked());
    state.personal_quota_exceeded_at = QStringLiteral("");
    EXPECT_FALSE(controller.is_personal_quota_blocked());
    state.personal_quota_exceeded_at = QStringLiteral("2026-01-01T09:00:00+08:00");
    // 8000 requests are still within the quota even with a hit time stored; 8001 is the first
    // count that blocks.
    state.personal_usage_count = 8000;
    EXPECT_FALSE(controller.is_personal_quota_blocked());
    state.personal_usage_count = 8001;

    // The next morning the quota is open again; the roll-over stays in memory.
    harness.clock.set_now(at("2026-01-02T08:00:00+08:00"));
    SignalRecorder recorder(controller);
    // The query itself rolls the day over, so calling it can reset the counter. It neither saves
    // nor signals, which leaves the new day to some later save.
    EXPECT_FALSE(controller.is_personal_quota_blocked());
    EXPECT_EQ(state.personal_usage_day, "2026-01-02");
    EXPECT_EQ(state.personal_usage_count, 0);
    EXPECT_FALSE(harness.state_file_exists());
    // The refresh then finds the day current and has nothing to save.
    controller.refresh_traffic_limits();
    EXPECT_FALSE(harness.state_file_exists());
    EXPECT_TRUE(recorder.events().isEmpty());
}

// An unsaved count is written when forced, when it is a multiple of 20, or once five seconds have
// passed; with nothing unsaved, even force does nothing. 41 leaves a remainder of 1, so only time
// or force saves it, while -20 % 20 is 0 in C++.
TEST(ControllerLimits, CounterSavesAreThrottled) {
    const struct {
        const char* name;
        bool dirty;
        qint64 count;
        double seconds_since_save;
        bool force;
        bool saved;
    } cases[] = {
        {"nothing unsaved, even forced", false, 40, 60.0, true, false},
        {"every 20th request", true, 40, 0.1, false, true},
        {"between the 20th within five seconds", true, 41, 4.9, false, false},
        {"five seconds after the last save", true, 41, 5.0, false, true},
        {"forced", true, 41, 0.0, true, true},
        {"negative counter multiple of 20", true, -20, 0.0, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ControllerHarness harness;
        AppController& controller = harness.make_controller();
        controller.state.personal_usage_count = c.count;
        controller._personal_usage_dirty = c.dirty;
        // Taken before the clock advances, so the gap the method sees is the row's own number of
        // seconds.
        controller._last_personal_usage_save_monotonic = harness.clock.monotonic();
        harness.clock.advance(std::chrono::microseconds(static_cast<qint64>(c.seconds_since_save * 1e6)));
        SignalRecorder recorder(controller);

        controller._save_personal_usage_if_dirty(c.force);

        EXPECT_EQ(harness.state_file_exists(), c.saved);
        EXPECT_EQ(recorder.events(), c.saved ? QStringList{"traffic_quota_changed"} : QStringList{});
        // A skipped save must leave the flag set, or later calls would find nothing to write.
        EXPECT_EQ(controller._personal_usage_dirty, c.dirty && !c.saved);
        if (c.saved) {
            EXPECT_EQ(harness.saved_state().personal_usage_count, c.count);
            EXPECT_EQ(controller._last_personal_usage_save_monotonic, harness.clock.monotonic());
        }
    }
}

TEST(ControllerLimits, FirstUnforcedSaveAfterStartWaitsForFiveSecondsOfTheMonotonicClock) {
    ControllerHarness harness;
    AppController& controller = harness.make_controller();
    controller._personal_usage_dirty = true;
    // 3 is no multiple of 20 and the call is not forced, so only the elapsed time can cause this
    // save.
    controller.state.personal_usage_count = 3;
    // The reading of the last save starts at 0.0; the harness clock reads far beyond five seconds.
    ASSERT_GE(harness.clock.monotonic(), 5.0);
    controller._save_personal_usage_if_dirty();
    EXPECT_TRUE(harness.state_file_exists());
}
