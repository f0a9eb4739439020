// The synchronisation fallback, the start-up synchronisation with its two roads, and the synchronisation on
// demand.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "mossgate/constants.h"
#include "mossgate/controller.h"
#include "mossgate/errors.h"
#include "mossgate/services/node_parser.h"
#include "support/controller_harness.h"
#include "support/core_bursts.h"
#include "support/log_capture.h"
#include "support/log_hook.h"
#include "support/scoped_env.h"
#include "support/signal_recorder.h"

using namespace mossgate;
using namespace mossgate::testsupport;
using namespace std::chrono_literals;
using nlohmann::ordered_json;

namespace {

// The service hands out `nodes` nodes and an account; the vault holds two earlier nodes, and the stored
// settings run no latency test after a synchronisation unless a test asks for it.
void prepare(ControllerHarness& harness, int nodes = 3, bool auto_latency = false) {
    // The figure comes back in the start-up test, which expects an account usage of 12 after the
    // usage check.
    harness.service.set_usage({{"usage", 12}});
    AppState stored;
    stored.auto_test_latency_after_sync = auto_latency;
    // Writes the settings and the nodes, so it has to run before a test makes its controller. A
    // test that needs another list or state changes it after this call.
    harness.prepare_sync(nodes, stored);
}

// Today's synchronisation has succeeded and the vault holds account information: an unforced
// synchronisation ends with the stored nodes.
void mark_synced_today(ControllerHarness& harness) {
    // Reads the state back and changes one field, so it has to follow prepare(): called earlier,
    // its date would be overwritten by the fresh state. It also has to come before the preload
    // that reads the file.
    AppState stored = harness.saved_state();
    stored.sync_status.last_successful_sync_date = QStringLiteral("2026-01-01");
    harness.write_state(stored);
    harness.write_vault_account();
}

// The direct path fails: every node request of one synchronisation attempt is answered with an error.
void fail_direct_node_requests(ControllerHarness& harness, int attempts = 1) {
    // One attempt makes SYNC_RETRY_COUNT node requests before it gives up, so that many refusals
    // use up exactly one attempt and the next request gets the normal answer. With attempts = 2
    // the second road is refused as well.
    harness.service.queue_response("/api/nodes/request", json_response(500, {{"detail", "direct refused"}}),
                                   SYNC_RETRY_COUNT * attempts);
}

// Requests to the service's API; the rule-set task of a connection fetches its files beside them.
int api_requests(const ControllerHarness& harness) {
    int count = 0;
    // The comparison counts as 1 or 0, so paths outside the API add nothing to the sum.
    for (const LoggedRequest& request : harness.service.requests()) count += request.path.startsWith("/api/");
    return count;
}

// Lines in which the stand-in core reports a connection it made on behalf of a client.
int proxied_lines_to(const LogCapture& logs, quint16 port) {
    const std::string needle = "outbound connection to 127.0.0.1:" + std::to_string(port);
    int count = 0;
    for (const std::string& line : logs.messages(spdlog::level::info)) {
        if (line.find(needle) != std::string::npos) ++count;
    }
    return count;
}

// One scripted attempt: "ok" gives an outcome with one node, anything else fails with that text.
QCoro::Task<SyncOutcome> scripted_attempt(QString step) {
    // Thrown inside a coroutine, the error is kept in the task and comes out where the task is
    // awaited, as a real attempt's would. An empty step fails too, which covers a call beyond the
    // end of the script.
    if (step != QStringLiteral("ok")) throw std::runtime_error(step.toStdString());
    SyncOutcome outcome;
    // The single node is the mark by which a test recognises that this outcome, and not some
    // other, reached the caller.
    outcome.nodes = parse_node_payload(ControllerHarness::node_items(1));
    co_return outcome;
}

// An attempt that fails on the direct path and succeeds through a proxy; it notes both in `log`, and yields
// to the loop on the way so that another run could slip in.
QCoro::Task<SyncOutcome> direct_refused_attempt(ApiClient* client, QStringList* log, QString name) {
    // Read before the pause, so the name in the log tells which road this attempt began on,
    // whatever happens to the client's setting while it waits.
    const bool proxied = client->proxy_url().has_value();
    log->append(name + (proxied ? QStringLiteral(":proxied") : QStringLiteral(":direct")));
    co_await sleep_for(0ms);
    if (!proxied) throw std::runtime_error("direct refused");
    co_return SyncOutcome{};
}

// Runs one named synchronisation through the fallback and logs its end. The operation may be
// called twice, once for each road, so it builds a new attempt on each call. It is a local of this
// coroutine and therefore lives until the awaited run is over.
QCoro::Task<> run_fallback(AppController* controller, QStringList* log, QString name, int* done) {
    const AppController::SyncOperation<SyncOutcome> operation = [controller, log, name] {
        return direct_refused_attempt(&controller->api_client, log, name);
    };
    auto running = controller->_run_sync_with_fallback(operation);
    co_await std::move(running);
    // Written only after the fallback has returned, so its place in the log shows whether another
    // run began before this one was completely finished.
    log->append(name + QStringLiteral(":done"));
    ++*done;
}

}  // namespace

// The whole way through the second road: the direct node requests are used up, a temporary core
// starts from the vault's nodes, the client is pointed at it, the retry succeeds, and core and
// proxy setting are gone before the usage check.
TEST(ControllerSyncFallback, StartUpReachesTheServiceThroughATemporaryCore) {
    ControllerHarness harness;
    prepare(harness);
    // The refusals have to be queued before initialize() sends its first node request.
    fail_direct_node_requests(harness);
    AppController& controller = harness.make_controller();
    ASSERT_TRUE(controller.preload());
    SignalRecorder recorded(controller);
    // Two captures for two questions: the core's lines show which requests it carried, the
    // controller's lines show what it reported about the failed direct attempt.
    LogCapture core_logs("mossgate.services.singbox_manager");
    LogCapture logs("mossgate.controller");

    EXPECT_TRUE(run_to_completion(controller.initialize()));

    // The failed direct attempt leaves no trace in the signals. Syncing is announced once, and
    // success follows as if the first road had worked.
    EXPECT_EQ(joined(recorded.events()),
              joined((QStringList{"sync_status_changed:syncing"} + snapshot("disconnected") +
                      QStringList{"sync_status_changed:success", "sync_finished", "usage_changed",
                                  "usage_changed"})));
    EXPECT_EQ(controller.nodes.size(), 3u);
    EXPECT_EQ(controller.state.account_usage, 12);
    const std::vector<std::string> warnings = logs.messages(spdlog::level::warn);
    // An ASSERT, as the next line reads the first element. It also means that the attempt is
    // reported once, not once per refused request.
    ASSERT_EQ(warnings.size(), 1u);
    // rfind with position 0 returns 0 only when the line begins with this text, so the rest of the
    // message is left open.
    EXPECT_EQ(warnings[0].rfind("Sync failed on direct path: [500]", 0), 0u) << warnings[0];

    // Everything after the last refused node request went through the second core, one request a
    // connection, until the client went direct again for the usage check.
    const QList<LoggedRequest> requests = harness.service.requests();
    // -1 stands for "not found". If fewer than SYNC_RETRY_COUNT node requests arrived, it stays at
    // -1 and the ASSERT below stops the test before the list is split.
    qsizetype last_refused = -1;
    int node_requests = 0;
    for (qsizetype i = 0; i < requests.size(); ++i) {
        // The counter goes up only for node requests, because && skips its right side otherwise.
        // The index kept is that of the request that used up the last refusal; later node requests
        // push the counter past the constant and do not match again.
        if (requests[i].path == "/api/nodes/request" && ++node_requests == SYNC_RETRY_COUNT) last_refused = i;
    }
    ASSERT_GE(last_refused, 0);
    QByteArrayList proxied;
    for (qsizetype i = last_refused + 1; i < requests.size(); ++i) proxied.append(requests[i].path);
    // Takes the usage check off the list while checking it. What remains are the requests that
    // must have gone through the core, so their number can be compared below.
    ASSERT_EQ(proxied.takeLast(), "/api/cloudflare-usage/acc-1");
    EXPECT_TRUE(proxied.contains("/api/nodes/request")) << proxied.join(' ').toStdString();
    // Equality works in both directions: a request that bypassed the core makes the left side too
    // small, and an extra one that went through it makes it too large.
    EXPECT_EQ(proxied_lines_to(core_logs, harness.service.port()), proxied.size());

    // The temporary road has to be taken apart completely. A proxy setting left behind would send
    // later requests to a core that no longer runs.
    EXPECT_FALSE(controller.api_client.proxy_url());
    EXPECT_FALSE(controller.sync_proxy_singbox.is_running());
    EXPECT_TRUE(harness.running_cores().empty());
}

// With a connection up, the second road is not a temporary core: the connection is taken down, the
// same request is made again directly, and the connection comes back after the new nodes are
// adopted.
TEST(ControllerSyncFallback, WhileConnectedItDisconnectsRetriesAndReconnects) {
    ControllerHarness harness;
    prepare(harness);
    AppController& controller = harness.make_controller();
    ASSERT_TRUE(controller.preload());
    connect(controller);
    // Refuses one attempt only, so the retry after the disconnect gets the service's real list of
    // three nodes.
    fail_direct_node_requests(harness);
    SignalRecorder recorded(controller);

    run_to_completion(controller.sync_now());

    // Only the fallback disconnects; the synchronisation still brings the connection back.
    EXPECT_EQ(
        joined(recorded.events()),
        joined((QStringList{"sync_status_changed:syncing", "connection_changed:disconnected", "nodes_changed",
                            "ads_changed", "state_changed", "sync_status_changed:success", "sync_finished",
                            "connection_changed:connecting", "connection_changed:connected", "usage_changed",
                            "usage_changed"})));
    EXPECT_EQ(controller.nodes.size(), 3u);
    EXPECT_EQ(controller.connection_state, ConnectionState::CONNECTED);
    // The retry went direct: the second core never ran.
    EXPECT_EQ(harness.platform.started_children.size(), 2u);
    EXPECT_EQ(harness.running_cores().size(), 1u);
}

// Tests the choice of road alone, with a scripted operation in place of a real synchronisation.
// Success needs no second call. After a failure, any state but DISCONNECTED leads to a disconnect
// and a direct retry; DISCONNECTED leads to the proxy if there is a node to build it from, else
// the first error stands.
TEST(ControllerSyncFallback, Roads) {
    const struct {
        const char* name;
        ConnectionState state;
        // Whether the vault holds nodes. Without one there is nothing to start a temporary core
        // with, so the operation is called only once.
        bool nodes;
        // What each call of the operation does, in order: "ok" or a failure text.
        QStringList calls;
        int expected_calls;
        const char* expected_error;  // nullptr: a result
        QStringList expected_signals;
        bool through_proxy;
    } cases[] = {
        {"direct success", ConnectionState::CONNECTED, true, {"ok"}, 1, nullptr, {}, false},
        {"disconnected without nodes keeps the first error",
         ConnectionState::DISCONNECTED,
         false,
         {"first"},
         1,
         "first",
         {},
         false},
        {"connecting retries after a disconnect",
         ConnectionState::CONNECTING,
         true,
         {"first", "ok"},
         2,
         nullptr,
         {"connection_changed:disconnected"},
         false},
        {"error state: the retry's own error",
         ConnectionState::ERROR,
         true,
         {"first", "second"},
         2,
         "second",
         {"connection_changed:disconnected"},
         false},
        {"disconnected with a node goes through the proxy",
         ConnectionState::DISCONNECTED,
         true,
         {"first", "ok"},
         2,
         nullptr,
         {},
         true},
        {"a failure through the proxy reaches the caller",
         ConnectionState::DISCONNECTED,
         true,
         {"first", "proxied"},
         2,
         "proxied",
         {},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ControllerHarness harness;
        // Without this the vault stays unwritten, and preload() still has to succeed on it.
        if (c.nodes) harness.write_vault(ControllerHarness::node_items(2));
        AppController& controller = harness.make_controller();
        ASSERT_TRUE(controller.preload());
        // Only the field is set and no core is started, so any child counted at the end of the
        // case is the temporary one.
        controller.connection_state = c.state;
        SignalRecorder recorded(controller);
        int calls = 0;
        QStringList proxies;
        // Each call notes the road that was set at that moment and then plays its step. A call too
        // many gets an empty text from value(), which fails in the attempt and shows in the count.
        const AppController::SyncOperation<SyncOutcome> operation = [&] {
            proxies.append(controller.api_client.proxy_url().value_or(QStringLiteral("direct")));
            return scripted_attempt(c.calls.value(calls++));
        };
        // Stays empty when the run gives a result. The comparison below turns both ends into text,
        // so one line covers a wrong error, a missing one and an unexpected one.
        std::optional<std::string> error;
        try {
            const SyncOutcome outcome = run_to_completion(controller._run_sync_with_fallback(operation));
            EXPECT_EQ(outcome.nodes.size(), 1u);
        } catch (const std::runtime_error& raised) {
            error = raised.what();
        }
        EXPECT_EQ(calls, c.expected_calls);
        // After two failures the caller must see the second error, as in "first" then "second".
        // The first one survives only where no second attempt could be made.
        EXPECT_EQ(error.value_or("(result)"), c.expected_error ? c.expected_error : "(result)");
        EXPECT_EQ(joined(recorded.events()), joined(c.expected_signals));
        // Looks at the second call. If there was none, value(1) is an empty string, which does not
        // match the prefix and so agrees with a case that expects no proxy.
        EXPECT_EQ(proxies.value(1).startsWith(QStringLiteral("http://127.0.0.1:")), c.through_proxy)
            << proxies.join(' ').toStdString();
        EXPECT_FALSE(controller.api_client.proxy_url());
        EXPECT_FALSE(controller.sync_proxy_singbox.is_running());
        // The proxy road costs exactly one core, and it is started even when the attempt through
        // it fails. The direct roads start none.
        EXPECT_EQ(harness.platform.started_children.size(), c.through_proxy ? 1u : 0u);
    }
}

// Two runs at once must not mix. If B went ahead while A was on the proxy road, B's direct attempt
// would find A's proxy setting, and the first to finish would stop the core that the other still
// used.
TEST(ControllerSyncFallback, OverlappingRunsTakeTurns) {
    ControllerHarness harness;
    harness.write_vault(ControllerHarness::node_items(2));
    AppController& controller = harness.make_controller();
    ASSERT_TRUE(controller.preload());
    QStringList log;
    int done = 0;

    // Both miss the direct path and need the one second core and the client's one proxy setting.
    spawn_detached([&controller, &log, &done] { return run_fallback(&controller, &log, "A", &done); });
    spawn_detached([&controller, &log, &done] { return run_fallback(&controller, &log, "B", &done); });
    // A longer limit than in the other waits, since two temporary cores are started and stopped
    // one after the other.
    ASSERT_TRUE(ControllerHarness::wait_until([&] { return done == 2; }, 30000));

    // The three entries of A stand before the first of B. The attempt pauses between its two
    // steps, so without turns "B:direct" would slip in after "A:direct".
    EXPECT_EQ(log, (QStringList{"A:direct", "A:proxied", "A:done", "B:direct", "B:proxied", "B:done"}));
    // One core for each run, the second started after the first has stopped; the runs do not share
    // one.
    EXPECT_EQ(harness.platform.started_children.size(), 2u);
    EXPECT_FALSE(controller.api_client.proxy_url());
    // The turn has to be given back by the last run, or the next fallback would wait for one that
    // is already over.
    EXPECT_FALSE(controller.sync_fallback_turn_);
    EXPECT_TRUE(harness.running_cores().empty());
}

// The ends a start-up synchronisation can have. Three of them report success, also when the work
// was skipped or the list is empty, and only new nodes bring a usage check. A failure is shown as
// a message and a failed status, yet the start-up itself goes on.
TEST(ControllerStartupSync, Outcomes) {
    const QStringList syncing = {"sync_status_changed:syncing"};
    const QStringList success = {"sync_status_changed:success", "sync_finished"};
    const struct {
        const char* name;
        bool service_down;
        bool synced_today;
        int service_nodes;
        QStringList expected;
        // 3 is the service's list, 2 the list the vault held before, and 0 shows that an empty
        // answer replaces the stored nodes instead of being ignored.
        std::size_t nodes_after;
        bool latency_noted;
    } cases[] = {
        {"new nodes: a usage check follows", false, false, 3,
         syncing + snapshot("disconnected") + success + QStringList{"usage_changed", "usage_changed"}, 3,
         true},
        {"skipped, today's synchronisation is done: no usage check", false, true, 3,
         syncing + snapshot("disconnected") + success, 2, true},
        {"no nodes: no latency run noted", false, false, 0, syncing + snapshot("disconnected") + success, 0,
         false},
        {"service down on both roads: failed, the stored nodes stay", true, false, 3,
         syncing + QStringList{"status_message:[500] direct refused"} + snapshot("disconnected") +
             QStringList{"sync_status_changed:failed", "sync_finished"},
         2, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ControllerHarness harness;
        prepare(harness, c.service_nodes, true);
        if (c.synced_today) {
            // Comes after prepare() and before the controller is made, as it edits the state file
            // the one has written and the other will read.
            mark_synced_today(harness);
        }
        // Two attempts' worth of refusals: the first is used up on the direct road, the second by
        // the retry through the temporary core.
        if (c.service_down) fail_direct_node_requests(harness, 2);
        AppController& controller = harness.make_controller();
        ASSERT_TRUE(controller.preload());
        SignalRecorder recorded(controller);
        LogCapture logs("mossgate.controller");

        // True even with the service down. The failure is told by signals and by the log, not by
        // the return value or an exception.
        EXPECT_TRUE(run_to_completion(controller.initialize()));

        EXPECT_EQ(joined(recorded.events()), joined(c.expected));
        EXPECT_EQ(controller.nodes.size(), c.nodes_after);
        // Noted when the setting is on and nodes are there after a successful end, so the skipped
        // synchronisation counts as well. An empty list or a failure leaves nothing to measure.
        EXPECT_EQ(controller._should_auto_latency_after_show, c.latency_noted);
        const std::vector<std::string> errors = logs.messages(spdlog::level::err);
        // The check of the size also guards the access to the first element below. Cases with the
        // service up must log no error at all.
        ASSERT_EQ(errors.size(), c.service_down ? 1u : 0u);
        if (c.service_down) EXPECT_EQ(errors[0].rfind("Startup sync failed\n", 0), 0u) << errors[0];
        EXPECT_TRUE(harness.running_cores().empty());
    }
}

// A resumed start reverses the usual order: the connection comes up first with the stored nodes,
// and the synchronisation follows as a background task that takes it down and brings it back.
TEST(ControllerStartupSync, FastResumeConnectsFirstAndSynchronisesInTheBackground) {
    ControllerHarness harness;
    prepare(harness);
    // Makes the synchronisation skip its requests, so the two checks for zero API requests hold
    // before and after the background task.
    mark_synced_today(harness);
    AppController& controller = harness.make_controller(true);
    ASSERT_TRUE(controller.preload());
    SignalRecorder recorded(controller);

    ASSERT_TRUE(controller.should_fast_resume_connect());
    run_to_completion(controller.after_window_shown());
    // take() also empties the recorder, so the comparison further down starts with the background
    // task's first signal.
    EXPECT_EQ(recorded.take(),
              (QStringList{"connection_changed:connecting", "connection_changed:connected"}));
    // The wish to resume is used up by the first connect; left standing, it would ask for another
    // one.
    EXPECT_FALSE(controller._resume_connect_pending);
    EXPECT_EQ(api_requests(harness), 0);

    controller.start_background_initialize();
    // A copy of the handle. The controller lets go of its own when the task ends, and the test
    // still has to ask this one whether it is done.
    const KeptTask first = controller._startup_background_task;
    controller.start_background_initialize();  // still running: no second task
    // Both handles lead to the same notifier, so the second call kept the running task instead of
    // replacing it.
    EXPECT_EQ(controller._startup_background_task.token().notifier(), first.token().notifier());
    ASSERT_TRUE(ControllerHarness::wait_until([&] { return first.is_done(); }));

    // The controller clears its handle when the task finishes, which is what allows a later call
    // to start a new one.
    EXPECT_FALSE(controller._startup_background_task.exists());
    // Skipped by the sync service, the synchronisation still reconnects the resumed connection.
    EXPECT_EQ(joined(recorded.events()),
              joined((QStringList{"sync_status_changed:syncing", "connection_changed:disconnected"} +
                      snapshot("disconnected") +
                      QStringList{"sync_status_changed:success", "sync_finished",
                                  "connection_changed:connecting", "connection_changed:connected"})));
    EXPECT_EQ(api_requests(harness), 0);
}

// A cancelled task must not look like a failure: it leaves no failed status, no message and no log
// line, and it frees the controller for a new task.
TEST(ControllerStartupSync, ACancelledBackgroundTaskEndsQuietly) {
    ControllerHarness harness;
    prepare(harness);
    ScriptedResponse held;
    // The answer is held back, so the task stays in the middle of its request until the test
    // cancels it.
    held.hold = true;
    harness.service.set_response("/api/servers", held);
    AppController& controller = harness.make_controller();
    ASSERT_TRUE(controller.preload());
    SignalRecorder recorded(controller);
    LogCapture logs("mossgate.controller");

    controller.start_background_initialize();
    const KeptTask task = controller._startup_background_task;
    // Waits until the request has reached the service. Cancelled earlier, the task might not have
    // got as far as the network, and the case would test something else.
    ASSERT_TRUE(ControllerHarness::wait_until([&] { return harness.service.count("/api/servers") > 0; }));
    task.cancel();
    ASSERT_TRUE(ControllerHarness::wait_until([&] { return task.is_done(); }));

    // The list ends after the first signal. Neither "sync_status_changed:failed" nor
    // "sync_finished" follows a cancellation.
    EXPECT_EQ(joined(recorded.events()), joined(QStringList{"sync_status_changed:syncing"}));
    EXPECT_TRUE(logs.records().empty());
    EXPECT_FALSE(controller._startup_background_task.exists());
    // A later call starts a new task.
    harness.service.clear_responses();
    controller.start_background_initialize();
    EXPECT_TRUE(controller._startup_background_task.exists());
    EXPECT_FALSE(controller._startup_background_task.is_done());
}

// The selection decides where the reconnect goes. It is kept by fingerprint if the new list still
// holds it; otherwise the first node takes its place, in memory, on disk and in the core's
// configuration.
TEST(ControllerManualSync, AdoptsAndReconnects) {
    const struct {
        const char* name;
        bool connected;
        // The selected node's place among the service's new nodes; -1: it is gone.
        int selected_kept;
        QStringList expected;
    } cases[] = {
        {"disconnected",
         false,
         1,
         {"sync_status_changed:syncing", "nodes_changed", "ads_changed", "state_changed",
          "sync_status_changed:success", "sync_finished", "usage_changed", "usage_changed"}},
        {"connected: back to the same node",
         true,
         1,
         {"sync_status_changed:syncing", "connection_changed:disconnected", "nodes_changed", "ads_changed",
          "state_changed", "sync_status_changed:success", "sync_finished", "connection_changed:connecting",
          "connection_changed:connected", "usage_changed", "usage_changed"}},
        {"connected: the selection is gone, the first node",
         true,
         -1,
         {"sync_status_changed:syncing", "connection_changed:disconnected", "nodes_changed", "ads_changed",
          "state_changed", "sync_status_changed:success", "sync_finished", "connection_changed:connecting",
          "connection_changed:connected", "usage_changed", "usage_changed"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir record_dir;
        ScopedEnv record("FAKE_SINGBOX_RECORD_DIR", record_dir.path().toUtf8());
        ControllerHarness harness;
        prepare(harness);
        // The service's list: the vault's second node stays at place 1, or is replaced.
        ordered_json items = ControllerHarness::node_items(3);
        // Erasing place 1 of the three leaves the first and the third item, so the vault's second
        // node, which is the selected one, is missing from the new list.
        if (c.selected_kept < 0) items.erase(items.begin() + 1);
        // Replaces the list that prepare() has set, so the service answers with this one.
        harness.service.set_nodes(items);
        AppController& controller = harness.make_controller();
        ASSERT_TRUE(controller.preload());
        const QString second = controller.nodes.at(1).fingerprint;
        // Selected before the connection and before the recorder, so the first core already uses
        // this node and the selection adds no signal to the list.
        controller.select_node(second);
        if (c.connected) connect(controller);
        SignalRecorder recorded(controller);

        run_to_completion(controller.sync_now());

        EXPECT_EQ(joined(recorded.events()), joined(c.expected));
        // Read from the controller after the synchronisation, so front() is the first node of the
        // new list.
        const QString expected_selection =
            c.selected_kept < 0 ? controller.nodes.front().fingerprint : second;
        EXPECT_EQ(controller.state.selected_node_fingerprint, expected_selection);
        EXPECT_EQ(harness.saved_state().selected_node_fingerprint, expected_selection);
        if (c.connected) {
            // The last core started was given the selected node.
            const auto node = controller.get_selected_node();
            ASSERT_TRUE(node);
            const QDir launches(record_dir.path());
            const QStringList configs = launches.entryList({QStringLiteral("launch-*.config")}, QDir::Files);
            // One launch for connect() and one for the reconnect. Checking the number first makes
            // certain that launch-2 is the last one.
            ASSERT_EQ(configs.size(), 2);
            QFile last(launches.filePath(QStringLiteral("launch-2.config")));
            ASSERT_TRUE(last.open(QIODevice::ReadOnly));
            // The node's uuid in the file shows that the core really got this node, which the
            // state alone cannot prove.
            EXPECT_TRUE(last.readAll().contains(node->uuid.toUtf8()));
        }
    }
}

// Unlike the start-up, which turns a failure into a message, a manual synchronisation passes the
// ApiError on to its caller. In both halves the list of nodes stays as it was.
TEST(ControllerManualSync, AFailureKeepsTheNodesAndRaises) {
    ControllerHarness harness;
    prepare(harness);
    harness.write_vault(ordered_json::array());
    // A set answer, not a queued one, so it does not run out: in the second half the retry through
    // the proxy is refused too.
    harness.service.set_response("/api/nodes/request", json_response(503, {{"detail", "maintenance"}}));
    AppController& controller = harness.make_controller();
    ASSERT_TRUE(controller.preload());
    // Nodes the vault does not hold: no temporary proxy can be built, so the direct error stands.
    controller.nodes.clear();
    SignalRecorder recorded(controller);

    EXPECT_THROW(run_to_completion(controller.sync_now()), ApiError);
    // The failed status closes the list: no "sync_finished", no "nodes_changed" and no
    // "status_message".
    EXPECT_EQ(joined(recorded.events()),
              joined((QStringList{"sync_status_changed:syncing", "sync_status_changed:failed"})));
    EXPECT_TRUE(controller.nodes.empty());

    // With nodes in place, a failure through the proxy keeps them too.
    harness.write_vault(ControllerHarness::node_items(2));
    AppController& again = harness.make_controller();
    ASSERT_TRUE(again.preload());
    // A copy of the whole list, so the comparison below also notices a node that was changed in
    // place.
    const std::vector<NodeRecord> before = again.nodes;
    SignalRecorder again_recorded(again);
    // Two nodes in the vault are enough for the temporary core, so this error comes from the
    // second road and still has the same type.
    EXPECT_THROW(run_to_completion(again.sync_now()), ApiError);
    EXPECT_EQ(joined(again_recorded.events()),
              joined((QStringList{"sync_status_changed:syncing", "sync_status_changed:failed"})));
    EXPECT_EQ(again.nodes, before);
    EXPECT_TRUE(harness.running_cores().empty());
}

TEST(ControllerSyncAdoption, ChangesMadeWhileASynchronisationEndsAreKept) {
    // What the user and the controller's own work change while a finished synchronisation still waits for a
    // core to stop: applied together in that wait, each must survive in memory and in state.json.
    const QString second = parse_node_payload(ControllerHarness::node_items(2)).at(1).fingerprint;
    // The change is made inside a callback, which cannot wait for a coroutine. The task of the
    // route switch is therefore kept here and finished after the synchronisation; it also must not
    // be destroyed while it is running.
    std::vector<QCoro::Task<>> switches;
    // Pairs each change with the check that finds it again. The same check runs on the state in
    // memory and on the saved one, so neither can lag behind the other unnoticed.
    const struct {
        const char* name;
        std::function<void(AppController&)> change;
        std::function<void(const AppState&)> check;
    } changes[] = {
        {"the node the user picked", [&](AppController& c) { c.select_node(second); },
         [&](const AppState& s) { EXPECT_EQ(s.selected_node_fingerprint, second); }},
        {"the route mode",
         [&](AppController& c) { switches.push_back(c.set_route_mode(QStringLiteral("global"))); },
         [](const AppState& s) { EXPECT_EQ(s.route_mode, QStringLiteral("global")); }},
        {"the language", [](AppController& c) { c.set_language(QStringLiteral("fa")); },
         [](const AppState& s) { EXPECT_EQ(s.language, QStringLiteral("fa")); }},
        {"the request counter, saved",
         [](AppController& c) {
             c.state.personal_usage_count = 3;
             c._personal_usage_dirty = true;
             c._save_personal_usage_if_dirty(true);
         },
         [](const AppState& s) { EXPECT_EQ(s.personal_usage_count, 3); }},
        {"a latency result",
         [&](AppController& c) {
             // Written straight into the state and saved, as a finished measurement would do
             // without any help from the synchronisation.
             c.state.node_latency_cache.insert_or_assign(second, 42);
             c.state_store.save_state(c.state);
         },
         [&](const AppState& s) {
             const qint64* cached = s.node_latency_cache.find(second);
             // find() gives a null pointer for a missing entry. The ASSERT leaves only this
             // lambda, before the next line would read through the pointer.
             ASSERT_NE(cached, nullptr);
             EXPECT_EQ(*cached, 42);
         }},
    };
    enum class Caller { startup, manual, node_only };
    // Each of the three callers is tried on both roads, 3 x 2 = 6 cases, because the wait falls at
    // a different point on each road.
    const struct {
        const char* name;
        Caller caller;
        // Connected, the direct path works and the wait is the disconnect before the adoption; disconnected,
        // the direct path fails and the wait is the stop of the temporary core.
        bool connected;
    } roads[] = {
        {"start-up sync, direct while connected", Caller::startup, true},
        {"manual sync, direct while connected", Caller::manual, true},
        {"node resync, direct while connected", Caller::node_only, true},
        {"start-up sync through the temporary core", Caller::startup, false},
        {"manual sync through the temporary core", Caller::manual, false},
        {"node resync through the temporary core", Caller::node_only, false},
    };
    for (const auto& road : roads) {
        SCOPED_TRACE(road.name);
        // The tasks of the previous case have finished by now; this drops them before they could
        // be run a second time.
        switches.clear();
        ControllerHarness harness;
        prepare(harness);
        AppController& controller = harness.make_preloaded_controller();
        if (road.connected) {
            connect(controller);
        } else {
            fail_direct_node_requests(harness);
        }
        // The first core to stop is the one the synchronisation waits for. Its farewell line is logged on
        // its reader thread, and the stop returns only after that reader has finished: holding the reader
        // until the loop has made the changes puts them inside the wait, before the caller goes on.
        std::atomic<bool> fired{false};
        std::promise<void> applied;
        const LogHook in_the_wait("mossgate.services.singbox_manager",
                                  "sing-box: INFO[0009] sing-box stopping", [&] {
                                      // Only the first stop counts. A second pass would make the
                                      // changes again and call set_value() twice, which throws.
                                      if (fired.exchange(true)) return;
                                      // Queued, so the changes run on the controller's own thread
                                      // once its loop is free. A direct call would change the
                                      // state from the reader thread, while the loop may be using
                                      // it.
                                      QMetaObject::invokeMethod(
                                          &controller,
                                          [&] {
                                              for (const auto& c : changes) c.change(controller);
                                              // Lets the reader thread go on, and with it the stop
                                              // that the synchronisation waits for. It comes after
                                              // the last change, so all of them fall inside the
                                              // wait.
                                              applied.set_value();
                                          },
                                          Qt::QueuedConnection);
                                      // The limit keeps a changed order from hanging the test: if
                                      // the loop never gets to run the changes, the reader goes on
                                      // after a while and the checks fail instead.
                                      applied.get_future().wait_for(std::chrono::milliseconds(FAIL_SAFE_MS));
                                  });

        switch (road.caller) {
            case Caller::startup:
                EXPECT_TRUE(run_to_completion(controller.initialize()));
                break;
            case Caller::manual:
                run_to_completion(controller.sync_now());
                break;
            case Caller::node_only:
                run_to_completion(controller.sync_nodes_only(false));
                break;
        }
        // The route switch may still have a restart to do. Finishing it here means that the
        // connection and the saved state are read when nothing is left to change them.
        for (QCoro::Task<>& pending : switches) run_to_completion(std::move(pending));

        // If the core's farewell line never came, the changes were not made during the wait, and
        // the checks below would say nothing about it.
        ASSERT_TRUE(fired);
        // Three nodes are the service's list, two the vault's. This shows that the synchronisation
        // was adopted and did not keep the changes merely by giving up its own result.
        EXPECT_EQ(controller.nodes.size(), 3u);
        EXPECT_EQ(controller.connection_state,
                  road.connected ? ConnectionState::CONNECTED : ConnectionState::DISCONNECTED);
        // Read once, after everything has ended, so a late save of an older copy of the state
        // would be seen here.
        const AppState saved = harness.saved_state();
        for (const auto& c : changes) {
            SCOPED_TRACE(c.name);
            {
                SCOPED_TRACE("in memory");
                c.check(controller.state);
            }
            {
                SCOPED_TRACE("in state.json");
                c.check(saved);
            }
        }
        // The adopted nodes carry the result measured meanwhile.
        EXPECT_EQ(controller.nodes.at(1).latency_ms, 42);
    }
}

TEST(ControllerSyncFallback, ASynchronisationStartedWhileConnectingTakesTheNewConnectionDown) {
    // Its disconnect waits for the connect under way instead of doing nothing, so the connection does not
    // stay up on the node list from before; it was not up when the synchronisation began, so it stays down.
    const QStringList up_then_down = {"connection_changed:connecting", "sync_status_changed:syncing",
                                      "connection_changed:connected", "connection_changed:disconnected"};
    // Two ways into the same overlap: the first disconnects before it asks for nodes, the second
    // only when its direct attempt has failed. In both, "connected" appears in the list before
    // "disconnected".
    const struct {
        const char* name;
        std::function<QCoro::Task<>(AppController&)> start;
        // The core reports ready once this is logged, so the connect is still under way when the
        // synchronisation disconnects; none: at once.
        const char* ready_after;
        QStringList expected;
    } cases[] = {
        {"the node resync for the usage limit",
         [](AppController& c) { return c._resync_nodes_for_usage_limit(); }, nullptr,
         up_then_down + QStringList{"nodes_changed", "state_changed", "sync_status_changed:success",
                                    "usage_changed", "usage_changed"}},
        {"a manual synchronisation whose direct path fails", [](AppController& c) { return c.sync_now(); },
         "Sync failed on direct path",
         up_then_down + QStringList{"nodes_changed", "ads_changed", "state_changed",
                                    "sync_status_changed:success", "sync_finished", "usage_changed",
                                    "usage_changed"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ControllerHarness harness;
        prepare(harness);
        harness.write_vault_account();
        std::optional<CoreBursts> core;
        std::optional<LogHook> release;
        // The second case must keep the connect open until the direct attempt has failed. The core
        // therefore reports ready only when the hook sees that warning; if it were ready earlier,
        // the two would no longer overlap.
        if (c.ready_after) {
            fail_direct_node_requests(harness);
            core.emplace(harness.temp.path(), false);
            // The hook refers to the core helper and is declared after it, so it is destroyed
            // first and cannot call a helper that is gone.
            release.emplace("mossgate.controller", c.ready_after, [&] { core->burst({CoreBursts::READY}); });
        }
        AppController& controller = harness.make_preloaded_controller();
        // Connected to the signals before the slot below. Qt calls slots in the order of
        // connection, so "connecting" is recorded before the synchronisation adds its own first
        // signal.
        SignalRecorder recorded(controller);
        std::optional<QCoro::Task<>> synchronising;
        QObject::connect(&controller, &AppController::connection_changed, &controller,
                         [&](const QString& state) {
                             // Starts the synchronisation from inside the connect's first signal,
                             // when the connect is certain to be under way. The second condition
                             // keeps a later "connecting" from replacing a task that is still
                             // running.
                             if (state == QStringLiteral("connecting") && !synchronising) {
                                 synchronising.emplace(c.start(controller));
                             }
                         });

        run_to_completion(controller.connect_selected());
        // An ASSERT, since the next line takes the task out of the optional. It is empty if
        // "connecting" was never signalled.
        ASSERT_TRUE(synchronising);
        // connect_selected() has returned by now, but the synchronisation may still be
        // disconnecting or adopting nodes, so it is run to its end before the comparison.
        run_to_completion(std::move(*synchronising));

        EXPECT_EQ(joined(recorded.events()), joined(c.expected));
        EXPECT_EQ(controller.nodes.size(), 3u);
        // The new nodes are adopted, yet no reconnect follows. The list above would show a second
        // "connecting" if one did.
        EXPECT_EQ(controller.connection_state, ConnectionState::DISCONNECTED);
        EXPECT_TRUE(harness.running_cores().empty());
        // Connect and disconnect have each taken the flag in turn, and the last of them has to
        // leave it down.
        EXPECT_FALSE(controller.connection_change_running_);
    }
}
