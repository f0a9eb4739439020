// ControllerHarness: one controller on a temporary runtime folder with the fake platform, a fake clock, the
// local API test service, the stand-in core installed as the core file and no pauses.
#pragma once

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "mossgate/controller.h"
#include "mossgate/models.h"
#include "mossgate/paths.h"
#include "mossgate/platform/platform.h"
#include "support/api_test_service.h"
#include "support/fake_clock.h"
#include "support/fake_platform.h"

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
    AppController& controller() { return *controller_; }
    // Ends the controller: cancels its kept tasks, lets them finish, stops its cores and deletes it.
    void drop_controller();

    // Writes the per-user files as an earlier run would have left them.
    void write_state(const AppState& state);
    void write_state_text(const QByteArray& content);
    void write_vault(const nlohmann::ordered_json& node_items,
                     const nlohmann::ordered_json& ad_items = nlohmann::ordered_json::array());
    AppState saved_state() const;
    // Every later save of the state fails (a folder stands where its temporary file goes), until restored.
    void make_state_saves_fail();
    void make_state_saves_succeed();
    bool state_file_exists() const;

    // Node items as the service sends them: `count` VLESS links with distinct addresses and countries.
    static nlohmann::ordered_json node_items(int count);
    static nlohmann::ordered_json ad_items(int count);

    // Spins the event loop until `done` holds or a few seconds passed; the result is `done()` at the end.
    static bool wait_until(const std::function<bool()>& done, int timeout_ms = 10000);

    // Starts the stand-in core as the tunnel core, as a connection would, for the first of `node_items(1)`;
    // its local proxy listens on a free loopback port, so tests running side by side do not collide. Returns
    // the node.
    NodeRecord start_tunnel_core();

    // Stand-in cores that still run: the runtime copy of the core file, or a child named like it.
    std::vector<platform::Platform::ProcessInfo> running_cores() const;

    QTemporaryDir temp;
    AppPaths paths;
    // The local proxy port of this harness's copies of the shipped templates (a free loopback port, so that
    // connections of tests running side by side do not collide).
    quint16 proxy_port = 0;
    FakePlatform platform;
    FakeClock clock;
    ApiTestService service;

private:
    void install_templates();

    std::unique_ptr<ScopedPlatform> scoped_platform_;
    std::unique_ptr<AppController> controller_;
};

}  // namespace mossgate::testsupport
