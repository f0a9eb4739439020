// Account usage checks: the schedule with its per-client jitter, the check itself, and the node resync that a
// high usage starts, bounded per program day.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "mossgate/constants.h"
#include "mossgate/controller.h"
#include "support/controller_harness.h"
#include "support/log_capture.h"
#include "support/signal_recorder.h"

using namespace mossgate;
using namespace mossgate::testsupport;
using namespace std::chrono_literals;
using nlohmann::ordered_json;

namespace {

// 2026-01-01 08:00:00 UTC+8, where the harness clock starts.
const Clock::WallTime START{std::chrono::seconds(1767225600)};

// One check emits the signal twice, even when the answer's number can't be read.
const QStringList CHECK = {"usage_changed", "usage_changed"};
// A node-only synchronisation while disconnected, then its follow-up check.
const QStringList RESYNC = {"sync_status_changed:syncing", "nodes_changed", "state_changed",
                            "sync_status_changed:success", "usage_changed", "usage_changed"};

// A vault with two nodes and the account "acc-1" (or none), the service ready for a node-only
// synchronisation, and a controller after preload.
AppController& usage_controller(ControllerHarness& harness, bool account = true) {
    // The service offers three nodes while the vault starts with two, so the node count later
    // shows whether a synchronisation ran.
    harness.prepare_sync(3, AppState());
    if (account) harness.write_vault_account();
    return harness.make_preloaded_controller();
}

}  // namespace

// The jitter is derived from a hash of the client id and the reference time, not drawn at random,
// so a client gets the same delay each time it asks about the same reference.
TEST(ControllerUsageSchedule, JitterIsFixedPerClientAndReference) {
    ControllerHarness harness;
    AppController& controller = harness.make_controller();
    const struct {
        const char* state_id;
        const char* vault_id;
        Clock::WallTime reference;
        int jitter;
    } cases[] = {
        // 2025-01-01T10:00:00+08:00 without any client id: "mossgate:..." hashes to 9908148b.
        {"", "", Clock::WallTime(std::chrono::seconds(1735696800)), 3},
        {"", "client-test", START, 1},
        {"state-id", "client-test", START, 0},
        // A fraction of a second is part of the seed, written with six digits.
        {"", "client-test", START + 500ms, 3},
    };
    for (const auto& c : cases) {
        // Both ids are set for each row because the controller is shared. With the same vault id
        // and time, the jitter changes from 1 to 0 once the state has an id, which shows that the
        // state's id takes precedence.
        controller.state.client_id = QString::fromLatin1(c.state_id);
        controller.vault.client_id = QString::fromLatin1(c.vault_id);
        EXPECT_EQ(controller._account_usage_jitter_minutes(c.reference), c.jitter)
            << c.state_id << c.vault_id;
        // Asking again must give the same number; a generator that advanced between calls would
        // make the due time wander.
        EXPECT_EQ(controller._account_usage_jitter_minutes(c.reference), c.jitter);
    }
}

// A check is due once the reference time plus ten minutes plus the jitter is reached, the boundary
// included. The reference is the last success if its time can be read, otherwise the last attempt;
// with neither, the check is due at once. For a success at 08:00 with jitter 1, 08:10:59 is too
// early and 08:11:00 is due.
TEST(ControllerUsageSchedule, DueAfterTheIntervalAndTheJitter) {
    const struct {
        const char* name;
        const char* fetched_at;
        const char* attempted_at;
        const char* state_id;
        bool account;
        std::chrono::microseconds now;  // after 08:00:00 UTC+8
        bool due;
    } cases[] = {
        {"no account: never", nullptr, nullptr, "", false, 0s, false},
        {"nothing stored: at once", nullptr, nullptr, "", true, 0s, true},
        // Jitter 1 for "client-test" at 08:00: due from 08:11:00.
        {"before interval and jitter", "2026-01-01T08:00:00+08:00", nullptr, "", true, 10min + 59s, false},
        {"exactly at interval and jitter", "2026-01-01T08:00:00+08:00", nullptr, "", true, 11min, true},
        {"stored in another zone", "2026-01-01T00:00:00Z", nullptr, "", true, 11min, true},
        {"a failed check does not move the reference", "2026-01-01T08:00:00+08:00",
         "2026-01-01T08:07:00+08:00", "", true, 11min, true},
        {"only an attempt", nullptr, "2026-01-01T08:00:00+08:00", "", true, 10min + 59s, false},
        // Jitter 0 at 08:05: due from 08:15:00.
        {"an unreadable success falls back to the attempt", "yesterday", "2026-01-01T08:05:00+08:00", "",
         true, 15min, true},
        {"unreadable success, attempt too recent", "yesterday", "2026-01-01T08:05:00+08:00", "", true,
         14min + 59s, false},
        // Jitter 3 with the fraction: due from 08:13:00.5.
        {"fraction before", "2026-01-01T08:00:00.5+08:00", nullptr, "", true, 13min, false},
        {"fraction after", "2026-01-01T08:00:00.5+08:00", nullptr, "", true, 13min + 500ms, true},
        // The state's client id comes first: jitter 0.
        {"state client id", "2026-01-01T08:00:00+08:00", nullptr, "state-id", true, 10min, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ControllerHarness harness;
        AppController& controller = usage_controller(harness, c.account);
        controller.state.client_id = QString::fromLatin1(c.state_id);
        controller.vault.client_id = QStringLiteral("client-test");
        // Times are stored as text, so an unreadable value such as "yesterday" can be put in
        // directly; a null pointer leaves the field as it was after preload.
        if (c.fetched_at) controller.state.account_usage_fetched_at = QString::fromLatin1(c.fetched_at);
        if (c.attempted_at)
            controller.state.account_usage_last_attempt_at = QString::fromLatin1(c.attempted_at);
        harness.clock.set_now(START + c.now);
        EXPECT_EQ(controller._account_usage_check_due(), c.due);

        // The scheduled check asks the service exactly when a check is due.
        run_to_completion(controller.maybe_check_usage_limit());
        // The harness is new for each row, so a count of zero also shows that preloading the
        // controller sends no usage request of its own.
        EXPECT_EQ(harness.service.count("/api/cloudflare-usage/acc-1"), c.due ? 1 : 0);
    }
}

TEST(ControllerUsageCheck, Answers) {
    const struct {
        const char* name;
        // A null pointer here becomes a JSON null, which is a member that is present; the
        // discarded value is needed to express an absent one.
        ordered_json usage;  // the answer's "usage"; a discarded value: no such member
        bool trigger_resync;
        std::optional<qint64> result;
        // Differs from the result only for unreadable text: the caller gets nothing, but the
        // earlier stored value 7 survives. A null or absent usage, by contrast, clears it.
        std::optional<qint64> stored;
        QStringList expected;
        // Only whether this pointer is null matters: null expects a successful check, anything
        // else a failed one.
        const char* error_prefix;
    } cases[] = {
        {"at the threshold", 80000, true, 80000, 80000, CHECK, nullptr},
        {"above the threshold resyncs", 80001, true, 80001, 80001, CHECK + RESYNC, nullptr},
        {"above, but no resync asked", 80001, false, 80001, 80001, CHECK, nullptr},
        {"null", nullptr, true, std::nullopt, std::nullopt, CHECK, nullptr},
        {"missing", ordered_json(ordered_json::value_t::discarded), true, std::nullopt, std::nullopt, CHECK,
         nullptr},
        {"number as text", " 123 ", true, 123, 123, CHECK, nullptr},
        {"a fraction is cut", 99.9, true, 99, 99, CHECK, nullptr},
        {"text that is no number", "abc", true, std::nullopt, 7, CHECK, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ControllerHarness harness;
        ordered_json answer = {{"synced_at", "2026-01-01T07:59:00+08:00"},
                               {"window_start", "2026-01-01T00:00:00+08:00"},
                               {"window_end", nullptr}};
        if (!c.usage.is_discarded()) answer["usage"] = c.usage;
        harness.service.set_usage(answer);
        AppController& controller = usage_controller(harness);
        // A recognisable earlier value, so that replacing it, clearing it and keeping it can be
        // told apart afterwards.
        controller.state.account_usage = 7;
        // Attached after preload, so startup signals don't enter the recorded sequence.
        SignalRecorder recorded(controller);
        LogCapture logs("mossgate.controller");

        const std::optional<qint64> result =
            run_to_completion(controller.fetch_account_usage(true, c.trigger_resync));

        EXPECT_EQ(result, c.result);
        EXPECT_EQ(joined(recorded.events()), joined(c.expected));
        // The flag must be cleared after a failure too, because while it is set further checks are
        // turned away.
        EXPECT_FALSE(controller.account_usage_fetching);
        const AppState saved = harness.saved_state();
        EXPECT_EQ(saved.account_usage, c.stored);
        // The attempt time is saved whether or not the answer could be used.
        EXPECT_EQ(saved.account_usage_last_attempt_at, QStringLiteral("2026-01-01T08:00:00+08:00"));
        const std::vector<std::string> warnings = logs.messages(spdlog::level::warn);
        if (c.error_prefix) {
            ASSERT_EQ(warnings.size(), 1u);
            // A search limited to position 0 works as a prefix test; the rest of the message is
            // left open.
            EXPECT_EQ(warnings[0].rfind("Backend usage check failed: ", 0), 0u) << warnings[0];
            EXPECT_TRUE(saved.account_usage_last_error.has_value());
            // With no success time saved, the schedule falls back to the attempt time, so a failed
            // check still delays the next one.
            EXPECT_FALSE(saved.account_usage_fetched_at.has_value());
        } else {
            EXPECT_TRUE(warnings.empty());
            EXPECT_FALSE(saved.account_usage_last_error.has_value());
            // The fetch time comes from the harness clock at 08:00, while the synchronisation time
            // a minute earlier is copied from the answer.
            EXPECT_EQ(saved.account_usage_fetched_at, QStringLiteral("2026-01-01T08:00:00+08:00"));
            EXPECT_EQ(saved.account_usage_synced_at, QStringLiteral("2026-01-01T07:59:00+08:00"));
            EXPECT_EQ(saved.account_usage_window_start, QStringLiteral("2026-01-01T00:00:00+08:00"));
            EXPECT_FALSE(saved.account_usage_window_end.has_value());
        }
        // The one above the threshold resynchronised once and checked again without a further resync.
        const bool resynced = c.expected.size() > CHECK.size();
        EXPECT_EQ(saved.usage_resync_count, resynced ? 1 : 0);
        EXPECT_EQ(harness.service.count("/api/cloudflare-usage/acc-1"), resynced ? 2 : 1);
        EXPECT_EQ(controller.nodes.size(), resynced ? 3u : 2u);
    }
}

TEST(ControllerUsageCheck, NothingToAskOrAlreadyAsking) {
    {
        SCOPED_TRACE("no account");
        ControllerHarness harness;
        AppController& controller = usage_controller(harness, false);
        SignalRecorder recorded(controller);
        EXPECT_EQ(run_to_completion(controller.fetch_account_usage(true, true)), std::nullopt);
        EXPECT_TRUE(recorded.events().isEmpty());
        // Without an account the check returns before recording an attempt, so the schedule is not
        // affected.
        EXPECT_FALSE(harness.saved_state().account_usage_last_attempt_at.has_value());
    }
    {
        SCOPED_TRACE("a forced check while one runs");
        ControllerHarness harness;
        ScriptedResponse slow = json_response(200, {{"usage", 5}});
        // The delay keeps the first request open long enough for the second call to overlap it.
        slow.delay_ms = 200;
        harness.service.set_response("/api/cloudflare-usage/acc-1", slow);
        AppController& controller = usage_controller(harness);
        controller.state.account_usage = 4;
        std::optional<qint64> first;
        bool first_done = false;
        // The inner lambda captures nothing and receives pointers as parameters, which are copied
        // into the coroutine frame. Captures would live in the temporary lambda object and dangle
        // after the first suspension. The variables pointed to must still outlive the coroutine.
        spawn_detached([&controller, &first, &first_done]() {
            return [](AppController* c, std::optional<qint64>* out, bool* done) -> QCoro::Task<> {
                auto checking = c->fetch_account_usage(true, true);
                *out = co_await std::move(checking);
                *done = true;
            }(&controller, &first, &first_done);
        });
        // Without this wait the second call could start first and send the request itself.
        ASSERT_TRUE(ControllerHarness::wait_until([&] { return controller.account_usage_fetching; }));
        // Even a forced call doesn't wait or send a second request: it returns the stored 4, while
        // the first call later yields 5.
        EXPECT_EQ(run_to_completion(controller.fetch_account_usage(true, true)), 4);
        ASSERT_TRUE(ControllerHarness::wait_until([&] { return first_done; }));
        EXPECT_EQ(first, 5);
        EXPECT_EQ(harness.service.count("/api/cloudflare-usage/acc-1"), 1);
    }
}

TEST(ControllerUsageResync, AtMostTheDailyLimit) {
    ControllerHarness harness;
    harness.service.set_usage({{"usage", 90000}});
    AppController& controller = usage_controller(harness);

    // Every forced check finds the usage high; each resync's own follow-up check asks for no further one.
    for (int i = 0; i < USAGE_RESYNC_DAILY_LIMIT + 2; ++i)
        run_to_completion(controller.fetch_account_usage(true));

    // One notice is shown per resync; the two checks beyond the limit still ask for the usage but
    // neither notify nor request nodes.
    EXPECT_EQ(harness.platform.notifications_shown.size(), std::size_t(USAGE_RESYNC_DAILY_LIMIT));
    EXPECT_EQ(harness.service.count("/api/nodes/request"), USAGE_RESYNC_DAILY_LIMIT);
    AppState saved = harness.saved_state();
    // The counter stops at the limit, so turned-away resyncs are not added to it.
    EXPECT_EQ(saved.usage_resync_count, USAGE_RESYNC_DAILY_LIMIT);
    EXPECT_EQ(saved.usage_resync_date, QStringLiteral("2026-01-01"));

    // The next program day (from 16:00 UTC) starts a new count.
    harness.clock.set_now(START + 16h);
    run_to_completion(controller.fetch_account_usage(true));
    saved = harness.saved_state();
    EXPECT_EQ(saved.usage_resync_count, 1);
    EXPECT_EQ(saved.usage_resync_date, QStringLiteral("2026-01-02"));
    EXPECT_EQ(harness.platform.notifications_shown.size(), std::size_t(USAGE_RESYNC_DAILY_LIMIT + 1));
}

TEST(ControllerUsageResync, WhileConnectedAndWhenItFails) {
    {
        SCOPED_TRACE("connected: down for the exchange, then up again");
        ControllerHarness harness;
        AppController& controller = usage_controller(harness);
        // Connecting before the recorder is attached keeps the signals of this first connection
        // out of the expected list.
        run_to_completion(controller.connect_selected());
        ASSERT_EQ(controller.connection_state, ConnectionState::CONNECTED);
        SignalRecorder recorded(controller);
        // Called directly, so no usage threshold is involved; the two usage signals at the end
        // belong to the follow-up check, which runs after the connection is back.
        run_to_completion(controller._resync_nodes_for_usage_limit());
        EXPECT_EQ(joined(recorded.events()),
                  joined({"sync_status_changed:syncing", "connection_changed:disconnected", "nodes_changed",
                          "state_changed", "sync_status_changed:success", "connection_changed:connecting",
                          "connection_changed:connected", "usage_changed", "usage_changed"}));
        EXPECT_EQ(harness.saved_state().usage_resync_count, 1);
    }
    {
        SCOPED_TRACE("a failed resync does not count; the notice was shown");
        ControllerHarness harness;
        harness.service.set_response("/api/nodes/request", json_response(500, {{"detail", "down"}}));
        AppController& controller = usage_controller(harness);
        controller.nodes.clear();  // nothing to proxy through: the direct failure stands
        SignalRecorder recorded(controller);
        // The failure reaches the caller as an exception, and no usage signal follows, so the
        // follow-up check is skipped.
        EXPECT_THROW(run_to_completion(controller._resync_nodes_for_usage_limit()), std::exception);
        EXPECT_EQ(joined(recorded.events()),
                  joined({"sync_status_changed:syncing", "sync_status_changed:failed"}));
        EXPECT_EQ(harness.platform.notifications_shown.size(), 1u);
        // The count rises only after a successful exchange, so a failed one doesn't use up the
        // day's allowance, although its notice has already been shown.
        EXPECT_EQ(controller.state.usage_resync_count, 0);
    }
}
