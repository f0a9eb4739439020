#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QSemaphore>
#include <QSslCertificate>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <type_traits>

#include "mossgate/async.h"
#include "mossgate/errors.h"
#include "mossgate/services/api_client.h"
#include "support/api_test_service.h"
#include "support/coded_bodies.h"
#include "support/fail_safe.h"
#include "support/fake_platform.h"
#include "support/forward_proxy.h"
#include "support/loop_handshake.h"
#include "support/stalled_listener.h"
#include "support/test_files.h"
#include "support/test_pki.h"

using namespace mossgate;
using namespace mossgate::testsupport;
using namespace std::chrono_literals;
using ordered_json = mossgate::Json;

namespace {

ApiClient::Settings trusting_settings() {
    ApiClient::Settings settings;
    settings.extra_ca_certificates = QSslCertificate::fromData(test_pki().ca_cert_pem, QSsl::Pem);
    return settings;
}

template <typename T>
ApiError api_error_of(QCoro::Task<T> task) {
    try {
        run_to_completion(std::move(task));
    } catch (const ApiError& error) {
        return error;
    }
    ADD_FAILURE() << "no ApiError";
    return ApiError(std::nullopt, QString());
}

template <typename T>
HttpError http_error_of(QCoro::Task<T> task) {
    try {
        run_to_completion(std::move(task));
    } catch (const HttpError& error) {
        return error;
    }
    ADD_FAILURE() << "no HttpError";
    return HttpError(std::nullopt, QString());
}

QString sha256_hex(const QByteArray& bytes) {
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// Every test gets an empty environment, so no proxy or CA variable of the machine leaks in.
class ApiClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(service.start());
        ASSERT_TRUE(dir.isValid());
    }

    FakePlatform fake;
    ScopedPlatform scoped{fake};
    ApiTestService service;
    ApiClient client{trusting_settings()};
    QTemporaryDir dir;
};

// A stand-in service on a thread of its own: it connects, shakes hands and takes requests while this
// thread runs none of its timers.
class ServiceThread {
public:
    explicit ServiceThread(ApiTestService::Options options) : service_(new ApiTestService(options)) {
        service_->moveToThread(&thread_);
        QObject::connect(&thread_, &QThread::finished, service_, &QObject::deleteLater);
        QObject::connect(
            service_, &ApiTestService::request_received, service_, [this] { arrived_.release(); },
            Qt::DirectConnection);
        thread_.start();
        QMetaObject::invokeMethod(
            service_, [this] { EXPECT_TRUE(service_->start()); }, Qt::BlockingQueuedConnection);
    }
    ~ServiceThread() {
        thread_.quit();
        thread_.wait();
    }
    ServiceThread(const ServiceThread&) = delete;
    ServiceThread& operator=(const ServiceThread&) = delete;

    // Runs `fn` with the service on its thread and gives what it gives.
    template <typename Fn>
    auto on(Fn fn) {
        using Result = std::invoke_result_t<Fn, ApiTestService&>;
        if constexpr (std::is_void_v<Result>) {
            QMetaObject::invokeMethod(service_, [&] { fn(*service_); }, Qt::BlockingQueuedConnection);
        } else {
            Result result{};
            QMetaObject::invokeMethod(
                service_, [&] { result = fn(*service_); }, Qt::BlockingQueuedConnection);
            return result;
        }
    }

    // Handles the events posted to this thread, and runs none of its timers, until `count` more requests
    // have reached the service: the client's connects run on, its limits stand still.
    bool requests_arrive_before_any_timer(int count) {
        const QDeadlineTimer deadline(FAIL_SAFE_MS);
        for (;;) {
            QCoreApplication::sendPostedEvents();
            if (arrived_.tryAcquire(count, 5)) break;
            if (deadline.hasExpired()) return false;
        }
        // What the client posted before it sent them (the end of its handshake) is handled before a timer.
        QCoreApplication::sendPostedEvents();
        return true;
    }

private:
    QThread thread_;
    ApiTestService* service_;
    QSemaphore arrived_;
};

}  // namespace

TEST_F(ApiClientTest, EndpointsSendTheDocumentedRequests) {
    const QString base = service.base_url() + QStringLiteral("/prefix///");
    service.set_response("/prefix/api/servers", json_response(200, {{"current_server", "x"}}));
    service.set_response("/prefix/api/nodes/request", json_response(200, {{"ok", 1}}));
    service.set_response("/prefix/api/ads", json_response(200, {{"items", ordered_json::array()}}));
    service.set_response("/prefix/api/version", json_response(200, {{"version", "9.9"}}));
    service.set_response("/prefix/api/ads/click", json_response(200, ordered_json::object()));
    service.set_response("/prefix/api/cloudflare-usage/acc-1", json_response(200, {{"usage", 3}}));

    EXPECT_EQ(run_to_completion(client.get_servers(base))["current_server"], "x");
    run_to_completion(
        client.request_nodes(base, ordered_json{{"client_id", "windows-103-abc"},
                                                {"client_public_key", "-----BEGIN PUBLIC KEY-----\nAA\n"},
                                                {"request_time", "2026-01-01T08:00:00+08:00"}}));
    run_to_completion(client.get_ads(base));
    run_to_completion(client.get_version(base));
    run_to_completion(client.upload_ad_click(
        base,
        ordered_json{
            {"ad_id", "广告-1"}, {"client_id", "c"}, {"clicked_at", "2026-01-01T08:00:00.000500+08:00"}}));
    EXPECT_EQ(run_to_completion(client.get_cloudflare_usage(base, QStringLiteral("acc-1")))["usage"], 3);

    const auto& log = service.requests();
    ASSERT_EQ(log.size(), 6);
    const std::vector<std::pair<QByteArray, QByteArray>> expected = {
        {"GET", "/prefix/api/servers"},    {"POST", "/prefix/api/nodes/request"},
        {"GET", "/prefix/api/ads"},        {"GET", "/prefix/api/version"},
        {"POST", "/prefix/api/ads/click"}, {"GET", "/prefix/api/cloudflare-usage/acc-1"}};
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(log[i].method, expected[i].first) << i;
        EXPECT_EQ(log[i].target, expected[i].second) << i;
        EXPECT_TRUE(log[i].header("authorization").isEmpty());
        if (log[i].method == "GET") {
            EXPECT_TRUE(log[i].body.isEmpty());
        }
    }
    EXPECT_EQ(log[1].header("content-type"), "application/json");
    EXPECT_EQ(
        log[1].body,
        "{\"client_id\":\"windows-103-abc\",\"client_public_key\":\"-----BEGIN PUBLIC KEY-----\\nAA\\n\","
        "\"request_time\":\"2026-01-01T08:00:00+08:00\"}");
    EXPECT_EQ(log[1].header("content-length"), QByteArray::number(log[1].body.size()));
    EXPECT_EQ(log[4].body, QByteArray("{\"ad_id\":\"广告-1\",\"client_id\":\"c\","
                                      "\"clicked_at\":\"2026-01-01T08:00:00.000500+08:00\"}"));
}

TEST_F(ApiClientTest, FailedAnswersMapToApiError) {
    struct Case {
        const char* name;
        ScriptedResponse response;
        std::optional<int> status;
        QString text;
        ordered_json payload;
    };
    ScriptedResponse html;
    html.status = 500;
    html.content_type = "text/html";
    html.body = "<html>oops</html>";
    ScriptedResponse empty;
    empty.status = 204;
    ScriptedResponse json_string;
    json_string.status = 401;
    json_string.body = "\"denied\"";
    ScriptedResponse proxy_auth = json_response(407, {{"detail", "who"}});
    proxy_auth.headers = {{"Proxy-Authenticate", "Basic realm=\"api\""}};
    // Nested far deeper than any answer could be: refused as JSON, kept as its raw text.
    const QByteArray deep_body = QByteArray(100000, '[') + QByteArray(100000, ']');
    ScriptedResponse deep_ok;
    deep_ok.body = deep_body;
    ScriptedResponse deep_failed = deep_ok;
    ScriptedResponse nul_then_junk;
    nul_then_junk.body = QByteArray("{\"ok\":1}") + '\0' + "junk";
    deep_failed.status = 502;
    const std::vector<Case> cases = {
        {"204 empty", empty, 204, "[204] Invalid JSON response", ""},
        {"200 list", json_response(200, ordered_json::array()), 200, "[200] Unexpected response type",
         ordered_json::array()},
        {"500 html", html, 500, "[500] Unexpected server response", "<html>oops</html>"},
        {"404 detail", json_response(404, {{"detail", "  gone away \n"}}), 404, "[404] gone away",
         ordered_json{{"detail", "  gone away \n"}}},
        {"401 string", json_string, 401, "[401] Unexpected server response", "denied"},
        {"407 detail", proxy_auth, 407, "[407] who", ordered_json{{"detail", "who"}}},
        {"400 error+message", json_response(400, {{"detail", " "}, {"error", " Bad "}, {"message", "why"}}),
         400, "[400] Bad: why", ordered_json{{"detail", " "}, {"error", " Bad "}, {"message", "why"}}},
        {"200 deep", deep_ok, 200, "[200] Invalid JSON response", deep_body.toStdString()},
        {"502 deep", deep_failed, 502, "[502] Unexpected server response", deep_body.toStdString()},
        {"200 NUL and junk after the object", nul_then_junk, 200, "[200] Invalid JSON response",
         nul_then_junk.body.toStdString()},
    };
    for (const Case& c : cases) {
        service.set_response("/api/ads", c.response);
        const ApiError error = api_error_of(client.get_ads(service.base_url()));
        EXPECT_EQ(error.status_code, c.status) << c.name;
        EXPECT_EQ(error.text(), c.text) << c.name;
        EXPECT_EQ(error.payload.value_or(ordered_json("<none>")), c.payload) << c.name;
    }
}

TEST_F(ApiClientTest, TransportFailuresAreNetworkErrors) {
    const QString base = service.base_url();
    service.stop();
    const ApiError refused = api_error_of(client.get_servers(base));
    EXPECT_FALSE(refused.status_code);
    EXPECT_TRUE(refused.text().startsWith(QStringLiteral("Network error: "))) << refused.text().toStdString();
    EXPECT_GT(refused.text().size(), QStringLiteral("Network error: ").size());

    // A dropped connection and a silent server (with a short read limit) fail the same way.
    ASSERT_TRUE(service.start());
    ScriptedResponse drop;
    drop.drop = true;
    service.set_response("/api/ads", drop);
    EXPECT_TRUE(api_error_of(client.get_ads(service.base_url()))
                    .text()
                    .startsWith(QStringLiteral("Network error: ")));
    ApiClient::Settings quick = trusting_settings();
    quick.read_timeout = 100ms;
    ApiClient impatient(quick);
    ScriptedResponse hold;
    hold.hold = true;
    service.set_response("/api/version", hold);
    const ApiError timed_out = api_error_of(impatient.get_version(service.base_url()));
    EXPECT_FALSE(timed_out.status_code);
    EXPECT_EQ(timed_out.text(), QStringLiteral("Network error: Timed out waiting for the server"));

    // A TLS connect that never completes ends at the connect limit, well before the read limit.
    StalledListener stalled;
    ApiClient::Settings slow_connect = trusting_settings();
    slow_connect.connect_timeout = 100ms;
    ApiClient connecting(slow_connect);
    EXPECT_EQ(
        api_error_of(connecting.get_ads(QStringLiteral("https://127.0.0.1:%1").arg(stalled.port()))).text(),
        QStringLiteral("Network error: Timed out connecting to the server"));
}

TEST_F(ApiClientTest, ConnectLimitEndsOnceConnectedAndEachWaitHasTheReadLimit) {
    // The connect limit must not run on into the wait for the answer: a GET carries no body, so nothing
    // is "sent" after the head, and the answer may take longer than the connect limit. Each answer below
    // ends only once the connect limit has passed again after its request arrived, so a limit that ran on
    // would have ended it first; the read limit is the fail-safe, so it is never reached. The services run on
    // threads of their own and no timer of this thread runs until the requests have arrived: however slow
    // the machine is to connect, the connect limit cannot end a connect that succeeds.
    constexpr std::chrono::milliseconds connect_limit = 300ms;
    ApiClient::Settings patient_limits = trusting_settings();
    patient_limits.connect_timeout = connect_limit;
    patient_limits.read_timeout = std::chrono::milliseconds(FAIL_SAFE_MS);
    ApiClient patient(patient_limits);
    // Only that the read limit fires counts here, so it may be short.
    ApiClient::Settings short_read = trusting_settings();
    short_read.read_timeout = 300ms;
    ApiClient impatient(short_read);
    ServiceThread plain(ApiTestService::Options{});
    ServiceThread secure(ApiTestService::Options{.tls = true});

    // Past the connect limit, even a coarse one, of an exchange whose connect began before now.
    const auto past_the_limit = [connect_limit] {
        bool passed = false;
        QTimer::singleShot(connect_limit * 3 / 2, Qt::PreciseTimer, [&passed] { passed = true; });
        QDeadlineTimer deadline(FAIL_SAFE_MS);
        while (!passed && !deadline.hasExpired()) {
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
        }
        return passed;
    };

    ScriptedResponse late = json_response(200, {{"version", "late"}});
    late.hold_until_released = true;
    // The head at once, the body in two pieces, the last one past the connect limit.
    const QByteArray trickle_body = "{\"version\":\"" + QByteArray(85, 't') + "\"}";
    ScriptedResponse trickle;
    trickle.body = trickle_body;
    trickle.piece_bytes = trickle_body.size() / 2 + 1;
    trickle.piece_interval_ms = static_cast<int>(connect_limit.count() * 3 / 4);
    ScriptedResponse silent;
    silent.hold = true;

    for (ServiceThread* server : {&plain, &secure}) {
        const QString base = server->on([](ApiTestService& s) { return s.base_url(); });
        SCOPED_TRACE(base.toStdString());
        server->on([&](ApiTestService& s) { s.set_response("/api/version", late); });
        QCoro::Task<Json> asking = patient.get_version(base);
        ASSERT_TRUE(server->requests_arrive_before_any_timer(1));
        // The loop turns all the while, so a connect limit still running fires in this wait.
        ASSERT_TRUE(past_the_limit());
        server->on([](ApiTestService& s) { s.release_held(); });
        EXPECT_EQ(run_to_completion(std::move(asking))["version"], "late");
        EXPECT_EQ(server->on([](ApiTestService& s) { return s.count("/api/version"); }), 1);

        // The three readers of a body side by side, each on a connection of its own.
        server->on([&](ApiTestService& s) {
            s.set_response("/api/version", trickle);
            s.set_response("/files/rules.srs", trickle);
        });
        const QString url = base + QStringLiteral("/files/rules.srs");
        const QString target = dir.filePath(QStringLiteral("setup.bin"));
        QCoro::Task<Json> reading = patient.get_version(base);
        QCoro::Task<QByteArray> downloading = patient.download_bytes(url);
        QCoro::Task<QString> saving = patient.download_file(url, target);
        ASSERT_TRUE(server->requests_arrive_before_any_timer(3));
        EXPECT_EQ(run_to_completion(std::move(reading))["version"], std::string(85, 't'));
        EXPECT_EQ(run_to_completion(std::move(downloading)), trickle_body);
        EXPECT_EQ(run_to_completion(std::move(saving)), sha256_hex(trickle_body));
        EXPECT_EQ(read_file(target), trickle_body);

        // A server that never answers is still given up at the read limit.
        server->on([&](ApiTestService& s) { s.set_response("/api/version", silent); });
        EXPECT_EQ(api_error_of(impatient.get_version(base)).text(),
                  QStringLiteral("Network error: Timed out waiting for the server"));
    }
}

TEST_F(ApiClientTest, EachAttemptIsOneRequestOnTheWire) {
    // A server that takes the request and closes without answering, on a fresh and on a reused connection,
    // plain and with TLS: the client must not send the request again on its own.
    ApiTestService secure(ApiTestService::Options{.tls = true});
    ASSERT_TRUE(secure.start());
    ScriptedResponse drop;
    drop.drop = true;
    for (ApiTestService* server : {&service, &secure}) {
        const QString base = server->base_url();
        for (const bool reused : {false, true}) {
            for (const bool post : {false, true}) {
                const QByteArray path = post ? "/api/ads/click" : "/api/ads";
                const std::string name = base.toStdString() + (post ? " POST" : " GET") +
                                         (reused ? " on a kept-alive connection" : "");
                if (reused) run_to_completion(client.get_version(base));
                server->queue_response(path, drop);
                const int before = server->count(path);
                const ApiError error = api_error_of(
                    post ? client.upload_ad_click(base, ordered_json{{"ad_id", "a"}}) : client.get_ads(base));
                EXPECT_TRUE(error.text().startsWith(QStringLiteral("Network error: ")))
                    << name << ": " << error.text().toStdString();
                EXPECT_FALSE(error.text().contains(QStringLiteral("Unknown error"))) << name;
                EXPECT_EQ(server->count(path) - before, 1) << name;
            }
        }
    }
    // A download fails the same way, with one request.
    service.queue_response("/files/a.bin", drop);
    EXPECT_FALSE(http_error_of(client.download_bytes(service.base_url() + QStringLiteral("/files/a.bin")))
                     .status_code);
    EXPECT_EQ(service.count("/files/a.bin"), 1);
}

TEST_F(ApiClientTest, UnsafeTargetsAreRefusedBeforeSending) {
    for (const QString& base :
         {QStringLiteral("http://api.mossgate.invalid"), QStringLiteral("ftp://127.0.0.1:1")}) {
        const ApiError error = api_error_of(client.get_servers(base));
        EXPECT_FALSE(error.status_code);
        EXPECT_TRUE(error.text().startsWith(QStringLiteral("Network error: "))) << error.text().toStdString();
    }
    EXPECT_THROW(run_to_completion(client.download_bytes(QStringLiteral("http://files.mossgate.invalid/a"))),
                 HttpError);
    // The account id stays one path segment whatever it holds.
    run_to_completion(client.get_cloudflare_usage(service.base_url(), QStringLiteral("a/../b?c=1#d e")));
    ASSERT_EQ(service.requests().size(), 1);
    EXPECT_EQ(service.requests()[0].target, "/api/cloudflare-usage/a%2F..%2Fb%3Fc%3D1%23d%20e");
    EXPECT_EQ(api_error_of(client.get_cloudflare_usage(service.base_url(), QStringLiteral(".."))).text(),
              QStringLiteral("Invalid account id"));
    EXPECT_EQ(service.requests().size(), 1);
}

TEST_F(ApiClientTest, HttpsIsVerifiedAndRedirectsNeverDowngrade) {
    ApiTestService secure(ApiTestService::Options{.tls = true});
    ASSERT_TRUE(secure.start());
    secure.set_response("/api/version", json_response(200, {{"version", "2.0"}}));
    EXPECT_EQ(run_to_completion(client.get_version(secure.base_url()))["version"], "2.0");
    EXPECT_TRUE(secure.requests().at(0).tls);

    // Without the test authority the same server is not trusted.
    ApiClient untrusting;
    EXPECT_TRUE(api_error_of(untrusting.get_version(secure.base_url())).text().startsWith("Network error: "));
    EXPECT_EQ(secure.requests().size(), 1);

    // https -> loopback http is refused; loopback http -> https is followed.
    ScriptedResponse down;
    down.status = 302;
    down.headers = {{"Location", (service.base_url() + QStringLiteral("/api/version")).toLatin1()}};
    secure.set_response("/api/ads", down);
    const ApiError refused = api_error_of(client.get_ads(secure.base_url()));
    EXPECT_TRUE(refused.text().contains(QStringLiteral("refused"))) << refused.text().toStdString();
    EXPECT_EQ(service.count("/api/version"), 0);

    ScriptedResponse up;
    up.status = 307;
    up.headers = {{"Location", (secure.base_url() + QStringLiteral("/api/version")).toLatin1()}};
    service.set_response("/api/ads", up);
    EXPECT_EQ(run_to_completion(client.get_ads(service.base_url()))["version"], "2.0");
}

TEST_F(ApiClientTest, RedirectChainsAreFollowedUpToTheLimit) {
    // r0 -> r1 -> ... -> r<hops>, the last one answering.
    const auto chain = [this](int hops) {
        service.clear_responses();
        for (int i = 0; i < hops; ++i) {
            ScriptedResponse hop;
            hop.status = i % 2 == 0 ? 302 : 307;
            hop.headers = {{"Location", "/api/r" + QByteArray::number(i + 1)}};
            service.set_response("/api/r" + QByteArray::number(i), hop);
        }
        service.set_response("/api/r" + QByteArray::number(hops), json_response(200, {{"hops", hops}}));
    };
    chain(20);
    EXPECT_EQ(run_to_completion(client._request_json("GET", service.base_url(), "/api/r0"))["hops"], 20);
    EXPECT_EQ(service.requests().size(), 21);

    chain(21);
    const ApiError too_many = api_error_of(client._request_json("GET", service.base_url(), "/api/r0"));
    EXPECT_FALSE(too_many.status_code);
    EXPECT_TRUE(too_many.text().startsWith(QStringLiteral("Network error: ")))
        << too_many.text().toStdString();
    EXPECT_EQ(service.count("/api/r21"), 0);

    // A 3xx without a Location is the answer itself; 302 turns a POST into a bodiless GET, 307 repeats it.
    ScriptedResponse unlocated;
    unlocated.status = 302;
    unlocated.body = R"({"moved":false})";
    service.set_response("/api/here", unlocated);
    EXPECT_EQ(run_to_completion(client._request_json("GET", service.base_url(), "/api/here"))["moved"],
              false);
    service.set_response("/api/landing", json_response(200, ordered_json::object()));
    for (const int status : {302, 307}) {
        ScriptedResponse moved;
        moved.status = status;
        moved.headers = {{"Location", "/api/landing"}};
        service.set_response("/api/moved" + QByteArray::number(status), moved);
        run_to_completion(client._request_json(
            "POST", service.base_url(), "/api/moved" + QString::number(status), ordered_json{{"k", 1}}));
    }
    const auto landed = service.requests_for("/api/landing");
    ASSERT_EQ(landed.size(), 2);
    EXPECT_EQ(landed[0].method, "GET");
    EXPECT_TRUE(landed[0].body.isEmpty());
    EXPECT_EQ(landed[1].method, "POST");
    EXPECT_EQ(landed[1].body, R"({"k":1})");

    // Downloads follow redirects too.
    ScriptedResponse relocated;
    relocated.status = 301;
    relocated.headers = {{"Location", "/files/new.bin"}};
    service.set_response("/files/old.bin", relocated);
    ScriptedResponse file;
    file.body = "payload";
    service.set_response("/files/new.bin", file);
    const QString target = dir.filePath(QStringLiteral("new.bin"));
    EXPECT_EQ(run_to_completion(
                  client.download_file(service.base_url() + QStringLiteral("/files/old.bin"), target)),
              sha256_hex("payload"));
    EXPECT_EQ(read_file(target), "payload");

    // A hop to plain http elsewhere is stopped before it is sent (it would go through the proxy).
    ForwardProxy proxy;
    ASSERT_TRUE(proxy.start());
    fake.environment_values[QStringLiteral("HTTP_PROXY")] = proxy.url();
    fake.environment_values[QStringLiteral("NO_PROXY")] = QStringLiteral("127.0.0.1");
    ScriptedResponse away;
    away.status = 302;
    away.headers = {{"Location", "http://api.mossgate.invalid/api/ads"}};
    service.set_response("/api/ads", away);
    const ApiError refused = api_error_of(client.get_ads(service.base_url()));
    EXPECT_TRUE(refused.text().contains(QStringLiteral("refused"))) << refused.text().toStdString();
    EXPECT_TRUE(proxy.targets().isEmpty()) << proxy.targets().join(QStringLiteral(", ")).toStdString();
}

namespace {

ScriptedResponse gzip_answer(QByteArray body) {
    ScriptedResponse response;
    response.body = std::move(body);
    response.headers = {{"Content-Encoding", "gzip"}};
    return response;
}

}  // namespace

TEST_F(ApiClientTest, ContentCodingThatDoesNotDecodeToItsEndIsATransportFailure) {
    QByteArray text;
    for (int i = 0; i < 4000; ++i) text += "{\"n\":" + QByteArray::number(i * 7919 % 10007) + "},";
    const QByteArray json = "{\"items\":[" + text + "{}]}";
    const QByteArray packed = gzip_coded(json);
    ASSERT_GT(packed.size(), 2000);

    // Whole: decoded for JSON calls and both downloads.
    const QString url = service.base_url() + QStringLiteral("/api/ads");
    const QString target = dir.filePath(QStringLiteral("rules.srs"));
    service.set_response("/api/ads", gzip_answer(packed));
    EXPECT_EQ(run_to_completion(client.get_ads(service.base_url()))["items"].size(), 4001u);
    EXPECT_EQ(run_to_completion(client.download_bytes(url)), json);
    std::pair<qint64, qint64> last_progress;
    EXPECT_EQ(
        run_to_completion(client.download_file(
            url, target, [&last_progress](qint64 done, qint64 total) { last_progress = {done, total}; })),
        sha256_hex(json));
    // Decoded bytes are counted against the coded length.
    EXPECT_EQ(last_progress, std::make_pair(qint64{json.size()}, qint64{packed.size()}));

    struct Case {
        const char* name;
        QByteArray body;
    };
    const std::vector<Case> cases = {
        {"cut inside the deflate data", packed.left(packed.size() / 2)},
        {"cut before the trailer", packed.left(packed.size() - 8)},
        {"not gzip at all", json},
        {"gzip head only", packed.left(10)},
    };
    for (const Case& c : cases) {
        service.set_response("/api/ads", gzip_answer(c.body));
        const ApiError api = api_error_of(client.get_ads(service.base_url()));
        EXPECT_FALSE(api.status_code) << c.name;
        EXPECT_TRUE(api.text().startsWith(QStringLiteral("Network error: ")))
            << c.name << ": " << api.text().toStdString();
        EXPECT_FALSE(http_error_of(client.download_bytes(url)).status_code) << c.name;
        // The file already in place stays; no ".part" is left.
        EXPECT_FALSE(http_error_of(client.download_file(url, target)).status_code) << c.name;
        EXPECT_EQ(read_file(target), json) << c.name;
        EXPECT_FALSE(QFile::exists(target + QStringLiteral(".part"))) << c.name;
    }
}

TEST_F(ApiClientTest, RedirectBodiesAreNeverRead) {
    // Far more than the download's bounded buffer holds, arriving over many reads.
    ScriptedResponse moved;
    moved.status = 302;
    moved.headers = {{"Location", "/files/real.bin"}};
    moved.body = QByteArray(4 << 20, 'r');
    moved.piece_bytes = 4096;
    service.set_response("/files/moved.bin", moved);
    ScriptedResponse real;
    real.body = "the file";
    service.set_response("/files/real.bin", real);
    service.set_response("/api/moved", moved);

    const QString url = service.base_url() + QStringLiteral("/files/moved.bin");
    const QString target = dir.filePath(QStringLiteral("real.bin"));
    EXPECT_EQ(run_to_completion(client.download_file(url, target)), sha256_hex("the file"));
    EXPECT_EQ(read_file(target), "the file");
    EXPECT_EQ(run_to_completion(client.download_bytes(url)), "the file");
    // The JSON calls do not count a redirect's body against the answer's size limit either.
    moved.headers = {{"Location", "/api/version"}};
    moved.body = QByteArray(MAX_API_ANSWER_BYTES + 1, 'r');
    service.set_response("/api/moved", moved);
    service.set_version({{"version", "3.0"}});
    EXPECT_EQ(run_to_completion(client._request_json("GET", service.base_url(), "/api/moved"))["version"],
              "3.0");
}

TEST_F(ApiClientTest, OversizedAnswersAreRefused) {
    QByteArray filler;
    filler.fill('x', MAX_API_ANSWER_BYTES);
    struct Case {
        const char* name;
        ScriptedResponse response;
    };
    ScriptedResponse sized = json_response(200, {{"pad", filler.toStdString()}});
    ScriptedResponse unsized = sized;
    unsized.no_content_length = true;
    ScriptedResponse failed = sized;
    failed.status = 500;
    // Small on the wire, too large once decoded.
    ScriptedResponse packed;
    packed.body = gzip_coded("{\"pad\":\"" + filler + "\"}");
    packed.headers = {{"Content-Encoding", "gzip"}};
    const std::vector<Case> cases = {
        {"with a length", sized}, {"without a length", unsized}, {"error status", failed}, {"gzip", packed}};
    for (const Case& c : cases) {
        // Each on a client of its own: the answer without a length ends with the service closing the
        // connection while the client gives the answer up, and a request that follows at once may find that
        // connection's end instead of an answer (a network error, not sent again), however rarely.
        ApiClient own(trusting_settings());
        service.set_response("/api/ads", c.response);
        const ApiError error = api_error_of(own.get_ads(service.base_url()));
        EXPECT_EQ(error.text(), QStringLiteral("Network error: Answer larger than 8 MiB")) << c.name;
    }
    // Just within the limit is fine.
    filler.chop(12);
    service.set_response("/api/ads", json_response(200, {{"pad", filler.toStdString()}}));
    EXPECT_EQ(
        run_to_completion(client.get_ads(service.base_url()))["pad"].get_ref<const std::string&>().size(),
        static_cast<size_t>(filler.size()));
}

TEST_F(ApiClientTest, CancellationAbortsTheRequest) {
    ScriptedResponse hold;
    hold.hold = true;
    service.set_response("/api/servers", hold);
    CancelToken token;
    QObject::connect(&service, &ApiTestService::request_received, &service, [token] { token.cancel(); });
    EXPECT_THROW(run_to_completion(client.get_servers(service.base_url(), token)), OperationCancelled);
    EXPECT_EQ(service.count("/api/servers"), 1);
    // The client stays usable.
    EXPECT_EQ(run_to_completion(client.get_ads(service.base_url()))["items"], ordered_json::array());
}

TEST_F(ApiClientTest, DownloadFileStreamsHashesAndReportsProgress) {
    QByteArray big(150'000, '\0');
    for (int i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
    ScriptedResponse unsized;
    unsized.body = big;
    unsized.content_type = "application/octet-stream";
    unsized.no_content_length = true;
    service.set_response("/files/setup.bin", unsized);
    const QString target = dir.filePath(QStringLiteral("a/b/setup.bin"));
    std::vector<std::pair<qint64, qint64>> calls;
    const QString digest = run_to_completion(
        client.download_file(service.base_url() + QStringLiteral("/files/setup.bin"), target,
                             [&calls](qint64 done, qint64 total) { calls.emplace_back(done, total); }));
    EXPECT_EQ(digest, sha256_hex(big));
    EXPECT_EQ(read_file(target), big);
    EXPECT_FALSE(QFile::exists(target + QStringLiteral(".part")));
    const std::vector<std::pair<qint64, qint64>> expected = {{65536, 0}, {131072, 0}, {150000, 0}};
    EXPECT_EQ(calls, expected);

    // With a length: the total is reported; an empty body gives no call and the digest of nothing.
    ScriptedResponse sized;
    sized.body = "hello";
    service.set_response("/files/small", sized);
    calls.clear();
    run_to_completion(
        client.download_file(service.base_url() + QStringLiteral("/files/small"), target,
                             [&calls](qint64 done, qint64 total) { calls.emplace_back(done, total); }));
    EXPECT_EQ(calls, (std::vector<std::pair<qint64, qint64>>{{5, 5}}));
    EXPECT_EQ(read_file(target), "hello");
    service.set_response("/files/empty", ScriptedResponse{});
    calls.clear();
    EXPECT_EQ(
        run_to_completion(client.download_file(service.base_url() + QStringLiteral("/files/empty"), target,
                                               [&calls](qint64 d, qint64 t) { calls.emplace_back(d, t); })),
        sha256_hex(QByteArray()));
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(read_file(target), QByteArray());
}

TEST_F(ApiClientTest, FailedDownloadLeavesNoPartFile) {
    const QString nested = dir.filePath(QStringLiteral("new/setup.bin"));
    const HttpError missing =
        http_error_of(client.download_file(service.base_url() + QStringLiteral("/nothing"), nested));
    EXPECT_EQ(missing.status_code, 404);
    EXPECT_FALSE(QDir(dir.filePath(QStringLiteral("new"))).exists());

    // A ".part" left by an earlier attempt goes; the target stays as it was.
    const QString target = dir.filePath(QStringLiteral("setup.bin"));
    QFile old(target);
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    old.write("previous");
    old.close();
    QFile stale(target + QStringLiteral(".part"));
    ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
    stale.close();
    EXPECT_EQ(http_error_of(client.download_file(service.base_url() + QStringLiteral("/nothing"), target))
                  .status_code,
              404);
    EXPECT_FALSE(QFile::exists(target + QStringLiteral(".part")));
    EXPECT_EQ(read_file(target), "previous");

    // A connection lost midway: transport error, no ".part" either.
    ScriptedResponse cut;
    cut.body = QByteArray(100'000, 'x');
    cut.stall_after = 70'000;
    service.set_response("/files/cut", cut);
    ApiClient::Settings quick = trusting_settings();
    quick.read_timeout = 100ms;
    ApiClient impatient(quick);
    const HttpError lost =
        http_error_of(impatient.download_file(service.base_url() + QStringLiteral("/files/cut"), target));
    EXPECT_FALSE(lost.status_code);
    EXPECT_FALSE(QFile::exists(target + QStringLiteral(".part")));

    EXPECT_EQ(
        http_error_of(client.download_bytes(service.base_url() + QStringLiteral("/nothing"))).status_code,
        404);
}

TEST_F(ApiClientTest, CancelledDownloadKeepsItsPartFile) {
    ScriptedResponse stalled;
    stalled.body = QByteArray(200'000, 'y');
    stalled.stall_after = 70'000;
    service.set_response("/files/slow", stalled);
    const QString target = dir.filePath(QStringLiteral("slow.bin"));
    CancelToken token;
    EXPECT_THROW(run_to_completion(client.download_file(
                     service.base_url() + QStringLiteral("/files/slow"), target,
                     [token](qint64, qint64) { token.cancel(); }, token)),
                 OperationCancelled);
    EXPECT_EQ(read_file(target + QStringLiteral(".part")).size(), 65536);
    EXPECT_FALSE(QFile::exists(target));

    ScriptedResponse done;
    done.body = "done";
    service.set_response("/files/slow", done);
    run_to_completion(client.download_file(service.base_url() + QStringLiteral("/files/slow"), target));
    EXPECT_EQ(read_file(target), "done");
    EXPECT_FALSE(QFile::exists(target + QStringLiteral(".part")));
}

TEST_F(ApiClientTest, TemporaryProxyCarriesRequestsAndIsAlwaysRestored) {
    ForwardProxy proxy;
    ASSERT_TRUE(proxy.start());
    ApiTestService secure(ApiTestService::Options{.tls = true});
    ASSERT_TRUE(secure.start());

    run_to_completion(client.get_ads(service.base_url()));
    ASSERT_TRUE(client.has_client());
    const QString secure_base = secure.base_url();
    const QString plain_base = service.base_url();
    const CancelToken none;  // named: a temporary argument inside co_await is destroyed twice by GCC 12
    const auto work = [&]() -> QCoro::Task<int> {
        co_await client.get_ads(secure_base, none);
        co_await client.get_servers(plain_base, none);
        co_return 7;
    };
    EXPECT_EQ(run_to_completion(client.temporary_proxy(proxy.url(), work)), 7);
    EXPECT_EQ(proxy.targets(), (QStringList{QStringLiteral("CONNECT 127.0.0.1:%1").arg(secure.port()),
                                            QStringLiteral("GET %1/api/servers").arg(service.base_url())}));
    EXPECT_FALSE(client.proxy_url());
    EXPECT_FALSE(client.has_client());

    // An error inside the scope still restores the proxy that was in force; nested scopes restore theirs.
    const QString unreachable = QStringLiteral("http://127.0.0.1:1");
    const QString proxy_url = proxy.url();
    const auto failing = [&]() -> QCoro::Task<> {
        const auto inner = [&]() -> QCoro::Task<> {
            EXPECT_EQ(client.proxy_url(), std::optional<QString>(proxy_url));
            co_await client.get_version(unreachable, none);
        };
        co_await client.temporary_proxy(proxy_url, inner);  // same proxy: nothing closed
    };
    EXPECT_THROW(run_to_completion(client.temporary_proxy(proxy.url(), failing)), ApiError);
    EXPECT_FALSE(client.proxy_url());
    run_to_completion(client.get_ads(service.base_url()));
    EXPECT_EQ(proxy.targets().size(), 3)
        << proxy.targets()
               .join(QStringLiteral(", "))
               .toStdString();  // the failed request went through the proxy; this one did not

    run_to_completion(client.aclose());
    run_to_completion(client.aclose());
    EXPECT_FALSE(client.has_client());
}

TEST_F(ApiClientTest, EnvironmentProxyAndAuthoritiesApplyOnlyWithoutAnExplicitProxy) {
    ForwardProxy env_proxy;
    ForwardProxy explicit_proxy;
    ASSERT_TRUE(env_proxy.start());
    ASSERT_TRUE(explicit_proxy.start());
    ApiTestService secure(ApiTestService::Options{.tls = true});
    ASSERT_TRUE(secure.start());
    secure.set_response("/api/version", json_response(200, {{"version", "2.0"}}));
    const QString authority = dir.filePath(QStringLiteral("ca.pem"));
    QFile ca(authority);
    ASSERT_TRUE(ca.open(QIODevice::WriteOnly));
    ca.write(test_pki().ca_cert_pem);
    ca.close();
    fake.environment_values[QStringLiteral("HTTP_PROXY")] = env_proxy.url();
    fake.environment_values[QStringLiteral("SSL_CERT_FILE")] = authority;

    // No test authority of its own: only the environment's CA file makes the https service trusted.
    ApiClient plain;
    const QString base = service.base_url();
    run_to_completion(plain.get_ads(base));
    EXPECT_EQ(env_proxy.targets(), QStringList{QStringLiteral("GET %1/api/ads").arg(base)});
    EXPECT_EQ(run_to_completion(plain.get_version(secure.base_url()))["version"], "2.0");

    // With an explicit proxy the environment's proxy and CA file are both ignored.
    const CancelToken none;
    const QString secure_base = secure.base_url();
    std::optional<QString> secure_failure;
    const auto work = [&]() -> QCoro::Task<> {
        co_await plain.get_servers(base, none);
        try {
            co_await plain.get_version(secure_base, none);
        } catch (const ApiError& error) {
            secure_failure = error.text();
        }
    };
    run_to_completion(plain.temporary_proxy(explicit_proxy.url(), work));
    EXPECT_EQ(explicit_proxy.targets().value(0), QStringLiteral("GET %1/api/servers").arg(base));
    ASSERT_TRUE(secure_failure.has_value());
    EXPECT_TRUE(secure_failure->startsWith(QStringLiteral("Network error: ")))
        << secure_failure->toStdString();
    EXPECT_EQ(env_proxy.targets().size(), 1);

    // Hosts on the no-proxy list go direct.
    fake.environment_values[QStringLiteral("NO_PROXY")] = QStringLiteral("example.com, 127.0.0.1");
    run_to_completion(plain.get_ads(base));
    EXPECT_EQ(env_proxy.targets().size(), 1);
    EXPECT_EQ(service.count("/api/ads"), 2);
}

// The certificate files are read on a worker: the read of SSL_CERT_FILE holds until the test has seen the
// loop handle an event posted after the read began (a hold nobody releases ends at its fail-safe, failing the
// test). The request then trusts what was read and answers.
TEST_F(ApiClientTest, TheFirstHttpsRequestReadsTheCertificatesWhileTheLoopTurns) {
    ApiTestService secure(ApiTestService::Options{.tls = true});
    ASSERT_TRUE(secure.start());
    secure.set_response("/api/version", json_response(200, {{"version", "2.0"}}));
    const QString bundle = dir.filePath(QStringLiteral("authorities.pem"));
    write_file(bundle, test_pki().ca_cert_pem);
    fake.environment_values[QStringLiteral("SSL_CERT_FILE")] = bundle;
    ThreadHold read_hold;
    fake.user_file_hold = &read_hold;
    const LoopHandshake handshake([&read_hold] { return read_hold.began(); },
                                  [&read_hold] { read_hold.release(); });

    ApiClient plain;  // no authority of its own: only what the file gives makes the service trusted
    std::optional<Json> answer;
    try {
        answer = run_to_completion(plain.get_version(secure.base_url()));
    } catch (const ApiError& error) {
        ADD_FAILURE() << error.text().toStdString();
    }
    fake.user_file_hold = nullptr;
    EXPECT_TRUE(read_hold.released_while_held());
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ((*answer)["version"], "2.0");
}
