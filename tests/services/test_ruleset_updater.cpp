/*
 * Runs the daily ruleset update against a local HTTP service, with a fake clock and with pauses
 * that take no real time. The updater fetches geosite, then geoip, and replaces the two files once
 * both are in; a failed try is followed by a pause and another try. The tests follow the stored
 * date, the files on disk, the request counts and the warnings through success, retries, giving up
 * and cancellation. Pauses move the shared clock, so a run can cross midnight.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QSslCertificate>
#include <QTemporaryDir>

#include "mossgate/async.h"
#include "mossgate/services/ruleset_updater.h"
#include "support/api_test_service.h"
#include "support/fake_clock.h"
#include "support/fake_platform.h"
#include "support/log_capture.h"
#include "support/test_files.h"

using namespace mossgate;
using namespace mossgate::testsupport;
using namespace std::chrono_literals;

namespace {

const QByteArray GEOSITE_PATH = "/SagerNet/sing-geosite/rule-set/geosite-cn.srs";
const QByteArray GEOIP_PATH = "/SagerNet/sing-geoip/rule-set/geoip-cn.srs";

// The status is the part that decides the outcome here: 200 delivers the body, while 404, 500 and
// 503 make the try fail.
ScriptedResponse response(int status, const QByteArray& body) {
    ScriptedResponse answer;
    answer.status = status;
    answer.body = body;
    answer.content_type = "application/octet-stream";
    return answer;
}

// What the updater's pauses did: their lengths; each moves the fake clock on and may cancel the run.
struct PauseLog {
    std::vector<std::chrono::milliseconds> pauses;
    FakeClock* clock = nullptr;
    std::optional<CancelToken> cancel_on_pause;
};

// Takes its arguments by value, so the coroutine keeps its own copies while suspended. The log it
// points to must outlive the run.
QCoro::Task<> record_pause(PauseLog* log, std::chrono::milliseconds duration, CancelToken token) {
    log->pauses.push_back(duration);
    log->clock->advance(duration);
    if (log->cancel_on_pause) log->cancel_on_pause->cancel();
    // The time has moved and a cancellation may have been made by now. The zero-length sleep waits
    // for nothing, but it is where a cancelled token turns into OperationCancelled.
    co_await sleep_for(0ms, token);
}

class RulesetUpdaterTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so no test goes on without a
        // service or a folder.
        ASSERT_TRUE(service.start());
        ASSERT_TRUE(dir.isValid());
        paths.runtime_core_dir = dir.path();
        write(geosite_file(), "old geosite");
        write(geoip_file(), "old geoip");
        service.set_response(GEOSITE_PATH, response(200, "new geosite"));
        service.set_response(GEOIP_PATH, response(200, "new geoip"));
        // Has to be set before the first pause, because record_pause uses the pointer without
        // checking it.
        pause_log.clock = &clock;
    }

    // The options point to this fixture's clock and pause log, so the updater must not outlive the
    // fixture. Call it after SetUp, when the service has its base URL and the runtime folder is
    // set.
    RulesetUpdater updater() {
        RulesetUpdater::Options options;
        options.geosite_url = service.base_url() + QString::fromLatin1(GEOSITE_PATH);
        options.geoip_url = service.base_url() + QString::fromLatin1(GEOIP_PATH);
        // Passes the log pointer on as an argument, so the running coroutine does not depend on
        // the lambda's captures.
        options.pause = [log = &pause_log](std::chrono::milliseconds duration, CancelToken token) {
            return record_pause(log, duration, token);
        };
        options.clock = &clock;
        return RulesetUpdater(paths, client, options);
    }

    QString geosite_file() const { return dir.filePath(QStringLiteral("geosite-cn.srs")); }
    QString geoip_file() const { return dir.filePath(QStringLiteral("geoip-cn.srs")); }
    static void write(const QString& path, const QByteArray& bytes) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
    }

    FakePlatform fake;  // an empty environment: no proxy variable of the machine leaks in
    ScopedPlatform scoped{fake};
    ApiTestService service;
    // Declared after the scoped platform, so the client is created while the fake environment is
    // in place.
    ApiClient client;
    QTemporaryDir dir;
    AppPaths paths;
    FakeClock clock;  // 2026-01-01 00:00 UTC, 08:00 in the program's zone
    PauseLog pause_log;
    LogCapture log{"mossgate.services.ruleset_updater"};
};

}  // namespace

TEST_F(RulesetUpdaterTest, DueUpdateReplacesBothFilesOnceADay) {
    // A leftover temporary file must neither block the update nor remain after it.
    write(geosite_file() + QStringLiteral(".tmp"), "left over from an earlier failure");
    AppState state;
    state.last_ruleset_update_date = QStringLiteral("2025-12-31");
    auto u = updater();

    EXPECT_TRUE(run_to_completion(u.update_if_due(state, true)));
    EXPECT_EQ(state.last_ruleset_update_date, "2026-01-01");
    EXPECT_EQ(read_file(geosite_file()), "new geosite");
    EXPECT_EQ(read_file(geoip_file()), "new geoip");
    EXPECT_FALSE(QFile::exists(geosite_file() + QStringLiteral(".tmp")));
    EXPECT_FALSE(QFile::exists(geoip_file() + QStringLiteral(".tmp")));

    // The same day again: nothing is asked.
    EXPECT_FALSE(run_to_completion(u.update_if_due(state, true)));
    // Still 1 after two calls: the stored date equals today, so the second call returns false
    // without a request.
    EXPECT_EQ(service.count(GEOSITE_PATH), 1);
    EXPECT_TRUE(log.records().empty());
    EXPECT_TRUE(pause_log.pauses.empty());
}

TEST_F(RulesetUpdaterTest, NothingHappensWhileDisconnected) {
    AppState state;
    auto u = updater();
    EXPECT_FALSE(run_to_completion(u.update_if_due(state, false)));
    // The date stays unset, so the update is still due once there is a connection.
    EXPECT_EQ(state.last_ruleset_update_date, std::nullopt);
    EXPECT_TRUE(service.requests().isEmpty());
    EXPECT_EQ(read_file(geosite_file()), "old geosite");
}

TEST_F(RulesetUpdaterTest, TwoFailuresThenSuccessAcrossMidnight) {
    // 23:59:30 in the program's zone; the two pauses carry the run into the next day.
    clock.set_now(Clock::WallTime(std::chrono::seconds(1767225600 + 16 * 3600 - 30)));
    // The two queued answers are used first, after which the standing 200 from SetUp applies
    // again, so the third try succeeds.
    service.queue_response(GEOSITE_PATH, response(500, "busy"), 2);
    AppState state;
    auto u = updater();

    EXPECT_TRUE(run_to_completion(u.update_if_due(state, true)));
    // Two pauses of 60 seconds take the clock from 23:59:30 to 00:01:30 on the next day.
    EXPECT_EQ(pause_log.pauses, (std::vector<std::chrono::milliseconds>{60s, 60s}));
    const auto warnings = log.messages(spdlog::level::warn);
    ASSERT_EQ(warnings.size(), 2u);
    for (const auto& warning : warnings)
        EXPECT_EQ(warning.rfind("Ruleset update failed: ", 0), 0u) << warning;
    // A failed geosite download ends the try before geoip is asked for.
    EXPECT_EQ(service.count(GEOIP_PATH), 1);
    EXPECT_EQ(read_file(geoip_file()), "new geoip");
    // The day the update began is stored, so the new day updates again.
    EXPECT_EQ(state.last_ruleset_update_date, "2026-01-01");
    EXPECT_EQ(u._today(), QStringLiteral("2026-01-02"));
    EXPECT_TRUE(run_to_completion(u.update_if_due(state, true)));
    EXPECT_EQ(state.last_ruleset_update_date, "2026-01-02");
}

TEST_F(RulesetUpdaterTest, FiveFailedTriesWriteNothing) {
    service.set_response(GEOIP_PATH, response(404, "gone"));
    AppState state;
    auto u = updater();

    EXPECT_FALSE(run_to_completion(u.update_if_due(state, true)));
    EXPECT_EQ(log.messages(spdlog::level::warn).size(), 5u);
    // One fewer than the tries: there is no pause after the last one.
    EXPECT_EQ(pause_log.pauses.size(), 4u);
    EXPECT_EQ(service.count(GEOSITE_PATH), 5);
    // The geosite download came through every time, yet without geoip neither file is touched.
    EXPECT_EQ(read_file(geosite_file()), "old geosite");
    EXPECT_EQ(read_file(geoip_file()), "old geoip");
    // Giving up stores no date, so a later call may try again on the same day.
    EXPECT_EQ(state.last_ruleset_update_date, std::nullopt);
}

TEST_F(RulesetUpdaterTest, CancellationDuringAPauseEndsTheRun) {
    service.set_response(GEOSITE_PATH, response(503, "down"));
    CancelToken token;
    // The copy shares its state with token, so cancelling it inside the pause reaches the run that
    // was given token.
    pause_log.cancel_on_pause = token;
    AppState state;
    auto u = updater();

    // Cancellation leaves as an exception, not as the false that five failed tries return.
    EXPECT_THROW(run_to_completion(u.update_if_due(state, true, token)), OperationCancelled);
    // The one warning is for the failed try before the pause; the cancellation itself adds none,
    // and the count below shows that no second try began.
    EXPECT_EQ(log.messages(spdlog::level::warn).size(), 1u);
    EXPECT_EQ(service.count(GEOSITE_PATH), 1);
    EXPECT_EQ(state.last_ruleset_update_date, std::nullopt);
}
