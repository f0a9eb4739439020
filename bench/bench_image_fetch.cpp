// Image fetches from a local service with SSL_CERT_FILE and SSL_CERT_DIR naming the system's authorities,
// against the same fetches without the two variables, alternated in the same run (aim: ratio <= 1.05). The
// first fetch with the variables pays for reading the authorities once (reported apart); the repeated ones
// should cost what the fetches without them cost.
#include <benchmark/benchmark.h>

#include <QElapsedTimer>
#include <QFileInfo>

#include "mossgate/async.h"
#include "mossgate/platform/portable.h"
#include "support/api_test_service.h"
#include "support/fake_platform.h"

using namespace mossgate;
using namespace mossgate::testsupport;

namespace {

const QString BUNDLE = QStringLiteral("/etc/ssl/certs/ca-certificates.crt");
const QString FOLDER = QStringLiteral("/etc/ssl/certs");

QByteArray fetch(const platform::Platform::ImageFetch& request) {
    auto work = run_blocking([request] { return platform::fetch_image_blocking(request); });
    return run_to_completion(std::move(work));
}

void BM_ImageFetchWithEnvironmentAuthorities(benchmark::State& state) {
    if (!QFileInfo(BUNDLE).isFile() || !QFileInfo(FOLDER).isDir()) {
        state.SkipWithError("no system certificate bundle and folder on this machine");
        return;
    }
    FakePlatform fake;
    const ScopedPlatform scoped(fake);
    ApiTestService service;
    service.start();
    ScriptedResponse picture;
    picture.body = QByteArray(2048, 'p');
    picture.content_type = "image/png";
    service.set_response("/banner.png", picture);
    platform::Platform::ImageFetch request;
    request.url = QUrl(service.base_url() + QStringLiteral("/banner.png"));
    const auto set_variables = [&fake](bool on) {
        fake.environment_values.clear();
        if (!on) return;
        fake.environment_values[QStringLiteral("SSL_CERT_FILE")] = BUNDLE;
        fake.environment_values[QStringLiteral("SSL_CERT_DIR")] = FOLDER;
    };

    QElapsedTimer timer;
    set_variables(false);
    fetch(request);
    // The first fetch with the variables reads the authorities; Google Benchmark calls this function more
    // than once, so that one is kept from the first call.
    static qint64 first_with_ns = 0;
    static qint64 first_without_ns = 0;
    static int certificates_parsed = 0;
    set_variables(true);
    const platform::EnvironmentAuthorityReads before = platform::environment_authority_reads();
    timer.start();
    fetch(request);
    if (first_with_ns == 0) {
        first_with_ns = timer.nsecsElapsed();
        certificates_parsed =
            platform::environment_authority_reads().certificates_parsed - before.certificates_parsed;
        set_variables(false);
        timer.start();
        fetch(request);
        first_without_ns = timer.nsecsElapsed();
    }
    const platform::EnvironmentAuthorityReads after = platform::environment_authority_reads();

    qint64 with_ns = 0;
    qint64 without_ns = 0;
    for (auto _ : state) {
        set_variables(true);
        timer.start();
        benchmark::DoNotOptimize(fetch(request));
        with_ns += timer.nsecsElapsed();
        set_variables(false);
        timer.start();
        benchmark::DoNotOptimize(fetch(request));
        without_ns += timer.nsecsElapsed();
    }
    state.counters["with_variables_ms"] = with_ns / 1e6 / state.iterations();
    state.counters["without_ms"] = without_ns / 1e6 / state.iterations();
    state.counters["ratio_to_without"] = static_cast<double>(with_ns) / without_ns;
    // The one reading of the authorities, within the first fetch that needs them, against a fetch without.
    state.counters["first_fetch_with_variables_ms"] = first_with_ns / 1e6;
    state.counters["first_fetch_without_ms"] = first_without_ns / 1e6;
    state.counters["certificates_parsed"] = certificates_parsed;
    // Readings after the first: none.
    state.counters["later_reads"] = platform::environment_authority_reads().reads - after.reads;
}
BENCHMARK(BM_ImageFetchWithEnvironmentAuthorities)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
