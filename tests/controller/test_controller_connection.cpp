// Disconnect and the daily rule-set task.
#include <gtest/gtest.h>

#include "mossgate/controller.h"
#include "support/controller_harness.h"
#include "support/log_capture.h"
#include "support/signal_recorder.h"

using namespace mossgate;
using namespace mossgate::testsupport;

namespace {

// The rule-set task asks for this file first. While it is held back, no request for the geoip file
// goes out, which the disconnect test relies on.
const QByteArray GEOSITE_PATH = "/rules/geosite-cn.srs";
const QByteArray GEOIP_PATH = "/rules/geoip-cn.srs";

// The task treats status 200 as a good download. The table below passes 500 to make both downloads
// fail with the same body.
ScriptedResponse rule_set(const QByteArray& body, int status = 200) {
    ScriptedResponse response;
    response.status = status;
    response.body = body;
    response.content_type = "application/octet-stream";
    return response;
}

// An answer that never comes: the download waits until it is cancelled.
ScriptedResponse held() {
    ScriptedResponse response;
    response.hold = true;
    return response;
}

}  // namespace

// Whatever state it starts in, disconnect() must end in the same place: no core, no monitored
// host, system proxy reset once, counter saved and rule-set task cancelled. The rows differ in
// which signals come out, in what order, and whether the core still runs at the announcement.
TEST(ControllerDisconnect, FromEachState) {
    // The first three fields are the situation before the call. A dirty counter means requests
    // were counted but not yet written to the state file, so disconnect() has something to save.
    const struct {
        ConnectionState from;
        bool core_running;
        bool counter_dirty;
        QStringList expected;
        // Whether the core still ran when "disconnected" was announced.
        bool running_at_announcement;
    } cases[] = {
        {ConnectionState::DISCONNECTED, false, false, {"connection_changed:disconnected"}, false},
        {ConnectionState::CONNECTING, false, false, {"connection_changed:disconnected"}, false},
        {ConnectionState::CONNECTED, true, false, {"connection_changed:disconnected"}, false},
        // The counter's save announces itself before the state does.
        {ConnectionState::CONNECTED,
         true,
         true,
         {"traffic_quota_changed", "connection_changed:disconnected"},
         false},
        // A failed connection is reported down at once, before its core stops, and only once.
        {ConnectionState::ERROR,
         true,
         true,
         {"connection_changed:disconnected", "traffic_quota_changed"},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(text_of(c.from).toStdString());
        ControllerHarness harness;
        // Holding the first download keeps the task in flight for the whole test, so cancellation
        // is what ends it.
        harness.service.set_response(GEOSITE_PATH, held());
        AppController& controller = harness.make_controller();
        // A fatal assertion inside a helper returns from that helper alone. The wrapper makes it
        // end this test too.
        if (c.core_running) ASSERT_NO_FATAL_FAILURE(start_core(harness));
        controller.connection_state = c.from;
        // A recognisable number, looked up again in the saved file at the end.
        controller.state.personal_usage_count = 41;
        controller._personal_usage_dirty = c.counter_dirty;
        // A rule-set download in flight, as a connection leaves it.
        controller.connection_state = ConnectionState::CONNECTED;
        // The task checks the connection when it first runs and gives up unless it is CONNECTED.
        // That is why the state is CONNECTED here and goes back to the row's value once the
        // request has arrived.
        controller._schedule_ruleset_update_task();
        // disconnect() empties the controller's field, so the test keeps its own handle to look at
        // the token and at completion afterwards.
        const KeptTask ruleset = controller._ruleset_update_task;
        // The request at the service proves that the task is past its connection check. Changing
        // the state earlier would make it end without a download.
        ASSERT_TRUE(ControllerHarness::wait_until([&] { return harness.service.count(GEOSITE_PATH) == 1; }));
        controller.connection_state = c.from;
        bool running_at_announcement = false;
        // A lambda connected without a context object runs inside the emit itself, so this samples
        // the core at the very moment of the announcement, not after disconnect() has finished.
        QObject::connect(&controller, &AppController::connection_changed,
                         [&] { running_at_announcement = controller.singbox.is_running(); });
        // Created after the setup, so that the list holds just what disconnect() emits.
        SignalRecorder recorder(controller);

        run_to_completion(controller.disconnect());

        // The whole list is compared, which checks order and number: a second "disconnected" from
        // the ERROR row would fail here.
        EXPECT_EQ(recorder.events(), c.expected);
        EXPECT_EQ(running_at_announcement, c.running_at_announcement);
        EXPECT_EQ(controller.connection_state, ConnectionState::DISCONNECTED);
        EXPECT_TRUE(controller._monitored_node_host.isEmpty());
        EXPECT_FALSE(controller.singbox.is_running());
        EXPECT_TRUE(harness.running_cores().empty());
        // The proxy is reset even when the controller was already disconnected, and not twice on
        // the ERROR path.
        EXPECT_EQ(harness.platform.proxy_reset_calls, 1);
        EXPECT_FALSE(controller._personal_usage_dirty);
        // Rows with a clean counter give disconnect() nothing to write, so the file is read just
        // for the dirty ones.
        if (c.counter_dirty) {
            EXPECT_EQ(harness.saved_state().personal_usage_count, 41);
        }
        // The download was cancelled: the task ends without recording the day.
        EXPECT_FALSE(controller._ruleset_update_task.exists());
        EXPECT_TRUE(ruleset.token().is_cancelled());
        // Cancelling marks the token at once, but the task needs further turns of the loop to wind
        // down, hence the wait.
        EXPECT_TRUE(ControllerHarness::wait_until([&] { return ruleset.is_done(); }));
        EXPECT_EQ(controller.state.last_ruleset_update_date, std::nullopt);
        EXPECT_EQ(harness.service.count(GEOIP_PATH), 0);
    }
}

// A save that throws must not cut the teardown short. The exception reaches the caller, yet the
// core is stopped, the proxy reset and the state announced.
TEST(ControllerDisconnect, FailedCounterSaveStillAnnouncesTheDisconnect) {
    ControllerHarness harness;
    AppController& controller = harness.make_controller();
    ASSERT_NO_FATAL_FAILURE(start_core(harness));
    controller.connection_state = ConnectionState::CONNECTED;
    controller._personal_usage_dirty = true;
    harness.make_state_saves_fail();
    SignalRecorder recorder(controller);
    LogCapture log("mossgate.controller");

    EXPECT_THROW(run_to_completion(controller.disconnect()), std::runtime_error);

    // There is no "traffic_quota_changed" here, unlike in the dirty rows above: that signal
    // follows a successful save.
    EXPECT_EQ(recorder.events(), QStringList{"connection_changed:disconnected"});
    EXPECT_EQ(controller.connection_state, ConnectionState::DISCONNECTED);
    EXPECT_TRUE(controller._monitored_node_host.isEmpty());
    EXPECT_TRUE(harness.running_cores().empty());
    EXPECT_EQ(harness.platform.proxy_reset_calls, 1);
    // Still unsaved: the next forced save tries again.
    EXPECT_TRUE(controller._personal_usage_dirty);
    EXPECT_EQ(log.messages(spdlog::level::err).size(), 1u);
}

// The day is recorded, and the state file written, when the controller is connected, the day is
// not yet recorded and both downloads succeed. Each later row breaks one of these conditions.
TEST(ControllerRulesetTask, SavesOnlyWhenTheRuleSetsWereReplaced) {
    const struct {
        const char* name;
        ConnectionState state;
        // A null pointer means that no day is recorded. The date in the third row is the harness
        // clock's current day, the same one that the first row expects to be saved.
        const char* recorded_day;  // already refreshed on that day
        bool downloads_fail;
        bool saved;
    } cases[] = {
        {"connected and due", ConnectionState::CONNECTED, nullptr, false, true},
        {"not connected", ConnectionState::CONNECTING, nullptr, false, false},
        {"already refreshed today", ConnectionState::CONNECTED, "2026-01-01", false, false},
        {"downloads fail", ConnectionState::CONNECTED, nullptr, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ControllerHarness harness;
        const int status = c.downloads_fail ? 500 : 200;
        harness.service.set_response(GEOSITE_PATH, rule_set("site", status));
        harness.service.set_response(GEOIP_PATH, rule_set("ip", status));
        AppController& controller = harness.make_controller();
        controller.connection_state = c.state;
        // For a null pointer the optional must stay unset. Assigning even an empty string would
        // give it a value.
        if (c.recorded_day) controller.state.last_ruleset_update_date = QString::fromLatin1(c.recorded_day);
        SignalRecorder recorder(controller);

        controller._schedule_ruleset_update_task();
        // Copied before the loop turns, because the field is emptied when the task ends.
        const KeptTask task = controller._ruleset_update_task;
        ASSERT_TRUE(ControllerHarness::wait_until([&] { return task.is_done(); }));

        EXPECT_FALSE(controller._ruleset_update_task.exists());
        // The harness starts without a state file, so its existence shows that a save took place.
        EXPECT_EQ(harness.state_file_exists(), c.saved);
        if (c.saved) EXPECT_EQ(harness.saved_state().last_ruleset_update_date, "2026-01-01");
        // The refresh is silent, even in the row that saves.
        EXPECT_TRUE(recorder.events().isEmpty());
    }
}

// Scheduling cancels the running task and puts the new one in the field. The danger is the old
// task's cleanup, which runs later and must not empty a field that by then belongs to its
// successor.
TEST(ControllerRulesetTask, ANewTaskReplacesTheRunningOne) {
    ControllerHarness harness;
    harness.service.set_response(GEOSITE_PATH, held());
    AppController& controller = harness.make_controller();
    controller.connection_state = ConnectionState::CONNECTED;

    controller._schedule_ruleset_update_task();
    const KeptTask first = controller._ruleset_update_task;
    // The first task has to be waiting inside its download. Otherwise the second call would
    // replace a task that had not started.
    ASSERT_TRUE(ControllerHarness::wait_until([&] { return harness.service.count(GEOSITE_PATH) == 1; }));
    controller._schedule_ruleset_update_task();
    const KeptTask second = controller._ruleset_update_task;

    EXPECT_TRUE(first.token().is_cancelled());
    // Waiting for the end ensures that the first task's cleanup has run before the field is
    // examined.
    ASSERT_TRUE(ControllerHarness::wait_until([&] { return first.is_done(); }));
    // The first task ended after the second took the field: the field still names the second.
    EXPECT_TRUE(controller._ruleset_update_task.exists());
    // Tokens of one task share a notifier, so equal pointers identify the task that the field
    // holds.
    EXPECT_EQ(controller._ruleset_update_task.token().notifier(), second.token().notifier());
    EXPECT_FALSE(second.is_done());

    // The second download is held as well and would not end by itself. Cancelling it also shows
    // that the field empties at once, while the task finishes later.
    controller._cancel_ruleset_update_task();
    EXPECT_FALSE(controller._ruleset_update_task.exists());
    EXPECT_TRUE(ControllerHarness::wait_until([&] { return second.is_done(); }));
    EXPECT_FALSE(harness.state_file_exists());
}

// Scheduling just queues the task, and the connection check belongs to its first step. A change of
// state between the two therefore decides the outcome in either direction.
TEST(ControllerRulesetTask, ReadsTheConnectionWhenItFirstRunsNotWhenScheduled) {
    const struct {
        const char* name;
        ConnectionState at_schedule;
        ConnectionState at_first_run;
        bool cancel_before_first_run;
        // The expected number of geosite requests. One request leads to a completed refresh here,
        // so a value above zero also means that a state file is expected.
        int downloads;
    } cases[] = {
        {"connected by the time it runs", ConnectionState::CONNECTING, ConnectionState::CONNECTED, false, 1},
        {"no longer connected by the time it runs", ConnectionState::CONNECTED, ConnectionState::CONNECTING,
         false, 0},
        {"cancelled before it runs", ConnectionState::CONNECTED, ConnectionState::CONNECTED, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ControllerHarness harness;
        harness.service.set_response(GEOSITE_PATH, rule_set("site"));
        harness.service.set_response(GEOIP_PATH, rule_set("ip"));
        AppController& controller = harness.make_controller();
        controller.connection_state = c.at_schedule;

        controller._schedule_ruleset_update_task();
        const KeptTask task = controller._ruleset_update_task;
        // Nothing has run yet: the task starts on a later turn of the loop.
        controller.connection_state = c.at_first_run;
        // A task cancelled this early must still report itself done, or code waiting for it would
        // hang.
        if (c.cancel_before_first_run) controller._cancel_ruleset_update_task();
        ASSERT_TRUE(ControllerHarness::wait_until([&] { return task.is_done(); }));

        EXPECT_EQ(harness.service.count(GEOSITE_PATH), c.downloads);
        EXPECT_EQ(harness.state_file_exists(), c.downloads > 0);
        EXPECT_FALSE(controller._ruleset_update_task.exists());
    }
}

// Both downloads succeed and then writing the state throws. The task has no caller to receive the
// exception, so it logs a warning and still clears its field.
TEST(ControllerRulesetTask, AFailedSaveIsLoggedAndEndsTheTask) {
    ControllerHarness harness;
    harness.service.set_response(GEOSITE_PATH, rule_set("site"));
    harness.service.set_response(GEOIP_PATH, rule_set("ip"));
    AppController& controller = harness.make_controller();
    controller.connection_state = ConnectionState::CONNECTED;
    harness.make_state_saves_fail();
    LogCapture log("mossgate.controller");

    controller._schedule_ruleset_update_task();
    const KeptTask task = controller._ruleset_update_task;
    ASSERT_TRUE(ControllerHarness::wait_until([&] { return task.is_done(); }));

    ASSERT_EQ(log.messages(spdlog::level::warn).size(), 1u);
    // Just the prefix is compared, since the text of the underlying error follows it.
    EXPECT_TRUE(log.messages(spdlog::level::warn)[0].starts_with("Ruleset update task failed: "));
    EXPECT_FALSE(controller._ruleset_update_task.exists());
}

// The controller is held by pointer so that it can be destroyed while the harness and the event
// loop live on.
TEST(ControllerRulesetTask, ATaskOutlivingItsControllerDoesNothing) {
    ControllerHarness harness;
    auto controller = std::make_unique<AppController>(harness.paths, false, harness.options());
    controller->connection_state = ConnectionState::CONNECTED;
    controller->_schedule_ruleset_update_task();
    const KeptTask task = controller->_ruleset_update_task;
    // The loop has not turned since scheduling, so the task takes its first step when the
    // controller is already gone. It must notice this before using any member.
    controller.reset();

    ASSERT_TRUE(ControllerHarness::wait_until([&] { return task.is_done(); }));
    // No request means that the task stopped ahead of the downloads.
    EXPECT_EQ(harness.service.count(GEOSITE_PATH), 0);
}
