// Runs the built program with its window, connected through the stand-in core, and ends it the way the
// system does: on SIGTERM it must quit in order, stop the core and exit with 0, also while pictures are still
// downloading; on SIGKILL its core must end with it. A second start on the same runtime folder hands over to
// the running copy.
#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include "mossgate/models.h"
#include "mossgate/paths.h"
#include "mossgate/platform/platform.h"
#include "mossgate/services/state_store.h"
#include "mossgate/text_utils.h"
#include "support/api_test_service.h"
#include "support/controller_harness.h"
#include "support/temp_app_paths.h"
#include "support/test_pki.h"

namespace {

using namespace mossgate;
using namespace mossgate::testsupport;

const QString SOURCE_ROOT = QStringLiteral(MOSSGATE_TEST_DATA_DIR "/../..");
// The program's log line for each core it has started.
constexpr QByteArrayView CORE_STARTED = "Started sing-box with pipe config";

class Termination : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(temp.isValid());
        // An installed layout in the test folder: the program, its marker, the stand-in core, the templates
        // and the catalogues.
        const QDir install(temp.filePath(QStringLiteral("install")));
        ASSERT_TRUE(QDir().mkpath(install.filePath(QStringLiteral("core"))));
        ASSERT_TRUE(QDir().mkpath(install.filePath(QStringLiteral("docs/config-templates"))));
        ASSERT_TRUE(QDir().mkpath(install.filePath(QStringLiteral("mossgate/assets/i18n"))));
        // Not named "mossgate": on this system that name is taken by the assets folder beside it.
        program = install.filePath(QStringLiteral("mossgate-gui"));
        ASSERT_TRUE(QFile::copy(QStringLiteral(MOSSGATE_EXECUTABLE_PATH), program));
        QFile marker(install.filePath(QStringLiteral("mossgate.installed")));
        ASSERT_TRUE(marker.open(QIODevice::WriteOnly));
        ASSERT_TRUE(QFile::copy(QStringLiteral(FAKE_SINGBOX_PATH),
                                install.filePath(QStringLiteral("core/sing-box"))));
        copy_folder(QDir(SOURCE_ROOT).filePath(QStringLiteral("docs/config-templates")),
                    install.filePath(QStringLiteral("docs/config-templates")));
        copy_folder(QDir(SOURCE_ROOT).filePath(QStringLiteral("src/mossgate/assets/i18n")),
                    install.filePath(QStringLiteral("mossgate/assets/i18n")));
        runtime = temp_app_paths(temp.filePath(QStringLiteral("runtime")));
        seed_connectable_runtime();
    }

    void TearDown() override {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(5000);
        }
        for (const qint64 pid : cores_running()) platform::system_platform().kill_process(pid);
    }

    static void copy_folder(const QString& from, const QString& to) {
        const QDir source(from);
        const QStringList names = source.entryList(QDir::Files);
        ASSERT_FALSE(names.isEmpty()) << from.toStdString();
        for (const QString& name : names)
            ASSERT_TRUE(QFile::copy(source.filePath(name), QDir(to).filePath(name)));
    }

    // One stored node, today's synchronisation done and account information present: a start with
    // "--resume-connect" connects at once and asks the network for nothing first. The node's flag and today's
    // rule sets are in place too, so that nothing asks a service off this machine.
    void seed_connectable_runtime() {
        runtime.ensure();
        const StateStore store(runtime);
        NodeVault vault = NodeVault::empty();
        vault.client_id = QStringLiteral("test-client");
        vault.generated_at = QStringLiteral("2026-01-01T08:00:00+08:00");
        vault.account_info = {{"account_id", "test-account"}};
        vault.server_snapshot = {{"active_base", "http://127.0.0.1:9"}};
        vault.nodes.push_back(
            {{"config", "vless://11111111-2222-4333-8444-555555555555@198.18.0.1:443?type=ws"},
             {"country_code", "US"},
             {"country_name", "United States"},
             {"server_ip", "198.19.0.1"}});
        store.save_vault(vault);
        AppState state;
        state.language = QStringLiteral("en");
        state.auto_test_latency_after_sync = false;
        state.sync_status.last_successful_sync_date = store.today_cst();
        state.last_ruleset_update_date = store.today_cst();
        store.save_state(state);
        QImage flag(80, 53, QImage::Format_RGB32);
        flag.fill(Qt::blue);
        ASSERT_TRUE(QDir().mkpath(runtime.flags_cache_dir));
        ASSERT_TRUE(flag.save(QDir(runtime.flags_cache_dir).filePath(QStringLiteral("us.png"))));
    }

    // Stand-in cores started from the runtime folder that are still alive.
    std::vector<qint64> cores_running() const {
        const QString core =
            QFileInfo(QDir(runtime.runtime_core_dir).filePath(QStringLiteral("sing-box"))).absoluteFilePath();
        std::vector<qint64> found;
        for (const auto& info : platform::system_platform().list_processes()) {
            if (!info.executable_path.isEmpty() &&
                QFileInfo(info.executable_path).absoluteFilePath() == core) {
                found.push_back(info.pid);
            }
        }
        return found;
    }

    // Reads the program's output until it holds `text` `times` times, for at most `timeout_ms`.
    bool wait_for_output(QByteArrayView text, int timeout_ms, qsizetype times = 1) {
        const QDeadlineTimer deadline(timeout_ms);
        while (output.count(text) < times) {
            if (deadline.hasExpired() || process.state() == QProcess::NotRunning) return false;
            process.waitForReadyRead(100);
            output += process.readAll();
        }
        return true;
    }

    QProcessEnvironment environment() const {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("MOSSGATE_RUNTIME_ROOT"), runtime.runtime_root);
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        // Checks after start-up go to a closed local port and fail at once.
        environment.insert(QStringLiteral("MOSSGATE_SERVER_OVERRIDE"), QStringLiteral("http://127.0.0.1:9"));
        // Resetting the system proxy at shutdown must not touch the desktop running the tests.
        environment.insert(QStringLiteral("GSETTINGS_BACKEND"), QStringLiteral("memory"));
        environment.insert(QStringLiteral("FAKE_SINGBOX_ANY_PORT"), QStringLiteral("1"));
        return environment;
    }

    // Starts the program, which connects at once through the stand-in core, and waits until its start-up is
    // over. The resume connection comes first; the start-up's synchronisation then runs in the background
    // and, as the program was connected, takes the connection down and makes it again with a new core. Only
    // that second core stays: one counted or ended earlier may be the first, already on its way out.
    void start_connected() {
        process.setProcessEnvironment(environment());
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(program, {QStringLiteral("--resume-connect")});
        ASSERT_TRUE(process.waitForStarted(10000));
        ASSERT_TRUE(wait_for_output(CORE_STARTED, 60000, 2)) << output.toStdString();
        ASSERT_EQ(cores_running().size(), 1u);
    }

    bool wait_until_no_core(int timeout_ms) const {
        const QDeadlineTimer deadline(timeout_ms);
        while (!cores_running().empty()) {
            if (deadline.hasExpired()) return false;
            QThread::msleep(10);
        }
        return true;
    }

    QTemporaryDir temp;
    QString program;
    AppPaths runtime;
    QProcess process;
    QByteArray output;
};

TEST_F(Termination, SigtermWhileConnectedQuitsInOrderAndStopsTheCore) {
    ASSERT_NO_FATAL_FAILURE(start_connected());
    // The start-up stopped its first core the same way: only what comes after the signal counts.
    const qsizetype before_signal = output.size();

    process.terminate();  // SIGTERM
    const bool finished = process.waitForFinished(30000);
    output += process.readAll();
    ASSERT_TRUE(finished) << output.toStdString();
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit) << output.toStdString();
    EXPECT_EQ(process.exitCode(), 0);
    const QByteArray after_signal = output.mid(before_signal);
    EXPECT_TRUE(after_signal.contains("Termination requested by the system; quitting"))
        << output.toStdString();
    // The core was asked to end (it says so on SIGTERM) and is gone.
    EXPECT_TRUE(after_signal.contains("sing-box stopping on SIGTERM")) << output.toStdString();
    EXPECT_TRUE(cores_running().empty());
}

TEST_F(Termination, AKilledProgramTakesItsCoreWithIt) {
    ASSERT_NO_FATAL_FAILURE(start_connected());

    process.kill();  // SIGKILL: no shutdown runs
    ASSERT_TRUE(process.waitForFinished(30000));
    // The core is told by the system, not by the program, and ends on its own.
    EXPECT_TRUE(wait_until_no_core(10000));
}

TEST_F(Termination, ASecondStartAsksTheRunningCopyToShowItsWindowAndEndsDisturbingNothing) {
    ASSERT_NO_FATAL_FAILURE(start_connected());
    // A process of the runtime folder that only the leftover clean-up of a start or the uninstaller ends.
    const QDir stray_folder(QDir(runtime.runtime_root).filePath(QStringLiteral("stray")));
    ASSERT_TRUE(QDir().mkpath(stray_folder.path()));
    ASSERT_TRUE(
        QFile::copy(QStringLiteral(FAKE_SINGBOX_PATH), stray_folder.filePath(QStringLiteral("sing-box"))));
    QFile config(stray_folder.filePath(QStringLiteral("config.json")));
    ASSERT_TRUE(config.open(QIODevice::WriteOnly));
    config.write("{}");
    config.close();
    QProcess stray;
    QProcessEnvironment stray_environment = environment();
    stray_environment.insert(QStringLiteral("FAKE_SINGBOX_SCRIPT"), QStringLiteral("hang"));
    stray.setProcessEnvironment(stray_environment);
    stray.start(stray_folder.filePath(QStringLiteral("sing-box")),
                {QStringLiteral("run"), QStringLiteral("-c"), config.fileName(), QStringLiteral("-D"),
                 stray_folder.path()});
    ASSERT_TRUE(stray.waitForStarted(10000));

    QProcess second;
    second.setProcessEnvironment(environment());
    second.setProcessChannelMode(QProcess::MergedChannels);
    second.start(program, {});
    ASSERT_TRUE(second.waitForFinished(30000));
    const QByteArray second_output = second.readAll();
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit) << second_output.toStdString();
    EXPECT_EQ(second.exitCode(), 0);
    EXPECT_TRUE(second_output.contains("asked it to show its window")) << second_output.toStdString();
    EXPECT_TRUE(wait_for_output("A second start asked for the window", 10000)) << output.toStdString();
    EXPECT_EQ(process.state(), QProcess::Running);
    EXPECT_EQ(stray.state(), QProcess::Running);

    // The uninstaller's modes take no lock: with the copy running, the prepare mode still does its work.
    QProcess prepare;
    prepare.setProcessEnvironment(environment());
    prepare.start(program, {QStringLiteral("--prepare-uninstall")});
    ASSERT_TRUE(prepare.waitForFinished(30000));
    EXPECT_EQ(prepare.exitCode(), 0);
    EXPECT_TRUE(stray.waitForFinished(10000));
}

TEST_F(Termination, SigtermDuringPictureDownloadsEndsTheProgramCleanly) {
    // Two ads whose pictures are not cached, on a private https service of this machine trusted through
    // SSL_CERT_FILE: the first answers at once with no picture, the second arrives a byte at a time.
    // SSL_CERT_DIR names the system's authorities too, as many desktops set it, so a fetch has many
    // certificates to read. The node's flag is cached, so that nothing asks a service off this machine.
    ApiTestService pictures(ApiTestService::Options{.tls = true});
    ASSERT_TRUE(pictures.start());
    ScriptedResponse no_picture;
    no_picture.body = "not a picture";
    no_picture.content_type = "text/plain";
    pictures.set_response("/first.png", no_picture);
    ScriptedResponse slow;
    slow.body = QByteArray(64 * 1024, 'p');
    slow.content_type = "image/png";
    slow.piece_bytes = 1;
    slow.piece_interval_ms = 5;
    pictures.set_response("/second.png", slow);
    const QString authority = temp.filePath(QStringLiteral("private-ca.pem"));
    QFile authority_file(authority);
    ASSERT_TRUE(authority_file.open(QIODevice::WriteOnly));
    authority_file.write(test_pki().ca_cert_pem);
    authority_file.close();

    QImage flag(80, 53, QImage::Format_RGB32);
    flag.fill(Qt::blue);
    ASSERT_TRUE(QDir().mkpath(runtime.flags_cache_dir));
    ASSERT_TRUE(flag.save(QDir(runtime.flags_cache_dir).filePath(QStringLiteral("us.png"))));
    const StateStore store(runtime);
    NodeVault vault = store.load_vault();
    vault.ads = Json::array();
    for (const char* name : {"first", "second"}) {
        vault.ads.push_back(
            {{"id", name},
             {"image_url", to_utf8(pictures.base_url() + QStringLiteral("/%1.png").arg(QLatin1String(name)))},
             {"target_url", "https://example.com/"}});
    }
    store.save_vault(vault);

    QProcessEnvironment variables = environment();
    variables.insert(QStringLiteral("SSL_CERT_FILE"), authority);
    if (QFileInfo(QStringLiteral("/etc/ssl/certs")).isDir()) {
        variables.insert(QStringLiteral("SSL_CERT_DIR"), QStringLiteral("/etc/ssl/certs"));
    }
    process.setProcessEnvironment(variables);
    process.setProcessChannelMode(QProcess::MergedChannels);
    for (int round = 1; round <= 4; ++round) {
        SCOPED_TRACE(round);
        output.clear();
        process.start(program, {});
        ASSERT_TRUE(process.waitForStarted(10000));
        // The sync is today's: the start-up caches the ads at once. The first has failed, so the second's
        // fetch has started.
        const bool second_started = ControllerHarness::wait_until(
            [&] {
                output += process.readAll();
                return output.contains("Failed to cache ad image") || process.state() == QProcess::NotRunning;
            },
            30000);
        ASSERT_TRUE(second_started && process.state() == QProcess::Running) << output.toStdString();

        process.terminate();  // SIGTERM
        const bool finished = ControllerHarness::wait_until(
            [&] {
                output += process.readAll();
                return process.state() == QProcess::NotRunning;
            },
            30000);
        output += process.readAll();
        ASSERT_TRUE(finished) << output.toStdString();
        ASSERT_EQ(process.exitStatus(), QProcess::NormalExit) << output.toStdString();
        ASSERT_EQ(process.exitCode(), 0) << output.toStdString();
        EXPECT_TRUE(output.contains("Termination requested by the system; quitting")) << output.toStdString();
        // The download was still running: the program stopped it and waited for it before it ended.
        EXPECT_TRUE(output.contains("job(s) still running on a worker")) << output.toStdString();
    }
}

}  // namespace
