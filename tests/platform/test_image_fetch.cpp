// The blocking image fetch, run on a worker thread as its callers do, against local services on this thread.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QSslCertificate>
#include <QTemporaryDir>
#include <string>
#include <utility>
#include <vector>

#include "mossgate/async.h"
#include "mossgate/logging_utils.h"
#include "mossgate/paths.h"
#include "mossgate/platform/platform.h"
#include "mossgate/platform/portable.h"
#include "mossgate/services/api_client.h"
#include "support/api_test_service.h"
#include "support/controller_harness.h"
#include "support/fake_platform.h"
#include "support/log_capture.h"
#include "support/stalled_listener.h"
#include "support/test_pki.h"

using namespace mossgate;
using namespace mossgate::testsupport;
using namespace std::chrono_literals;
using ImageFetch = platform::Platform::ImageFetch;

namespace {

ScriptedResponse picture(const QByteArray& body) {
    ScriptedResponse response;
    response.body = body;
    response.content_type = "image/png";
    return response;
}

// The location goes out as given, so a test can pass a whole address or a path such as "/up" that
// the fetch must resolve against the address it came from.
ScriptedResponse redirect_to(const QString& location) {
    ScriptedResponse response;
    response.status = 302;
    response.content_type = "text/html";
    response.body = "moved";
    response.headers = {{"Location", location.toUtf8()}};
    return response;
}

// Two services, one on plain HTTP and one on TLS, and a fake platform that stands behind
// platform::platform(). With nothing scripted the fake carries out a real fetch, so most tests
// exercise the network code, while the fake still records each request it is given. A test builds
// its request with request(), adjusts it, and passes it to fetch() for the bytes or to
// failure_of() for the message.
class ImageFetchTest : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so no test asks for the address of a
    // service that did not start.
    void SetUp() override {
        ASSERT_TRUE(plain.start());
        ASSERT_TRUE(tls.start());
    }

    // The starting point for each test: a 5 s timeout and the test authority trusted. A test that
    // needs an untrusted server clears extra_ca_certificates afterwards.
    ImageFetch request(const QString& url) const {
        ImageFetch fetch;
        fetch.url = QUrl(url);
        fetch.timeout = 5s;
        fetch.extra_ca_certificates = QSslCertificate::fromData(test_pki().ca_cert_pem, QSsl::Pem);
        return fetch;
    }

    // Runs the door on a pool thread, which has no event loop, while this thread's loop serves the services.
    static QByteArray fetch(const ImageFetch& fetch) {
        // The request is captured by value, so the worker has its own copy and later changes by
        // the test do not reach it.
        auto work = run_blocking([fetch] { return platform::platform().fetch_image(fetch); });
        // This thread's loop has to keep turning while the worker blocks: the services answer from
        // it, and a plain wait here would leave both sides waiting. An exception thrown on the
        // worker comes out of this call, which failure_of() relies on.
        return run_to_completion(std::move(work));
    }

    // Turns the expected exception into its text for comparing. Only std::runtime_error is caught;
    // an exception of another type passes through and fails the test.
    static std::string failure_of(const ImageFetch& request) {
        try {
            fetch(request);
        } catch (const std::runtime_error& error) {
            return error.what();
        }
        // A fetch that succeeds is recorded as a failure without ending the test, so loops over
        // several cases go on to the next one.
        ADD_FAILURE() << "no error for " << request.url.toString().toStdString();
        return {};
    }

    // The order of these members matters: they are destroyed from the last to the first, so the
    // services go before the scope that holds the fake, and the fake goes last.
    FakePlatform fake;
    ScopedPlatform scoped{fake};
    ApiTestService plain;
    ApiTestService tls{ApiTestService::Options{.tls = true}};
};

}  // namespace

TEST_F(ImageFetchTest, SendsTheHeadersInOrderOverVerifiedTls) {
    // The length is given because the bytes hold zeros: 8 of signature, 4 of length and 4 of
    // "IHDR" make 16. Built from the literal alone, the array would end at the first zero, after 8
    // bytes.
    const QByteArray png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
    tls.set_response("/w80/us.png", picture(png));
    ImageFetch fetch = request(tls.base_url() + QStringLiteral("/w80/us.png"));
    fetch.headers = {{"User-Agent", "Mossgate/1.3"}, {"Accept", "image/png,image/*;q=0.8,*/*;q=0.5"}};

    // The local variable hides the fixture's method of the same name, hence the qualified call
    // here and in other tests.
    EXPECT_EQ(ImageFetchTest::fetch(fetch), png);
    ASSERT_EQ(tls.count("/w80/us.png"), 1);
    const LoggedRequest sent = tls.requests_for("/w80/us.png").first();
    EXPECT_EQ(sent.method, "GET");
    EXPECT_EQ(sent.header("User-Agent"), "Mossgate/1.3");
    EXPECT_EQ(sent.header("Accept"), "image/png,image/*;q=0.8,*/*;q=0.5");
    // This header is not among those the test set; the fetch adds it itself, since it refuses
    // coded answers (see ReportsFailedAnswers).
    EXPECT_EQ(sent.header("Accept-Encoding"), "identity");
    // indexOf() gives -1 for a name that is absent, which would pass as the smaller. The value
    // check on User-Agent above rules that out.
    EXPECT_LT(sent.header_names.indexOf("user-agent"), sent.header_names.indexOf("accept"));
    ASSERT_EQ(fake.image_fetches().size(), 1u);
    EXPECT_EQ(fake.image_fetches()[0].url, fetch.url);

    // Without the tests' authority the server's certificate is not trusted.
    fetch.extra_ca_certificates.clear();
    EXPECT_FALSE(failure_of(fetch).empty());
    // The count stays at 1: the handshake fails before an HTTP request is sent.
    EXPECT_EQ(tls.count("/w80/us.png"), 1);
}

TEST_F(ImageFetchTest, TrustsTheAuthoritiesThatTheEnvironmentNames) {
    tls.set_response("/banner.png", picture("png"));
    ImageFetch fetch = request(tls.base_url() + QStringLiteral("/banner.png"));
    fetch.extra_ca_certificates.clear();
    // The counterpart to the loop below: with neither variable set the same fetch fails, so its
    // later success can only come from the environment.
    EXPECT_NE(failure_of(fetch).find("SSL"), std::string::npos);

    // As the API client does: a private service that SSL_CERT_FILE or SSL_CERT_DIR vouches for is trusted.
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString bundle = folder.filePath(QStringLiteral("ca.pem"));
    QFile file(bundle);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(test_pki().ca_cert_pem);
    file.close();
    for (const auto& [variable, value] :
         {std::pair{"SSL_CERT_FILE", bundle}, std::pair{"SSL_CERT_DIR", folder.path()}}) {
        SCOPED_TRACE(variable);
        // Cleared in each round so that the folder is tested alone, without the bundle named in
        // the round before.
        fake.environment_values.clear();
        fake.environment_values[QString::fromLatin1(variable)] = value;
        EXPECT_EQ(ImageFetchTest::fetch(fetch), "png");
    }
}

TEST_F(ImageFetchTest, TheEnvironmentsAuthoritiesAreReadOnceAndEachCertificateParsedOnce) {
    // A bundle, and a folder that holds it again (a link to it and a copy) besides one more authority with
    // its hash link, as a system's certificate folder does.
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QDir certs(folder.filePath(QStringLiteral("certs")));
    ASSERT_TRUE(QDir().mkpath(certs.path()));
    const QString bundle = folder.filePath(QStringLiteral("bundle.pem"));
    QFile file(bundle);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(test_pki().ca_cert_pem);
    file.close();
    ASSERT_TRUE(QFile::link(bundle, certs.filePath(QStringLiteral("bundle.pem"))));
    ASSERT_TRUE(QFile::copy(bundle, certs.filePath(QStringLiteral("copy.pem"))));
    QFile other(certs.filePath(QStringLiteral("other.pem")));
    ASSERT_TRUE(other.open(QIODevice::WriteOnly));
    // Text ahead of the PEM block must not keep the certificate from being found.
    other.write("a comment first\n" + test_pki().server_cert_pem);
    other.close();
    ASSERT_TRUE(QFile::link(other.fileName(), certs.filePath(QStringLiteral("1a2b3c4d.0"))));
    fake.environment_values[QStringLiteral("SSL_CERT_FILE")] = bundle;
    fake.environment_values[QStringLiteral("SSL_CERT_DIR")] = certs.path();
    // The counters run for the whole process and other tests may have raised them, so only the
    // difference is compared.
    const platform::EnvironmentAuthorityReads before = platform::environment_authority_reads();

    // Fetches that run together, as the flags of a first start do, and the API client's https requests.
    tls.set_response("/banner.png", picture("png"));
    tls.set_response("/api/version", json_response(200, {{"version", "2.0"}}));
    ImageFetch fetch = request(tls.base_url() + QStringLiteral("/banner.png"));
    fetch.extra_ca_certificates.clear();
    std::vector<QCoro::Task<QByteArray>> running;
    for (int i = 0; i < 8; ++i) {
        // All eight are started before the first is awaited, so several may ask for the
        // authorities at the same moment and still have to share one read.
        running.push_back(run_blocking([fetch] { return platform::platform().fetch_image(fetch); }));
    }
    for (QCoro::Task<QByteArray>& task : running) EXPECT_EQ(run_to_completion(std::move(task)), "png");
    ApiClient client;
    EXPECT_EQ(run_to_completion(client.get_version(tls.base_url()))["version"], "2.0");
    EXPECT_EQ(ImageFetchTest::fetch(fetch), "png");
    run_to_completion(client.aclose());

    const platform::EnvironmentAuthorityReads after = platform::environment_authority_reads();
    // Nine fetches and the API client's request share a single read. The five names (the bundle,
    // its link, its copy, the other file and its hash link) hold two different certificates, so
    // two are parsed.
    EXPECT_EQ(after.reads - before.reads, 1);
    EXPECT_EQ(after.certificates_parsed - before.certificates_parsed, 2);
    // The order is part of the check: the authority from SSL_CERT_FILE comes first, then what
    // SSL_CERT_DIR adds, with the repeated one left out. This call comes after the counters were
    // taken, so it does not affect them.
    const QList<QSslCertificate> expected{QSslCertificate(test_pki().ca_cert_pem, QSsl::Pem),
                                          QSslCertificate(test_pki().server_cert_pem, QSsl::Pem)};
    EXPECT_EQ(platform::environment_ca_certificates(), expected);
}

// A certificate folder holding more files than are read says so once, not once for each file left out.
TEST_F(ImageFetchTest, AnAuthorityFolderOverItsBoundIsReportedOnce) {
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QDir certs(folder.filePath(QStringLiteral("certs")));
    ASSERT_TRUE(QDir().mkpath(certs.path()));
    // The bound is 2,048 files.
    for (int i = 0; i < 2048 + 200; ++i) {
        QFile file(certs.filePath(QStringLiteral("%1.pem").arg(i)));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // Without a certificate in any file the result must be empty, and the single error can
        // only come from the number of files: 2,248, which is 200 over the bound.
        file.write("no certificate\n");
    }
    // Qt's messages reach the log once the logging is configured.
    fake.environment_values[QStringLiteral("MOSSGATE_RUNTIME_ROOT")] = folder.filePath(QStringLiteral("rt"));
    reset_logging_for_tests();
    configure_logging(build_paths());
    std::vector<std::string> lines;
    {
        // The capture is in place before the variable is set, so the read that reports the error
        // happens while it listens. The lines are copied out before it ends.
        const LogCapture capture("mossgate.qt");
        fake.environment_values[QStringLiteral("SSL_CERT_DIR")] = certs.path();
        EXPECT_TRUE(platform::environment_ca_certificates().isEmpty());
        lines = capture.messages(spdlog::level::err);
    }
    // Done before the temporary folder, which holds the runtime root, is removed at the end of the
    // test.
    reset_logging_for_tests();
    EXPECT_EQ(lines,
              std::vector<std::string>{
                  "mossgate.platform.authorities: SSL_CERT_DIR not wholly read: more than 2048 files"});
}

TEST_F(ImageFetchTest, RefusesAddressesOutsideThePolicyWithoutARequest) {
    // An answer is ready, so a missing policy check would show up as a success with "scripted".
    // The fake therefore has to refuse before it looks at its script.
    fake.image_fetch_answer = QByteArray("scripted");
    // In turn: plain HTTP to a named host and to a private address that is not loopback, a scheme
    // other than HTTP, a local file, HTTPS without a host, and an empty address.
    for (const QString& address :
         {QStringLiteral("http://example.com/a.png"), QStringLiteral("http://10.0.0.1/a.png"),
          QStringLiteral("ftp://127.0.0.1/a.png"), QStringLiteral("file:///etc/passwd"),
          QStringLiteral("https:///a.png"), QString()}) {
        EXPECT_NE(failure_of(request(address)).find("refused"), std::string::npos) << address.toStdString();
    }
    // Refused requests are recorded too, one for each of the six addresses.
    EXPECT_EQ(fake.image_fetches().size(), 6u);
    EXPECT_TRUE(plain.requests().isEmpty());
}

TEST_F(ImageFetchTest, FollowsOnlyRedirectsThePolicyAllows) {
    const QByteArray body("picture bytes");
    tls.set_response("/final.png", picture(body));
    plain.set_response("/up", redirect_to(tls.base_url() + QStringLiteral("/final.png")));
    plain.set_response("/relative", redirect_to(QStringLiteral("/up")));
    tls.set_response("/down", redirect_to(plain.base_url() + QStringLiteral("/plain.png")));
    plain.set_response("/away", redirect_to(QStringLiteral("http://example.com/a.png")));
    plain.set_response("/loop", redirect_to(QStringLiteral("/loop")));
    plain.set_response("/plain.png", picture(body));

    // Two hops: "/relative" leads to "/up" on the same service, and that leads from HTTP to HTTPS,
    // which is allowed.
    EXPECT_EQ(fetch(request(plain.base_url() + QStringLiteral("/relative"))), body);
    const struct {
        QString address;
        const char* failure;
    } refused[] = {
        {tls.base_url() + QStringLiteral("/down"), "Redirect to 'http://127.0.0.1:"},
        {plain.base_url() + QStringLiteral("/away"), "Redirect to 'http://example.com/a.png' refused"},
        {plain.base_url() + QStringLiteral("/loop"), "Exceeded maximum allowed redirects (20)"},
    };
    for (const auto& c : refused) {
        EXPECT_NE(failure_of(request(c.address)).find(c.failure), std::string::npos) << c.failure;
    }
    // The target of the refused redirect was never asked for, so the check comes before the
    // request.
    EXPECT_EQ(plain.count("/plain.png"), 0);
    // The first request and the 20 redirects that are followed make 21; the redirect in the last
    // answer is one too many.
    EXPECT_EQ(plain.count("/loop"), 21);
}

TEST_F(ImageFetchTest, CapsTheBodySize) {
    const qint64 cap = 64 * 1024;
    ScriptedResponse unsized = picture(QByteArray(cap + 1, 'x'));
    // With no length declared, the excess can only be noticed while the body arrives, not from the
    // headers.
    unsized.no_content_length = true;
    const struct {
        const char* path;
        ScriptedResponse response;
        bool fits;
    } cases[] = {
        {"/exact", picture(QByteArray(cap, 'x')), true},
        {"/declared-over", picture(QByteArray(cap + 1, 'x')), false},
        {"/streamed-over", unsized, false},
        {"/empty", picture(QByteArray()), true},
    };
    for (const auto& c : cases) {
        plain.set_response(c.path, c.response);
        ImageFetch fetch = request(plain.base_url() + QString::fromLatin1(c.path));
        fetch.max_bytes = cap;
        if (c.fits) {
            EXPECT_EQ(ImageFetchTest::fetch(fetch), c.response.body) << c.path;
        } else {
            EXPECT_EQ(failure_of(fetch), "Answer larger than 65536 bytes") << c.path;
        }
    }
}

TEST_F(ImageFetchTest, ReportsFailedAnswers) {
    ScriptedResponse gzip = picture("\x1f\x8b compressed");
    gzip.headers = {{"Content-Encoding", "gzip"}};
    ScriptedResponse cut = picture("only part");
    // The service's own length is left out so that the false one below stands alone: 100 bytes
    // promised and 9 sent. The fetch must fail rather than hand back the short body.
    cut.no_content_length = true;
    cut.headers = {{"Content-Length", "100"}};
    ScriptedResponse dropped;
    dropped.drop = true;
    const struct {
        const char* path;
        ScriptedResponse response;
        const char* failure;  // the start of the message; empty: any message
    } cases[] = {
        {"/missing", json_response(404, {{"detail", "Not Found"}}), "HTTP status 404"},
        {"/coded", gzip, "Unsupported content coding: 'gzip'"},
        {"/cut", cut, ""},
        {"/dropped", dropped, ""},
    };
    for (const auto& c : cases) {
        plain.set_response(c.path, c.response);
        const std::string failure = failure_of(request(plain.base_url() + QString::fromLatin1(c.path)));
        EXPECT_FALSE(failure.empty()) << c.path;
        // rfind() from position 0 tests for a prefix. An empty expected text matches every
        // message, so for those cases the check above does the work.
        EXPECT_EQ(failure.rfind(c.failure, 0), 0u) << c.path << ": " << failure;
    }
}

TEST_F(ImageFetchTest, TimesOutOnASilentServer) {
    ScriptedResponse held;
    held.hold = true;
    ScriptedResponse stalled = picture(QByteArray(4096, 'x'));
    // The answer begins and then stops after 100 of 4,096 bytes, so the timeout must also hold
    // while a body is being read.
    stalled.stall_after = 100;
    plain.set_response("/held", held);
    plain.set_response("/stalled", stalled);
    StalledListener never_accepts;
    for (const QString& address :
         {plain.base_url() + QStringLiteral("/held"), plain.base_url() + QStringLiteral("/stalled"),
          QStringLiteral("http://127.0.0.1:%1/x").arg(never_accepts.port())}) {
        ImageFetch fetch = request(address);
        fetch.timeout = 300ms;
        // Waiting for a connection, for an answer and for the rest of a body all end in the same
        // message.
        EXPECT_EQ(failure_of(fetch), "Timed out waiting for the server") << address.toStdString();
    }
}

TEST_F(ImageFetchTest, WholeFetchLimitEndsASlowButLiveDownload) {
    // Every wait is short, so only a bound on the whole fetch ends these.
    const QByteArray body(40, 'p');
    ScriptedResponse trickle = picture(body);
    // 40 pieces, 50 ms apart, take about 2 s, well over the 400 ms limit. Each wait stays far
    // below the 5 s timeout from request(), which therefore never ends this download.
    trickle.piece_bytes = 1;
    trickle.piece_interval_ms = 50;
    ScriptedResponse slow_hop = redirect_to(QStringLiteral("/slow-hop"));
    // Each hop takes 150 ms, so about six fit into the 1 s limit. The 20 redirects allowed would
    // need about 3 s, so the time limit is reached before the redirect limit.
    slow_hop.delay_ms = 150;
    plain.set_response("/trickle.png", trickle);
    tls.set_response("/trickle.png", trickle);
    plain.set_response("/slow-hop", slow_hop);
    const struct {
        QString address;
        std::chrono::milliseconds limit;
        const char* failure;
    } cases[] = {
        {plain.base_url() + QStringLiteral("/trickle.png"), 400ms, "Download not finished within 400 ms"},
        {tls.base_url() + QStringLiteral("/trickle.png"), 400ms, "Download not finished within 400 ms"},
        {plain.base_url() + QStringLiteral("/slow-hop"), 1s, "Download not finished within 1 s"},
    };
    for (const auto& c : cases) {
        ImageFetch fetch = request(c.address);
        fetch.whole_timeout = c.limit;
        EXPECT_EQ(failure_of(fetch), c.failure) << c.address.toStdString();
    }
    // Within its bound the same download arrives whole (a bound no busy machine reaches).
    plain.set_response("/trickle.png", picture(body));
    ImageFetch fetch = request(plain.base_url() + QStringLiteral("/trickle.png"));
    // The path now answers without the pauses, so this shows that a limit which is set but not
    // reached leaves the result alone.
    fetch.whole_timeout = std::chrono::milliseconds(FAIL_SAFE_MS);
    EXPECT_EQ(ImageFetchTest::fetch(fetch), body);
}

TEST_F(ImageFetchTest, TheProgramsEndStopsAFetchThatWaitsOnItsServer) {
    ScriptedResponse held = picture("png");
    held.hold = true;
    plain.set_response("/held.png", held);
    tls.set_response("/held.png", held);
    for (ApiTestService* service : {&plain, &tls}) {
        SCOPED_TRACE(service->base_url().toStdString());
        ImageFetch fetch = request(service->base_url() + QStringLiteral("/held.png"));
        // Far beyond the drain's bound below: only the stop can end the fetch in time.
        fetch.timeout = 60s;
        // The stop flag is fetched on the worker, inside the running work, and stored in the
        // lambda's own copy of the request; that is why the lambda is mutable.
        auto work = run_blocking([fetch]() mutable {
            fetch.cancelled = blocking_work_stop_flag();
            return platform::platform().fetch_image(fetch);
        });
        // Waits until the server has the request, so the stop meets a fetch in progress and not
        // one that has yet to begin.
        ASSERT_TRUE(ControllerHarness::wait_until([&] { return service->count("/held.png") == 1; }));
        EXPECT_TRUE(drain_blocking_work(10s));
        std::string failure;
        try {
            // The work has already ended by now; its exception is kept in the task and comes out
            // when the task is awaited.
            run_to_completion(std::move(work));
        } catch (const std::runtime_error& error) {
            failure = error.what();
        }
        EXPECT_EQ(failure, "Download cancelled");
    }
}

TEST_F(ImageFetchTest, FakeGivesItsScriptedOutcomes) {
    const ImageFetch fetch = request(QStringLiteral("https://flags.example/w80/fr.png"));
    fake.image_fetch_answer = QByteArray("scripted picture");
    EXPECT_EQ(ImageFetchTest::fetch(fetch), "scripted picture");
    fake.image_fetch_error = QStringLiteral("no route");
    // The scripted answer is still set, so this also shows that a scripted error takes precedence
    // over it.
    EXPECT_EQ(failure_of(fetch), "no route");
    EXPECT_EQ(fake.image_fetches().size(), 2u);
}
