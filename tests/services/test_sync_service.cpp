/*
 * Runs the sync service against four local HTTP test servers and checks what it returns, what it
 * keeps in memory and on disk, which requests arrive and which warnings it logs. The fixture seeds
 * the last known addresses and the main server's answers. A test then changes some of those
 * answers or the fake environment and drives a coroutine to its end. Retry pauses only advance a
 * fake clock, so repeated attempts take no real waiting. The later tests hold a step on its worker
 * thread, to show that the event loop stays free and that cancelling, overlapping or destroying a
 * run ends in order. Such holds must be released, and usually drained, before the locals they
 * refer to leave scope.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <algorithm>
#include <atomic>
#include <memory>
#include <stdexcept>
#include <vector>

#include "mossgate/async.h"
#include "mossgate/errors.h"
#include "mossgate/services/api_client.h"
#include "mossgate/services/node_parser.h"
#include "mossgate/services/payload_crypto.h"
#include "mossgate/services/state_store.h"
#include "mossgate/services/sync_service.h"
#include "support/api_test_service.h"
#include "support/fail_safe.h"
#include "support/fake_clock.h"
#include "support/fake_platform.h"
#include "support/held_private_key.h"
#include "support/in_a_child.h"
#include "support/log_capture.h"
#include "support/loop_handshake.h"
#include "support/temp_app_paths.h"
#include "support/test_keys.h"

using namespace mossgate;
using namespace mossgate::testsupport;
using namespace std::chrono_literals;
using ordered_json = mossgate::Json;

namespace {

const std::string LOGGER = "mossgate.services.sync_service";
// Used only as text to compare with: make_sync() passes it as the single legacy spare, and
// sanitizing must swap it for the bootstrap spare. The .invalid domain is reserved and never
// resolves.
const QString LEGACY_SPARE = QStringLiteral("https://old-spare.mossgate.invalid");

// Replaces the real wait between attempts. It notes the length and moves the fake clock on by the
// same amount, so no time passes in the test but values stamped from the clock still differ from
// one attempt to the next. The pointers must outlive the task; the fixture passes its own members.
QCoro::Task<> record_pause(std::vector<std::chrono::milliseconds>* pauses, FakeClock* clock,
                           std::chrono::milliseconds duration) {
    pauses->push_back(duration);
    clock->advance(duration);
    co_return;
}

// Comes out of the service as the error text "[503] down", which many of the expected warnings end
// with.
ScriptedResponse unavailable() {
    return json_response(503, {{"detail", "down"}});
}

// Three entries of which two are usable: the blank config in the middle is dropped when nodes are
// parsed, but stays in the vault, which keeps the payload as received. The lower-case "sg" must
// come out as "SG", and the explicit index 9 must be kept for the last entry.
ordered_json demo_nodes() {
    return ordered_json::array(
        {{{"config",
           "vless://11111111-2222-4333-8444-555555555555@203.0.113.5:443?type=ws&host=a.example&path=%2Fws"},
          {"country_code", "sg"},
          {"name", "Singapore"}},
         {{"config", "  "}},
         {{"config", "vless://66666666-7777-4888-9999-000000000000@198.51.100.9:8443"}, {"index", 9}}});
}

// Listed against their sort order on purpose: "b" (2) comes before "a" (1). A run returns them
// sorted, so "a" is first in the outcome, while the vault and the state keep the received order.
ordered_json demo_ads() {
    return ordered_json::array(
        {{{"id", "b"}, {"image_url", "https://img/b.png"}, {"target_url", "https://t/b"}, {"sort_order", 2}},
         {{"id", "a"},
          {"image_url", "https://img/a.png"},
          {"target_url", "https://t/a"},
          {"sort_order", 1}}});
}

// The first of the service's logged requests to `path`, parsed as JSON.
ordered_json body_of(const LoggedRequest& request) {
    // The caller picks the request and only its body is read here. A body that is not JSON makes
    // parse() throw, which fails the test.
    return ordered_json::parse(request.body.toStdString());
}

// Members are declared in the order they depend on each other, and destruction runs in reverse:
// the service goes before the client, the store, the clock and the platform it was built with.
// Keep that order when adding a member.
class SyncServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(temp.isValid());
        paths = testsupport::temp_app_paths(temp.path());
        store = std::make_unique<StateStore>(paths, clock);
        // The servers start before make_sync(), which reads the base addresses of the two
        // bootstrap servers and hands them to the service.
        for (ApiTestService* service : {&main_svc, &spare_svc, &boot_current, &boot_spare}) {
            ASSERT_TRUE(service->start());
        }
        make_sync();
        // With these two set, the candidates for a run are main, spare, bootstrap current and
        // bootstrap spare, in that order. Several tests build their expected warnings in the same
        // order.
        state.sync_status.last_known_current_server = main_svc.base_url();
        state.sync_status.last_known_spare_server = spare_svc.base_url();
        main_svc.set_servers({{"current_server", main_svc.base_url().toStdString()},
                              {"spare_server", spare_svc.base_url().toStdString()},
                              {"last_updated", "2026-01-01T00:00:00Z"}});
        // Only the main server gets nodes, an account and ads. A test in which the spare has to
        // answer must give the spare its own.
        main_svc.set_nodes(demo_nodes());
        main_svc.set_account({{"account_id", "acc-7"}});
        main_svc.set_ads(demo_ads());
    }

    // Builds a new service on the current store, so it can be called again after a test has
    // destroyed the old one. The key source and the pause are replaced each time, as they belong
    // to the service object. The pause refers to the fixture, which must outlive the service.
    void make_sync() {
        SyncServers servers;
        servers.bootstrap_current = boot_current.base_url();
        servers.bootstrap_spare = boot_spare.base_url();
        servers.legacy_spares = {LEGACY_SPARE};
        sync = std::make_unique<SyncService>(paths, *store, client, clock, servers);
        sync->set_key_source(next_test_key_pair);
        // The token is ignored because a recorded pause never really waits. The test about
        // cancelling during a pause installs its own.
        sync->set_retry_pause([this](std::chrono::milliseconds duration, CancelToken) {
            return record_pause(&pauses, &clock, duration);
        });
    }

    // Sums over all four servers, so a result of 0 proves that none of them was asked.
    int total_requests(const QByteArray& path) const {
        return main_svc.count(path) + spare_svc.count(path) + boot_current.count(path) +
               boot_spare.count(path);
    }

    QTemporaryDir temp;
    FakePlatform fake;
    ScopedPlatform scope{fake};
    // The calendar date is 2026-01-01 at every offset from -04:00 to +14:00, which the full run's
    // expected sync date depends on.
    FakeClock clock{Clock::WallTime(std::chrono::seconds(1767240000))};  // 2026-01-01T04:00:00Z
    AppPaths paths;
    std::unique_ptr<StateStore> store;
    ApiTestService main_svc, spare_svc, boot_current, boot_spare;
    ApiClient client;
    std::unique_ptr<SyncService> sync;
    std::vector<std::chrono::milliseconds> pauses;
    AppState state;
    NodeVault vault;
    LogCapture logs{LOGGER};
};

}  // namespace

TEST(SyncServiceAddresses, NormalizesServerUrls) {
    const std::vector<std::pair<QString, QString>> cases = {
        {"  http://LocalHost:8000/api/  ", "http://127.0.0.1:8000/api/"},
        {"HTTP://0.0.0.0", "http://127.0.0.1"},
        {"http://localhost:0/x", "http://127.0.0.1/x"},
        {"http://localhost:00080", "http://127.0.0.1:80"},
        {"http://user:pw@localhost:9?q=1#f", "http://user:pw@127.0.0.1:9?q=1#f"},
        {"http://user@localhost", "http://user@127.0.0.1"},
        {"http://:pw@localhost", "http://127.0.0.1"},
        {"HTTPS://Api.Example.COM/Path/", "HTTPS://Api.Example.COM/Path/"},
        {"http://[::1]:8080/", "http://[::1]:8080/"},
        {"http://127.0.0.1:8000", "http://127.0.0.1:8000"},
        {"ftp://files.example", "ftp://files.example"},
        {"https://example.com:99999", "https://example.com:99999"},
        {"localhost:8000", ""},
        {"//example.com/x", ""},
        {"/just/a/path", ""},
        {"http://:8000", ""},
        {"http://user@", ""},
        {"   ", ""},
        {"http://[::1", ""},
        {"http://[fe80::1%eth0]:8080/", "http://[fe80::1%eth0]:8080/"},
        {"http://[v1.future]/", "http://[v1.future]/"},
        {"http://[127.0.0.1]/", ""},
        {"http://[ ::1]/", ""},
        {"http://[fe80::1%]/", ""},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(SyncService::_normalize_server_url(input), expected) << input.toStdString();
    }
    // A host that has to be rewritten needs a readable port, so 99999 (above 65535) and "8a" throw
    // here. The same 99999 on example.com passes in the table above, as that address is not
    // rewritten.
    for (const QString& bad :
         {QStringLiteral("http://localhost:99999"), QStringLiteral("http://0.0.0.0:8a")}) {
        EXPECT_THROW(SyncService::_normalize_server_url(bad), std::invalid_argument) << bad.toStdString();
    }
}

TEST_F(SyncServiceTest, SanitizesAndOrdersCandidates) {
    // The comparison ignores letter case and trailing slashes, but nothing else: a path or a
    // leading blank makes it a different address.
    EXPECT_TRUE(SyncService::_is_legacy_spare_server(QStringLiteral("HTTPS://OLD-SPARE.mossgate.invalid//"),
                                                     {LEGACY_SPARE}));
    EXPECT_FALSE(SyncService::_is_legacy_spare_server(LEGACY_SPARE + QStringLiteral("/api"), {LEGACY_SPARE}));
    EXPECT_FALSE(SyncService::_is_legacy_spare_server(QStringLiteral(" ") + LEGACY_SPARE, {LEGACY_SPARE}));

    EXPECT_EQ(sync->_sanitize_persisted_server(LEGACY_SPARE + QStringLiteral("/")), boot_spare.base_url());
    EXPECT_EQ(sync->_sanitize_persisted_server(QStringLiteral(" http://localhost:8000 ")),
              QStringLiteral("http://127.0.0.1:8000"));
    // Only protected traffic leaves this machine: http elsewhere and other schemes are unusable.
    EXPECT_EQ(sync->_sanitize_persisted_server(QStringLiteral("http://api.example.com")), QString());
    EXPECT_EQ(sync->_sanitize_persisted_server(QStringLiteral("ftp://api.example.com")), QString());

    // Two spellings of one address count as a duplicate, and the first spelling stays, here with
    // its capital letter and slash. The bootstrap servers are added at the end unless already
    // listed, so the bootstrap spare given by the caller keeps its place ahead of the bootstrap
    // current.
    const QString a = QStringLiteral("https://A.example/");
    EXPECT_EQ(sync->_server_candidates({a, QStringLiteral("https://a.example"), boot_spare.base_url()}),
              (QStringList{a, boot_spare.base_url(), boot_current.base_url()}));
    EXPECT_EQ(sync->_server_candidates({}), (QStringList{boot_current.base_url(), boot_spare.base_url()}));

    // The variable is read on each call, so one service object sees every change made here. A
    // blank value and plain http to another machine both count as no override, while a local
    // address is normalized and keeps its final slash.
    fake.environment_values[QStringLiteral("MOSSGATE_SERVER_OVERRIDE")] = QStringLiteral("  ");
    EXPECT_EQ(sync->_server_override(), QString());
    fake.environment_values[QStringLiteral("MOSSGATE_SERVER_OVERRIDE")] =
        QStringLiteral("http://example.com");
    EXPECT_EQ(sync->_server_override(), QString());
    fake.environment_values[QStringLiteral("MOSSGATE_SERVER_OVERRIDE")] =
        QStringLiteral("http://localhost:81/");
    EXPECT_EQ(sync->_server_override(), QStringLiteral("http://127.0.0.1:81/"));

    // The current server is a number, not text, so the first fallback is used. The spare is
    // missing and its fallback is empty, so the bootstrap spare fills it. Keys the service does
    // not use, such as "extra", are passed through.
    const ordered_json pair = sync->_normalize_server_pair(
        {{"current_server", 42}, {"extra", true}, {"last_updated", "t"}}, main_svc.base_url(), QString());
    EXPECT_EQ(pair, (ordered_json{{"current_server", main_svc.base_url().toStdString()},
                                  {"extra", true},
                                  {"last_updated", "t"},
                                  {"spare_server", boot_spare.base_url().toStdString()}}));
}

namespace {

// Carries the number of the attempt that threw it, so a test can tell the last error from an
// earlier one of the same type.
struct AttemptError : std::runtime_error {
    int attempt;
    explicit AttemptError(int n) : std::runtime_error("attempt " + std::to_string(n)), attempt(n) {}
};

// Counts its own starts and succeeds only on the given one. The count is raised before the
// comparison and so starts at 1, which means a succeed_on of 0 fails every time.
QCoro::Task<int> attempt(int* calls, int succeed_on) {
    ++*calls;
    if (*calls != succeed_on) throw AttemptError(*calls);
    co_return *calls;
}

}  // namespace

// The rule checked here is at most five attempts, with a pause between two attempts but none
// before the first or after the last.
TEST_F(SyncServiceTest, RetriesWithPausesAndRethrowsTheLastError) {
    int calls = 0;
    EXPECT_EQ(run_to_completion(sync->_retry([&calls] { return attempt(&calls, 1); }, CancelToken())), 1);
    EXPECT_TRUE(pauses.empty());

    calls = 0;
    EXPECT_EQ(run_to_completion(sync->_retry([&calls] { return attempt(&calls, 2); }, CancelToken())), 2);
    EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds>{1000ms}));

    // The pause left from the case above must be cleared as well, or the count at the end would be
    // 5 instead of 4.
    calls = 0;
    pauses.clear();
    try {
        run_to_completion(sync->_retry([&calls] { return attempt(&calls, 0); }, CancelToken()));
        ADD_FAILURE() << "no error";
    } catch (const AttemptError& error) {
        // The error arrives with its own type and the number 5, so it is the last attempt's error,
        // neither the first one nor a general replacement.
        EXPECT_EQ(error.attempt, 5);
    }
    EXPECT_EQ(calls, 5);
    EXPECT_EQ(pauses.size(), 4u);
}

// Each of the four candidates gets its own five attempts: 20 requests in all, and 4 x 4 = 16
// pauses, with no pause when moving on to the next candidate.
TEST_F(SyncServiceTest, RefreshTriesEveryCandidateThenFails) {
    for (ApiTestService* service : {&main_svc, &spare_svc, &boot_current, &boot_spare}) {
        service->set_response("/api/servers", unavailable());
    }
    // The lambda turns the thrown error into a value that can be examined below. If nothing is
    // thrown, the empty error it returns fails the comparison of the text.
    const ApiError error = [&] {
        try {
            run_to_completion(sync->_refresh_servers(state));
        } catch (const ApiError& e) {
            return e;
        }
        return ApiError(0, QString());
    }();
    EXPECT_EQ(error.text(), QStringLiteral("Failed to obtain server addresses"));
    // The final error speaks for all candidates together, so it has no status of its own; the
    // single statuses are found in the warnings.
    EXPECT_FALSE(error.status_code);
    std::vector<std::string> expected;
    for (ApiTestService* service : {&main_svc, &spare_svc, &boot_current, &boot_spare}) {
        EXPECT_EQ(service->count("/api/servers"), 5);
        expected.push_back("Failed to refresh server list via " + service->base_url().toStdString() +
                           ": [503] down");
    }
    EXPECT_EQ(logs.messages(spdlog::level::warn), expected);
    EXPECT_EQ(pauses.size(), 16u);
}

// With an override there is one candidate and nothing to fall back on. Its own error therefore
// reaches the caller unchanged, without the general text and without a warning, after the usual
// five attempts.
TEST_F(SyncServiceTest, OverrideReplacesCandidatesWithoutFallback) {
    fake.environment_values[QStringLiteral("MOSSGATE_SERVER_OVERRIDE")] = boot_current.base_url();
    boot_current.set_response("/api/servers", unavailable());
    try {
        run_to_completion(sync->_refresh_servers(state));
        ADD_FAILURE() << "no error";
    } catch (const ApiError& error) {
        EXPECT_EQ(error.text(), QStringLiteral("[503] down"));
    }
    EXPECT_EQ(boot_current.count("/api/servers"), 5);
    EXPECT_EQ(main_svc.count("/api/servers") + spare_svc.count("/api/servers"), 0);
    EXPECT_TRUE(logs.messages(spdlog::level::warn).empty());

    boot_current.clear_responses();
    // Both addresses of the pair become the override, so later steps that read the spare cannot
    // leave it either.
    const ordered_json pair = run_to_completion(sync->_refresh_servers(state));
    EXPECT_EQ(pair["current_server"], boot_current.base_url().toStdString());
    EXPECT_EQ(pair["spare_server"], boot_current.base_url().toStdString());
    // The override is returned without being probed: the count of ads requests, which the probe
    // uses, stays at 0.
    EXPECT_EQ(run_to_completion(sync->_first_available_base(main_svc.base_url(), spare_svc.base_url())),
              boot_current.base_url());
    EXPECT_EQ(total_requests("/api/ads"), 0);
}

TEST_F(SyncServiceTest, CancellationDuringAPauseStopsAtOnce) {
    main_svc.set_response("/api/servers", unavailable());
    // Cancels from inside the first pause, then sleeps on the cancelled token so that the pause
    // itself throws. The token received here shares its state with the one given to sync().
    sync->set_retry_pause([](std::chrono::milliseconds, CancelToken token) {
        token.cancel();
        return sleep_for(0ms, token);
    });
    CancelToken token;
    EXPECT_THROW(run_to_completion(sync->sync(state, vault, true, token)), OperationCancelled);
    // Cancelling is not a failed attempt: no second try is made, no other candidate is asked and
    // no warning is logged, though the first request had failed with a 503.
    EXPECT_EQ(main_svc.count("/api/servers"), 1);
    EXPECT_EQ(total_requests("/api/servers"), 1);
    EXPECT_TRUE(logs.messages(spdlog::level::warn).empty());
    EXPECT_FALSE(QFileInfo::exists(paths.vault_file));
}

TEST_F(SyncServiceTest, FullSyncWritesVaultThenStateWithDecryptedNodes) {
    // The current server's probe fails: the spare is used for the rest of the run.
    main_svc.set_response("/api/ads", unavailable());
    // The main server still answers the request for the server list; only its probe fails. From
    // there on the spare serves the nodes and the ads, so it needs data of its own.
    spare_svc.set_nodes(demo_nodes());
    spare_svc.set_account({{"account_id", "acc-7"}});
    spare_svc.set_ads(demo_ads());
    const SyncOutcome outcome = run_to_completion(sync->sync(state, vault));

    ASSERT_EQ(outcome.nodes.size(), 2u);
    EXPECT_EQ(outcome.nodes[0].uuid, QStringLiteral("11111111-2222-4333-8444-555555555555"));
    EXPECT_EQ(outcome.nodes[0].country_code, QStringLiteral("SG"));
    EXPECT_EQ(outcome.nodes[1].index, 9);
    ASSERT_EQ(outcome.ads.size(), 2u);
    EXPECT_EQ(outcome.ads[0].id, QStringLiteral("a"));
    EXPECT_FALSE(outcome.usage);
    EXPECT_EQ(
        logs.messages(spdlog::level::warn),
        std::vector<std::string>{"Server unavailable " + main_svc.base_url().toStdString() + ": [503] down"});

    // The vault started without a client id, so the run makes one and copies it to the state.
    EXPECT_TRUE(vault.client_id.startsWith(CLIENT_ID_PREFIX + QStringLiteral("-")));
    EXPECT_EQ(state.client_id, vault.client_id);
    // The stored nodes are the raw payload with all three entries, although the outcome above
    // holds only two.
    EXPECT_EQ(vault.nodes, demo_nodes());
    EXPECT_EQ(vault.account_info, (ordered_json{{"account_id", "acc-7"}}));
    EXPECT_EQ(vault.ads, demo_ads());
    // The active base is the server that really answered, while the current and spare addresses
    // stay as the server list gave them. A failed probe does not swap the two.
    EXPECT_EQ(vault.server_snapshot, (ordered_json{{"active_base", spare_svc.base_url().toStdString()},
                                                   {"current_server", main_svc.base_url().toStdString()},
                                                   {"spare_server", spare_svc.base_url().toStdString()},
                                                   {"last_updated", "2026-01-01T00:00:00Z"}}));
    // Whole seconds followed by a numeric offset; a "Z" or a fraction of a second would not match.
    const QRegularExpression stamp(
        QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d[+-]\\d\\d:\\d\\d$"));
    ASSERT_TRUE(vault.generated_at.has_value());
    EXPECT_TRUE(stamp.match(*vault.generated_at).hasMatch()) << vault.generated_at->toStdString();
    EXPECT_TRUE(state.today_sync_completed);
    EXPECT_EQ(state.sync_status.last_successful_sync_date, QStringLiteral("2026-01-01"));
    EXPECT_EQ(state.ads_state["items"], demo_ads());
    // The ads' refresh time and the run's success time must be the same value, so they have to
    // come from one reading of the clock.
    EXPECT_EQ(state.ads_state["last_refreshed_at"], state.sync_status.last_successful_sync_at.to_json());
    EXPECT_EQ(state.ads_state["rotation_index"], 0);
    EXPECT_EQ(store->load_vault(), vault);
    EXPECT_EQ(store->load_state().sync_status, state.sync_status);

    // The first request is the probe and the last one fetches the ads, both on the same path, with
    // the node request between them. The spare sees no request for the server list, as the main
    // server had already answered it.
    const auto requests = spare_svc.requests();
    ASSERT_EQ(requests.size(), 3);
    EXPECT_EQ(requests[0].target, "/api/ads");
    EXPECT_EQ(requests[1].target, "/api/nodes/request");
    EXPECT_EQ(requests[2].target, "/api/ads");
    const ordered_json body = body_of(requests[1]);
    // Comparing the whole list of keys also catches an extra field in the request, which checking
    // single keys would miss.
    std::vector<std::string> keys;
    for (const auto& item : body.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"client_id", "client_public_key", "request_time"}));
    EXPECT_TRUE(body["client_public_key"].get<std::string>().starts_with("-----BEGIN PUBLIC KEY-----"));

    // The vault is written before the state: with state.json unwritable the new vault is still on disk.
    clock.advance(1s);
    ASSERT_TRUE(QFile::remove(paths.state_file));
    // Puts a directory that is not empty where the state file belongs, so the file cannot be
    // written or moved into place.
    ASSERT_TRUE(QDir().mkpath(paths.state_file + QStringLiteral("/blocked")));
    const OptionalText before = vault.generated_at;
    // The first run marked the day as done, so the third argument is needed to make this one run
    // at all.
    EXPECT_ANY_THROW(run_to_completion(sync->sync(state, vault, true)));
    EXPECT_NE(vault.generated_at, before);
    EXPECT_EQ(store->load_vault().generated_at, vault.generated_at);
}

TEST_F(SyncServiceTest, NodeRequestIsRetriedWithTheSameKeyAndAdsFailureGivesNoAds) {
    // Queued answers are used up before the standing one. The node request fails twice and then
    // succeeds; for the ads the order is reversed, with one good answer for the probe and failures
    // for every later request.
    main_svc.queue_response("/api/nodes/request", unavailable(), 2);
    main_svc.queue_response("/api/ads", json_response(200, {{"items", demo_ads()}}));  // the probe
    main_svc.set_response("/api/ads", unavailable());
    state.today_sync_completed = true;
    vault.nodes = demo_nodes();
    vault.account_info = {{"account_id", "old"}};
    const SyncOutcome outcome = run_to_completion(sync->sync(state, vault, true));

    const auto attempts = main_svc.requests_for("/api/nodes/request");
    ASSERT_EQ(attempts.size(), 3);
    // The request time is taken anew for each attempt, and the recorded pauses move the clock
    // between them, so three attempts give three times. The client id and the public key are made
    // once for the run and must not change with a retry.
    QSet<std::string> times;
    for (const LoggedRequest& request : attempts) {
        const ordered_json body = body_of(request);
        EXPECT_EQ(body["client_id"], body_of(attempts[0])["client_id"]);
        EXPECT_EQ(body["client_public_key"], body_of(attempts[0])["client_public_key"]);
        times.insert(body["request_time"].get<std::string>());
    }
    EXPECT_EQ(times.size(), 3);
    // One probe plus five failed attempts at the ads make 6 requests. The pauses are two for the
    // node request and four for the ads.
    EXPECT_EQ(main_svc.count("/api/ads"), 6);
    EXPECT_EQ(pauses.size(), 2u + 4u);
    EXPECT_TRUE(outcome.ads.empty());
    // Losing the ads does not fail the run, but it empties the stored list instead of keeping an
    // older one, and the refresh time is set all the same.
    EXPECT_EQ(vault.ads, ordered_json::array());
    EXPECT_EQ(state.ads_state["items"], ordered_json::array());
    EXPECT_TRUE(state.ads_state["last_refreshed_at"].is_string());
    EXPECT_EQ(vault.account_info, (ordered_json{{"account_id", "acc-7"}}));
}

// A run is skipped when the day is marked as done and the vault already holds the nodes and the
// account. The outcome is then built from the vault, without a request and without writing a file.
TEST_F(SyncServiceTest, SkippedSyncTouchesNothing) {
    state.today_sync_completed = true;
    vault.nodes = demo_nodes();
    vault.account_info = {{"account_id", "acc-7"}};
    vault.ads = demo_ads();
    vault.generated_at = QStringLiteral("2026-01-01T08:00:00+08:00");
    EXPECT_TRUE(sync->should_skip_sync(state, vault));
    const SyncOutcome outcome = run_to_completion(sync->sync(state, vault));
    EXPECT_EQ(outcome.nodes.size(), 2u);
    EXPECT_EQ(outcome.ads.size(), 2u);
    EXPECT_EQ(vault.generated_at, "2026-01-01T08:00:00+08:00");
    // Even a skipped run gives the vault a client id, but only in memory, as the two checks for
    // files below show.
    EXPECT_FALSE(vault.client_id.isEmpty());
    EXPECT_EQ(main_svc.requests().size() + spare_svc.requests().size(), 0);
    EXPECT_FALSE(QFileInfo::exists(paths.vault_file));
    EXPECT_FALSE(QFileInfo::exists(paths.state_file));

    // An empty account alone is enough to make a run necessary again, even with the day marked as
    // done and nodes in the vault.
    vault.account_info = ordered_json::object();
    EXPECT_FALSE(sync->should_skip_sync(state, vault));
}

TEST_F(SyncServiceTest, UnreadableNodesNeverReplaceStoredOnes) {
    // The port is above 65535, so parsing the link throws. Unlike a blank config, which is dropped
    // alone, a link that cannot be read fails the whole run before the vault in memory or on disk
    // is changed.
    main_svc.set_nodes(ordered_json::array({{{"config", "vless://u@h:99999"}}}));
    vault.nodes = demo_nodes();
    store->save_vault(vault);
    EXPECT_ANY_THROW(run_to_completion(sync->sync(state, vault, true)));
    EXPECT_EQ(store->load_vault().nodes, demo_nodes());
    EXPECT_EQ(vault.nodes, demo_nodes());
}

TEST_F(SyncServiceTest, NodeOnlySyncFallsBackToTheSpare) {
    main_svc.set_response("/api/nodes/request", unavailable());
    spare_svc.set_nodes(demo_nodes());
    // With this setting the run succeeds and leaves an empty object as the account; the old one is
    // not kept. A decrypted text of "null" is a different case and fails the run, as the test on
    // wrong shapes expects.
    spare_svc.set_account(nullptr);
    vault.ads = demo_ads();
    vault.account_info = {{"account_id", "old"}};
    const NodeSyncOutcome outcome = run_to_completion(sync->sync_nodes_only(state, vault));
    EXPECT_EQ(outcome.nodes.size(), 2u);
    EXPECT_EQ(main_svc.count("/api/nodes/request"), 5);
    // A node-only run does not probe. It goes straight to the node request on each candidate, and
    // a server that is down costs five attempts before the next one is tried.
    EXPECT_EQ(total_requests("/api/ads"), 0);
    EXPECT_EQ(logs.messages(spdlog::level::warn),
              std::vector<std::string>{"Node-only sync failed via " + main_svc.base_url().toStdString() +
                                       ": [503] down"});
    EXPECT_EQ(vault.server_snapshot["active_base"], spare_svc.base_url().toStdString());
    // Only the snapshot records that the spare answered. The last known current server is left
    // alone, so the next run begins with the main server again.
    EXPECT_EQ(state.sync_status.last_known_current_server, main_svc.base_url());
    EXPECT_EQ(vault.account_info, ordered_json::object());
    // A node-only run leaves the ads in the vault as they were, yet it still marks the day as
    // done.
    EXPECT_EQ(vault.ads, demo_ads());
    EXPECT_TRUE(state.today_sync_completed);
    EXPECT_EQ(store->load_vault(), vault);

    // Every candidate down: one warning each, then the fixed error, and nothing more is saved.
    for (ApiTestService* service : {&spare_svc, &boot_current, &boot_spare}) {
        service->set_response("/api/nodes/request", unavailable());
    }
    const NodeVault saved = store->load_vault();
    EXPECT_THROW(run_to_completion(sync->sync_nodes_only(state, vault)), ApiError);
    // The capture keeps the warning from the first run, so this is that one plus one for each of
    // the four candidates.
    EXPECT_EQ(logs.messages(spdlog::level::warn).size(), 1u + 4u);
    EXPECT_EQ(store->load_vault(), saved);
}

TEST_F(SyncServiceTest, UsageAsksCurrentThenSpareAndRethrowsTheLastError) {
    // The slash in the id has to be percent-encoded, or it would split the path in two; the
    // servers are therefore asked for "acc%2F7".
    vault.account_info = {{"account_id", "acc/7"}};
    // A vault without an account id fails before any request is sent.
    EXPECT_THROW(run_to_completion(sync->get_account_usage(state, NodeVault{})), ApiError);
    EXPECT_EQ(total_requests("/api/cloudflare-usage/acc%2F7"), 0);

    vault.server_snapshot = {{"active_base", main_svc.base_url().toStdString()},
                             {"current_server", ""},
                             {"spare_server", spare_svc.base_url().toStdString()}};
    main_svc.set_response("/api/cloudflare-usage/acc%2F7", json_response(500, {{"error", "boom"}}));
    // The blanks around the detail are trimmed before it goes into the error text and the warning.
    spare_svc.set_response("/api/cloudflare-usage/acc%2F7", json_response(404, {{"detail", " no account "}}));
    try {
        run_to_completion(sync->get_account_usage(state, vault));
        ADD_FAILURE() << "no error";
    } catch (const ApiError& error) {
        // The error of the last candidate wins over the 500 of the first. A 404 is retried like
        // any other failure, so each server is asked five times, and the bootstrap servers are not
        // used for this request.
        EXPECT_EQ(error.text(), QStringLiteral("[404] no account"));
    }
    EXPECT_EQ(main_svc.count("/api/cloudflare-usage/acc%2F7"), 5);
    EXPECT_EQ(spare_svc.count("/api/cloudflare-usage/acc%2F7"), 5);
    EXPECT_EQ(
        logs.messages(spdlog::level::warn),
        (std::vector<std::string>{
            "Account usage fetch failed via " + main_svc.base_url().toStdString() + ": [500] boom",
            "Account usage fetch failed via " + spare_svc.base_url().toStdString() + ": [404] no account"}));

    // The override is the only candidate; the request count reads "usage" as a whole number.
    fake.environment_values[QStringLiteral("MOSSGATE_SERVER_OVERRIDE")] = boot_spare.base_url();
    // The usage may come as text: "42" is read as the number 42, while null gives no value instead
    // of an error or 0. Each call costs one request.
    boot_spare.set_usage({{"usage", "42"}});
    EXPECT_EQ(run_to_completion(sync->check_request_count(state, vault)), 42);
    boot_spare.set_usage({{"usage", nullptr}});
    EXPECT_EQ(run_to_completion(sync->check_request_count(state, vault)), std::nullopt);
    EXPECT_EQ(boot_spare.count("/api/cloudflare-usage/acc%2F7"), 2);
}

TEST_F(SyncServiceTest, PayloadsOfTheWrongShapeFailTheRunAndKeepTheStoredData) {
    vault.nodes = demo_nodes();
    vault.account_info = {{"account_id", "acc-1"}};
    vault.client_id = QStringLiteral("windows-103-00000000-0000-4000-8000-000000000001");
    store->save_vault(vault);
    const NodeVault saved = store->load_vault();
    // Makes sure the stored vault really holds nodes before the loop; otherwise the later
    // comparisons with it could pass on an empty vault.
    ASSERT_EQ(saved.nodes, demo_nodes());

    // A payload without a value means that the good one is sent, so each case breaks only one of
    // the two.
    struct Case {
        const char* name;
        std::optional<QByteArray> nodes;
        std::optional<QByteArray> account;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"nodes object", "{}", std::nullopt, "Decrypted node payload is not a list (it is object)"},
        {"nodes text", "\"\"", std::nullopt, "Decrypted node payload is not a list (it is string)"},
        {"nodes number", "5", std::nullopt, "Decrypted node payload is not a list (it is number)"},
        {"nodes null", "null", std::nullopt, "Decrypted node payload is not a list (it is null)"},
        {"account list", std::nullopt, "[]", "Decrypted account payload is not an object (it is array)"},
        {"account text", std::nullopt, "\"acc\"",
         "Decrypted account payload is not an object (it is string)"},
        {"account number", std::nullopt, "7", "Decrypted account payload is not an object (it is number)"},
        {"account null", std::nullopt, "null", "Decrypted account payload is not an object (it is null)"},
        {"account unreadable", std::nullopt, R"({"account_id":"a","node_indices":"1,2"})",
         "Decrypted account payload cannot be read: node_indices of kind string"},
    };
    for (const Case& c : cases) {
        // Sets the exact text that the service finds after decryption, which allows payloads that
        // are no list or object at all.
        main_svc.set_nodes_plaintext(c.nodes.value_or(QByteArray::fromStdString(demo_nodes().dump())));
        main_svc.set_account_plaintext(c.account.value_or(R"({"account_id":"acc-7"})"));
        // Both kinds of run must refuse the payload in the same way. The vault in memory and on
        // disk stays as it was, and no state file appears, so the check has to come before the
        // first change and the first write.
        for (const bool nodes_only : {false, true}) {
            try {
                if (nodes_only) {
                    run_to_completion(sync->sync_nodes_only(state, vault));
                } else {
                    run_to_completion(sync->sync(state, vault, true));
                }
                ADD_FAILURE() << c.name << ": no error";
            } catch (const PayloadError& error) {
                EXPECT_EQ(error.what(), c.message) << c.name;
            }
            EXPECT_EQ(store->load_vault(), saved) << c.name;
            EXPECT_EQ(vault.nodes, demo_nodes()) << c.name;
            EXPECT_FALSE(QFileInfo::exists(paths.state_file)) << c.name;
        }
    }
}

TEST_F(SyncServiceTest, PayloadErrorsNameTheByteNeverTheContent) {
    const QByteArray secret = "SECRET-1111-2222";
    const QByteArray link = "vless://" + secret + "@203.0.113.5:443";
    const QByteArray invalid_utf8 = R"([{"config":")" + link + "\xff\"}]";
    const QByteArray trailing = R"([{"config":")" + link + R"("}] x)";
    const QByteArray cut = R"([{"config":")" + link;
    // Offsets start at 0, so the bracket at byte 100 is the 101st. The message for this case thus
    // shows that 100 levels are accepted and one more is refused.
    const QByteArray deep = QByteArray(101, '[') + '"' + secret + '"' + QByteArray(101, ']');
    // The JSON reader would stop at the NUL and take the list before it.
    const QByteArray nul_then_junk = R"([{"config":")" + link + R"("}])" + '\0' + secret;
    // 1e400 is beyond the largest double, about 1.8e308. The message gives the byte where the
    // number starts, which for the negative one in the next payload is its minus sign.
    const QByteArray huge_node = R"([{"config":")" + link + R"(","weight":1e400}])";
    const QByteArray huge_account = R"({"account_id":")" + secret + R"(","quota":-1e400})";
    struct Case {
        const char* name;
        QByteArray nodes;
        QByteArray account;
        std::string message;
    };
    const QByteArray good_nodes = QByteArray::fromStdString(demo_nodes().dump());
    const QByteArray good_account = R"({"account_id":"acc-7"})";
    // Finds the first occurrence, so a character used with it must not appear earlier in the
    // payload. The 'x' qualifies, as neither the link nor the keys contain one.
    const auto at = [](const QByteArray& text, char c) { return std::to_string(text.indexOf(c)); };
    // A text that is cut short is reported at its own length, the place where the next byte was
    // expected. For the account this is 15 bytes for the opening {"account_id":" plus the 16 of
    // the secret, so byte 31.
    const std::vector<Case> cases = {
        {"invalid UTF-8", invalid_utf8, good_account,
         "Decrypted node payload is not valid UTF-8 (byte " + at(invalid_utf8, '\xff') + ")"},
        {"text after the value", trailing, good_account,
         "Decrypted node payload cannot be read as JSON (byte " + at(trailing, 'x') + ")"},
        {"cut short", cut, good_account,
         "Decrypted node payload cannot be read as JSON (byte " + std::to_string(cut.size()) + ")"},
        {"nested too deep", deep, good_account, "Decrypted node payload cannot be read as JSON (byte 100)"},
        {"NUL after the value", nul_then_junk, good_account,
         "Decrypted node payload cannot be read as JSON (byte " + at(nul_then_junk, '\0') + ")"},
        {"number beyond a double", huge_node, good_account,
         "Decrypted node payload cannot be read as JSON (byte " + std::to_string(huge_node.indexOf("1e400")) +
             ")"},
        {"account number beyond a double", good_nodes, huge_account,
         "Decrypted account payload cannot be read as JSON (byte " +
             std::to_string(huge_account.indexOf("-1e400")) + ")"},
        {"account cut short", good_nodes, R"({"account_id":")" + secret,
         "Decrypted account payload cannot be read as JSON (byte " + std::to_string(15 + secret.size()) +
             ")"},
        {"port of a link", R"([{"config":"vless://u@h:)" + secret + R"("}])", good_account,
         "Invalid node link: port is not a whole number"},
    };
    for (const Case& c : cases) {
        main_svc.set_nodes_plaintext(c.nodes);
        main_svc.set_account_plaintext(c.account);
        try {
            run_to_completion(sync->sync(state, vault, true));
            ADD_FAILURE() << c.name << ": no error";
        } catch (const std::exception& error) {
            EXPECT_EQ(error.what(), c.message) << c.name;
        }
    }
    // The exact comparison above already keeps the secret out of the error texts. This loop covers
    // the log records too, at every level that was captured.
    for (const LogCapture::Record& record : logs.records()) {
        EXPECT_EQ(record.message.find(secret.toStdString()), std::string::npos) << record.message;
    }
}

// A text of the service is logged on one line: a line break in it forges no record of its own.
TEST_F(SyncServiceTest, ServiceTextsAreLoggedOnOneLine) {
    // Shaped like a complete log record, so that a real line break in front of it would make it
    // look like one.
    const std::string forged = "2026-01-01 00:00:00 [INFO] mossgate.controller: Connected";
    main_svc.set_response("/api/ads", json_response(503, {{"detail", "down\r\n" + forged}}));
    spare_svc.set_nodes(demo_nodes());
    spare_svc.set_account({{"account_id", "acc-7"}});
    run_to_completion(sync->sync(state, vault));
    // The carriage return and the line feed must show up as the visible characters \r\n inside a
    // single message; the rest of the text is kept.
    EXPECT_EQ(logs.messages(spdlog::level::warn),
              std::vector<std::string>{"Server unavailable " + main_svc.base_url().toStdString() +
                                       ": [503] down\\r\\n" + forged});
}

TEST_F(SyncServiceTest, MalformedAdsNeverFailTheRun) {
    const ordered_json good_b = demo_ads()[0];
    const ordered_json good_a = demo_ads()[1];
    // Both this entry and the next have text where a number is needed, each in a different field,
    // so both must be dropped.
    const ordered_json late = {{"id", "late"}, {"sort_order", "soon"}};
    const ordered_json slow = {{"id", "slow"}, {"display_seconds", "long"}};
    struct Case {
        const char* name;
        ordered_json items;
        ordered_json kept;
        std::vector<std::string> warnings;
    };
    // The number in a warning is the entry's position in the received list, counted from 0: the
    // bad ones stand at 1 and 3. The good ones are kept in the order received, "b" before "a", not
    // in sort order.
    const std::vector<Case> cases = {
        {"items null",
         nullptr,
         ordered_json::array(),
         {"Ads answer ignored: its items are null, not a list"}},
        {"items number", 3, ordered_json::array(), {"Ads answer ignored: its items are number, not a list"}},
        {"bad entries",
         ordered_json::array({good_b, late, good_a, slow}),
         ordered_json::array({good_b, good_a}),
         {"Ad entry 1 dropped: ", "Ad entry 3 dropped: "}},
    };
    for (const Case& c : cases) {
        main_svc.set_response("/api/ads", json_response(200, {{"items", c.items}}));
        // The capture grows over all cases, so the warnings logged up to here are counted now and
        // cut off below.
        const size_t before = logs.messages(spdlog::level::warn).size();
        const SyncOutcome outcome = run_to_completion(sync->sync(state, vault, true));
        EXPECT_EQ(outcome.nodes.size(), 2u) << c.name;
        EXPECT_EQ(vault.ads, c.kept) << c.name;
        EXPECT_EQ(state.ads_state["items"], c.kept) << c.name;
        EXPECT_EQ(outcome.ads.size(), c.kept.size()) << c.name;
        const NodeVault stored = store->load_vault();
        EXPECT_EQ(stored.nodes, demo_nodes()) << c.name;
        EXPECT_EQ(ads_from_payload(stored.ads).size(), c.kept.size()) << c.name;
        auto warnings = logs.messages(spdlog::level::warn);
        warnings.erase(warnings.begin(), warnings.begin() + static_cast<std::ptrdiff_t>(before));
        // Must stop the test on a mismatch, because the loop below uses the same index for both
        // lists.
        ASSERT_EQ(warnings.size(), c.warnings.size()) << c.name;
        for (size_t i = 0; i < warnings.size(); ++i) {
            EXPECT_TRUE(warnings[i].starts_with(c.warnings[i])) << c.name << ": " << warnings[i];
        }
    }
    // Ads stored by an older version are read the same way when the day's run is skipped.
    vault.ads = ordered_json::array({good_b, late});
    ASSERT_TRUE(sync->should_skip_sync(state, vault));
    EXPECT_EQ(run_to_completion(sync->sync(state, vault)).ads.size(), 1u);
}

// A fetch that fails names the address it went to in the log, without the user name and password the address
// carries.
TEST_F(SyncServiceTest, AFailedFetchLogsItsAddressWithoutTheUserInformation) {
    vault.account_info = {{"account_id", "acc/7"}};
    const QString base = boot_spare.base_url();
    // The user information stays in the address that is used, and the requests do arrive at the
    // server; it is only left out of the log, where the expected warning shows the plain base
    // address.
    fake.environment_values[QStringLiteral("MOSSGATE_SERVER_OVERRIDE")] =
        QString(base).replace(QStringLiteral("://"), QStringLiteral("://user:s3cret@"));
    boot_spare.set_response("/api/cloudflare-usage/acc%2F7", json_response(500, {{"error", "boom"}}));

    EXPECT_THROW(run_to_completion(sync->get_account_usage(state, vault)), ApiError);
    EXPECT_EQ(boot_spare.count("/api/cloudflare-usage/acc%2F7"), 5);
    EXPECT_EQ(
        logs.messages(spdlog::level::warn),
        std::vector<std::string>{"Account usage fetch failed via " + base.toStdString() + ": [500] boom"});
}

// An override that cannot be used is said once per value, without what may be a user name or password; the
// run then goes to the usual servers.
TEST_F(SyncServiceTest, AnUnusableOverrideIsReportedOnce) {
    const std::string refused = " refused: only https, or plain http to this machine, may be used";
    const std::string ignored = " ignored: it is not an address with a scheme, \"//\" and a host";
    // The first value is a proper address but plain http to another machine, so it is refused; the
    // others lack a scheme with "//" and a host, so they are ignored. Whatever stands before an
    // "@" is cut out even when the value cannot be read as an address. Some neighbouring values
    // give the same log line and each is still reported, so it is the value itself that is
    // remembered, not its printed form.
    const struct {
        const char* value;
        std::string logged;
    } cases[] = {
        {" http://user:pw@api.example.com/v1 ", "Server override http://api.example.com/v1" + refused},
        {"htp:/127.0.0.1:8791", "Server override htp:/127.0.0.1:8791" + ignored},
        {"htp:/user:secret@127.0.0.1:8791", "Server override htp:/127.0.0.1:8791" + ignored},
        {"user:secret@127.0.0.1:8791", "Server override 127.0.0.1:8791" + ignored},
        {"127.0.0.1:8791", "Server override 127.0.0.1:8791" + ignored},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        const size_t before = logs.messages(spdlog::level::warn).size();
        const int requests = main_svc.count("/api/nodes/request");
        fake.environment_values[QStringLiteral("MOSSGATE_SERVER_OVERRIDE")] = QString::fromUtf8(c.value);
        // This call logs the warning. The run that follows reads the same value again, so finding
        // exactly one warning at the end shows that it is not repeated.
        EXPECT_EQ(sync->_server_override(), QString());
        run_to_completion(sync->sync(state, vault, true));
        EXPECT_GT(main_svc.count("/api/nodes/request"), requests);
        auto warnings = logs.messages(spdlog::level::warn);
        warnings.erase(warnings.begin(), warnings.begin() + static_cast<std::ptrdiff_t>(before));
        EXPECT_EQ(warnings, std::vector<std::string>{c.logged});
    }
}

TEST_F(SyncServiceTest, AConnectionClosedWithoutAnswerCostsOneAttempt) {
    ScriptedResponse drop;
    drop.drop = true;
    // Only one answer is queued, so the second attempt gets the normal nodes. The dropped request
    // still counts as received, which gives two requests and one pause.
    main_svc.queue_response("/api/nodes/request", drop);
    const SyncOutcome outcome = run_to_completion(sync->sync(state, vault, true));
    EXPECT_EQ(outcome.nodes.size(), 2u);
    EXPECT_EQ(main_svc.count("/api/nodes/request"), 2);
    EXPECT_EQ(pauses.size(), 1u);
}

namespace {

// A run's costly steps, each of which a test holds in turn on the worker that runs it.
enum class Held { KeyPair, Decryption, VaultWrite };
// One row of the tests below: the text names the step in a failure message, and node_only chooses
// which of the two kinds of run is started.
struct HeldStep {
    const char* step;
    Held held;
    bool node_only;
};
constexpr HeldStep HELD_STEPS[] = {
    {"key pair of a full run", Held::KeyPair, false},
    {"key pair of a node-only run", Held::KeyPair, true},
    {"decryption of a full run", Held::Decryption, false},
    {"decryption of a node-only run", Held::Decryption, true},
    {"vault write of a full run", Held::VaultWrite, false},
    {"vault write of a node-only run", Held::VaultWrite, true},
};

// Makes the next run of `sync` stop at `held` on its worker until `hold` is released.
void hold_at(Held held, ThreadHold& hold, SyncService& sync, FakePlatform& fake) {
    if (held == Held::KeyPair) {
        sync.set_key_source([&hold] {
            hold.hold();
            return next_test_key_pair();
        });
    } else if (held == Held::Decryption) {
        // Here the key pair is made without delay, and the hold takes effect only when the key is
        // used to decrypt the answer.
        sync.set_key_source([&hold] { return key_pair_held_at_decryption(next_test_key_pair(), hold); });
    } else {
        fake.data_protection_hold = &hold;
    }
}

}  // namespace

// The run's costly steps (its key pair, the decryption of the answer, the vault's encryption and write) leave
// the loop free. Each is held on the thread that runs it until the test has seen the loop handle an event
// posted after the hold began; done on the loop, the step would keep the loop to itself and its hold would
// end only at the fail-safe.
TEST_F(SyncServiceTest, TheCostlyStepsOfARunNeverHoldTheLoop) {
    for (const HeldStep& c : HELD_STEPS) {
        SCOPED_TRACE(c.step);
        ThreadHold hold;
        hold_at(c.held, hold, *sync, fake);
        // The first function is asked until it says that the hold has begun, then the second runs
        // on the loop and releases it. A step that ran on the loop itself would leave no chance
        // for either.
        const LoopHandshake handshake([&hold] { return hold.began(); }, [&hold] { hold.release(); });
        // Each round starts from an empty vault, so the nodes checked at the end come from this
        // run and not from the round before.
        vault = NodeVault();
        if (c.node_only) {
            run_to_completion(sync->sync_nodes_only(state, vault));
        } else {
            run_to_completion(sync->sync(state, vault, true));
        }
        // Both settings may refer to the hold of this round, so they are reset before it goes out
        // of scope.
        fake.data_protection_hold = nullptr;
        sync->set_key_source(next_test_key_pair);

        // Stops at the first step that kept the loop: each costs a whole fail-safe.
        ASSERT_TRUE(hold.released_while_held())
            << "the " << c.step << " kept the loop to itself until its hold's fail-safe";
        EXPECT_EQ(vault.nodes, demo_nodes());
        EXPECT_EQ(store->load_vault(), vault);
    }
}

// A cancelled run stops waiting for work it no longer needs at once; the work ends on its worker, unused.
TEST_F(SyncServiceTest, ACancelledRunStopsWaitingForItsDecryption) {
    for (const bool node_only : {false, true}) {
        SCOPED_TRACE(node_only ? "node-only run" : "full run");
        ThreadHold hold;
        sync->set_key_source([&hold] { return key_pair_held_at_decryption(next_test_key_pair(), hold); });
        CancelToken token;
        // The copy of the token shares its state with the one given to the run, so cancelling it
        // from the loop reaches the run while the decryption is still held.
        const LoopHandshake handshake([&hold] { return hold.began(); }, [token] { token.cancel(); });
        if (node_only) {
            EXPECT_THROW(run_to_completion(sync->sync_nodes_only(state, vault, true, token)),
                         OperationCancelled);
        } else {
            EXPECT_THROW(run_to_completion(sync->sync(state, vault, true, token)), OperationCancelled);
        }
        // Must be read before the release: it is true only if the run ended while the worker was
        // still stopped inside the decryption.
        const bool ended_while_held = hold.holding();
        hold.release();
        // The decryption still holds the key, which refers to the hold.
        ASSERT_TRUE(drain_blocking_work(std::chrono::milliseconds(FAIL_SAFE_MS)));
        sync->set_key_source(next_test_key_pair);

        EXPECT_TRUE(ended_while_held) << "the cancelled run waited for its decryption to end";
        // The decryption did finish on its worker, but its result went nowhere: no file was
        // written and the caller's vault still has its initial empty list.
        EXPECT_FALSE(QFileInfo::exists(paths.vault_file));
        EXPECT_EQ(vault.nodes, ordered_json::array());
    }
}

// Runs may overlap (a manual retry, a change of address mode, a resync for the usage limit), and each writes
// the vault on a worker: a second run's write waits until the first one's has ended. The first write holds
// until either the second run waits for it on the loop or a second thread is inside the vault's protection.
TEST_F(SyncServiceTest, TwoRunsNeverWriteTheVaultAtOnce) {
    ThreadHold hold;
    std::atomic<int> running{0};
    fake.data_protection_hold = &hold;
    // Counts the threads that are inside the data protection at the same moment; a value of 2
    // means that two vault writes overlap.
    fake.data_protection_running = &running;
    bool overlapped = false;
    const LoopHandshake handshake(
        [this, &hold, &running] {
            // Either event releases the hold, so the test ends both when the runs take turns and
            // when they overlap. Which of the two happened is read below.
            return hold.began() && (running.load() >= 2 || sync->runs_waiting_to_write_vault() >= 1);
        },
        [&hold, &running, &overlapped] {
            // Sampled before the release, because afterwards the first write may end and the count
            // would drop.
            overlapped = running.load() >= 2;
            hold.release();
        });
    NodeVault other;
    // A QCoro task starts running when it is called, so both runs are under way before the first
    // is waited for. Each has a vault of its own, which lets the last check tell whose write came
    // last.
    auto first = sync->sync_nodes_only(state, vault);
    auto second = sync->sync_nodes_only(state, other);
    run_to_completion(std::move(first));
    run_to_completion(std::move(second));
    fake.data_protection_hold = nullptr;
    fake.data_protection_running = nullptr;

    EXPECT_TRUE(hold.released_while_held());
    EXPECT_FALSE(overlapped) << "a second run wrote the vault while the first run's write ran";
    EXPECT_EQ(other.nodes, demo_nodes());
    // The second run writes after the first, so the file must hold the second run's vault.
    EXPECT_EQ(store->load_vault(), other);
}

// The service goes (with the records of its caller, then the store, as a controller's fields do) while a
// run's key pair, decryption or vault write still runs on a worker, held there until the loop has destroyed
// them: the worker is waited for, and the run then ends as cancelled without touching any of them again.
TEST_F(SyncServiceTest, AServiceDestroyedWhileItsRunWorksOnAWorkerIsNeverTouchedAgain) {
    for (const HeldStep& c : HELD_STEPS) {
        SCOPED_TRACE(c.step);
        // The round before destroyed the store along with the service, so both are built again.
        if (!store) store = std::make_unique<StateStore>(paths, clock);
        make_sync();
        ThreadHold hold;
        hold_at(c.held, hold, *sync, fake);
        // Kept on the heap so they can be destroyed in the middle of the run. The run holds
        // references to them, and any later use would touch freed memory.
        struct Records {
            AppState state;
            NodeVault vault;
        };
        auto records = std::make_unique<Records>();
        records->state = state;
        bool destroyed = false;
        const LoopHandshake handshake([&hold] { return hold.began(); },
                                      [this, &hold, &records, &destroyed] {
                                          // The release has to come first: destroying the service
                                          // waits for its worker, and a worker still held would
                                          // keep the loop here until the fail-safe. The store goes
                                          // last, as the service works with it.
                                          hold.release();
                                          sync.reset();
                                          records.reset();
                                          store.reset();
                                          destroyed = true;
                                      });
        if (c.node_only) {
            EXPECT_THROW(run_to_completion(sync->sync_nodes_only(records->state, records->vault)),
                         OperationCancelled);
        } else {
            EXPECT_THROW(run_to_completion(sync->sync(records->state, records->vault, true)),
                         OperationCancelled);
        }
        // The decryption's key refers to the hold until its job is gone.
        ASSERT_TRUE(drain_blocking_work(std::chrono::milliseconds(FAIL_SAFE_MS)));
        fake.data_protection_hold = nullptr;
        // Stops the test if the step was never held, since the objects would then not have been
        // destroyed during the run and the round would prove nothing.
        ASSERT_TRUE(destroyed) << "the " << c.step << " never held";
        EXPECT_TRUE(hold.released_while_held());
    }
}

// Every worker of the blocking pool is held, so the run's key pair waits in the pool's queue when the service
// goes: the service ends at once, the workers still held, and the key pair, taken up once they are released,
// is never made. A job that never began (waiting, or its start failed) is never waited for. In a child, as an
// end that waits for such a job waits for ever: the child is ended at the fail-safe and the test fails.
TEST_F(SyncServiceTest, AServiceDestroyedBeforeItsRunsJobBeganEndsAtOnce) {
    // A forked child has none of this process's other threads: what an earlier test left for them (the pool's
    // idle workers, a network manager's deferred deletion that ends its thread) is done with here first.
    ASSERT_TRUE(drain_blocking_work(std::chrono::milliseconds(FAIL_SAFE_MS)));
    QCoreApplication::sendPostedEvents();
    // Deferred deletions have to be asked for by type, as a plain call outside a running event
    // loop leaves them waiting.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // The child has its own copy of the test's memory, so a failed expectation there would not
    // reach this process. Problems are gathered as text instead and compared here.
    const QByteArray found = in_a_child([this]() -> QByteArray {
        // Each hold sits behind a pointer because the workers keep its address, which must not
        // change when the vector grows.
        std::vector<std::unique_ptr<ThreadHold>> workers;
        for (int i = 0; i < detail::blocking_pool().maxThreadCount(); ++i) {
            workers.push_back(std::make_unique<ThreadHold>());
            start_blocking([held = workers.back().get()] { held->hold(); });
        }
        const auto every_worker = [&workers](auto state) {
            return std::all_of(workers.begin(), workers.end(),
                               [&](const auto& held) { return state(*held); });
        };
        std::atomic<bool> key_made{false};
        sync->set_key_source([&key_made] {
            key_made = true;
            return next_test_key_pair();
        });
        auto callers_vault = std::make_unique<NodeVault>();
        bool ended_while_held = false;
        const LoopHandshake handshake(
            [&] { return every_worker([](const ThreadHold& held) { return held.began(); }); },
            [&] {
                sync.reset();
                // Read after the service has gone but before the release. If all workers are still
                // held here, the end of the service did not wait for the queued job.
                ended_while_held = every_worker([](const ThreadHold& held) { return held.holding(); });
                callers_vault.reset();
                store.reset();
                for (const auto& held : workers) held->release();
            });
        QByteArray wrong;
        try {
            run_to_completion(sync->sync(state, *callers_vault, true));
            wrong += "the run was not cancelled; ";
        } catch (const OperationCancelled&) {
        }
        if (!drain_blocking_work(std::chrono::milliseconds(FAIL_SAFE_MS)))
            return wrong + "the workers never ended";
        if (!handshake.released()) wrong += "the workers never held; ";
        if (!ended_while_held) wrong += "the service's end waited for a job that had not begun; ";
        // Only meaningful after the drain above: by then the queued job has had its turn on a
        // worker, so a key pair that was going to be made would have been made.
        if (key_made.load()) wrong += "a job began after the service had gone; ";
        return wrong;
    });
    EXPECT_EQ(found, QByteArray());
}
