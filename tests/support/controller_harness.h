// ControllerHarness: one controller on a temporary runtime folder with the fake platform, a fake clock, the
// local API test service, the stand-in core installed as the core file and no pauses.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "mossgate/clock.h"
#include "mossgate/controller.h"
#include "mossgate/models.h"
#include "mossgate/paths.h"
#include "mossgate/platform/platform.h"
#include "support/api_test_service.h"
#include "support/fail_safe.h"
#include "support/fake_clock.h"
#include "support/fake_platform.h"
#include "support/port_reservation.h"

namespace mossgate::testsupport {

class ControllerHarness {
public:
    // Everything is ready but the controller: the service listens, the core file and templates are in place.
    ControllerHarness();
    ~ControllerHarness();
    ControllerHarness(const ControllerHarness&) = delete;
    ControllerHarness& operator=(const ControllerHarness&) = delete;

    // The seams in force: this harness's clock, platform, service and zero pauses.
    AppController::Options options();
    // Makes the controller (replacing an earlier one) and returns it.
    AppController& make_controller(bool resume_connect = false);
    // Makes the controller and runs its preload, which must not end the program.
    AppController& make_preloaded_controller(bool resume_connect = false);
    // A controller that loaded two nodes from the vault, as after start-up.
    AppController& make_loaded_controller(bool resume_connect = false);
    AppController& controller() { return *controller_; }
    // Ends the controller: cancels its kept tasks, lets them finish, stops its cores and deletes it.
    void drop_controller();

    // Writes the per-user files as an earlier run would have left them.
    void write_state(const AppState& state);
    void write_state_text(const QByteArray& content);
    void write_vault(const nlohmann::ordered_json& node_items,
                     const nlohmann::ordered_json& ad_items = nlohmann::ordered_json::array());
    AppState saved_state() const;
    // The service hands out `service_nodes` nodes and the account "acc-1"; `stored`, on the usage day where
    // the harness clock starts, is the stored state; the vault holds two earlier nodes.
    void prepare_sync(int service_nodes, AppState stored);
    // The stored vault holds the account "acc-1", as a synchronisation that brought one leaves it.
    void write_vault_account();
    // Every later save of the state fails (a folder stands where its temporary file goes), until restored.
    void make_state_saves_fail();
    void make_state_saves_succeed();
    bool state_file_exists() const;

    // Node items as the service sends them: `count` VLESS links with distinct addresses and countries.
    static nlohmann::ordered_json node_items(int count);
    static nlohmann::ordered_json ad_items(int count);

    // Spins the event loop until `done` holds or the fail-safe passed; the result is `done()` at the end.
    static bool wait_until(const std::function<bool()>& done, int timeout_ms = FAIL_SAFE_MS);

    // Starts the stand-in core as the tunnel core, as a connection would, for the first of `node_items(1)`;
    // its local proxy listens on a free loopback port, so tests running side by side do not collide. Returns
    // the node.
    NodeRecord start_tunnel_core();

    // Stand-in cores that still run: the runtime copy of the core file, or a child named like it.
    std::vector<platform::Platform::ProcessInfo> running_cores() const;

    QTemporaryDir temp;
    AppPaths paths;
    // The local proxy port of this harness's copies of the shipped templates: a loopback port reserved for
    // the harness's life, so that neither tests running side by side nor anything else on the machine take it
    // between the core's restarts.
    quint16 proxy_port = 0;
    FakePlatform platform;
    FakeClock clock;
    ApiTestService service;

private:
    void install_templates();

    PortReservation proxy_reservation_;

    std::unique_ptr<ScopedPlatform> scoped_platform_;
    std::unique_ptr<AppController> controller_;
};

// Signal sequences compare as one readable line.
std::string joined(const QStringList& events);
// The signals of a state snapshot, ending with the connection state `connection`.
QStringList snapshot(const char* connection);
// The personal quota's wait text with `countdown` as its time.
QString wait_text(AppController& controller, const char* countdown);
// A time as the state file stores it.
Clock::WallTime at(const char* stored);
// Connects through the controller itself; the connection must come up.
void connect(AppController& controller);
// A running tunnel core watched for proxy requests, as a connection leaves it; the connection state is left
// as it is.
void start_core(ControllerHarness& harness);

// The two ways the window asks for TUN mode without administrator rights; each starts the elevated restart.
struct ElevatingAct {
    const char* name;
    std::function<QCoro::Task<>(AppController&)> act;
};
extern const std::vector<ElevatingAct> ELEVATING_ACTS;

// Live stand-in cores: processes running `executable`, or "sing-box" children of this process.
std::vector<platform::Platform::ProcessInfo> running_cores(const QString& executable);

}  // namespace mossgate::testsupport
