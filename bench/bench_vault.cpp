// Vault save plus load of 10,000 nodes, against the JSON serialisation of the same vault alone.
#include <benchmark/benchmark.h>

#include <QElapsedTimer>
#include <QTemporaryDir>

#include "mossgate/services/state_store.h"

using namespace mossgate;

namespace {

constexpr int NODES = 10000;

// Builds the same content on every call, with no clock or random input, so runs compare equal
// amounts of data.
NodeVault large_vault() {
    NodeVault vault;
    vault.client_id = QStringLiteral("windows-103-0f8e2a44-5c1b-4d3e-9a7f-1b2c3d4e5f60");
    vault.generated_at = QStringLiteral("2026-01-01T12:00:00.123456+08:00");
    for (int i = 0; i < NODES; ++i) {
        const std::string n = std::to_string(i);
        // The index counts from one while the texts use i itself: i = 251 gives index 252,
        // "node251", country jp and a server address ending in 1.
        vault.nodes.push_back(
            {{"index", i + 1},
             {"config", "vless://6f1c2d3e-aaaa-bbbb-cccc-" + n + "@node" + n +
                            ".example.invalid:443?encryption=none&security=tls&type=ws&host=cdn" + n +
                            ".example.invalid&path=%2Fws%3Fed%3D2048#node-" + n},
             {"country_code", i % 2 ? "jp" : "us"},
             {"country_name", i % 2 ? "日本" : "United States"},
             {"server_ip", "203.0.113." + std::to_string(i % 250)},
             {"name", "节点 " + n}});
    }
    vault.account_info = {{"account_id", "acc-1"}, {"raw_node_index", 3}, {"node_indices", {1, 2, 3}}};
    vault.server_snapshot = {{"active_base", "https://api.example.invalid"}};
    return vault;
}

void BM_VaultSaveLoadAgainstSerialisation(benchmark::State& state) {
    QTemporaryDir temp;
    AppPaths paths;
    // Every path lies under the temporary folder, which is declared first and so removed last,
    // after the store is gone.
    paths.runtime_root = temp.path();
    paths.runtime_core_dir = temp.filePath(QStringLiteral("core"));
    paths.ads_cache_dir = temp.filePath(QStringLiteral("ads"));
    paths.flags_cache_dir = temp.filePath(QStringLiteral("flags"));
    paths.logs_dir = temp.filePath(QStringLiteral("logs"));
    paths.vault_file = temp.filePath(QStringLiteral("vault.bin"));
    paths.key_file = temp.filePath(QStringLiteral("vault.key"));
    const StateStore store(paths);
    const NodeVault vault = large_vault();
    store.save_vault(vault);  // the key exists from here on, as in every save but the first

    qint64 store_ns = 0;
    qint64 serialise_ns = 0;
    QElapsedTimer timer;
    // The timer restarts for each half, so neither sum includes the other. The load follows the
    // save and reads back what that iteration wrote; DoNotOptimize keeps the otherwise unused
    // results from being dropped.
    for (auto _ : state) {
        timer.start();
        benchmark::DoNotOptimize(vault_plaintext(vault));
        serialise_ns += timer.nsecsElapsed();

        timer.start();
        store.save_vault(vault);
        benchmark::DoNotOptimize(store.load_vault());
        store_ns += timer.nsecsElapsed();
    }
    state.counters["save_load_ms"] = store_ns / 1e6 / state.iterations();
    state.counters["serialise_ms"] = serialise_ns / 1e6 / state.iterations();
    // Both sums are integers; without the cast a ratio of 2.7 would come out as 2.
    state.counters["ratio_to_serialisation"] = static_cast<double>(store_ns) / serialise_ns;
}
// The library picks the iteration count to fill two seconds and may call the function several
// times to find it. The sums are local, so each call starts from zero with a fresh folder and key.
BENCHMARK(BM_VaultSaveLoadAgainstSerialisation)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
