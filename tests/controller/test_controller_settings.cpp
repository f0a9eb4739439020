// The power button, the route and proxy modes, the settings switches and the address modes.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <functional>
#include <optional>
#include <string>

#include "mossgate/controller.h"
#include "support/controller_harness.h"
#include "support/scratch_mount.h"
#include "support/signal_recorder.h"

using namespace mossgate;
using namespace mossgate::testsupport;

namespace {

// Signals of a connected controller whose setting change takes the connection down and up again.
// The cases put "state_changed" in front of it, because the setting is announced before the core
// is touched. The lists are compared whole and in order, so an extra or swapped signal fails a
// test.
const QStringList RESTART = {"connection_changed:disconnected", "connection_changed:connecting",
                             "connection_changed:connected"};
// A forced synchronisation while disconnected that brings new nodes, then the usage check it starts.
const QStringList SYNC = {"sync_status_changed:syncing", "nodes_changed", "ads_changed",   "state_changed",
                          "sync_status_changed:success", "sync_finished", "usage_changed", "usage_changed"};
// The same while connected: the synchronisation takes the connection down and brings it back.
const QStringList SYNC_CONNECTED = {"sync_status_changed:syncing",
                                    "connection_changed:disconnected",
                                    "nodes_changed",
                                    "ads_changed",
                                    "state_changed",
                                    "sync_status_changed:success",
                                    "sync_finished",
                                    "connection_changed:connecting",
                                    "connection_changed:connected",
                                    "usage_changed",
                                    "usage_changed"};

// A controller after preload with the vault's nodes and a service ready for a forced synchronisation.
AppController& ready_controller(ControllerHarness& harness, AppState stored = AppState()) {
    // Forced off whatever the caller stored, so that no latency run follows a synchronisation and
    // the expected signal lists need no entries for one.
    stored.auto_test_latency_after_sync = false;
    // The settings and the service's three nodes have to be in place before the controller is
    // made, since the next line returns one whose preload has already run.
    harness.prepare_sync(3, stored);
    return harness.make_preloaded_controller();
}

// Counts a press as done only when its whole toggle has returned. Two of these run against one
// counter, so a value of 1 means that one press is over while the other is still under way.
QCoro::Task<> press(AppController* controller, int* done) {
    auto toggling = controller->toggle_connection();
    co_await std::move(toggling);
    ++*done;
}

// The counterpart of press() for a plain connect request. It shares the same kind of counter, so a
// test can overlap it with a press and see which of the two has returned.
QCoro::Task<> request_connect(AppController* controller, int* done) {
    auto connecting = controller->connect_selected();
    co_await std::move(connecting);
    ++*done;
}

}  // namespace

// One press from each state. A press while connecting is ignored, and a press in the error state
// only clears the error: it ends disconnected and does not try to connect again.
TEST(ControllerToggle, EveryState) {
    const struct {
        ConnectionState from;
        QStringList expected;
        ConnectionState after;
    } cases[] = {
        {ConnectionState::DISCONNECTED,
         {"connection_changed:connecting", "connection_changed:connected"},
         ConnectionState::CONNECTED},
        {ConnectionState::CONNECTING, {}, ConnectionState::CONNECTING},
        {ConnectionState::CONNECTED, {"connection_changed:disconnected"}, ConnectionState::DISCONNECTED},
        {ConnectionState::ERROR, {"connection_changed:disconnected"}, ConnectionState::DISCONNECTED},
    };
    // Each case gets a fresh harness, so neither a core nor a stored state carries over from the
    // case before.
    for (const auto& c : cases) {
        SCOPED_TRACE(text_of(c.from).toStdString());
        ControllerHarness harness;
        AppController& controller = ready_controller(harness);
        if (c.from == ConnectionState::CONNECTED) connect(controller);
        // The other states are simply written into the field. No core stands behind CONNECTING or
        // ERROR here, which is why a running core is expected below only when the press ends in
        // CONNECTED.
        if (c.from != ConnectionState::CONNECTED) controller.connection_state = c.from;
        // Made after the setup, so that the signals of the preparing connect() do not appear in
        // the list.
        SignalRecorder recorded(controller);

        run_to_completion(controller.toggle_connection());

        EXPECT_EQ(joined(recorded.events()), joined(c.expected));
        EXPECT_EQ(controller.connection_state, c.after);
        EXPECT_EQ(controller.singbox.is_running(), c.after == ConnectionState::CONNECTED);
    }
}

// Two overlapping presses must act as one. If the second were queued instead of dropped, it would
// undo the first: a connect would be followed by a disconnect, and the signal list would be longer
// than expected.
TEST(ControllerToggle, ADoublePressChangesTheConnectionOnce) {
    const struct {
        const char* name;
        bool connected;
        // TUN mode with rights: the connect looks for conflicting programs before it shows "connecting".
        bool tun;
        QStringList expected;
        // Serves two checks: how many cores the presses start, and how many run at the end. A
        // connect gives 1 for both, a disconnect 0 for both.
        std::size_t cores;
    } cases[] = {
        {"disconnected", false, false, {"connection_changed:connecting", "connection_changed:connected"}, 1},
        {"disconnected in TUN mode",
         false,
         true,
         {"connection_changed:connecting", "connection_changed:connected"},
         1},
        {"connected", true, false, {"connection_changed:disconnected"}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ControllerHarness harness;
        // Rights are granted in all the cases, so the TUN case connects in this process instead of
        // asking for an elevated restart.
        harness.platform.admin_value = true;
        AppState stored;
        if (c.tun) stored.proxy_mode = QStringLiteral("tun");
        AppController& controller = ready_controller(harness, stored);
        if (c.connected) connect(controller);
        // The connected case has already started a core in its setup. Counting from here leaves
        // that one out: 1 child before and 1 after gives 0 for the presses.
        const std::size_t started_before = harness.platform.started_children.size();
        SignalRecorder recorded(controller);
        int done = 0;

        // The first press's core start or stop waits until the second press has come and gone, so the two
        // overlap however fast the core is.
        auto held = harness.platform.hold_children();
        // The lambda hands press() plain pointers, which the coroutine keeps in its own frame. It
        // therefore does not depend on the lambda object after the call.
        spawn_detached([&controller, &done] { return press(&controller, &done); });
        spawn_detached([&controller, &done] { return press(&controller, &done); });
        // While the children are held, the press that owns the core change cannot finish. The one
        // that does return must be the press that found a change under way; if it waited its turn
        // instead, this would time out.
        ASSERT_TRUE(ControllerHarness::wait_until([&] { return done == 1; }));
        held->release();
        // Only after the release can the owning press finish. The checks below need both to be
        // over, or they would read a half-made change.
        ASSERT_TRUE(ControllerHarness::wait_until([&] { return done == 2; }));

        EXPECT_EQ(joined(recorded.events()), joined(c.expected));
        EXPECT_EQ(harness.platform.started_children.size() - started_before, c.cores);
        EXPECT_EQ(harness.running_cores().size(), c.cores);
    }
}

// A connect that meets a running disconnect is dropped, not remembered: after the disconnect no
// "connecting" follows and no core is left.
TEST(ControllerToggle, AConnectRequestedWhileDisconnectingDoesNothing) {
    ControllerHarness harness;
    AppController& controller = ready_controller(harness);
    connect(controller);
    SignalRecorder recorded(controller);
    int done = 0;

    // The tray's "connect" comes while the power button's disconnect still stops the core.
    auto held = harness.platform.hold_children();
    spawn_detached([&controller, &done] { return press(&controller, &done); });
    spawn_detached([&controller, &done] { return request_connect(&controller, &done); });
    // The connect request returns at once while the core's stop is still held, so the single
    // completed call here is the request and not the press.
    ASSERT_TRUE(ControllerHarness::wait_until([&] { return done == 1; }));
    held->release();
    ASSERT_TRUE(ControllerHarness::wait_until([&] { return done == 2; }));

    EXPECT_EQ(joined(recorded.events()), joined(QStringList{"connection_changed:disconnected"}));
    EXPECT_EQ(controller.connection_state, ConnectionState::DISCONNECTED);
    EXPECT_TRUE(harness.running_cores().empty());
    // The flag that marks a change under way must be down again once both calls are over,
    // including the call that was turned away. Left up, it would outlast the change it stands for.
    EXPECT_FALSE(controller.connection_change_running_);
}

// Runs one mode switch per case and checks four things together: the saved mode, the signals, the
// elevated start and the core. A switch restarts a live connection even when the mode is the same
// as before, but never connects from the disconnected or error state.
TEST(ControllerModes, RouteAndProxySwitches) {
    const struct {
        const char* name;
        bool connected;
        bool error_state = false;
        bool admin = false;
        bool elevation_succeeds = true;
        const char* route_mode = nullptr;  // the call: a route mode, else the proxy mode below
        const char* proxy_mode = nullptr;
        QStringList expected;
        // Three meanings in one field: no value means no elevated start at all, an empty list
        // means one start without arguments, and a filled list means one start with exactly these
        // arguments.
        std::optional<QStringList> elevated = std::nullopt;
    } cases[] = {
        {.name = "route while disconnected",
         .connected = false,
         .route_mode = "global",
         .expected = {"state_changed"}},
        {.name = "the same route again while connected restarts",
         .connected = true,
         .route_mode = "rules",
         .expected = QStringList{"state_changed"} + RESTART},
        {.name = "proxy while error: no reconnect",
         .connected = false,
         .error_state = true,
         .proxy_mode = "proxy",
         .expected = {"state_changed"}},
        {.name = "tun without rights, disconnected, restart accepted",
         .connected = false,
         .proxy_mode = "tun",
         .expected = {"state_changed", "request_exit"},
         .elevated = QStringList{}},
        {.name = "tun without rights, restart refused",
         .connected = false,
         .elevation_succeeds = false,
         .proxy_mode = "tun",
         .expected = {"state_changed"},
         .elevated = QStringList{}},
        {.name = "tun with rights while connected restarts here",
         .connected = true,
         .admin = true,
         .proxy_mode = "tun",
         .expected = QStringList{"state_changed"} + RESTART},
        {.name = "tun without rights while connected: the connection stays up until the exit",
         .connected = true,
         .proxy_mode = "tun",
         .expected = {"state_changed", "request_exit"},
         .elevated = QStringList{"--resume-connect"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ControllerHarness harness;
        harness.platform.admin_value = c.admin;
        harness.platform.elevation_succeeds = c.elevation_succeeds;
        AppController& controller = ready_controller(harness);
        if (c.connected) connect(controller);
        // Only the field is set, without a core, so a wrongly attempted reconnect would show up
        // both as extra signals and as a running core.
        if (c.error_state) controller.connection_state = ConnectionState::ERROR;
        SignalRecorder recorded(controller);

        if (c.route_mode) {
            run_to_completion(controller.set_route_mode(QString::fromLatin1(c.route_mode)));
            // The mode is on disk in all the cases, even when the elevated restart is refused: the
            // refusal stops the exit request, not the saving.
            EXPECT_EQ(harness.saved_state().route_mode, QString::fromLatin1(c.route_mode));
        } else {
            run_to_completion(controller.set_proxy_mode(QString::fromLatin1(c.proxy_mode)));
            EXPECT_EQ(harness.saved_state().proxy_mode, QString::fromLatin1(c.proxy_mode));
        }

        EXPECT_EQ(joined(recorded.events()), joined(c.expected));
        if (c.elevated) {
            // An ASSERT, because the next line reads the first element and must not run on an
            // empty list. It also catches a second elevated start.
            ASSERT_EQ(harness.platform.elevated_starts.size(), 1u);
            EXPECT_EQ(harness.platform.elevated_starts[0].arguments, *c.elevated);
        } else {
            EXPECT_TRUE(harness.platform.elevated_starts.empty());
        }
        // No case changes whether a core runs in the end. A restart here brings it back, and a
        // switch that ends in "request_exit" leaves the present core alone.
        EXPECT_EQ(controller.singbox.is_running(), c.connected);
    }
}

// These two switches do not compare the new value with the old one. The second true changes
// nothing, yet it is saved and announced like the others.
TEST(ControllerSettings, PlainSwitchesAlwaysSaveAndEmit) {
    ControllerHarness harness;
    AppController& controller = ready_controller(harness);
    SignalRecorder recorded(controller);
    for (const bool enabled : {true, true, false}) {
        controller.set_auto_latency(enabled);
        EXPECT_EQ(harness.saved_state().auto_test_latency_after_sync, enabled);
        controller.set_close_to_tray_enabled(enabled);
        EXPECT_EQ(harness.saved_state().close_to_tray_on_close, enabled);
    }
    // Three rounds with two switches each give 3 x 2 = 6 signals, one for each call and none of
    // another kind.
    EXPECT_EQ(joined(recorded.events()), joined(QStringList(6, QStringLiteral("state_changed"))));
}

// The three flags settle by rule. Turning one mode on clears those it excludes. Turning manual or
// preferred off falls back to the other if that is on, else to server mode. Server mode turned off
// leaves all three off. A change that ends in server mode forces a synchronisation; a change that
// ends elsewhere only restarts a live connection.
TEST(ControllerSettings, AddressModes) {
    enum class Switch { Server, Manual, Preferred };
    struct Flags {
        bool server;
        bool manual;
        bool preferred;
        // The defaulted comparison lets one EXPECT_EQ check the three flags together, so a flag
        // changed by mistake beside the intended one is caught as well.
        bool operator==(const Flags&) const = default;
    };
    const struct {
        const char* name;
        Flags from;
        Switch which;
        bool enabled;
        bool connected;
        Flags to;
        QStringList expected;
        // Whether the stored preferred result is back to a default one. Turning preferred off or
        // server on with a real change empties it; turning manual on or off leaves it, as does a
        // call that changes nothing.
        bool result_emptied;
    } cases[] = {
        {"server on when already alone: nothing",
         {true, false, false},
         Switch::Server,
         true,
         false,
         {true, false, false},
         {},
         false},
        {"server on with manual on too: forced sync",
         {true, true, false},
         Switch::Server,
         true,
         false,
         {true, false, false},
         QStringList{"state_changed", "nodes_changed"} + SYNC,
         true},
        {"server on while connected: the sync reconnects",
         {false, false, true},
         Switch::Server,
         true,
         true,
         {true, false, false},
         QStringList{"state_changed", "nodes_changed"} + SYNC_CONNECTED,
         true},
        {"server off while connected: one restart",
         {true, false, false},
         Switch::Server,
         false,
         true,
         {false, false, false},
         QStringList{"state_changed", "nodes_changed"} + RESTART,
         false},
        {"server off when off: nothing",
         {false, true, false},
         Switch::Server,
         false,
         true,
         {false, true, false},
         {},
         false},
        {"manual on while connected",
         {true, false, false},
         Switch::Manual,
         true,
         true,
         {false, true, false},
         QStringList{"state_changed", "nodes_changed"} + RESTART,
         false},
        {"manual unchanged: nothing",
         {false, true, false},
         Switch::Manual,
         true,
         true,
         {false, true, false},
         {},
         false},
        {"manual off: forced sync",
         {false, true, false},
         Switch::Manual,
         false,
         false,
         {true, false, false},
         QStringList{"state_changed", "nodes_changed"} + SYNC,
         false},
        {"manual off with preferred on: no sync, restart",
         {false, true, true},
         Switch::Manual,
         false,
         true,
         {false, false, true},
         QStringList{"state_changed", "nodes_changed"} + RESTART,
         false},
        {"preferred on again while connected restarts",
         {false, false, true},
         Switch::Preferred,
         true,
         true,
         {false, false, true},
         QStringList{"state_changed", "nodes_changed"} + RESTART,
         false},
        {"preferred off: result emptied, forced sync",
         {false, false, true},
         Switch::Preferred,
         false,
         false,
         {true, false, false},
         QStringList{"state_changed", "nodes_changed"} + SYNC,
         true},
        {"preferred off with manual on: restart",
         {false, true, true},
         Switch::Preferred,
         false,
         true,
         {false, true, false},
         QStringList{"state_changed", "nodes_changed"} + RESTART,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ControllerHarness harness;
        AppState stored;
        stored.sync_with_server_address = c.from.server;
        stored.allow_manual_address_edit = c.from.manual;
        stored.use_local_preferred_ip = c.from.preferred;
        // Makes the stored result differ from a default one. Without it the comparison below would
        // call the result emptied in cases where nothing had touched it.
        stored.local_preferred_result.last_updated = QStringLiteral("2026-01-01T07:00:00+08:00");
        AppController& controller = ready_controller(harness, stored);
        if (c.connected) connect(controller);
        SignalRecorder recorded(controller);

        // One of these three calls runs in each case. Each is driven to its end, including the
        // synchronisation or restart it sets off, before anything is compared.
        if (c.which == Switch::Server) run_to_completion(controller.set_sync_with_server_enabled(c.enabled));
        if (c.which == Switch::Manual) run_to_completion(controller.set_manual_edit_enabled(c.enabled));
        if (c.which == Switch::Preferred)
            run_to_completion(controller.set_local_preferred_enabled(c.enabled));

        const AppState saved = harness.saved_state();
        // The extra parentheses are needed: the preprocessor does not treat braces as grouping, so
        // the commas in the initialiser would otherwise split it into several macro arguments.
        EXPECT_EQ((Flags{saved.sync_with_server_address, saved.allow_manual_address_edit,
                         saved.use_local_preferred_ip}),
                  c.to);
        EXPECT_EQ(saved.local_preferred_result == LocalPreferredResult(), c.result_emptied);
        EXPECT_EQ(joined(recorded.events()), joined(c.expected));
        // The connection ends as it began. A synchronisation or restart may take it down on the
        // way but must bring it back, and a switch made while disconnected must not connect.
        EXPECT_EQ(controller.connection_state,
                  c.connected ? ConnectionState::CONNECTED : ConnectionState::DISCONNECTED);
    }
}

// Follows one address from refused input to the saved entry: blank input and unknown nodes are
// turned away first, then a valid address is trimmed, stored under the override key and takes the
// place of an entry under the older key.
TEST(ControllerSettings, ManualAddress) {
    ControllerHarness harness;
    AppController& controller = ready_controller(harness);
    const NodeRecord node = controller.nodes.at(1);
    const QString key = controller._manual_override_key(node);
    // Put in memory only, not on disk. The valid call below has to remove it while adding the
    // entry under the other key, or the node would have two addresses.
    controller.state.manual_address_overrides.insert_or_assign(node.fingerprint, QStringLiteral("10.0.0.9"));
    SignalRecorder recorded(controller);

    // A blank address or an unknown node changes nothing.
    controller.set_manual_address(node.fingerprint, QStringLiteral("  \t "));
    controller.set_manual_address(QStringLiteral("no-such-node"), QStringLiteral("10.0.0.1"));
    EXPECT_TRUE(recorded.events().isEmpty());
    // Server mode is still on in the stored state. A valid manual address turns it off, so this
    // shows that the refused calls stopped before that step.
    EXPECT_TRUE(harness.saved_state().sync_with_server_address);

    controller.set_manual_address(node.fingerprint, QStringLiteral("  198.51.100.77 "));
    // Here "nodes_changed" comes before "state_changed", the reverse of the mode switches, and
    // neither a restart nor a synchronisation follows.
    EXPECT_EQ(joined(recorded.events()), joined((QStringList{"nodes_changed", "state_changed"})));
    const AppState saved = harness.saved_state();
    EXPECT_EQ(saved.manual_address_overrides.value(key), QStringLiteral("198.51.100.77"));
    // The entry under the fingerprint was the legacy form: it is gone.
    EXPECT_FALSE(saved.manual_address_overrides.contains(node.fingerprint));
    // Setting an address ends server mode, as otherwise the service's address would compete with
    // it, but it does not turn on the manual mode switch.
    EXPECT_FALSE(saved.sync_with_server_address);
    EXPECT_FALSE(saved.allow_manual_address_edit);
}

// With the disk full, no switch looks saved: each says why on status_message, as a failed connection does,
// and nothing else happens: no signal of a change, no restart, no synchronisation, no elevated start. The
// new value is the controller's in memory only; the stored state stays the old one.
TEST(ControllerSettings, ASwitchThatCannotBeSavedSaysWhy) {
    ControllerHarness harness;
    // The directory has to exist before a file system can be mounted on it.
    ASSERT_TRUE(QDir().mkpath(harness.paths.runtime_root));
    // Tests run as root, whom file modes do not stop: a small file system of its own fills up. Room for the
    // core's copy, which the connection runs.
    ScratchMount disk(harness.paths.runtime_root, 4096);
    // Without the mount the filler below would write to the machine's real disk until that was
    // full, so the test must stop here.
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a file system here";
    AppController& controller = ready_controller(harness);
    // Connects while there is still room. After the filler is written, the core's copy could no
    // longer be placed on this disk.
    connect(controller);
    // Two references for the loop: this one is the state in memory, the next the state on disk.
    // Both are taken before the disk fills, so they are the last values known to be saved.
    const AppState before = controller.state;
    const AppState stored = harness.saved_state();
    {
        QFile filler(QDir(harness.paths.runtime_root).filePath(QStringLiteral("filler")));
        // Unbuffered, so that each write reaches the file system and the full disk shows in its
        // return value. With a buffer, the writes could go on succeeding for a while.
        ASSERT_TRUE(filler.open(QIODevice::WriteOnly | QIODevice::Unbuffered));
        const QByteArray block(64 * 1024, 'x');
        // A short write still counts as progress; the loop ends when a write returns 0 or an
        // error. The file closes with the block but stays on disk, so the space remains taken.
        while (filler.write(block) > 0) {
        }
    }
    // The message names the temporary file next to the state file, since the state is written
    // there first and the write already fails at that step.
    const QString why = QStringLiteral("status_message:Cannot write %1.tmp: No space left on device")
                            .arg(harness.paths.state_file);
    const QString fingerprint = controller.nodes.at(0).fingerprint;

    const struct {
        const char* name;
        std::function<void(AppController&)> act;
    } cases[] = {
        {"route mode",
         [](AppController& c) { run_to_completion(c.set_route_mode(QStringLiteral("global"))); }},
        {"tun without rights",
         [](AppController& c) { run_to_completion(c.set_proxy_mode(QStringLiteral("tun"))); }},
        {"latency after sync", [](AppController& c) { c.set_auto_latency(true); }},
        {"close to tray", [](AppController& c) { c.set_close_to_tray_enabled(false); }},
        {"server mode off",
         [](AppController& c) { run_to_completion(c.set_sync_with_server_enabled(false)); }},
        {"manual mode on", [](AppController& c) { run_to_completion(c.set_manual_edit_enabled(true)); }},
        {"preferred mode on",
         [](AppController& c) { run_to_completion(c.set_local_preferred_enabled(true)); }},
        {"manual address",
         [&fingerprint](AppController& c) {
             c.set_manual_address(fingerprint, QStringLiteral("198.51.100.7"));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A failed switch keeps its new value in memory, so each case starts again from the same
        // state. Otherwise the values would pile up, and a later switch could find itself already
        // set and do nothing.
        controller.state = before;
        SignalRecorder recorded(controller);

        c.act(controller);

        // Exactly one signal, the reason. A "state_changed" beside it would tell the window that
        // the switch had been kept.
        EXPECT_EQ(joined(recorded.events()), joined({why}));
        // Proves that the switch really tried a new value; a call that returned early would also
        // leave the disk and the connection as they were.
        EXPECT_NE(controller.state, before);
        EXPECT_EQ(harness.saved_state(), stored);
        EXPECT_EQ(controller.connection_state, ConnectionState::CONNECTED);
        EXPECT_TRUE(controller.singbox.is_running());
        // Matters for the TUN case, which without rights asks for an elevated restart once the
        // mode is saved. Here the failed save has to stop it first.
        EXPECT_TRUE(harness.platform.elevated_starts.empty());
    }
    // Locals are destroyed in reverse order, so the mount would go before the harness and its
    // controller. Dropping the controller here ends its use of that file system first.
    harness.drop_controller();
}
