// The synchronisation fallback end to end: a second core started as a local proxy through a node on a free
// loopback port, and a forced synchronisation that reaches the HTTPS service only through that proxy.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QSslCertificate>
#include <QTemporaryDir>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "mossgate/async.h"
#include "mossgate/models.h"
#include "mossgate/platform/platform.h"
#include "mossgate/services/api_client.h"
#include "mossgate/services/config_builder.h"
#include "mossgate/services/node_parser.h"
#include "mossgate/services/runtime_resources.h"
#include "mossgate/services/singbox_manager.h"
#include "mossgate/services/state_store.h"
#include "mossgate/services/sync_service.h"
#include "support/api_test_service.h"
#include "support/controller_harness.h"
#include "support/fake_clock.h"
#include "support/fake_platform.h"
#include "support/line_collector.h"
#include "support/port_reservation.h"
#include "support/temp_app_paths.h"
#include "support/test_keys.h"
#include "support/test_pki.h"

using namespace mossgate;
using namespace mossgate::testsupport;
using namespace std::chrono_literals;
using ordered_json = mossgate::Json;

namespace {

const QString SHIPPED_TEMPLATES = QStringLiteral(MOSSGATE_TEST_DATA_DIR "/../../docs/config-templates");
// Where no server listens: a request that escaped the override would fail instead of leaving the machine.
const QString UNUSED_SERVER = QStringLiteral("https://127.0.0.1:1");

ordered_json service_nodes() {
    return ordered_json::array(
        {{{"config",
           "vless://11111111-2222-4333-8444-555555555555@203.0.113.5:443?type=ws&host=a.example&path=%2Fws"},
          {"country_code", "sg"},
          {"name", "Singapore"}},
         {{"config", "vless://66666666-7777-4888-9999-000000000000@198.51.100.9:8443"}, {"index", 9}}});
}

ordered_json service_ads() {
    return ordered_json::array({{{"id", "a"},
                                 {"image_url", "https://img/a.png"},
                                 {"target_url", "https://t/a"},
                                 {"sort_order", 1}}});
}

QCoro::Task<> no_pause(std::chrono::milliseconds, CancelToken) {
    co_return;
}

class SyncThroughCoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(temp.isValid());
        paths = temp_app_paths(temp.path());
        paths.template_dir = SHIPPED_TEMPLATES;
        ASSERT_TRUE(QDir().mkpath(paths.source_core_dir));
        ASSERT_TRUE(QFile::copy(QStringLiteral(FAKE_SINGBOX_PATH),
                                paths.source_core_dir + QLatin1Char('/') + SINGBOX_EXECUTABLE_NAME));

        ASSERT_TRUE(service.start());
        service.set_servers({{"current_server", service.base_url().toStdString()},
                             {"spare_server", service.base_url().toStdString()},
                             {"last_updated", "2026-01-01T00:00:00Z"}});
        service.set_nodes(service_nodes());
        service.set_account({{"account_id", "acc-7"}});
        service.set_ads(service_ads());
        fake.environment_values[QStringLiteral("MOSSGATE_SERVER_OVERRIDE")] = service.base_url();

        ApiClient::Settings settings;
        settings.extra_ca_certificates = QSslCertificate::fromData(test_pki().ca_cert_pem, QSsl::Pem);
        settings.connect_timeout = 10s;
        settings.read_timeout = 10s;
        client = std::make_unique<ApiClient>(settings);
        store = std::make_unique<StateStore>(paths, clock);
        SyncServers servers;
        servers.bootstrap_current = UNUSED_SERVER;
        servers.bootstrap_spare = UNUSED_SERVER;
        servers.legacy_spares = {};
        sync = std::make_unique<SyncService>(paths, *store, *client, clock, servers);
        sync->set_key_source(next_test_key_pair);
        sync->set_retry_pause(no_pause);

        resources = std::make_unique<RuntimeResourceManager>(paths);
        SingboxManager::Timings timings;
        timings.settle_pause = 0ms;
        timings.retry_pause = 0ms;
        timings.ready_settle = 0ms;
        core = std::make_unique<SingboxManager>(
            *resources, &core_receiver, [this](const QString& line) { core_output.add(line); }, timings);
    }

    void TearDown() override {
        if (core) core->stop_sync();
    }

    // Lines in which the core reports a connection through its node to `host_port`.
    int proxied_connections_to(const QString& host_port) const {
        return static_cast<int>(
            core_output.all()
                .filter(QStringLiteral("outbound/vless[proxy]: outbound connection to ") + host_port)
                .size());
    }

    QTemporaryDir temp;
    FakePlatform fake;
    ScopedPlatform scope{fake};
    FakeClock clock{Clock::WallTime(std::chrono::seconds(1767240000))};  // 2026-01-01T04:00:00Z
    AppPaths paths;
    ApiTestService service{ApiTestService::Options{.tls = true}};
    std::unique_ptr<ApiClient> client;
    std::unique_ptr<StateStore> store;
    std::unique_ptr<SyncService> sync;
    std::unique_ptr<RuntimeResourceManager> resources;
    LineCollector core_output;
    QObject core_receiver;
    std::unique_ptr<SingboxManager> core;
};

}  // namespace

TEST_F(SyncThroughCoreTest, ForcedSyncRunsThroughASecondCoreOnAFreeLoopbackPort) {
    // The proxy goes through the node the user selected earlier.
    const std::vector<NodeRecord> known = parse_node_payload(service_nodes());
    ASSERT_FALSE(known.empty());
    const NodeRecord selected = known.front();

    // Held until the core listens on it, so nothing else on the machine takes it first.
    const PortReservation reservation;
    const quint16 port = reservation.port();
    ConfigBuilder builder(paths);
    const QString config = builder.build_temporary_sync_proxy(selected, std::nullopt, port);
    run_to_completion(core->start(config));
    ASSERT_TRUE(core->is_running());
    ASSERT_EQ(fake.started_children.size(), 1u);
    EXPECT_EQ(fake.started_children[0].program, resources->singbox_path());
    EXPECT_EQ(running_cores(resources->singbox_path()).size(), 1u);
    EXPECT_TRUE(core_output.all().contains(
        QStringLiteral("INFO[0000] inbound/mixed[sync-proxy-in]: tcp server started at 127.0.0.1:%1")
            .arg(port)))
        << core_output.all().join(QLatin1Char('\n')).toStdString();

    // The sync runs with the shared client switched to the core's inbound for exactly its length.
    const QString proxy_url = QStringLiteral("http://127.0.0.1:%1").arg(port);
    ASSERT_FALSE(client->proxy_url());
    AppState state;
    NodeVault vault;
    std::optional<QString> proxy_in_scope;
    const CancelToken none;  // named: a temporary argument inside co_await is destroyed twice by GCC 12
    const auto work = [&]() -> QCoro::Task<SyncOutcome> {
        proxy_in_scope = client->proxy_url();
        auto pending = sync->sync(state, vault, true, none);
        SyncOutcome outcome = co_await std::move(pending);
        co_return outcome;
    };
    auto scoped = client->temporary_proxy(proxy_url, work);
    const SyncOutcome outcome = run_to_completion(std::move(scoped));
    EXPECT_EQ(proxy_in_scope.value_or(QStringLiteral("(none)")).toStdString(), proxy_url.toStdString());
    EXPECT_FALSE(client->proxy_url());

    // The sync succeeded with the decrypted nodes, and both files read back the same.
    ASSERT_EQ(outcome.nodes.size(), 2u);
    EXPECT_EQ(outcome.nodes[0], selected);
    EXPECT_EQ(outcome.nodes[1].uuid, QStringLiteral("66666666-7777-4888-9999-000000000000"));
    EXPECT_EQ(outcome.nodes[1].index, 9);
    ASSERT_EQ(outcome.ads.size(), 1u);
    EXPECT_EQ(outcome.ads[0].id, QStringLiteral("a"));
    EXPECT_EQ(vault.nodes, service_nodes());
    EXPECT_EQ(vault.account_info, (ordered_json{{"account_id", "acc-7"}}));
    EXPECT_EQ(vault.server_snapshot["active_base"], service.base_url().toStdString());
    EXPECT_TRUE(state.today_sync_completed);
    EXPECT_EQ(state.sync_status.last_successful_sync_date, QStringLiteral("2026-01-01"));

    StateStore reader(paths, clock);
    const NodeVault stored_vault = reader.load_vault();
    EXPECT_EQ(stored_vault, vault);
    EXPECT_EQ(parse_node_payload(stored_vault.nodes), outcome.nodes);
    const AppState stored_state = reader.load_state();
    EXPECT_EQ(stored_state.client_id, vault.client_id);
    EXPECT_EQ(stored_state.sync_status, state.sync_status);
    EXPECT_TRUE(stored_state.today_sync_completed);
    // An unforced sync on the same day would now stop at the stored data.
    EXPECT_TRUE(sync->should_skip_sync(stored_state, stored_vault));

    // Every request reached the service over TLS, tunnelled by the core to the service's address.
    const QString service_authority = QStringLiteral("127.0.0.1:%1").arg(service.port());
    std::vector<std::string> targets;
    for (const LoggedRequest& request : service.requests()) {
        EXPECT_TRUE(request.tls) << request.target.toStdString();
        targets.push_back(request.target.toStdString());
    }
    // The override is used without a probe.
    EXPECT_EQ(targets, (std::vector<std::string>{"/api/servers", "/api/nodes/request", "/api/ads"}));

    // After the scope the client goes direct again: the core sees no further connection.
    const int tunnelled = proxied_connections_to(service_authority);
    EXPECT_GE(tunnelled, 1) << core_output.all().join(QLatin1Char('\n')).toStdString();
    auto direct = client->get_ads(service.base_url());
    run_to_completion(std::move(direct));
    EXPECT_EQ(service.count("/api/ads"), 2);

    core->stop_sync();  // every output line of the core is queued once it returns
    QCoreApplication::processEvents();
    EXPECT_FALSE(core->is_running());
    EXPECT_EQ(proxied_connections_to(service_authority), tunnelled);
    EXPECT_EQ(proxied_connections_to(QString()), tunnelled);  // and none to anywhere else
    EXPECT_TRUE(running_cores(resources->singbox_path()).empty());
}
