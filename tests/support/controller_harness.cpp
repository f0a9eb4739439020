#include "support/controller_harness.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <chrono>
#include <stdexcept>

#include "mossgate/services/node_parser.h"
#include "mossgate/services/runtime_resources.h"
#include "mossgate/services/state_store.h"
#include "mossgate/time_utils.h"
#include "support/temp_app_paths.h"
#include "support/test_keys.h"

namespace mossgate::testsupport {

namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;

// Takes the place of the controller's pauses. It does not wait, but still throws on a cancelled
// token, so a task cancelled before a pause ends there.
QCoro::Task<> no_pause(std::chrono::milliseconds, CancelToken token) {
    token.throw_if_cancelled();
    co_return;
}

}  // namespace

// A step that fails throws, so a test does not go on with a half-built harness. The temporary
// folder is checked first because the paths are derived from it.
ControllerHarness::ControllerHarness() {
    if (!temp.isValid()) throw std::runtime_error("No temporary folder");
    paths = temp_app_paths(temp.path());
    // Must follow temp_app_paths, whose template folder it replaces in `paths`.
    install_templates();
    paths.i18n_dir = QStringLiteral(MOSSGATE_SOURCE_DIR "/src/mossgate/assets/i18n");
    paths.icons_assets_dir = QStringLiteral(MOSSGATE_SOURCE_DIR "/src/mossgate/assets/icons");
    if (!QDir().mkpath(paths.source_core_dir) ||
        !QFile::copy(QStringLiteral(FAKE_SINGBOX_PATH),
                     join_path(paths.source_core_dir, SINGBOX_EXECUTABLE_NAME))) {
        throw std::runtime_error("Cannot install the stand-in core");
    }
    if (!service.start()) throw std::runtime_error("The API test service does not listen");
    scoped_platform_ = std::make_unique<ScopedPlatform>(platform);
}

// Copies the shipped templates into the temporary folder with the reserved port in place of the
// fixed one; the shipped files are only read.
void ControllerHarness::install_templates() {
    proxy_port = proxy_reservation_.port();
    const QDir shipped(QStringLiteral(MOSSGATE_SOURCE_DIR "/docs/config-templates"));
    paths.template_dir = join_path(temp.path(), QStringLiteral("templates"));
    if (!QDir().mkpath(paths.template_dir)) throw std::runtime_error("Cannot make the template folder");
    for (const QString& name : shipped.entryList({QStringLiteral("*.json")}, QDir::Files)) {
        QFile source(shipped.filePath(name));
        if (!source.open(QIODevice::ReadOnly)) throw std::runtime_error("Cannot read a shipped template");
        QByteArray content = source.readAll();
        // The match is on exact bytes: a template has to write the port with one space after the
        // colon, or it keeps 7890. With port 40123 the text becomes "listen_port": 40123.
        content.replace("\"listen_port\": 7890", "\"listen_port\": " + QByteArray::number(proxy_port));
        QFile copy(join_path(paths.template_dir, name));
        if (!copy.open(QIODevice::WriteOnly) || copy.write(content) != content.size()) {
            throw std::runtime_error("Cannot write a template");
        }
    }
}

// Runs the ordered end while the clock, platform and service lent to the controller still exist.
ControllerHarness::~ControllerHarness() {
    drop_controller();
}

// The options hold plain pointers to this harness's clock and platform, so a controller made from
// them must not outlive the harness.
AppController::Options ControllerHarness::options() {
    AppController::Options options;
    options.clock = &clock;
    options.api_settings.connect_timeout = 5s;
    options.api_settings.read_timeout = 5s;
    // Both bootstrap addresses name the same local service and the legacy list is empty, so
    // falling back to the spare still reaches this service.
    options.servers.bootstrap_current = service.base_url();
    options.servers.bootstrap_spare = service.base_url();
    options.servers.legacy_spares = {};
    options.geosite_url = service.base_url() + QStringLiteral("/rules/geosite-cn.srs");
    options.geoip_url = service.base_url() + QStringLiteral("/rules/geoip-cn.srs");
    options.pause = no_pause;
    options.sync_keys = next_test_key_pair;
    // A core that starts slowly on a busy machine still starts: only one that never reports ready runs out.
    options.core_timings.proxy_startup = std::chrono::milliseconds(FAIL_SAFE_MS);
    options.core_timings.tun_startup = std::chrono::milliseconds(FAIL_SAFE_MS);
    options.core_timings.settle_pause = 0ms;
    options.core_timings.retry_pause = 0ms;
    options.core_timings.terminate_wait = 3s;
    options.core_timings.kill_wait = 3s;
    options.core_timings.output_drain_wait = 1s;
    options.core_timings.exit_check_interval = 20ms;
    options.core_timings.ready_settle = 0ms;
    options.latency_timings.retest_pause = 0ms;
    options.latency_timings.retest_node_gap = 0ms;
    options.platform = &platform;
    // The harness's controller is the copy that owns its runtime folder.
    options.holds_runtime_folder_lock = true;
    return options;
}

AppController& ControllerHarness::make_controller(bool resume_connect) {
    // The earlier controller ends before the next is built, so two of them never work on the same
    // runtime folder at once.
    drop_controller();
    controller_ = std::make_unique<AppController>(paths, resume_connect, options());
    return *controller_;
}

AppController& ControllerHarness::make_preloaded_controller(bool resume_connect) {
    AppController& controller = make_controller(resume_connect);
    if (!controller.preload()) throw std::runtime_error("preload ended the program");
    return controller;
}

AppController& ControllerHarness::make_loaded_controller(bool resume_connect) {
    // The vault must be on disk before preload. This replaces a vault the test wrote earlier; a
    // test with its own vault calls make_preloaded_controller instead.
    write_vault(node_items(2));
    return make_preloaded_controller(resume_connect);
}

// Does nothing without a controller, so it can be called again at any point, as make_controller
// and the destructor do.
void ControllerHarness::drop_controller() {
    if (!controller_) return;
    controller_->_ruleset_update_task.cancel();
    controller_->_startup_background_task.cancel();
    // Cancelling only asks the tasks to end. They need the event loop to finish, and they must be
    // done before the controller they belong to is deleted.
    const bool ended = wait_until([this] {
        return controller_->_ruleset_update_task.is_done() && controller_->_startup_background_task.is_done();
    });
    // Records a failure instead of throwing, because this also runs in the destructor; the cores
    // below are stopped either way.
    if (!ended)
        ADD_FAILURE() << "The end of the harness: the controller's rule-set or start-up task did not end";
    controller_->singbox.stop_sync();
    controller_->sync_proxy_singbox.stop_sync();
    controller_.reset();
}

void ControllerHarness::write_state(const AppState& state) {
    StateStore(paths, clock).save_state(state);
}

// Writes the bytes as given, without parsing them, so a test can also leave a state file that is
// not valid.
void ControllerHarness::write_state_text(const QByteArray& content) {
    paths.ensure();
    QFile file(paths.state_file);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(content) != content.size()) {
        throw std::runtime_error("Cannot write the state file");
    }
}

void ControllerHarness::write_vault(const ordered_json& node_items, const ordered_json& ad_items) {
    NodeVault vault = NodeVault::empty();
    vault.client_id = QStringLiteral("client-test");
    vault.generated_at = QStringLiteral("2026-01-01T08:00:00+08:00");
    vault.nodes = node_items;
    vault.ads = ad_items;
    StateStore(paths, clock).save_vault(vault);
}

AppState ControllerHarness::saved_state() const {
    return StateStore(paths, clock).load_state();
}

// `stored` is taken by value because its usage day is overwritten here, whatever the caller had
// set. The service's node count is separate from the vault's two, so a synchronisation can be seen
// to change the list.
void ControllerHarness::prepare_sync(int service_nodes, AppState stored) {
    service.set_nodes(node_items(service_nodes));
    service.set_account({{"account_id", "acc-1"}});
    stored.personal_usage_day = QStringLiteral("2026-01-01");
    write_state(stored);
    write_vault(node_items(2));
}

// Loads the vault and saves it back, so the nodes and ads already stored are kept.
void ControllerHarness::write_vault_account() {
    StateStore store(paths, clock);
    NodeVault vault = store.load_vault();
    vault.account_info = {{"account_id", "acc-1"}};
    store.save_vault(vault);
}

void ControllerHarness::make_state_saves_fail() {
    if (!QDir().mkpath(paths.state_file + QStringLiteral(".tmp"))) {
        throw std::runtime_error("Cannot block the state file");
    }
}

void ControllerHarness::make_state_saves_succeed() {
    // Removes the folder that blocks the temporary file; without one there is nothing to do.
    QDir(paths.state_file + QStringLiteral(".tmp")).removeRecursively();
}

bool ControllerHarness::state_file_exists() const {
    return QFileInfo::exists(paths.state_file);
}

ordered_json ControllerHarness::node_items(int count) {
    static const char* const COUNTRIES[] = {"US", "JP", "HK", "SG", "DE"};
    ordered_json items = ordered_json::array();
    for (int i = 1; i <= count; ++i) {
        const std::string n = std::to_string(i);
        items.push_back({{"config", "vless://1111111" + n + "-2222-4333-8444-555555555555@203.0.113." + n +
                                        ":443?type=ws&host=n" + n + ".example&path=%2Fws"},
                         {"country_code", COUNTRIES[(i - 1) % 5]},
                         {"country_name", std::string("Country ") + n},
                         {"server_ip", "198.51.100." + n}});
    }
    return items;
}

// Counts down, so 3 gives ad-3, ad-2, ad-1 with sort_order 3, 2, 1. The list arrives in the
// reverse of its sort order, which shows whether a reader sorts it.
ordered_json ControllerHarness::ad_items(int count) {
    ordered_json items = ordered_json::array();
    for (int i = count; i >= 1; --i) {
        const std::string n = std::to_string(i);
        items.push_back({{"id", "ad-" + n},
                         {"image_url", "https://img.example/" + n + ".png"},
                         {"target_url", "https://ads.example/" + n},
                         {"sort_order", i}});
    }
    return items;
}

// `done` is called before each round and once more for the result, so it must bear repeated calls.
// If it holds at the start, no events are processed here.
bool ControllerHarness::wait_until(const std::function<bool()>& done, int timeout_ms) {
    QDeadlineTimer deadline(timeout_ms);
    while (!done() && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
    }
    return done();
}

// Needs a controller made beforehand. It starts the core directly, without the controller's
// connect, so the caller sets up whatever else a connection would leave behind.
NodeRecord ControllerHarness::start_tunnel_core() {
    const NodeRecord node = parse_node_payload(node_items(1)).front();
    // Kept until the core listens on it, which then holds it.
    const PortReservation reservation;
    const QString config =
        controller_->config_builder.build_temporary_sync_proxy(node, std::nullopt, reservation.port());
    run_to_completion(controller_->singbox.start(config));
    return node;
}

std::vector<platform::Platform::ProcessInfo> ControllerHarness::running_cores() const {
    // The qualified name is needed because the member function hides the free one. The path is
    // made absolute because the free function compares whole path strings.
    return testsupport::running_cores(
        QFileInfo(join_path(paths.runtime_core_dir, SINGBOX_EXECUTABLE_NAME)).absoluteFilePath());
}

std::vector<platform::Platform::ProcessInfo> running_cores(const QString& executable) {
    const platform::Platform& os = platform::system_platform();
    const qint64 self = os.current_pid();
    std::vector<platform::Platform::ProcessInfo> found;
    for (const auto& process : os.list_processes()) {
        // The path finds a core whatever its parent is; the second test finds a child by name even
        // when its reported path differs.
        if (process.executable_path == executable ||
            (process.parent_pid == self && process.image_name == SINGBOX_EXECUTABLE_NAME)) {
            found.push_back(process);
        }
    }
    return found;
}

std::string joined(const QStringList& events) {
    return events.join(QStringLiteral(" | ")).toStdString();
}

QStringList snapshot(const char* connection) {
    return {"language_changed", "nodes_changed", "ads_changed", "state_changed",
            QStringLiteral("connection_changed:") + connection};
}

QString wait_text(AppController& controller, const char* countdown) {
    return controller.text(QStringLiteral("quota.daily_exceeded.wait"),
                           {{QStringLiteral("time"), QString::fromLatin1(countdown)}});
}

// The text must be one that parse_stored_time accepts, since its result is dereferenced directly.
Clock::WallTime at(const char* stored) {
    return *parse_stored_time(QString::fromLatin1(stored));
}

// A failed ASSERT leaves only this function; the calling test goes on unless it checks for a fatal
// failure itself.
void connect(AppController& controller) {
    run_to_completion(controller.connect_selected());
    ASSERT_EQ(controller.connection_state, ConnectionState::CONNECTED);
}

void start_core(ControllerHarness& harness) {
    const NodeRecord node = harness.start_tunnel_core();
    ASSERT_TRUE(harness.controller().singbox.is_running());
    // start_tunnel_core does not go through connect, so the host to watch is set by hand.
    harness.controller()._monitored_node_host = node.host;
}

// The first act sets the mode in the state directly and then connects; the second asks the
// controller to switch.
const std::vector<ElevatingAct> ELEVATING_ACTS = {
    {"connect in TUN mode",
     [](AppController& controller) {
         controller.state.proxy_mode = QStringLiteral("tun");
         return controller.connect_selected();
     }},
    {"switch to TUN mode",
     [](AppController& controller) { return controller.set_proxy_mode(QStringLiteral("tun")); }},
};

}  // namespace mossgate::testsupport
