// Node list parsing against its floor: parse_node_payload on 10,000 links, each with its fingerprint,
// compared with SHA-256 alone over the same fingerprint texts, measured in the same run.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <chrono>
#include <string>
#include <vector>

#include "mossgate/conversions.h"
#include "mossgate/services/node_parser.h"

namespace {

using mossgate::Json;

constexpr int LINK_COUNT = 10000;

Json make_items() {
    static const char* const countries[] = {"jp", "us", "de", "sg", "nl", "gb", "fr", "kr"};
    Json items = Json::array();
    for (int i = 0; i < LINK_COUNT; ++i) {
        const std::string n = std::to_string(i);
        Json item = Json::object();
        item["config"] = "vless://0b6a8d5e-" + n + "-4c1f-9d7e-2a4b6c8d0e1f@edge-" + n +
                         ".Example.com:443?encryption=none&security=tls&sni=edge-" + n +
                         ".example.com&fp=chrome&type=ws&host=cdn-" + n +
                         ".example.com&path=%2Fws%3Fed%3D2048#node-" + n;
        item["index"] = i + 1;
        item["country_code"] = countries[i % 8];
        item["country_name"] = "Country";
        item["server_ip"] = (i % 3 == 0) ? std::string() : "203.0.113." + std::to_string(i % 250);
        item["name"] = "Node " + n;
        items.push_back(std::move(item));
    }
    return items;
}

// The texts the fingerprints hash, rebuilt from the records.
std::vector<std::string> fingerprint_texts(const std::vector<mossgate::NodeRecord>& records) {
    std::vector<std::string> texts;
    texts.reserve(records.size());
    for (const auto& r : records) {
        const QString server = r.server_ip.isEmpty() ? r.address : r.server_ip;
        const QStringList parts = {QString::number(r.index), r.uuid, r.address, server,
                                   QString::number(r.port),  r.host, r.path,    r.country_code};
        texts.push_back(parts.join(QLatin1Char('|')).toStdString());
    }
    return texts;
}

// SHA-256 with a fetched digest and a reused context: the cheapest way to hash many small texts.
double sha256_ns_per_text(const std::vector<std::string>& texts) {
    EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    double best = 0;
    for (int round = 0; round < 5; ++round) {
        const auto start = std::chrono::steady_clock::now();
        for (const auto& text : texts) {
            EVP_DigestInit_ex2(ctx, md, nullptr);
            EVP_DigestUpdate(ctx, text.data(), text.size());
            EVP_DigestFinal_ex(ctx, digest, &length);
            benchmark::DoNotOptimize(digest);
        }
        const double ns =
            std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
            static_cast<double>(texts.size());
        best = round == 0 ? ns : std::min(best, ns);
    }
    EVP_MD_CTX_free(ctx);
    EVP_MD_free(md);
    return best;
}

void BM_ParseNodePayload(benchmark::State& state) {
    const Json items = make_items();
    const double sha_ns = sha256_ns_per_text(fingerprint_texts(mossgate::parse_node_payload(items)));

    double total_ns = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto records = mossgate::parse_node_payload(items);
        total_ns +=
            std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
        benchmark::DoNotOptimize(records);
    }
    const double parse_ns = total_ns / (static_cast<double>(state.iterations()) * LINK_COUNT);
    state.counters["ns_per_link"] = parse_ns;
    state.counters["sha256_ns_per_link"] = sha_ns;
    state.counters["ratio_to_sha256"] = parse_ns / sha_ns;
    state.SetItemsProcessed(state.iterations() * LINK_COUNT);
}
BENCHMARK(BM_ParseNodePayload)->Unit(benchmark::kMillisecond);

}  // namespace
