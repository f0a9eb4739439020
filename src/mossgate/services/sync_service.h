// SyncService: finds a working API server and brings nodes, account, ads and usage up to date from it.
#pragma once

#include <QCoro/QCoroTask>
#include <QFuture>
#include <QString>
#include <QStringList>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

#include "mossgate/async.h"
#include "mossgate/base/counted_jobs.h"
#include "mossgate/clock.h"
#include "mossgate/constants.h"
#include "mossgate/json.h"
#include "mossgate/models.h"
#include "mossgate/paths.h"
#include "mossgate/services/payload_crypto.h"

namespace mossgate {

class ApiClient;
class PrivateKey;
class StateStore;

// What a full synchronisation gives back beside the caller's records, which it updates in place: the parsed
// nodes and ads, and a usage count that is always absent. No copy of the records comes back, so that nothing
// can replace the live ones with a stale picture of them.
struct SyncOutcome {
    std::vector<NodeRecord> nodes;
    std::vector<AdItem> ads;
    std::optional<qint64> usage;
};

// The node-only synchronisation's nodes; it, too, updates the caller's records in place.
struct NodeSyncOutcome {
    std::vector<NodeRecord> nodes;
};

// The default servers of the synchronisation; the constants unless a test points them at its own services.
struct SyncServers {
    QString bootstrap_current = BOOTSTRAP_CURRENT_SERVER;
    QString bootstrap_spare = BOOTSTRAP_SPARE_SERVER;
    QStringList legacy_spares = LEGACY_BOOTSTRAP_SPARE_SERVERS;
};

class SyncService {
public:
    using Servers = SyncServers;

    // `state_store`, `api_client` and `clock` must outlive the service.
    SyncService(AppPaths paths, StateStore& state_store, ApiClient& api_client,
                const Clock& clock = system_clock(), Servers servers = Servers());
    // Waits for the work its runs still have running on workers (a key pair, a decryption, a vault write), so
    // none outlives the store; work that has not begun never does. A run under way then ends as cancelled at
    // its next step, touching neither the service nor its caller's records, which may be gone with it.
    ~SyncService();
    SyncService(const SyncService&) = delete;
    SyncService& operator=(const SyncService&) = delete;

    // The pause between two attempts of one request; tests replace it so that nobody waits for real seconds.
    void set_retry_pause(PauseFn pause) { retry_pause_ = std::move(pause); }
    // Where each synchronisation takes its key pair from; a fresh one each time unless replaced. It is called
    // on a worker thread, once per run.
    using KeySource = std::function<RsaKeyPair()>;
    void set_key_source(KeySource source) { key_source_ = std::move(source); }
    // How many runs wait on the loop for another run's vault write to end before starting their own.
    int runs_waiting_to_write_vault() const { return runs_waiting_to_write_vault_; }

    // The records passed to the operations below are the caller's: they are updated in place and must
    // outlive the call.
    bool should_skip_sync(const AppState& state, const NodeVault& vault) const;
    QCoro::Task<SyncOutcome> sync(AppState& state, NodeVault& vault, bool force = false,
                                  CancelToken token = {});
    QCoro::Task<NodeSyncOutcome> sync_nodes_only(AppState& state, NodeVault& vault, bool force = true,
                                                 CancelToken token = {});
    QCoro::Task<Json> get_account_usage(const AppState& state, const NodeVault& vault,
                                        CancelToken token = {});
    QCoro::Task<std::optional<qint64>> check_request_count(const AppState& state, const NodeVault& vault,
                                                           CancelToken token = {});

    QCoro::Task<Json> _refresh_servers(const AppState& state, CancelToken token = {});
    QCoro::Task<QString> _first_available_base(QString current, QString spare, CancelToken token = {});
    QCoro::Task<Json> _safe_get_ads(QString base_url, CancelToken token = {});
    QString _server_override() const;
    QString _sanitize_persisted_server(const QString& value) const;
    Json _normalize_server_pair(const Json& payload, const QString& fallback_current,
                                const QString& fallback_spare) const;
    QStringList _server_candidates(const QStringList& values) const;
    static bool _is_legacy_spare_server(const QString& value,
                                        const QStringList& legacy_spares = LEGACY_BOOTSTRAP_SPARE_SERVERS);
    // Loopback host names become "127.0.0.1"; an unusable URL gives the empty text. Throws
    // std::invalid_argument for an unreadable port on a loopback host.
    static QString _normalize_server_url(const QString& value);

    // Runs `operation()` (a factory of attempts) up to SYNC_RETRY_COUNT times with the retry pause between
    // attempts; returns the first success or rethrows the last error unchanged. Cancellation passes through.
    template <typename Operation>
    auto _retry(Operation operation, CancelToken token) -> std::invoke_result_t<Operation&>;

    AppPaths paths;
    StateStore& state_store;
    ApiClient& api_client;

private:
    // The decrypted node list and account object of one node response.
    struct DecryptedNodes {
        Json nodes;
        Json account = Json::object();
    };

    QString _now_iso() const;
    // Runs on a worker: it touches nothing but its arguments.
    static DecryptedNodes _decrypt_node_response(const PrivateKey& key, const Json& node_response);
    // Decrypts the node response on a worker, awaited cancellably.
    QCoro::Task<DecryptedNodes> _decrypt_off_loop(PrivateKey key, Json node_response, CancelToken token);
    // Starts `fn` on a worker, counted while it runs: the service's end waits for it, and it does not run
    // once the service has ended.
    template <typename Fn>
    auto _start_on_worker(Fn fn);
    // The vault of a successful run: the caller's, with the run's fields set (the ads kept); saves nothing.
    NodeVault _filled_vault(const NodeVault& vault, const QString& client_id, const QString& active_base,
                            const Json& server_pair, DecryptedNodes decrypted) const;
    // Encrypts and writes `next` on a worker, then makes it the caller's vault, on the loop. A failed write
    // still leaves the record updated, and its error passes on. The write starts after any other run's has
    // ended and is awaited to its end even when the run is cancelled meanwhile, so no two writes overlap.
    QCoro::Task<> _save_vault(NodeVault& vault, NodeVault next);
    QString _mark_synced(AppState& state, const QString& client_id, const Json& server_pair) const;
    Json _node_request(const QString& client_id, const std::string& public_key_pem) const;
    // Whether an address may be used at all: https, or plain http to this machine only.
    static bool _is_allowed_server(const QString& url);
    // Decrypts one payload field and parses the UTF-8 JSON inside. Errors name the payload (`name`) and the
    // byte where reading failed, never its content.
    static Json _decrypt_json(const PrivateKey& key, const Json& field, const char* name);

    const Clock& clock_;
    Servers servers_;
    int retry_count_ = SYNC_RETRY_COUNT;
    PauseFn retry_pause_ = sleep_for;
    KeySource key_source_ = generate_rsa_keypair;
    // The last vault write started, on its worker. A run's write starts only once it has ended: two runs may
    // overlap, and two writes at once would share the temporary file and could each make a new vault key.
    QFuture<void> vault_write_;
    int runs_waiting_to_write_vault_ = 0;
    mutable QString reported_override_;  // the unusable override last reported, so it is reported once
    // The runs' work on workers; a run takes it before each wait and looks at it afterwards, since the
    // service may have gone meanwhile.
    const std::shared_ptr<CountedJobs> jobs_;
};

template <typename Operation>
auto SyncService::_retry(Operation operation, CancelToken token) -> std::invoke_result_t<Operation&> {
    using Result = typename std::invoke_result_t<Operation&>::value_type;
    const std::shared_ptr<CountedJobs> jobs = jobs_;
    std::exception_ptr last_error;
    for (int attempt = 0; attempt < retry_count_; ++attempt) {
        token.throw_if_cancelled();
        std::optional<Result> result;
        try {
            // The attempt is made before the co_await: GCC 12 destroys temporaries that are arguments of a
            // coroutine call inside a co_await expression twice.
            auto pending = operation();
            result.emplace(co_await std::move(pending));
        } catch (const OperationCancelled&) {
            throw;
        } catch (...) {
            last_error = std::current_exception();
        }
        jobs->throw_if_closed();
        if (result) co_return std::move(*result);
        if (attempt + 1 < retry_count_) {
            co_await retry_pause_(std::chrono::seconds(SYNC_RETRY_INTERVAL_SECONDS), token);
            jobs->throw_if_closed();
        }
    }
    if (!last_error) throw std::runtime_error("Unexpected retry flow");
    std::rethrow_exception(last_error);
}

}  // namespace mossgate
