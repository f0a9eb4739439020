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

// Deterministic input: the number i runs through id, host names, path host and label, so no two
// links are alike. The address carries capitals while the sni does not, and the path is
// percent-encoded, which gives the parser decoding work too.
Json make_items(int count) {
    static const char* const countries[] = {"jp", "us", "de", "sg", "nl", "gb", "fr", "kr"};
    Json items = Json::array();
    for (int i = 0; i < count; ++i) {
        const std::string n = std::to_string(i);
        Json item = Json::object();
        item["config"] = "vless://0b6a8d5e-" + n + "-4c1f-9d7e-2a4b6c8d0e1f@edge-" + n +
                         ".Example.com:443?encryption=none&security=tls&sni=edge-" + n +
                         ".example.com&fp=chrome&type=ws&host=cdn-" + n +
                         ".example.com&path=%2Fws%3Fed%3D2048#node-" + n;
        item["index"] = i + 1;
        item["country_code"] = countries[i % 8];
        item["country_name"] = "Country";
        // Every third item has no server address, so both cases of the fallback in
        // fingerprint_texts occur: i = 0 gives an empty text, i = 1 gives 203.0.113.1. The modulus
        // keeps the last octet at 249 or below.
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
        // An empty server_ip is replaced by the address, so the fourth field is filled even for
        // the items made without one.
        const QString server = r.server_ip.isEmpty() ? r.address : r.server_ip;
        // Field order and separator decide the length and content of what is hashed; keep them in
        // step with the parser's fingerprint, or the baseline measures other texts.
        const QStringList parts = {QString::number(r.index), r.uuid, r.address, server,
                                   QString::number(r.port),  r.host, r.path,    r.country_code};
        texts.push_back(parts.join(QLatin1Char('|')).toStdString());
    }
    return texts;
}

// SHA-256 with a fetched digest and a reused context: the cheapest way to hash many small texts.
class Sha256Baseline {
public:
    // Fetching the digest once spares each hash the provider look-up that an implicit fetch would
    // repeat.
    Sha256Baseline() : md_(EVP_MD_fetch(nullptr, "SHA256", nullptr)), ctx_(EVP_MD_CTX_new()) {}
    ~Sha256Baseline() {
        EVP_MD_CTX_free(ctx_);
        EVP_MD_free(md_);
    }
    // The class owns two raw OpenSSL handles; a copy would free both a second time.
    Sha256Baseline(const Sha256Baseline&) = delete;
    Sha256Baseline& operator=(const Sha256Baseline&) = delete;

    // Nanoseconds spent hashing every text once.
    double hash_all(const std::vector<std::string>& texts) {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        const auto start = std::chrono::steady_clock::now();
        for (const auto& text : texts) {
            // Initialising again resets the context for the next text, so one allocation serves
            // the whole list.
            EVP_DigestInit_ex2(ctx_, md_, nullptr);
            EVP_DigestUpdate(ctx_, text.data(), text.size());
            EVP_DigestFinal_ex(ctx_, digest, &length);
            benchmark::DoNotOptimize(digest);
        }
        return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    }

private:
    EVP_MD* md_;
    EVP_MD_CTX* ctx_;
};

void BM_ParseNodePayload(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    const Json items = make_items(count);
    // This untimed parse supplies the records for the baseline texts. Building them once, before
    // the loop, keeps string joining out of the SHA-256 time.
    const std::vector<std::string> texts = fingerprint_texts(mossgate::parse_node_payload(items));
    Sha256Baseline baseline;

    // The baseline runs between the timed parses, so both see the same machine load.
    double parse_ns = 0;
    double sha_ns = 0;
    for (auto _ : state) {
        // A separate clock around the parse alone feeds the counters; the library's own timer also
        // runs here and yields the reported time.
        const auto start = std::chrono::steady_clock::now();
        auto records = mossgate::parse_node_payload(items);
        parse_ns +=
            std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
        benchmark::DoNotOptimize(records);
        state.PauseTiming();
        // Destroys the parsed records while the library's timer is paused, and after parse_ns was
        // taken, so neither figure includes it.
        records = {};
        sha_ns += baseline.hash_all(texts);
        state.ResumeTiming();
    }
    // Links over all iterations: 50 iterations of 10,000 make 500,000, and 2 s of parsing would
    // then read as 4,000 ns per link.
    const double links = static_cast<double>(state.iterations()) * count;
    state.counters["ns_per_link"] = parse_ns / links;
    state.counters["sha256_ns_per_link"] = sha_ns / links;
    // Both totals cover the same number of passes, so they divide directly; a value near 1 would
    // mean that parsing adds little to the hashing.
    state.counters["ratio_to_sha256"] = parse_ns / sha_ns;
    state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_ParseNodePayload)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
