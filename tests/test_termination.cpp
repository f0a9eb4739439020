// Runs the built program with its window, connected through the stand-in core, and ends it the way the
// system does: on SIGTERM, or a terminal's Ctrl+C to its whole process group, it must quit in order, stop the
// core and exit with 0, also while pictures are still downloading; on SIGKILL its core must end with it. A
// second start on the same runtime folder hands over to the running copy. A start ends what an earlier run
// left running from the folder only while it holds the folder's lock, and only its own users'. A termination
// request while the start-up's data-folder message shows ends the program with 1.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "mossgate/models.h"
#include "mossgate/paths.h"
#include "mossgate/platform/acting_user_posix.h"
#include "mossgate/platform/platform.h"
#include "mossgate/platform/root_programs_posix.h"
#include "mossgate/services/state_store.h"
#include "mossgate/services/windows_utils.h"
#include "mossgate/text_utils.h"
#include "support/api_test_service.h"
#include "support/controller_harness.h"
#include "support/display_listener.h"
#include "support/fail_safe.h"
#include "support/held_open.h"
#include "support/held_start.h"
#include "support/invoked_by.h"
#include "support/scoped_env.h"
#include "support/scratch_mount.h"
#include "support/temp_app_paths.h"
#include "support/test_pki.h"
#include "support/user_fixtures.h"

namespace {

using namespace mossgate;
using namespace mossgate::testsupport;
using namespace std::chrono_literals;

const QString SOURCE_ROOT = QStringLiteral(MOSSGATE_TEST_DATA_DIR "/../..");
// The program's log line for each core it has started.
constexpr QByteArrayView CORE_STARTED = "Started sing-box with pipe config";
constexpr unsigned NOBODY = 65534;

// Waits until `done`, bounded by `most` and by what is left of the test's budget.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds most = WAIT_BOUND) {
    return ControllerHarness::wait_until(done, static_cast<int>(fail_safe(most).count()));
}

// Whether the process `pid` still runs: listed with its executable (an ended one not yet reaped shows none).
bool still_runs(qint64 pid) {
    for (const auto& info : platform::system_platform().list_processes()) {
        if (info.pid == pid) return !info.executable_path.isEmpty();
    }
    return false;
}

QByteArray read_all(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// One run of a program that a test starts, its output and errors gathered as they come. Its waits turn the
// test's event loop (a service the test runs serves meanwhile) and are bounded by what is left of the test's
// budget, and by `most` where given.
class ProgramRun {
public:
    ~ProgramRun() { stop(); }

    // Starts `executable` with `variables`; `in_child` runs in the child before it becomes the program.
    void start(const QString& executable, const QStringList& arguments, const QProcessEnvironment& variables,
               const std::function<void()>& in_child = {}) {
        ASSERT_EQ(process.state(), QProcess::NotRunning) << "a run starts once";
        output.clear();
        process.setProcessEnvironment(variables);
        process.setProcessChannelMode(QProcess::MergedChannels);
        if (in_child) process.setChildProcessModifier(in_child);
        process.start(executable, arguments);
        ASSERT_TRUE(process.waitForStarted(static_cast<int>(fail_safe(10s).count())))
            << executable.toStdString() << ": " << process.errorString().toStdString();
    }

    // Gathers the output until it holds `text` `times` times: false when the program ended first or the wait
    // ran out.
    bool wait_for_output(QByteArrayView text, qsizetype times = 1,
                         std::chrono::milliseconds most = WAIT_BOUND) {
        wait_until(
            [&] {
                output += process.readAll();
                return output.count(text) >= times || process.state() == QProcess::NotRunning;
            },
            most);
        output += process.readAll();
        return output.count(text) >= times;
    }

    // Waits until the program has ended, gathering its output: whether it has.
    bool wait_until_ended(std::chrono::milliseconds most = WAIT_BOUND) {
        wait_until(
            [&] {
                output += process.readAll();
                return process.state() == QProcess::NotRunning;
            },
            most);
        output += process.readAll();
        return process.state() == QProcess::NotRunning;
    }

    // Sends `signal` to the program and waits until it has ended: whether it has. False too when the signal
    // could not be sent: a program that had already ended on its own was not ended by it.
    bool end_with(int signal, std::chrono::milliseconds most = WAIT_BOUND) {
        if (process.state() == QProcess::NotRunning ||
            ::kill(static_cast<pid_t>(process.processId()), signal) != 0) {
            output += process.readAll();
            return false;
        }
        return wait_until_ended(most);
    }

    // Its exit code once it has ended by itself; none while it runs or when a signal ended it.
    std::optional<int> exit_code() const {
        if (process.state() != QProcess::NotRunning || process.exitStatus() != QProcess::NormalExit)
            return std::nullopt;
        return process.exitCode();
    }

    bool running() const { return process.state() != QProcess::NotRunning; }
    qint64 pid() const { return process.processId(); }

    // Kills what still runs and reaps it.
    void stop() {
        if (process.state() == QProcess::NotRunning) return;
        process.kill();
        process.waitForFinished(5000);
    }

    QProcess process;
    QByteArray output;
};

// Marks the run of a test that in_a_pid_namespace_of_its_own started.
constexpr char OWN_PID_NAMESPACE[] = "MOSSGATE_TEST_IN_OWN_PID_NAMESPACE";

// Whether the running test goes on in this process: only in the run of it that this starts in a process-id
// namespace of its own with a /proc of its own, where no process of another test is seen and none of its
// own is seen by another test. Outside it, the test runs there and its outcome is taken for this test's.
// Needs root.
bool in_a_pid_namespace_of_its_own() {
    if (qEnvironmentVariableIsSet(OWN_PID_NAMESPACE)) return true;
    const QString unshare = QStandardPaths::findExecutable(QStringLiteral("unshare"));
    if (unshare.isEmpty()) {
        ADD_FAILURE() << "no unshare(1) on this system";
        return false;
    }
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    QProcessEnvironment variables = QProcessEnvironment::systemEnvironment();
    variables.insert(QLatin1String(OWN_PID_NAMESPACE), QStringLiteral("1"));
    ProgramRun inner;
    inner.start(unshare,
                {QStringLiteral("--pid"), QStringLiteral("--fork"), QStringLiteral("--mount-proc"),
                 QStringLiteral("--kill-child"), QCoreApplication::applicationFilePath(),
                 QStringLiteral("--gtest_filter=%1.%2")
                     .arg(QLatin1String(test->test_suite_name()), QLatin1String(test->name()))},
                variables);
    if (::testing::Test::HasFatalFailure()) return false;
    EXPECT_TRUE(inner.wait_until_ended(TEST_BUDGET)) << inner.output.toStdString();
    EXPECT_EQ(inner.exit_code(), 0) << inner.output.toStdString();
    EXPECT_TRUE(inner.output.contains("[  PASSED  ] 1 test")) << inner.output.toStdString();
    return false;
}

// Ends a process that a failing case may leave behind.
struct EndsAtScopeExit {
    qint64 pid = 0;
    ~EndsAtScopeExit() {
        if (pid > 0) ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
};

// Ends the elevated copy `pid` (this process's child: pkexec's process became it) and reaps it; its exit
// status, or nothing when it did not end.
std::optional<int> end_copy(qint64 pid, int signal, std::chrono::milliseconds most = WAIT_BOUND) {
    ::kill(static_cast<pid_t>(pid), signal);
    int status = 0;
    const bool ended = wait_until(
        [&, reaped = false]() mutable {
            reaped = reaped || ::waitpid(static_cast<pid_t>(pid), &status, WNOHANG) == pid;
            return reaped;
        },
        most);
    if (!ended) return std::nullopt;
    return status;
}

// The name a row of a table gives its test.
template <typename Row>
std::string row_name(const ::testing::TestParamInfo<Row>& info) {
    return info.param.name;
}

class Termination : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(temp.isValid());
        ASSERT_NO_FATAL_FAILURE(lay_out_install(temp.filePath(QStringLiteral("install"))));
        runtime = temp_app_paths(temp.filePath(QStringLiteral("runtime")));
        seed_connectable_runtime();
    }

    // An installed layout in the folder `folder`: the program, its marker, the stand-in core, the templates
    // and the catalogues. The program runs from there.
    void lay_out_install(const QString& folder) {
        const QDir install(folder);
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
    }

    void TearDown() override {
        run.stop();
        leftover.stop();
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

    // Stores the seeded vault and state again as the user `uid`'s, under that user's key, and hands the
    // runtime folder to that user: the folder an elevated copy acting for `uid` works on.
    void store_as_users(unsigned uid) {
        // Read as this test's user while the files are still its own: a read takes only the reader's files,
        // so read after the hand-over it would give an empty vault and a default state.
        NodeVault vault;
        AppState state;
        {
            const StateStore own_store(runtime);
            vault = own_store.load_vault();
            state = own_store.load_state();
        }
        ASSERT_FALSE(vault.nodes.empty());
        ASSERT_TRUE(state.today_sync_completed);
        ASSERT_NO_FATAL_FAILURE(hand_tree_to(runtime.runtime_root, uid));
        const InvokedBy invoked(uid);
        const StateStore user_store(runtime);
        QFile::remove(runtime.key_file);
        user_store.save_vault(vault);
        user_store.save_state(state);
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

    // Starts the program on the fixture's runtime folder, with environment() and `variables` over it.
    void start(const QStringList& arguments = {},
               const std::vector<std::pair<QString, QString>>& variables = {},
               const std::function<void()>& in_child = {}) {
        QProcessEnvironment all = environment();
        for (const auto& [name, value] : variables) all.insert(name, value);
        ASSERT_NO_FATAL_FAILURE(run.start(program, arguments, all, in_child));
    }

    // Starts the program, which connects at once through the stand-in core, and waits until its start-up is
    // over. The resume connection comes first; the start-up's synchronisation then runs in the background
    // and, as the program was connected, takes the connection down and makes it again with a new core. Only
    // that second core stays: one counted or ended earlier may be the first, already on its way out.
    void start_connected(const std::function<void()>& in_child = {}) {
        ASSERT_NO_FATAL_FAILURE(start({QStringLiteral("--resume-connect")}, {}, in_child));
        ASSERT_TRUE(run.wait_for_output(CORE_STARTED, 2)) << run.output.toStdString();
        ASSERT_EQ(cores_running().size(), 1u);
    }

    bool wait_until_no_core(std::chrono::milliseconds most) const {
        return wait_until([&] { return cores_running().empty(); }, most);
    }

    // Starts a long-running stand-in named like the core from <runtime>/stray, as an earlier run's core
    // left there; as the user `uid` when set (the test runs as root), else as the test's own user.
    void start_leftover(std::optional<unsigned> uid) {
        const QString sleep = QStandardPaths::findExecutable(QStringLiteral("sleep"));
        ASSERT_FALSE(sleep.isEmpty());
        const QDir stray(QDir(runtime.runtime_root).filePath(QStringLiteral("stray")));
        ASSERT_TRUE(QDir().mkpath(stray.path()));
        const QString executable = stray.filePath(QStringLiteral("sing-box"));
        ASSERT_TRUE(QFile::copy(sleep, executable));
        // Another user has to reach it: every folder on the way can be passed through.
        const auto passable =
            QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ExeGroup | QFile::ExeOther;
        for (const QString& folder : {temp.path(), QFileInfo(runtime.runtime_root).absolutePath(),
                                      runtime.runtime_root, stray.path()})
            ASSERT_TRUE(QFile::setPermissions(folder, passable));
        ASSERT_TRUE(QFile::setPermissions(executable, passable | QFile::ReadGroup | QFile::ReadOther));
        std::function<void()> as_user;
        if (uid) {
            as_user = [user = *uid] {
                if (::setgroups(0, nullptr) != 0 || ::setgid(user) != 0 || ::setuid(user) != 0) ::_exit(127);
            };
        }
        ASSERT_NO_FATAL_FAILURE(leftover.start(executable, {QStringLiteral("300")},
                                               QProcessEnvironment::systemEnvironment(), as_user));
        // Seen as the program sees it, as the user meant, or the case proves nothing.
        ASSERT_TRUE(leftover_alive()) << "the stand-in's executable is not visible in the process table";
        ASSERT_EQ(QFileInfo(QStringLiteral("/proc/%1").arg(leftover.pid())).ownerId(),
                  uid.value_or(::geteuid()));
    }

    // Starts the program on the fixture's runtime folder, as the elevated copy for `invoking` when set, waits
    // until its output holds `marker` (and `also`, when given), then asks it to end and waits until it has:
    // its exit code. A program that never gets there fails the test.
    int start_until_then_terminate(QByteArrayView marker, std::optional<unsigned> invoking,
                                   const QString& runtime_root = QString(), QByteArrayView also = {}) {
        std::vector<std::pair<QString, QString>> variables;
        if (invoking) variables.emplace_back(QStringLiteral("PKEXEC_UID"), QString::number(*invoking));
        if (!runtime_root.isEmpty())
            variables.emplace_back(QStringLiteral("MOSSGATE_RUNTIME_ROOT"), runtime_root);
        start({}, variables);
        if (HasFatalFailure()) return -1;
        const bool reached =
            run.wait_for_output(marker, 1, 30s) && (also.isEmpty() || run.wait_for_output(also, 1, 30s));
        EXPECT_TRUE(reached) << "never logged " << marker.toByteArray().toStdString() << "\n"
                             << run.output.toStdString();
        const bool finished = run.end_with(SIGTERM, 30s);
        EXPECT_TRUE(finished) << "a termination request did not end it\n" << run.output.toStdString();
        if (!finished) {
            run.stop();
            return -1;
        }
        return run.exit_code().value_or(-1);
    }

    // Everything the program wrote into its log files, all of them.
    QByteArray logged() const {
        QByteArray all;
        const QDir logs(runtime.logs_dir);
        for (const QString& name : logs.entryList(QDir::Files)) all += read_all(logs.filePath(name));
        return all;
    }

    // The stand-in still runs.
    bool leftover_alive() const { return still_runs(leftover.pid()); }

    // Puts into `bin` a stand-in pkexec that becomes what it is given, as pkexec does, keeping nothing of the
    // environment but PKEXEC_UID, PATH and `variables` (pkexec sets only its own); the copy it starts keeps
    // its process's id, which it notes in copy_pid_file().
    void write_pkexec(const QString& bin, const QByteArray& variables = {}) {
        ASSERT_NO_FATAL_FAILURE(write_script(bin, QStringLiteral("pkexec"),
                                             "echo $$ > \"" + copy_pid_file().toLocal8Bit() +
                                                 "\"\nexec env -i PKEXEC_UID=65534 PATH=\"$PATH\" " +
                                                 variables + (variables.isEmpty() ? "" : " ") + "\"$@\"\n"));
    }

    QString copy_pid_file() const { return temp.filePath(QStringLiteral("copy.pid")); }

    // Puts a new file of the program at its path, as an upgrade does: the file that runs is removed.
    void replace_program() {
        const QString fresh = program + QStringLiteral(".new");
        ASSERT_TRUE(QFile::copy(QStringLiteral(MOSSGATE_EXECUTABLE_PATH), fresh));
        ASSERT_EQ(::chmod(QFile::encodeName(fresh).constData(), 0755), 0);
        ASSERT_EQ(::rename(QFile::encodeName(fresh).constData(), QFile::encodeName(program).constData()), 0);
    }

    // Stores TUN mode in the runtime folder with today's synchronisation still to do: the day, by the
    // program's calendar.
    QString store_tun_with_sync_due() const {
        const StateStore store(runtime);
        AppState state = store.load_state();
        state.proxy_mode = QStringLiteral("tun");
        state.sync_status.last_successful_sync_date = std::nullopt;
        store.save_state(state);
        return store.today_cst();
    }

    // Starts the elevated copy as the user's copy does, through the stand-in pkexec on PATH: its process id.
    // The service override goes along as the user's copy hands it over, in a file of the user's that only
    // the user may read.
    void start_elevated_copy(qint64& copy) {
        QFile::remove(copy_pid_file());
        QString override_file;
        if (const QByteArray value = qgetenv("MOSSGATE_SERVER_OVERRIDE"); !value.isEmpty()) {
            override_file = windows_utils::server_override_handover(runtime.runtime_root);
            QFile file(override_file);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            file.write(value);
            file.close();
            ASSERT_TRUE(QFile::setPermissions(override_file, QFile::ReadOwner | QFile::WriteOwner));
            ASSERT_EQ(::chown(QFile::encodeName(override_file).constData(), NOBODY, NOBODY), 0);
        }
        const auto outcome =
            platform::system_platform().start_elevated(program, {}, runtime.runtime_root, {}, override_file);
        ASSERT_TRUE(outcome.started) << outcome.failure.toStdString();
        copy = read_all(copy_pid_file()).trimmed().toLongLong();
        ASSERT_GT(copy, 0);
    }

    QTemporaryDir temp;
    QString program;
    AppPaths runtime;
    ProgramRun run;
    ProgramRun leftover;
};
// An X authority file's entry for any display on any host, with `cookie`.
QByteArray authority_entry(const QByteArray& cookie) {
    const auto counted = [](const QByteArray& bytes) {
        return QByteArray(1, static_cast<char>(bytes.size() >> 8)) +
               QByteArray(1, static_cast<char>(bytes.size() & 0xff)) + bytes;
    };
    return QByteArray("\xff\xff", 2) + counted("") + counted("") + counted("MIT-MAGIC-COOKIE-1") +
           counted(cookie);
}

// Whether something listens on the loopback port `port`.
bool listens(quint16 port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

// A loopback port that was free a moment ago.
quint16 free_port() {
    QTcpServer server;
    return server.listen(QHostAddress::LocalHost, 0) ? server.serverPort() : 0;
}

// The resident memory of process `pid` in KiB; 0 when it cannot be read.
qint64 resident_kib(qint64 pid) {
    for (const QByteArray& line : read_all(QStringLiteral("/proc/%1/status").arg(pid)).split('\n')) {
        if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    }
    return 0;
}

void write_bytes(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

// That the program `run`, which has ended, quit as a termination request makes it quit: with 0, after it
// asked its core to end (the core says so on SIGTERM). Only what it wrote from `before` on counts: a start-up
// stops its first core the same way.
void expect_quit_in_order(const ProgramRun& run, qsizetype before) {
    EXPECT_EQ(run.exit_code(), 0) << run.output.toStdString();
    const QByteArray after = run.output.mid(before);
    EXPECT_TRUE(after.contains("Termination requested by the system; quitting")) << run.output.toStdString();
    EXPECT_TRUE(after.contains("sing-box stopping on SIGTERM")) << run.output.toStdString();
}

TEST_F(Termination, SigtermWhileConnectedQuitsInOrderAndStopsTheCore) {
    ASSERT_NO_FATAL_FAILURE(start_connected());
    const qsizetype before_signal = run.output.size();

    ASSERT_TRUE(run.end_with(SIGTERM, 30s)) << run.output.toStdString();
    expect_quit_in_order(run, before_signal);
    EXPECT_TRUE(cores_running().empty());
}

TEST_F(Termination, CtrlCFromATerminalReachesTheProgramAloneWhichStopsTheCoreInOrder) {
    // A terminal sends SIGINT to its whole foreground process group. The program leads a group of its own
    // here, so the signal reaches nothing of the test's.
    ASSERT_NO_FATAL_FAILURE(start_connected([] {
        if (::setpgid(0, 0) != 0) ::_exit(127);
    }));
    const qsizetype before_signal = run.output.size();

    ASSERT_EQ(::kill(-static_cast<pid_t>(run.pid()), SIGINT), 0);
    ASSERT_TRUE(run.wait_until_ended(30s)) << run.output.toStdString();
    // The core did not go with the signal: the program asked it to end.
    expect_quit_in_order(run, before_signal);
    EXPECT_FALSE(run.output.contains("exited while connected")) << run.output.toStdString();
    EXPECT_TRUE(cores_running().empty());
}

TEST_F(Termination, AKilledProgramTakesItsCoreWithIt) {
    ASSERT_NO_FATAL_FAILURE(start_connected());

    // SIGKILL: no shutdown runs.
    ASSERT_TRUE(run.end_with(SIGKILL, 30s));
    // The core is told by the system, not by the program, and ends on its own.
    EXPECT_TRUE(wait_until_no_core(10s));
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
    ProgramRun stray;
    QProcessEnvironment stray_environment = environment();
    stray_environment.insert(QStringLiteral("FAKE_SINGBOX_SCRIPT"), QStringLiteral("hang"));
    ASSERT_NO_FATAL_FAILURE(stray.start(stray_folder.filePath(QStringLiteral("sing-box")),
                                        {QStringLiteral("run"), QStringLiteral("-c"), config.fileName(),
                                         QStringLiteral("-D"), stray_folder.path()},
                                        stray_environment));

    ProgramRun second;
    ASSERT_NO_FATAL_FAILURE(second.start(program, {}, environment()));
    ASSERT_TRUE(second.wait_until_ended(30s)) << second.output.toStdString();
    EXPECT_EQ(second.exit_code(), 0) << second.output.toStdString();
    EXPECT_TRUE(second.output.contains("asked it to show its window")) << second.output.toStdString();
    EXPECT_TRUE(run.wait_for_output("A second start asked for the window", 1, 10s))
        << run.output.toStdString();
    EXPECT_TRUE(run.running());
    EXPECT_TRUE(stray.running());

    // The uninstaller's modes take no lock: with the copy running, the prepare mode still does its work.
    ProgramRun prepare;
    ASSERT_NO_FATAL_FAILURE(prepare.start(program, {QStringLiteral("--prepare-uninstall")}, environment()));
    ASSERT_TRUE(prepare.wait_until_ended(30s)) << prepare.output.toStdString();
    EXPECT_EQ(prepare.exit_code(), 0) << prepare.output.toStdString();
    EXPECT_TRUE(stray.wait_until_ended(10s));
}

// A start ends the leftovers of an earlier run only under the folder's lock and only its own users': a
// stand-in named like the core, started from the runtime folder as some user, against a copy run as the user
// or elevated for one, with the lock to be had or not.
struct LeftoverCase {
    const char* name;
    bool folder_at_lock;                    // the copy cannot take the lock and runs unguarded
    unsigned leftover_user;                 // whom the stand-in runs as
    std::optional<unsigned> invoking_user;  // PKEXEC_UID: the copy runs elevated for that user
    bool ended;
};

void PrintTo(const LeftoverCase& row, std::ostream* out) {
    *out << row.name;
}

class TerminationOfLeftovers : public Termination, public ::testing::WithParamInterface<LeftoverCase> {};

constexpr unsigned ROOT = 0;
constexpr unsigned DAEMON = 1;

TEST_P(TerminationOfLeftovers, AStartEndsOnlyItsOwnUsersLeftoversAndOnlyWhileItHoldsTheLock) {
    if (::geteuid() != 0) GTEST_SKIP() << "runs processes as other users: needs root";
    const LeftoverCase& c = GetParam();
    runtime = temp_app_paths(temp.filePath(QStringLiteral("leftovers")));
    runtime.ensure();
    if (c.folder_at_lock) ASSERT_TRUE(QDir(runtime.runtime_root).mkdir(QStringLiteral("mossgate.lock")));
    // The elevated copy works only in a runtime folder of the user it acts for.
    if (c.invoking_user) ASSERT_NO_FATAL_FAILURE(hand_tree_to(runtime.runtime_root, *c.invoking_user));
    ASSERT_NO_FATAL_FAILURE(
        start_leftover(c.leftover_user == ROOT ? std::nullopt : std::optional<unsigned>(c.leftover_user)));
    std::vector<std::pair<QString, QString>> variables;
    if (c.invoking_user)
        variables.emplace_back(QStringLiteral("PKEXEC_UID"), QString::number(*c.invoking_user));
    ASSERT_NO_FATAL_FAILURE(start({}, variables));
    // The preload's next step, right after the clean-up (the test's install holds no rule sets).
    ASSERT_TRUE(run.wait_for_output("Runtime resource missing", 1, 30s)) << run.output.toStdString();
    EXPECT_EQ(run.output.contains("Running without the runtime folder lock"), c.folder_at_lock);

    if (c.ended) {
        EXPECT_TRUE(leftover.wait_until_ended(10s)) << run.output.toStdString();
    } else {
        EXPECT_TRUE(leftover_alive()) << run.output.toStdString();
    }
    ASSERT_TRUE(run.end_with(SIGTERM, 30s)) << run.output.toStdString();
    EXPECT_EQ(run.exit_code(), 0) << run.output.toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Each, TerminationOfLeftovers,
    ::testing::Values(
        LeftoverCase{"UnguardedItsOwnUsersLeftoverStays", true, ROOT, std::nullopt, false},
        LeftoverCase{"UnderTheLockItsOwnUsersLeftoverEnds", false, ROOT, std::nullopt, true},
        LeftoverCase{"UnderTheLockAnotherUsersProcessStays", false, NOBODY, std::nullopt, false},
        LeftoverCase{"ElevatedTheInvokingUsersLeftoverEnds", false, NOBODY, NOBODY, true},
        LeftoverCase{"ElevatedItsOwnRootLeftoverEnds", false, ROOT, NOBODY, true},
        LeftoverCase{"ElevatedAThirdUsersProcessStays", false, NOBODY, DAEMON, false},
        LeftoverCase{"ElevatedAndUnguardedTheInvokingUsersLeftoverStays", true, NOBODY, NOBODY, false}),
    row_name<LeftoverCase>);

// The uninstaller's modes, run for a user as pkexec runs them, while that user's elevated copy is connected
// in TUN mode. The program is installed where only root can change anything, as a package installs it.
class TerminationByModes : public Termination {
protected:
    // The core that the copy `copy` runs; 0 when it runs none.
    static qint64 core_of(qint64 copy) {
        for (const auto& info : platform::system_platform().list_processes()) {
            if (info.parent_pid == copy && info.image_name == QStringLiteral("sing-box")) return info.pid;
        }
        return 0;
    }

    // Lays the install out again in a folder of root's that nobody else may write, all the way up: a tmpfs
    // on a folder of root's, in the test's own mount namespace. False where mounting is not allowed; a
    // failure on the way is the test's.
    bool install_where_only_root_writes() {
        // Room for the sanitizers' build of the program as well (over 70 MiB); a tmpfs takes memory only for
        // what it holds.
        root_only_mount.emplace(QStringLiteral("/srv"), 1024 * 1024);
        if (!root_only_mount->mounted()) return false;
        lay_out_install(QStringLiteral("/srv/install"));
        for (const QString& folder : {QStringLiteral("/srv/install"), QStringLiteral("/srv/install/core")})
            EXPECT_EQ(::chmod(QFile::encodeName(folder).constData(), 0755), 0);
        EXPECT_EQ(::chmod(QFile::encodeName(program).constData(), 0755), 0);
        // Laid out as meant, or the case proves nothing.
        EXPECT_TRUE(platform::only_root_can_change(QFile::encodeName(program).toStdString()));
        return true;
    }

    // Starts the user's elevated copy, which connects at once in TUN mode on a runtime folder of that user's
    // in a home folder of the user's (the cleanup, run as the user, may remove it), and waits until its
    // start-up is over (see start_connected): its core.
    qint64 start_users_connected_elevated_copy() {
        const QString home = temp.filePath(QStringLiteral("home"));
        runtime = temp_app_paths(QDir(home).filePath(QStringLiteral("runtime")));
        seed_connectable_runtime();
        {
            const StateStore store(runtime);
            AppState state = store.load_state();
            state.proxy_mode = QStringLiteral("tun");
            store.save_state(state);
        }
        store_as_users(NOBODY);
        hand_tree_to(home, NOBODY);
        // The mode, once it is the user, reaches the user's folder.
        EXPECT_TRUE(QFile::setPermissions(temp.path(), QFile::ReadOwner | QFile::WriteOwner |
                                                           QFile::ExeOwner | QFile::ExeGroup |
                                                           QFile::ExeOther));
        if (HasFailure()) return 0;
        start({QStringLiteral("--resume-connect")},
              {{QStringLiteral("PKEXEC_UID"), QString::number(NOBODY)}});
        if (HasFatalFailure()) return 0;
        EXPECT_TRUE(run.wait_for_output(CORE_STARTED, 2)) << run.output.toStdString();
        const qint64 core = core_of(run.pid());
        EXPECT_GT(core, 0) << run.output.toStdString();
        return core;
    }

    // Starts the program (from `file`, its own when empty) on a runtime folder of its own, `folder` below the
    // test's, until its start is under way: as root for itself, or elevated for the user `invoking`, who owns
    // that folder.
    void start_copy(ProgramRun& copy, const QString& folder, std::optional<unsigned> invoking,
                    const QString& file = {}) {
        const QString runtime_root = temp.filePath(folder);
        ASSERT_TRUE(QDir().mkpath(runtime_root));
        QProcessEnvironment variables = environment();
        variables.insert(QStringLiteral("MOSSGATE_RUNTIME_ROOT"), runtime_root);
        if (invoking) {
            ASSERT_NO_FATAL_FAILURE(hand_tree_to(runtime_root, *invoking));
            variables.insert(QStringLiteral("PKEXEC_UID"), QString::number(*invoking));
        }
        ASSERT_NO_FATAL_FAILURE(copy.start(file.isEmpty() ? program : file, {}, variables));
        ASSERT_TRUE(copy.wait_for_output("Runtime resource missing", 1, 30s)) << copy.output.toStdString();
    }

    std::optional<ScratchMount> root_only_mount;
};

struct ModeCase {
    std::string name;
    QString option;
    bool runtime_removed;
    // An upgrade replaced the program's file while the copies ran.
    bool upgraded_meanwhile;
};

void PrintTo(const ModeCase& row, std::ostream* out) {
    *out << row.name;
}

class TerminationByAMode : public TerminationByModes, public ::testing::WithParamInterface<ModeCase> {};

// Started through pkexec for a user, each mode ends that user's elevated copy, root's although it is, as a
// quit ends it (it stops its core first), and then that core is gone too, also when an upgrade replaced the
// program's file since the copy started; root's own copy of the program, another user's elevated copy, an
// elevated copy of the user's that runs a file which only bears the name a removed program file shows under,
// and a root process named like the core elsewhere run on. The cleanup removes the runtime folder.
TEST_P(TerminationByAMode, AModeForAUserEndsThatUsersElevatedCopyAndItsCoreAndNothingElse) {
    if (::geteuid() != 0) GTEST_SKIP() << "the elevated copy runs as root: needs root";
    // A TUN connect does not go on while a core that is not its own runs anywhere in sight, and the elevated
    // copy ends every core of its user's: out of sight of the other tests' processes, and they of its.
    if (!in_a_pid_namespace_of_its_own()) return;
    const ModeCase& c = GetParam();
    if (!install_where_only_root_writes()) GTEST_SKIP() << "no tmpfs may be mounted here";
    ASSERT_FALSE(HasFailure());
    const qint64 core = start_users_connected_elevated_copy();
    ASSERT_FALSE(HasFailure());
    // Started once the copy is connected: its connect ends conflicting cores of its own.
    ProgramRun roots_copy;
    ProgramRun others_copy;
    ProgramRun named_as_removed_copy;
    ProgramRun roots_process;
    ASSERT_NO_FATAL_FAILURE(start_copy(roots_copy, QStringLiteral("roots-runtime"), std::nullopt));
    ASSERT_NO_FATAL_FAILURE(start_copy(others_copy, QStringLiteral("others-runtime"), DAEMON));
    const QString named_as_removed = program + QStringLiteral(" (deleted)");
    ASSERT_TRUE(QFile::copy(QStringLiteral(MOSSGATE_EXECUTABLE_PATH), named_as_removed));
    ASSERT_EQ(::chmod(QFile::encodeName(named_as_removed).constData(), 0755), 0);
    ASSERT_NO_FATAL_FAILURE(
        start_copy(named_as_removed_copy, QStringLiteral("named-runtime"), NOBODY, named_as_removed));
    // The system shows its file as it shows the program's file once removed.
    ASSERT_EQ(QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(named_as_removed_copy.pid())),
              named_as_removed);
    const QString elsewhere = temp.filePath(QStringLiteral("elsewhere/sing-box"));
    ASSERT_TRUE(QDir().mkpath(QFileInfo(elsewhere).absolutePath()));
    ASSERT_TRUE(QFile::copy(QStandardPaths::findExecutable(QStringLiteral("sleep")), elsewhere));
    ASSERT_NO_FATAL_FAILURE(
        roots_process.start(elsewhere, {QStringLiteral("300")}, QProcessEnvironment::systemEnvironment()));
    if (c.upgraded_meanwhile) {
        ASSERT_NO_FATAL_FAILURE(replace_program());
        // The copies now run a file that is gone, as the system shows it.
        for (const qint64 pid : {run.pid(), roots_copy.pid(), others_copy.pid()}) {
            ASSERT_EQ(QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(pid)),
                      program + QStringLiteral(" (deleted)"));
        }
    }
    const qsizetype before_mode = run.output.size();

    ProgramRun mode;
    ASSERT_NO_FATAL_FAILURE(
        mode.start(program, {c.option}, pkexec_environment(NOBODY, runtime.runtime_root)));
    ASSERT_TRUE(mode.wait_until_ended(30s)) << mode.output.toStdString();
    EXPECT_EQ(mode.exit_code(), 0) << mode.output.toStdString();
    EXPECT_EQ(mode.output.toStdString(), "");

    ASSERT_TRUE(run.wait_until_ended(30s)) << run.output.toStdString();
    expect_quit_in_order(run, before_mode);
    EXPECT_TRUE(wait_until([&] { return !still_runs(core); }, 10s));
    EXPECT_TRUE(still_runs(roots_process.pid()));
    EXPECT_EQ(QFileInfo::exists(runtime.runtime_root), !c.runtime_removed);
    for (ProgramRun* copy : {&roots_copy, &others_copy, &named_as_removed_copy}) {
        ASSERT_TRUE(copy->end_with(SIGTERM, 30s)) << "a copy the mode had to leave ended\n"
                                                  << copy->output.toStdString();
        EXPECT_EQ(copy->exit_code(), 0) << copy->output.toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Each, TerminationByAMode,
    ::testing::Values(ModeCase{"Prepare", QStringLiteral("--prepare-uninstall"), false, false},
                      ModeCase{"Cleanup", QStringLiteral("--cleanup-runtime"), true, false},
                      ModeCase{"PrepareAfterAnUpgrade", QStringLiteral("--prepare-uninstall"), false, true},
                      ModeCase{"CleanupAfterAnUpgrade", QStringLiteral("--cleanup-runtime"), true, true}),
    row_name<ModeCase>);

// Two modes of one user that pkexec starts at once: the one held, the moment it runs the program as root for
// the user, and the other, which runs meanwhile.
struct TwoModesCase {
    std::string name;
    QString held;
    QString other;
};

void PrintTo(const TwoModesCase& row, std::ostream* out) {
    *out << row.name;
}

class TerminationByTwoModes : public TerminationByModes,
                              public ::testing::WithParamInterface<TwoModesCase> {};

// A mode is no elevated copy, although it runs the program as root for the user until it takes the user's
// identity: two modes of one user started together each end with 0, and the user's elevated copy still
// ends as a quit ends it.
TEST_P(TerminationByTwoModes, TwoModesOfOneUserAtOnceBothEndWithZeroAndTheUsersElevatedCopyEnds) {
    if (::geteuid() != 0) GTEST_SKIP() << "the modes run as root: needs root";
    // The hold watches the opens of this mount namespace; the copy's TUN connect wants no other core in
    // sight.
    if (!in_a_pid_namespace_of_its_own()) return;
    const TwoModesCase& c = GetParam();
    if (!install_where_only_root_writes()) GTEST_SKIP() << "no tmpfs may be mounted here";
    ASSERT_FALSE(HasFailure());
    const qint64 core = start_users_connected_elevated_copy();
    ASSERT_FALSE(HasFailure());
    const qsizetype before_modes = run.output.size();

    HeldStart hold(program, c.held);
    ASSERT_EQ(hold.unavailable(), "");
    ProgramRun held;
    ASSERT_NO_FATAL_FAILURE(held.start(program, {c.held}, pkexec_environment(NOBODY, runtime.runtime_root)));
    ASSERT_EQ(hold.wait_until_held(fail_safe()), held.pid()) << held.output.toStdString();
    ProgramRun other;
    ASSERT_NO_FATAL_FAILURE(
        other.start(program, {c.other}, pkexec_environment(NOBODY, runtime.runtime_root)));
    ASSERT_TRUE(other.wait_until_ended(30s)) << other.output.toStdString();
    EXPECT_EQ(other.exit_code(), 0) << other.output.toStdString();
    // Ended by the other mode's request alone, however long its quit took: the held mode finds it gone.
    ASSERT_TRUE(run.wait_until_ended(30s)) << run.output.toStdString();
    expect_quit_in_order(run, before_modes);
    EXPECT_TRUE(wait_until([&] { return !still_runs(core); }, 10s));

    hold.release();
    ASSERT_TRUE(held.wait_until_ended(30s)) << held.output.toStdString();
    EXPECT_EQ(held.exit_code(), 0) << "exit status " << held.process.exitCode() << ", "
                                   << (held.process.exitStatus() == QProcess::CrashExit ? "by a signal" : "")
                                   << held.output.toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Each, TerminationByTwoModes,
    ::testing::Values(TwoModesCase{"PrepareWhileCleanupStarts", QStringLiteral("--cleanup-runtime"),
                                   QStringLiteral("--prepare-uninstall")},
                      TwoModesCase{"CleanupWhilePrepareStarts", QStringLiteral("--prepare-uninstall"),
                                   QStringLiteral("--cleanup-runtime")},
                      TwoModesCase{"PrepareTwice", QStringLiteral("--prepare-uninstall"),
                                   QStringLiteral("--prepare-uninstall")}),
    row_name<TwoModesCase>);

// Where others may write on the way to the program's file, a file removed there may have been anyone's: a
// root process started for the user that runs one is left alone, though its name is the program's.
TEST_F(Termination, AModeLeavesACopyOfARemovedFileWhereOthersMayWriteOnTheProgramsPath) {
    if (::geteuid() != 0) GTEST_SKIP() << "the elevated copy runs as root: needs root";
    // Everyone may write the folder that holds the program, wherever the temporary folder lies.
    ASSERT_EQ(::chmod(QFile::encodeName(temp.filePath(QStringLiteral("install"))).constData(), 0777), 0);
    ASSERT_FALSE(platform::only_root_can_change(QFile::encodeName(program).toStdString()));
    ASSERT_NO_FATAL_FAILURE(hand_tree_to(runtime.runtime_root, NOBODY));
    ASSERT_NO_FATAL_FAILURE(start({}, {{QStringLiteral("PKEXEC_UID"), QString::number(NOBODY)}}));
    ASSERT_TRUE(run.wait_for_output("Runtime resource missing", 1, 30s)) << run.output.toStdString();
    ASSERT_NO_FATAL_FAILURE(replace_program());
    ASSERT_EQ(QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(run.pid())),
              program + QStringLiteral(" (deleted)"));

    ProgramRun mode;
    ASSERT_NO_FATAL_FAILURE(mode.start(program, {QStringLiteral("--prepare-uninstall")},
                                       pkexec_environment(NOBODY, runtime.runtime_root)));
    ASSERT_TRUE(mode.wait_until_ended(30s)) << mode.output.toStdString();
    EXPECT_EQ(mode.exit_code(), 0) << mode.output.toStdString();
    EXPECT_TRUE(still_runs(run.pid())) << run.output.toStdString();
    ASSERT_TRUE(run.end_with(SIGTERM, 30s)) << run.output.toStdString();
    EXPECT_EQ(run.exit_code(), 0) << run.output.toStdString();
}

// A mode reads a bounded part of each process's starting environment. Where that part ends inside another
// user's elevated copy's entry, what it holds of it ("PKEXEC_UID=1" of "PKEXEC_UID=10") names the user the
// mode runs for; the copy is not that user's, and runs on.
TEST_F(Termination, AModeForAUserLeavesACopyWhoseEntryItReadsOnlyInPart) {
    if (::geteuid() != 0) GTEST_SKIP() << "the elevated copy runs as root: needs root";
    constexpr unsigned UUCP = 10;
    constexpr qsizetype READ_OF_AN_ENVIRONMENT = 64 * 1024;
    const QByteArray entry = "PKEXEC_UID=" + QByteArray::number(UUCP);
    const QByteArray part = "PKEXEC_UID=" + QByteArray::number(DAEMON);
    ASSERT_TRUE(entry.startsWith(part));
    QStringList variables;
    for (const auto& [folder, user] : {std::pair{QStringLiteral("others-runtime"), UUCP},
                                       std::pair{QStringLiteral("users-runtime"), DAEMON}}) {
        ASSERT_TRUE(QDir().mkpath(temp.filePath(folder)));
        ASSERT_NO_FATAL_FAILURE(hand_tree_to(temp.filePath(folder), user));
    }
    QProcessEnvironment copy_environment = environment();
    copy_environment.insert(QStringLiteral("MOSSGATE_RUNTIME_ROOT"),
                            temp.filePath(QStringLiteral("others-runtime")));
    // env(1) starts the copy with its environment in the order given: a filler, then the entry last, cut
    // where the mode stops reading.
    variables = copy_environment.toStringList();
    qsizetype before = 0;
    for (const QString& variable : variables) before += variable.toLocal8Bit().size() + 1;
    const QByteArray filler_name = "MOSSGATE_TEST_FILLER=";
    const qsizetype filler = READ_OF_AN_ENVIRONMENT - part.size() - before - filler_name.size() - 1;
    ASSERT_GT(filler, 0);
    variables << QString::fromLatin1(filler_name + QByteArray(filler, 'x')) << QString::fromLatin1(entry);
    ProgramRun others_copy;
    ASSERT_NO_FATAL_FAILURE(
        others_copy.start(QStandardPaths::findExecutable(QStringLiteral("env")),
                          QStringList{QStringLiteral("-i")} + variables + QStringList{program},
                          QProcessEnvironment::systemEnvironment()));
    ASSERT_TRUE(others_copy.wait_for_output("Runtime resource missing", 1, 30s))
        << others_copy.output.toStdString();
    // Laid out as meant, or the case proves nothing.
    const QByteArray started_with = read_all(QStringLiteral("/proc/%1/environ").arg(others_copy.pid()));
    ASSERT_EQ(started_with.indexOf('\0' + entry + '\0'), READ_OF_AN_ENVIRONMENT - part.size() - 1);

    ProgramRun mode;
    ASSERT_NO_FATAL_FAILURE(
        mode.start(program, {QStringLiteral("--prepare-uninstall")},
                   pkexec_environment(DAEMON, temp.filePath(QStringLiteral("users-runtime")))));
    ASSERT_TRUE(mode.wait_until_ended(30s)) << mode.output.toStdString();
    EXPECT_EQ(mode.exit_code(), 0) << mode.output.toStdString();
    EXPECT_TRUE(still_runs(others_copy.pid())) << others_copy.output.toStdString();
    ASSERT_TRUE(others_copy.end_with(SIGTERM, 30s)) << others_copy.output.toStdString();
    EXPECT_EQ(others_copy.exit_code(), 0) << others_copy.output.toStdString();
}

// Root that runs a mode for itself (a package's removal) removes the folder that a killed elevated copy left
// in root's folders, with its copy of the user's X authority, as a start as root does.
TEST_F(Termination, AModeRootRunsForItselfRemovesTheFolderOfAKilledElevatedRun) {
    if (::geteuid() != 0) GTEST_SKIP() << "the elevated copy runs as root: needs root";
    ASSERT_NO_FATAL_FAILURE(hand_tree_to(runtime.runtime_root, NOBODY));
    for (const QString& option :
         {QStringLiteral("--prepare-uninstall"), QStringLiteral("--cleanup-runtime")}) {
        SCOPED_TRACE(option.toStdString());
        ASSERT_NO_FATAL_FAILURE(start({}, {{QStringLiteral("PKEXEC_UID"), QString::number(NOBODY)}}));
        ASSERT_TRUE(run.wait_for_output("Runtime resource missing", 1, 30s)) << run.output.toStdString();
        const QDir root_folders(QStringLiteral("/run/mossgate"));
        const QStringList run_folders =
            root_folders.entryList({QString::number(run.pid()) + QStringLiteral("-*")}, QDir::Dirs);
        ASSERT_EQ(run_folders.size(), 1) << root_folders.entryList().join(' ').toStdString();
        const QString run_folder = root_folders.filePath(run_folders.first());
        ASSERT_TRUE(QFileInfo::exists(run_folder + QStringLiteral("/xauthority")));
        ASSERT_TRUE(run.end_with(SIGKILL, 30s));

        ProgramRun mode;
        ASSERT_NO_FATAL_FAILURE(mode.start(program, {option}, environment()));
        ASSERT_TRUE(mode.wait_until_ended(30s)) << mode.output.toStdString();
        EXPECT_EQ(mode.exit_code(), 0) << mode.output.toStdString();
        EXPECT_FALSE(QFileInfo::exists(run_folder));
    }
}

TEST_F(Termination, SigtermWhileTheDataFolderMessageShowsEndsWithOne) {
    // The stored nodes make the preload save the state, and a folder stands in its place.
    QFile::remove(runtime.state_file);
    ASSERT_TRUE(QDir().mkpath(runtime.state_file));
    ASSERT_NO_FATAL_FAILURE(start());
    // Logged as the message box is made.
    ASSERT_TRUE(run.wait_for_output("Cannot write the data folder", 1, 30s)) << run.output.toStdString();

    ASSERT_TRUE(run.end_with(SIGTERM, 15s)) << "the message box held the program up\n"
                                            << run.output.toStdString();
    EXPECT_EQ(run.exit_code(), 1) << run.output.toStdString();
    EXPECT_TRUE(run.output.contains("Termination requested by the system; quitting"))
        << run.output.toStdString();
}

// A runtime folder on a read-only file system: logging cannot be configured, and the message, on standard
// error first, then shows in a box of an application made for it alone (on a VNC server of its own here, a
// platform that needs no display server) until a termination request closes it; the status stays 1.
TEST_F(Termination, LoggingThatCannotBeConfiguredStillShowsTheMessageInABox) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounts a read-only file system: needs root";
    const QString read_only = temp.filePath(QStringLiteral("read-only"));
    ASSERT_TRUE(QDir().mkpath(read_only));
    ScratchMount disk(read_only, 64);
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a file system here";
    ASSERT_TRUE(disk.make_read_only());
    const quint16 vnc_port = free_port();
    ASSERT_NE(vnc_port, 0);
    const QString runtime_root = QDir(read_only).filePath(QStringLiteral("runtime"));
    ASSERT_NO_FATAL_FAILURE(
        start({}, {{QStringLiteral("MOSSGATE_RUNTIME_ROOT"), runtime_root},
                   {QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("vnc:port=%1").arg(vnc_port)}}));
    // The message names the folder in any language.
    ASSERT_TRUE(run.wait_for_output(QFile::encodeName(runtime_root), 1, 30s)) << run.output.toStdString();

    // Either the box's application serves its screen, or the program ended without one.
    ASSERT_TRUE(wait_until([&] { return listens(vnc_port) || !run.running(); }, 30s));
    EXPECT_TRUE(run.running()) << "no box was shown\n" << run.output.toStdString();
    ASSERT_TRUE(run.end_with(SIGTERM, 30s)) << run.output.toStdString();
    EXPECT_EQ(run.exit_code(), 1) << run.output.toStdString();
}

// A moment of the start, before the window, at which the system asks the program to end; the copy asked is
// the user's own or the elevated one for NOBODY, which keeps a run folder of root's with a copy of the user's
// X authority from its first moments.
struct StartMoment {
    std::string name;
    enum At {
        SETTLING_THE_SESSION,          // the elevated copy reads the user's X authority as the user
        CONFIGURING_LOGGING,           // the log file is being opened
        WAITING_FOR_THE_RUNNING_COPY,  // the elevated copy waits for the copy that holds the folder's lock
    } at;
    bool elevated;
    int signal;
};

void PrintTo(const StartMoment& row, std::ostream* out) {
    *out << row.name;
}

// Each moment for each copy that meets it, and each termination request.
std::vector<StartMoment> start_moments() {
    const struct {
        StartMoment::At at;
        bool elevated;
        const char* name;
    } moments[] = {
        {StartMoment::SETTLING_THE_SESSION, true, "TheElevatedCopySettlingItsSession"},
        {StartMoment::CONFIGURING_LOGGING, false, "TheUsersCopyConfiguringLogging"},
        {StartMoment::CONFIGURING_LOGGING, true, "TheElevatedCopyConfiguringLogging"},
        {StartMoment::WAITING_FOR_THE_RUNNING_COPY, true, "TheElevatedCopyWaitingForTheRunningCopy"},
    };
    const std::pair<int, const char*> requests[] = {
        {SIGTERM, "Sigterm"}, {SIGINT, "Sigint"}, {SIGHUP, "Sighup"}};
    std::vector<StartMoment> rows;
    for (const auto& moment : moments) {
        for (const auto& [signal, signal_name] : requests)
            rows.push_back(
                {std::string(signal_name) + "To" + moment.name, moment.at, moment.elevated, signal});
    }
    return rows;
}

// The run folders of root's that the run `pid` made, by their names ("<pid>-XXXXXX").
QStringList run_folders_of(qint64 pid) {
    return QDir(QStringLiteral("/run/mossgate"))
        .entryList({QString::number(pid) + QStringLiteral("-*")},
                   QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

class TerminationAtAMomentOfTheStart : public Termination,
                                       public ::testing::WithParamInterface<StartMoment> {};

// The program is held at the moment (a held open, or the wait it logs), asked to end there, then let go: it
// ends with 0 where it stands, never gets to its preload, and takes its run folder with it.
TEST_P(TerminationAtAMomentOfTheStart, ARequestAtAnyMomentOfTheStartEndsItWithZeroAndLeavesNoRunFolder) {
    if (::geteuid() != 0) GTEST_SKIP() << "holds the program's opens and runs elevated copies: needs root";
    const StartMoment& c = GetParam();
    ASSERT_TRUE(QFile::setPermissions(temp.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                                       QFile::ExeGroup | QFile::ExeOther));
    const QString authority = temp.filePath(QStringLiteral("user-authority"));
    ASSERT_NO_FATAL_FAILURE(write_bytes(authority, authority_entry(QByteArray(16, 'c'))));
    ASSERT_EQ(::chown(QFile::encodeName(authority).constData(), NOBODY, NOBODY), 0);
    if (c.elevated) ASSERT_NO_FATAL_FAILURE(hand_tree_to(temp.filePath(QStringLiteral("runtime")), NOBODY));

    std::optional<HeldOpen> held;
    int running_copys_lock = -1;
    if (c.at == StartMoment::SETTLING_THE_SESSION) held.emplace(authority, false);
    if (c.at == StartMoment::CONFIGURING_LOGGING) held.emplace(runtime.logs_dir, true);
    if (held && !held->unavailable().empty()) GTEST_SKIP() << held->unavailable();
    if (c.at == StartMoment::WAITING_FOR_THE_RUNNING_COPY) {
        // The user's running copy holds the folder's lock and does not quit.
        const QByteArray lock =
            QFile::encodeName(QDir(runtime.runtime_root).filePath(QStringLiteral("mossgate.lock")));
        running_copys_lock = ::open(lock.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(running_copys_lock, 0);
        ASSERT_EQ(::fchown(running_copys_lock, NOBODY, NOBODY), 0);
        ASSERT_EQ(::flock(running_copys_lock, LOCK_EX | LOCK_NB), 0);
    }
    const struct ClosesAtScopeExit {
        int fd;
        ~ClosesAtScopeExit() {
            if (fd >= 0) ::close(fd);
        }
    } closes{running_copys_lock};

    std::vector<std::pair<QString, QString>> variables;
    QStringList arguments;
    if (c.elevated) {
        variables.emplace_back(QStringLiteral("PKEXEC_UID"), QString::number(NOBODY));
        arguments << QStringLiteral("--elevated-xauthority=") + authority;
    }
    ASSERT_NO_FATAL_FAILURE(start(arguments, variables));
    const qint64 pid = run.pid();
    const bool reached =
        held ? held->wait_until_held(
                   30s, c.at == StartMoment::CONFIGURING_LOGGING ? QStringLiteral("mossgate.log") : QString())
             : run.wait_for_output("Waiting for the running copy to quit", 1, 30s);
    ASSERT_TRUE(reached && run.running()) << run.output.toStdString();
    // The run folder with the authority's copy is made once the authority has been read.
    if (c.elevated && c.at != StartMoment::SETTLING_THE_SESSION) {
        EXPECT_FALSE(run_folders_of(pid).isEmpty()) << "the case proves nothing";
    }

    ASSERT_EQ(::kill(static_cast<pid_t>(pid), c.signal), 0);
    if (held) held->release();
    ASSERT_TRUE(run.wait_until_ended(30s)) << run.output.toStdString();
    EXPECT_EQ(run.exit_code(), 0) << run.output.toStdString();
    EXPECT_EQ(run_folders_of(pid), QStringList()) << run.output.toStdString();
    // It ended where it stood: the preload's first step never ran.
    EXPECT_FALSE(run.output.contains("Runtime resource missing")) << run.output.toStdString();
    // The wait ended with the request, not with its own bound, which ends the start with 0 as well.
    if (c.at == StartMoment::WAITING_FOR_THE_RUNNING_COPY) {
        EXPECT_TRUE(run.output.contains("Asked to end while waiting for the running copy"))
            << run.output.toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(Each, TerminationAtAMomentOfTheStart, ::testing::ValuesIn(start_moments()),
                         row_name<StartMoment>);

// The user's sub-folder for the core swapped, after logging prepared the runtime folder, for a folder of
// another user's that holds something: the controller cannot prepare the folder, and the start ends with the
// data-folder message and 1 (the message box closed by a termination request), not by an abort.
TEST_F(Termination, ARuntimeSubFolderThatCannotBeMadeEndsTheStartWithTheMessageAndOne) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "holds the program's opens and plants another user's folder: needs root";
    HeldOpen held(runtime.runtime_root, true);
    if (!held.unavailable().empty()) GTEST_SKIP() << held.unavailable();
    ASSERT_NO_FATAL_FAILURE(start());
    // The lock comes after logging and before the controller.
    ASSERT_TRUE(held.wait_until_held(30s, QStringLiteral("mossgate.lock"))) << run.output.toStdString();
    ASSERT_TRUE(QDir(runtime.runtime_core_dir).removeRecursively());
    ASSERT_TRUE(QDir().mkpath(QDir(runtime.runtime_core_dir).filePath(QStringLiteral("kept"))));
    ASSERT_NO_FATAL_FAILURE(hand_tree_to(runtime.runtime_core_dir, NOBODY));
    held.release();

    ASSERT_TRUE(run.wait_for_output("Cannot write the data folder", 1, 30s)) << run.output.toStdString();
    EXPECT_TRUE(run.output.contains(QByteArray("Cannot create folder ") +
                                    QFile::encodeName(runtime.runtime_core_dir) +
                                    ": a folder of another user is in the way"))
        << run.output.toStdString();
    ASSERT_TRUE(run.end_with(SIGTERM, 30s)) << "the message box held the program up\n"
                                            << run.output.toStdString();
    EXPECT_EQ(run.exit_code(), 1) << run.output.toStdString();
    EXPECT_FALSE(run.output.contains("terminate called")) << run.output.toStdString();
    EXPECT_FALSE(run.output.contains("Unhandled exception")) << run.output.toStdString();
    EXPECT_TRUE(QFileInfo::exists(QDir(runtime.runtime_core_dir).filePath(QStringLiteral("kept"))));
}

// A step of the start that fails otherwise than on the data folder: a catalogue that cannot be read (a cut
// Persian one on a Persian desktop, a missing English one, which every start reads), an account with no entry
// in the user table and no HOME. The start ends with 1 and the error on standard error, logged once as
// unhandled where logging is in place; it never aborts, and what it made goes as on a quit: the
// single-instance socket, the elevated copy's run folder with its copy of the user's X authority.
struct StartFailure {
    std::string name;
    enum Damage { CUT_PERSIAN_CATALOGUE, NO_ENGLISH_CATALOGUE, NO_HOME } damage;
    bool elevated;  // the copy runs elevated for NOBODY
    QByteArray description;
    bool logged;  // the failing step comes after logging was configured
};

void PrintTo(const StartFailure& row, std::ostream* out) {
    *out << row.name;
}

class TerminationOfAFailedStart : public Termination, public ::testing::WithParamInterface<StartFailure> {};

// A user id that the user table does not know.
std::optional<unsigned> user_without_entry() {
    for (unsigned uid = 43210; uid < 43310; ++uid) {
        if (::getpwuid(uid) == nullptr) return uid;
    }
    return std::nullopt;
}

TEST_P(TerminationOfAFailedStart, AnErrorThatLeavesTheStartEndsItWithOneAndLeavesNothing) {
    const StartFailure& c = GetParam();
    if ((c.elevated || c.damage == StartFailure::NO_HOME) && ::geteuid() != 0)
        GTEST_SKIP() << "runs the program as another user or elevated for one: needs root";
    const QDir catalogues(QFileInfo(program).dir().filePath(QStringLiteral("mossgate/assets/i18n")));
    QProcessEnvironment variables = environment();
    QStringList arguments;
    std::function<void()> in_child;
    if (c.damage == StartFailure::CUT_PERSIAN_CATALOGUE) {
        const QByteArray whole = read_all(catalogues.filePath(QStringLiteral("fa.json")));
        ASSERT_GT(whole.size(), 2);
        ASSERT_NO_FATAL_FAILURE(
            write_bytes(catalogues.filePath(QStringLiteral("fa.json")), whole.first(whole.size() / 2)));
        // No language stored: the desktop's is taken.
        ASSERT_TRUE(QFile::remove(runtime.state_file));
        for (const char* name : {"LC_ALL", "LC_MESSAGES", "LC_CTYPE", "LANGUAGE"})
            variables.remove(QLatin1String(name));
        variables.insert(QStringLiteral("LANG"), QStringLiteral("fa_IR.UTF-8"));
    }
    if (c.damage == StartFailure::NO_ENGLISH_CATALOGUE)
        ASSERT_TRUE(QFile::remove(catalogues.filePath(QStringLiteral("en.json"))));
    if (c.elevated) {
        ASSERT_TRUE(QFile::setPermissions(temp.path(), QFile::ReadOwner | QFile::WriteOwner |
                                                           QFile::ExeOwner | QFile::ExeGroup |
                                                           QFile::ExeOther));
        const QString authority = temp.filePath(QStringLiteral("user-authority"));
        ASSERT_NO_FATAL_FAILURE(write_bytes(authority, authority_entry(QByteArray(16, 'c'))));
        ASSERT_EQ(::chown(QFile::encodeName(authority).constData(), NOBODY, NOBODY), 0);
        ASSERT_NO_FATAL_FAILURE(hand_tree_to(runtime.runtime_root, NOBODY));
        variables.insert(QStringLiteral("PKEXEC_UID"), QString::number(NOBODY));
        arguments << QStringLiteral("--elevated-xauthority=") + authority;
    }
    if (c.damage == StartFailure::NO_HOME) {
        const std::optional<unsigned> stranger = user_without_entry();
        ASSERT_TRUE(stranger.has_value());
        // The program has to be reached by that user.
        ASSERT_TRUE(QFile::setPermissions(temp.path(), QFile::ReadOwner | QFile::WriteOwner |
                                                           QFile::ExeOwner | QFile::ExeGroup |
                                                           QFile::ExeOther));
        for (const char* name : {"HOME", "MOSSGATE_RUNTIME_ROOT", "LOCALAPPDATA"})
            variables.remove(QLatin1String(name));
        in_child = [uid = *stranger] {
            if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(127);
        };
    }

    ASSERT_NO_FATAL_FAILURE(run.start(program, arguments, variables, in_child));
    const qint64 pid = run.pid();
    ASSERT_TRUE(run.wait_until_ended(30s)) << run.output.toStdString();
    EXPECT_EQ(run.exit_code(), 1) << run.output.toStdString();
    EXPECT_TRUE(run.output.contains(c.description)) << run.output.toStdString();
    EXPECT_EQ(run.output.count("Unhandled exception"), 1) << run.output.toStdString();
    EXPECT_FALSE(run.output.contains("terminate called")) << run.output.toStdString();
    if (c.logged) EXPECT_TRUE(logged().contains(c.description)) << logged().toStdString();
    EXPECT_FALSE(QFileInfo::exists(QDir(runtime.runtime_root).filePath(QStringLiteral("mossgate.sock"))));
    EXPECT_EQ(run_folders_of(pid), QStringList()) << run.output.toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Each, TerminationOfAFailedStart,
    ::testing::Values(StartFailure{"ACutPersianCatalogueOnAPersianDesktop",
                                   StartFailure::CUT_PERSIAN_CATALOGUE, false,
                                   "Language catalogue is not valid JSON", true},
                      StartFailure{"NoEnglishCatalogue", StartFailure::NO_ENGLISH_CATALOGUE, false,
                                   "Cannot read language catalogue", true},
                      StartFailure{"NoEnglishCatalogueInTheElevatedCopy", StartFailure::NO_ENGLISH_CATALOGUE,
                                   true, "Cannot read language catalogue", true},
                      StartFailure{"AUserWithNoEntryAndNoHome", StartFailure::NO_HOME, false,
                                   "Cannot determine the home folder", false}),
    row_name<StartFailure>);

// The elevated copy asked to end, and asked again at the moment its end removes its run folder, after the
// termination watch was released (the test holds that removal's open of the folder): the second request
// changes nothing. The quit ends with 0 and takes the run folder, with the copy of the user's X authority.
TEST_F(Termination, ASecondRequestWhileTheProcessEndsLeavesTheQuitWithZeroAndNoRunFolder) {
    if (::geteuid() != 0) GTEST_SKIP() << "holds the program's opens and runs an elevated copy: needs root";
    ASSERT_TRUE(QFile::setPermissions(temp.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                                       QFile::ExeGroup | QFile::ExeOther));
    const QString authority = temp.filePath(QStringLiteral("user-authority"));
    ASSERT_NO_FATAL_FAILURE(write_bytes(authority, authority_entry(QByteArray(16, 'c'))));
    ASSERT_EQ(::chown(QFile::encodeName(authority).constData(), NOBODY, NOBODY), 0);
    ASSERT_NO_FATAL_FAILURE(hand_tree_to(runtime.runtime_root, NOBODY));
    ASSERT_NO_FATAL_FAILURE(start({QStringLiteral("--elevated-xauthority=") + authority},
                                  {{QStringLiteral("PKEXEC_UID"), QString::number(NOBODY)}}));
    const qint64 pid = run.pid();
    ASSERT_TRUE(run.wait_for_output("Runtime resource missing", 1, 30s)) << run.output.toStdString();
    ASSERT_EQ(run_folders_of(pid).size(), 1) << run.output.toStdString();

    HeldOpen held(QStringLiteral("/run/mossgate"), true, true);
    if (!held.unavailable().empty()) GTEST_SKIP() << held.unavailable();
    ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGTERM), 0);
    ASSERT_TRUE(held.wait_until_held(30s, QString::number(pid) + QLatin1Char('-'), pid))
        << run.output.toStdString();
    ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGTERM), 0);
    held.release();

    ASSERT_TRUE(run.wait_until_ended(30s)) << run.output.toStdString();
    EXPECT_EQ(run.exit_code(), 0) << run.output.toStdString();
    EXPECT_EQ(run_folders_of(pid), QStringList()) << run.output.toStdString();
}

// Two ads whose pictures are not cached, on a private https service of this machine trusted through
// SSL_CERT_FILE: the first answers at once with no picture, the second arrives a byte at a time. SSL_CERT_DIR
// names a folder of many authority files too, as a desktop's certificate folder is, so a fetch has many
// certificates to read. The node's flag is cached by the fixture, so nothing asks a service off this
// machine. The same run four times over, each its own test: the download and the quit race on a worker.
class TerminationDuringPictureDownloads : public Termination, public ::testing::WithParamInterface<int> {};

TEST_P(TerminationDuringPictureDownloads, SigtermDuringPictureDownloadsEndsTheProgramCleanly) {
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
    // Its own folder, not the system's: a machine without the ca-certificates package has none.
    const QDir authorities(temp.filePath(QStringLiteral("authorities")));
    ASSERT_TRUE(QDir().mkpath(authorities.path()));
    for (int i = 0; i < 300; ++i) {
        ASSERT_TRUE(QFile::copy(authority, authorities.filePath(QStringLiteral("authority-%1.pem").arg(i))));
    }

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

    ASSERT_NO_FATAL_FAILURE(start({}, {{QStringLiteral("SSL_CERT_FILE"), authority},
                                       {QStringLiteral("SSL_CERT_DIR"), authorities.path()}}));
    // The sync is today's: the start-up caches the ads at once. The first has failed, so the second's fetch
    // has started.
    const bool second_started = run.wait_for_output("Failed to cache ad image", 1, 30s);
    ASSERT_TRUE(second_started && run.running()) << run.output.toStdString();

    ASSERT_TRUE(run.end_with(SIGTERM, 30s)) << run.output.toStdString();
    ASSERT_EQ(run.exit_code(), 0) << run.output.toStdString();
    EXPECT_TRUE(run.output.contains("Termination requested by the system; quitting"))
        << run.output.toStdString();
    // The download was still running: the program stopped it and waited for it before it ended. Stopped, it
    // ends at once, long before the bound of that wait, whose exit would give 0 as well.
    EXPECT_TRUE(run.output.contains("job(s) still running on a worker")) << run.output.toStdString();
    EXPECT_TRUE(run.output.contains("The jobs on workers have ended")) << run.output.toStdString();
    EXPECT_FALSE(run.output.contains("Work still running on a worker after")) << run.output.toStdString();
}

INSTANTIATE_TEST_SUITE_P(Each, TerminationDuringPictureDownloads, ::testing::Range(1, 5),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return "Round" + std::to_string(info.param);
                         });

// A file of the runtime folder that the start reads, with a link to a file only root may read or a named pipe
// in its place.
struct PlantedFile {
    std::string name;
    enum Target { STATE, VAULT, KEY, PICTURE, RULE_SET } target;
    bool pipe;      // a named pipe, else a link to the secret
    bool elevated;  // the elevated copy (root acting for the folder's user), else the user's own copy
};

void PrintTo(const PlantedFile& row, std::ostream* out) {
    *out << row.name;
}

// Every planting that the start meets: a link at each file (a link to a picture or a rule set is replaced as
// any file is, so the rule set takes a pipe only), a pipe at each, for both copies. The elevated copy caches
// pictures only after a synchronisation, which this fixture's closed port never gives it; the read is the
// same code in both copies.
std::vector<PlantedFile> planted_files() {
    const std::pair<PlantedFile::Target, const char*> targets[] = {
        {PlantedFile::STATE, "TheState"},   {PlantedFile::VAULT, "TheVault"},    {PlantedFile::KEY, "TheKey"},
        {PlantedFile::PICTURE, "APicture"}, {PlantedFile::RULE_SET, "ARuleSet"},
    };
    std::vector<PlantedFile> rows;
    for (const bool elevated : {false, true}) {
        for (const bool pipe : {false, true}) {
            for (const auto& [target, name] : targets) {
                if (!pipe && target == PlantedFile::RULE_SET) continue;
                if (elevated && target == PlantedFile::PICTURE) continue;
                rows.push_back({std::string(pipe ? "PipeAt" : "LinkAt") + name +
                                    (elevated ? "AsTheElevatedCopy" : "AsTheUser"),
                                target, pipe, elevated});
            }
        }
    }
    return rows;
}

class TerminationOfAPlantedStart : public Termination, public ::testing::WithParamInterface<PlantedFile> {};

// The user's copy and the elevated copy (root acting for the user who owns the folder) alike: a file of the
// runtime folder that is a link to a file only root may read is never read, so its content reaches neither
// the output nor the log; and a named pipe at a file the start reads never holds the start up, so a
// termination request ends the program.
TEST_P(TerminationOfAPlantedStart, ALinkOrAPipeAtAFileTheStartReadsNeitherLeaksNorHoldsTheStart) {
    const PlantedFile& row = GetParam();
    if (row.elevated && ::geteuid() != 0) GTEST_SKIP() << "the elevated copy runs as root: needs root";
    const QByteArray secret = "SECRET-7f3a-root-only";
    const QString secret_file = temp.filePath(QStringLiteral("outside/secret"));
    ASSERT_TRUE(QDir().mkpath(QFileInfo(secret_file).absolutePath()));
    {
        QFile file(secret_file);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // An unclosed text: a parser that read it would quote the whole line in its error.
        file.write('"' + secret + "\n" + secret + "\n");
    }
    ASSERT_TRUE(QFile::setPermissions(secret_file, QFile::ReadOwner | QFile::WriteOwner));
    // One ad whose picture the start-up caches, from a closed port of this machine: a picture that is not
    // the user's regular file is fetched afresh, and the fetch fails.
    {
        const StateStore store(runtime);
        NodeVault vault = store.load_vault();
        vault.ads = Json::array();
        vault.ads.push_back({{"id", "first"},
                             {"image_url", "http://127.0.0.1:9/first.png"},
                             {"target_url", "https://example.com/"}});
        store.save_vault(vault);
    }
    // A rule set in the install, older than what stands at its name in the runtime folder.
    const QString installed_rules = temp.filePath(QStringLiteral("install/core/geoip-cn.srs"));
    {
        QFile rules(installed_rules);
        ASSERT_TRUE(rules.open(QIODevice::WriteOnly));
        rules.write("the installed rules");
    }
    {
        QFile rules(installed_rules);
        ASSERT_TRUE(rules.open(QIODevice::ReadWrite));
        ASSERT_TRUE(rules.setFileTime(QDateTime::fromSecsSinceEpoch(1'600'000'000),
                                      QFileDevice::FileModificationTime));
    }
    // The elevated copy reads the vault under its user's key: the seed is stored again as that user's.
    const std::optional<unsigned> invoking = row.elevated ? std::optional<unsigned>(NOBODY) : std::nullopt;
    if (invoking) ASSERT_NO_FATAL_FAILURE(store_as_users(*invoking));

    QString at;
    QByteArrayView marker;  // what the start logs once it has dealt with the name
    switch (row.target) {
        case PlantedFile::STATE:
            at = runtime.state_file;
            marker = "Failed to load state";
            break;
        case PlantedFile::VAULT:
            at = runtime.vault_file;
            marker = "Failed to load vault";
            break;
        case PlantedFile::KEY:
            at = runtime.key_file;
            marker = "existing key";
            break;
        case PlantedFile::PICTURE:
            at = QDir(runtime.ads_cache_dir).filePath(QStringLiteral("first.png"));
            marker = "Failed to cache ad image";
            break;
        case PlantedFile::RULE_SET:
            at = QDir(runtime.runtime_core_dir).filePath(QStringLiteral("geoip-cn.srs"));
            marker = "Removed a pipe, socket or device at";
            break;
    }
    QFile::remove(at);
    if (row.pipe) {
        ASSERT_EQ(::mkfifo(QFile::encodeName(at).constData(), 0600), 0);
        if (row.target == PlantedFile::RULE_SET) {
            // Newer than the installed file, as a download would be.
            const struct timespec times[2] = {{1'900'000'000, 0}, {1'900'000'000, 0}};
            ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(at).constData(), times, AT_SYMLINK_NOFOLLOW),
                      0);
        }
    } else {
        ASSERT_TRUE(QFile::link(secret_file, at));
    }
    if (invoking) ASSERT_NO_FATAL_FAILURE(hand_tree_to(runtime.runtime_root, *invoking));

    // The fault dealt with, and the start gone on into the part where a termination is heard.
    EXPECT_EQ(start_until_then_terminate(marker, invoking, QString(), "Runtime resource missing"), 0)
        << run.output.toStdString();

    EXPECT_FALSE(run.output.contains(secret)) << run.output.toStdString();
    EXPECT_FALSE(logged().contains(secret)) << logged().toStdString();
    EXPECT_EQ(read_all(secret_file), '"' + secret + "\n" + secret + "\n");
}

INSTANTIATE_TEST_SUITE_P(Each, TerminationOfAPlantedStart, ::testing::ValuesIn(planted_files()),
                         row_name<PlantedFile>);

// A runtime folder named through a link that leads to a folder of the user's: the user's copy works on it.
TEST_F(Termination, ARuntimeFolderReachedThroughALinkToTheUsersFolderIsWorkedOn) {
    // The user's own folder: the test's user owns it.
    const QString linked = temp.filePath(QStringLiteral("linked-runtime"));
    ASSERT_TRUE(QFile::link(runtime.runtime_root, linked));
    EXPECT_EQ(start_until_then_terminate("Runtime resource missing", std::nullopt, linked), 0);
    EXPECT_TRUE(QFileInfo(QDir(runtime.runtime_root).filePath(QStringLiteral("mossgate.lock"))).isFile());
}

// A runtime folder named through a link of the user's that leads to a folder of root's: the elevated copy
// refuses it with a message and status 1, and that folder keeps every file as it was and gains nothing.
TEST_F(Termination, TheElevatedCopyRefusesARuntimeFolderReachedThroughALinkToRootsFolder) {
    if (::geteuid() != 0) GTEST_SKIP() << "the elevated copy runs as root: needs root";
    // Root's folder with files of its own, named by a link of the user's, for an elevated copy acting for
    // that user.
    const QString roots = temp.filePath(QStringLiteral("roots-folder"));
    ASSERT_TRUE(QDir().mkpath(roots));
    for (const char* name : {"state.json", "mossgate.lock"}) {
        QFile file(QDir(roots).filePath(QLatin1String(name)));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray("root's own ") + name);
    }
    const auto listing = [&] {
        QStringList entries;
        QDirIterator it(roots, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            const QFileInfo info(path);
            entries << path + QLatin1Char(' ') + QString::number(info.ownerId()) + QLatin1Char(' ') +
                           QString::number(static_cast<int>(info.permissions())) + QLatin1Char(' ') +
                           QString::fromLatin1(read_all(path).toHex());
        }
        return entries;
    };
    const QStringList before = listing();
    const QString planted = temp.filePath(QStringLiteral("users-link"));
    ASSERT_TRUE(QFile::link(roots, planted));
    ASSERT_EQ(::lchown(QFile::encodeName(planted).constData(), NOBODY, NOBODY), 0);
    // No display to open: the message goes to standard error alone, and nothing waits for it to be closed.
    ASSERT_NO_FATAL_FAILURE(start({}, {{QStringLiteral("PKEXEC_UID"), QString::number(NOBODY)},
                                       {QStringLiteral("MOSSGATE_RUNTIME_ROOT"), planted},
                                       {QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb")},
                                       {QStringLiteral("DISPLAY"), QString()}}));
    ASSERT_TRUE(run.wait_until_ended(30s)) << run.output.toStdString();
    EXPECT_EQ(run.exit_code(), 1) << run.output.toStdString();
    EXPECT_TRUE(run.output.contains("it belongs to user 0, not to user 65534")) << run.output.toStdString();
    EXPECT_EQ(listing(), before);
}

// Each termination request the system or a terminal makes: the service manager's, a Ctrl+C, a closed
// terminal.
struct TerminationRequest {
    std::string name;
    int signal;
};

void PrintTo(const TerminationRequest& row, std::ostream* out) {
    *out << row.name;
}

class TerminationDuringTheElevationPrompt : public Termination,
                                            public ::testing::WithParamInterface<TerminationRequest> {};

// With TUN mode stored, the user's copy (no administrator rights) asks for elevation as it starts, before any
// window exists. A termination request while that prompt is open ends the prompt and then the program, with
// status 0; no elevated copy starts.
TEST_P(TerminationDuringTheElevationPrompt,
       ATerminationRequestDuringTheStartUpsElevationPromptEndsThePromptAndStartsNoCopy) {
    if (::geteuid() != 0) GTEST_SKIP() << "runs the program as another user: needs root";
    {
        const StateStore store(runtime);
        AppState state = store.load_state();
        state.proxy_mode = QStringLiteral("tun");
        store.save_state(state);
    }
    // The stored vault is under this user's key, which the other user cannot open: that user's first run.
    ASSERT_TRUE(QFile::remove(runtime.vault_file));
    ASSERT_TRUE(QFile::remove(runtime.key_file));
    const QString home = temp.filePath(QStringLiteral("home"));
    const QString bin = temp.filePath(QStringLiteral("bin"));
    // The user's session folder, where Qt keeps its runtime files (without one it leaves a folder in /tmp).
    const QString session = QDir(home).filePath(QStringLiteral("run"));
    ASSERT_TRUE(QDir().mkpath(session));
    ASSERT_TRUE(QDir().mkpath(bin));
    ASSERT_NO_FATAL_FAILURE(hand_tree_to(temp.filePath(QStringLiteral("runtime")), NOBODY));
    ASSERT_NO_FATAL_FAILURE(hand_tree_to(home, NOBODY));
    ASSERT_TRUE(QFile::setPermissions(session, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    ASSERT_TRUE(QFile::setPermissions(temp.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                                       QFile::ExeGroup | QFile::ExeOther));
    // A prompt that holds until it is answered, which never happens here; it notes its start and its end.
    const QString record = QDir(home).filePath(QStringLiteral("record"));
    ASSERT_NO_FATAL_FAILURE(
        write_script(bin, QStringLiteral("pkexec"),
                     "trap 'echo ended >> \"$MOSSGATE_TEST_RECORD_FILE\"; exit 126' TERM\n"
                     "echo \"prompt $$\" >> \"$MOSSGATE_TEST_RECORD_FILE\"\n"
                     "while [ ! -e \"$MOSSGATE_TEST_RECORD_FILE.answer\" ]; do sleep 0.02; "
                     "done\n"
                     "echo copy >> \"$MOSSGATE_TEST_RECORD_FILE\"\n"
                     "exec sleep 300\n"));

    ASSERT_NO_FATAL_FAILURE(
        start({},
              {{QStringLiteral("PATH"), bin + QLatin1Char(':') + environment().value(QStringLiteral("PATH"))},
               {QStringLiteral("HOME"), home},
               {QStringLiteral("XDG_RUNTIME_DIR"), session},
               {QStringLiteral("MOSSGATE_TEST_RECORD_FILE"), record}},
              [] {
                  if (::setgroups(0, nullptr) != 0 || ::setgid(NOBODY) != 0 || ::setuid(NOBODY) != 0)
                      ::_exit(127);
              }));
    const bool prompting = wait_until([&] {
        run.output += run.process.readAll();
        return read_all(record).contains("prompt") || !run.running();
    });
    ASSERT_TRUE(prompting && run.running()) << run.output.toStdString();
    EndsAtScopeExit prompt{read_all(record).split(' ').value(1).trimmed().toLongLong()};
    ASSERT_GT(prompt.pid, 0);

    ASSERT_TRUE(run.end_with(GetParam().signal, 30s)) << "the prompt held the quit up\n"
                                                      << run.output.toStdString();
    EXPECT_EQ(run.exit_code(), 0) << run.output.toStdString();
    EXPECT_TRUE(run.output.contains("Termination requested by the system; quitting"))
        << run.output.toStdString();
    EXPECT_TRUE(run.output.contains(
        "Elevated restart not started: the elevation prompt was closed as the program quits"))
        << run.output.toStdString();
    // The prompt was ended and reaped before the program ended; it never went on to the copy.
    EXPECT_EQ(read_all(record), "prompt " + QByteArray::number(prompt.pid) + "\nended\n");
    EXPECT_FALSE(QFileInfo::exists(QStringLiteral("/proc/%1").arg(prompt.pid)));
}

INSTANTIATE_TEST_SUITE_P(Each, TerminationDuringTheElevationPrompt,
                         ::testing::Values(TerminationRequest{"SIGTERM", SIGTERM},
                                           TerminationRequest{"SIGINT", SIGINT},
                                           TerminationRequest{"SIGHUP", SIGHUP}),
                         row_name<TerminationRequest>);

// The elevated copy, started as pkexec starts it (with only what it is handed), works in the user's session:
// it synchronises with the service the user's copy is pointed at, trusting the authorities the user's copy
// trusts (the override's password in none of its arguments and in no line it logs), and its desktop tools run
// as the user on the user's bus, which is not the one in the user's runtime folder, and in the runtime folder
// the system keeps for the user (the one the user's copy names is not handed over). Qt's own runtime files go
// to a folder of root's, not the user's.
TEST_F(Termination, TheElevatedCopyReachesTheUsersServiceAndRunsItsToolsOnTheUsersBus) {
    if (::geteuid() != 0) GTEST_SKIP() << "the elevated copy runs as root: needs root";
    ApiTestService service(ApiTestService::Options{.tls = true});
    ASSERT_TRUE(service.start());
    Json nodes = Json::array();
    nodes.push_back({{"config", "vless://11111111-2222-4333-8444-555555555555@198.18.0.1:443?type=ws"},
                     {"country_code", "US"},
                     {"country_name", "United States"},
                     {"server_ip", "198.19.0.1"}});
    service.set_nodes(nodes);
    service.set_account({{"account_id", "test-account"}});
    const QString authority = temp.filePath(QStringLiteral("private-ca.pem"));
    QFile authority_file(authority);
    ASSERT_TRUE(authority_file.open(QIODevice::WriteOnly));
    authority_file.write(test_pki().ca_cert_pem);
    authority_file.close();

    // The user's runtime folder with TUN mode stored and today's synchronisation still to do; the vault
    // comes from that synchronisation, under the user's key.
    const QString today = store_tun_with_sync_due();
    ASSERT_TRUE(QFile::remove(runtime.vault_file));
    ASSERT_TRUE(QFile::remove(runtime.key_file));
    ASSERT_NO_FATAL_FAILURE(hand_tree_to(temp.filePath(QStringLiteral("runtime")), NOBODY));
    const QString user_runtime = temp.filePath(QStringLiteral("user-run"));
    ASSERT_TRUE(QDir().mkpath(user_runtime));
    ASSERT_NO_FATAL_FAILURE(hand_tree_to(user_runtime, NOBODY));
    ASSERT_TRUE(QFile::setPermissions(user_runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    ASSERT_TRUE(QFile::setPermissions(temp.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                                       QFile::ExeGroup | QFile::ExeOther));
    const QString bin = temp.filePath(QStringLiteral("bin"));
    ASSERT_TRUE(QDir().mkpath(bin));
    ASSERT_TRUE(QFile::setPermissions(bin, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                               QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther |
                                               QFile::ExeOther));
    ASSERT_NO_FATAL_FAILURE(write_pkexec(bin, "QT_QPA_PLATFORM=offscreen"));
    const QString tool_record = QDir(user_runtime).filePath(QStringLiteral("gsettings.record"));
    ASSERT_NO_FATAL_FAILURE(write_script(bin, QStringLiteral("gsettings"),
                                         "printf '%s\\n' \"$(id -u)\" \"XDG_RUNTIME_DIR=$XDG_RUNTIME_DIR\" "
                                         "\"DBUS_SESSION_BUS_ADDRESS=$DBUS_SESSION_BUS_ADDRESS\" > \"" +
                                             tool_record.toLocal8Bit() + "\"\n"));
    const QString user_bus = QStringLiteral("unix:path=") + temp.filePath(QStringLiteral("user-bus"));
    const QByteArray secret = QByteArrayLiteral("s3cret-Pa55");
    const QString with_password = service.base_url().replace(
        QStringLiteral("://"), QStringLiteral("://user:") + secret + QLatin1Char('@'));

    qint64 copy = 0;
    {
        // The user's copy as it runs in the user's session.
        const ScopedEnv path("PATH", bin.toLocal8Bit() + ':' + qgetenv("PATH"));
        const ScopedEnv override_("MOSSGATE_SERVER_OVERRIDE", with_password.toLocal8Bit());
        const ScopedEnv certificates("SSL_CERT_FILE", authority.toLocal8Bit());
        const ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", user_bus.toLocal8Bit());
        const ScopedEnv session("XDG_RUNTIME_DIR", user_runtime.toLocal8Bit());
        const ScopedEnv platform_name("QT_QPA_PLATFORM", "offscreen");
        const ScopedEnv no_display("DISPLAY", nullptr);
        const ScopedEnv no_wayland("WAYLAND_DISPLAY", nullptr);
        ASSERT_NO_FATAL_FAILURE(start_elevated_copy(copy));
    }
    EndsAtScopeExit ends_copy{copy};

    // The synchronisation reached this service and stored its result.
    const bool synchronised = wait_until([&] {
        const QJsonObject state = QJsonDocument::fromJson(read_all(runtime.state_file)).object();
        return !service.requests_for("/api/nodes/request").isEmpty() &&
               QFileInfo::exists(runtime.vault_file) &&
               state.value("sync_status").toObject().value("last_successful_sync_date").toString() == today;
    });
    const QString log = QDir(runtime.logs_dir).filePath(QStringLiteral("mossgate.log"));
    EXPECT_TRUE(synchronised) << read_all(log).toStdString();
    const QByteArray arguments = read_all(QStringLiteral("/proc/%1/cmdline").arg(copy));
    EXPECT_TRUE(arguments.contains("--elevated-server-override-file=")) << arguments.toStdString();
    EXPECT_FALSE(arguments.contains(secret)) << arguments.toStdString();
    // Read by the copy, whose start then removed it.
    EXPECT_FALSE(QFileInfo::exists(windows_utils::server_override_handover(runtime.runtime_root)));

    const std::optional<int> status = end_copy(copy, SIGTERM, 30s);
    ASSERT_TRUE(status.has_value()) << read_all(log).toStdString();
    ends_copy.pid = 0;
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << read_all(log).toStdString();

    const QByteArray tool = read_all(tool_record);
    const QString system_runtime = QStringLiteral("/run/user/%1").arg(NOBODY);
    EXPECT_EQ(tool.toStdString(),
              QStringLiteral("%1\nXDG_RUNTIME_DIR=%2\nDBUS_SESSION_BUS_ADDRESS=%3\n")
                  .arg(NOBODY)
                  .arg(QFileInfo(system_runtime).isDir() ? system_runtime : QString(), user_bus)
                  .toStdString());
    EXPECT_FALSE(read_all(log).contains("runtime directory")) << read_all(log).toStdString();
    EXPECT_FALSE(read_all(log).contains(secret)) << read_all(log).toStdString();
}

// Which authority the user's copy names, and which platform it runs on.
struct DisplayCase {
    std::string name;
    bool root_only_authority;  // else the user's own
    bool vnc;                  // a VNC platform asked for
};

void PrintTo(const DisplayCase& row, std::ostream* out) {
    *out << row.name;
}

class TerminationOfTheElevatedDisplay : public Termination,
                                        public ::testing::WithParamInterface<DisplayCase> {};

// The elevated copy shows its window on the local display the user's copy hands it, through the platform it
// picks by itself (a platform plugin the user names, a VNC server on every interface, is never taken), and
// its display connection carries only what the user may read: the user's own authority, never the cookie of
// a file only root may read.
TEST_P(TerminationOfTheElevatedDisplay, TheElevatedCopysDisplayConnectionTakesOnlyWhatTheUserMayRead) {
    if (::geteuid() != 0) GTEST_SKIP() << "the elevated copy runs as root: needs root";
    const DisplayCase& c = GetParam();
    const QByteArray root_cookie = QByteArray::fromHex("0123456789abcdef0123456789abcdef");
    const QByteArray user_cookie = QByteArray::fromHex("fedcba9876543210fedcba9876543210");
    const QString root_authority = temp.filePath(QStringLiteral("root-only-authority"));
    const QString user_authority = temp.filePath(QStringLiteral("user-authority"));
    ASSERT_NO_FATAL_FAILURE(write_bytes(root_authority, authority_entry(root_cookie)));
    ASSERT_NO_FATAL_FAILURE(write_bytes(user_authority, authority_entry(user_cookie)));
    ASSERT_TRUE(QFile::setPermissions(root_authority, QFile::ReadOwner | QFile::WriteOwner));
    ASSERT_TRUE(QFile::setPermissions(user_authority, QFile::ReadOwner | QFile::WriteOwner));
    ASSERT_EQ(::chown(QFile::encodeName(user_authority).constData(), NOBODY, NOBODY), 0);
    ASSERT_NO_FATAL_FAILURE(hand_tree_to(temp.filePath(QStringLiteral("runtime")), NOBODY));
    ASSERT_TRUE(QFile::setPermissions(temp.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                                       QFile::ExeGroup | QFile::ExeOther));
    const QString bin = temp.filePath(QStringLiteral("bin"));
    ASSERT_TRUE(QDir().mkpath(bin));
    ASSERT_NO_FATAL_FAILURE(write_pkexec(bin));
    const quint16 vnc_port = free_port();
    ASSERT_NE(vnc_port, 0);
    const QByteArray vnc = "vnc:port=" + QByteArray::number(vnc_port);
    const QString log = QDir(runtime.logs_dir).filePath(QStringLiteral("mossgate.log"));
    const QString authority = c.root_only_authority ? root_authority : user_authority;
    // The cookie the connection must carry; none for an authority the user may not read.
    const QByteArray cookie_sent = c.root_only_authority ? QByteArray() : user_cookie;

    DisplayListener display;
    ASSERT_TRUE(display.listening());
    const QByteArray display_name = display.name();
    qint64 copy = 0;
    {
        // The user's copy, in a session whose variables the user chose.
        const ScopedEnv path("PATH", bin.toLocal8Bit() + ':' + qgetenv("PATH"));
        const ScopedEnv display_variable("DISPLAY", display_name);
        const ScopedEnv authority_variable("XAUTHORITY", authority.toLocal8Bit());
        const ScopedEnv platform_name("QT_QPA_PLATFORM", c.vnc ? vnc.constData() : nullptr);
        const ScopedEnv no_wayland("WAYLAND_DISPLAY", nullptr);
        ASSERT_NO_FATAL_FAILURE(start_elevated_copy(copy));
    }
    EndsAtScopeExit ends_copy{copy};

    // The copy connects to the display (its window's platform is the X one) and sends its setup; it then
    // waits for the display's answer, which never comes.
    bool vnc_listening = false;
    const bool connected = wait_until([&] {
        vnc_listening = vnc_listening || listens(vnc_port);
        siginfo_t ended{};
        const bool gone =
            ::waitid(P_PID, static_cast<id_t>(copy), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            ended.si_pid == copy;
        return display.setup_received() || vnc_listening || gone;
    });
    EXPECT_FALSE(vnc_listening) << "the elevated copy serves its window over VNC";
    EXPECT_TRUE(connected && display.setup_received()) << read_all(log).toStdString();
    EXPECT_FALSE(display.setup().contains(root_cookie));
    if (!cookie_sent.isEmpty()) {
        EXPECT_TRUE(display.setup().contains(cookie_sent));
    } else {
        EXPECT_TRUE(read_all(log).contains("The X authority handed over cannot be read as user 65534"))
            << read_all(log).toStdString();
    }
    EXPECT_TRUE(end_copy(copy, SIGKILL).has_value());
    ends_copy.pid = 0;
    // Killed, it could not remove its run folder, with its copy of the authority, itself.
    platform::posix_remove_abandoned_runs();
}

INSTANTIATE_TEST_SUITE_P(Each, TerminationOfTheElevatedDisplay,
                         ::testing::Values(DisplayCase{"TheUsersOwnAuthorityAndAVncPlatformAskedFor", false,
                                                       true},
                                           DisplayCase{"AnAuthorityOnlyRootMayRead", true, false}),
                         row_name<DisplayCase>);

// An authority the user's copy names for the elevated copy to trust.
struct NamedAuthority {
    std::string name;
    enum File { DEV_ZERO, USERS_PIPE, ROOT_ONLY } file;
    bool trusted;         // the folder of the user's authorities is named too, so the service is reached
    const char* refusal;  // what the copy logs of the named file
};

void PrintTo(const NamedAuthority& row, std::ostream* out) {
    *out << row.name;
}

class TerminationOfTheElevatedAuthorities : public Termination,
                                            public ::testing::WithParamInterface<NamedAuthority> {};

// The authorities the user's copy names are read as the user, as regular files within bounds and without
// waiting: /dev/zero and a pipe of the user's are refused (the copy stays small, synchronises through the
// folder's authority, and quits at once), and a file only root may read is never trusted.
TEST_P(TerminationOfTheElevatedAuthorities, TheElevatedCopyReadsTheNamedAuthoritiesAsTheUserWithinBounds) {
    if (::geteuid() != 0) GTEST_SKIP() << "the elevated copy runs as root: needs root";
    const NamedAuthority& c = GetParam();
    ApiTestService service(ApiTestService::Options{.tls = true});
    ASSERT_TRUE(service.start());
    Json nodes = Json::array();
    nodes.push_back({{"config", "vless://11111111-2222-4333-8444-555555555555@198.18.0.1:443?type=ws"},
                     {"country_code", "US"},
                     {"country_name", "United States"},
                     {"server_ip", "198.19.0.1"}});
    service.set_nodes(nodes);
    service.set_account({{"account_id", "test-account"}});

    const auto open_to_all = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup |
                             QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther;
    ASSERT_TRUE(QFile::setPermissions(temp.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                                       QFile::ExeGroup | QFile::ExeOther));
    // The user's folder of authorities, and a pipe of the user's that no one ever writes.
    const QString user_files = temp.filePath(QStringLiteral("user-files"));
    const QString authorities = QDir(user_files).filePath(QStringLiteral("authorities"));
    ASSERT_TRUE(QDir().mkpath(authorities));
    ASSERT_NO_FATAL_FAILURE(
        write_bytes(QDir(authorities).filePath(QStringLiteral("private-ca.pem")), test_pki().ca_cert_pem));
    const QString pipe = QDir(user_files).filePath(QStringLiteral("authority-pipe"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(pipe).constData(), 0600), 0);
    ASSERT_NO_FATAL_FAILURE(hand_tree_to(user_files, NOBODY));
    // The same authority in a file only root may read.
    const QString root_only = temp.filePath(QStringLiteral("root-only-ca.pem"));
    ASSERT_NO_FATAL_FAILURE(write_bytes(root_only, test_pki().ca_cert_pem));
    ASSERT_TRUE(QFile::setPermissions(root_only, QFile::ReadOwner | QFile::WriteOwner));
    const QString file = c.file == NamedAuthority::DEV_ZERO     ? QStringLiteral("/dev/zero")
                         : c.file == NamedAuthority::USERS_PIPE ? pipe
                                                                : root_only;
    const QString folder = c.trusted ? authorities : QString();

    const QString bin = temp.filePath(QStringLiteral("bin"));
    ASSERT_TRUE(QDir().mkpath(bin));
    ASSERT_TRUE(QFile::setPermissions(bin, open_to_all));
    // The machine has no display: root's own platform is the offscreen one.
    ASSERT_NO_FATAL_FAILURE(write_pkexec(bin, "QT_QPA_PLATFORM=offscreen"));
    ASSERT_NO_FATAL_FAILURE(write_script(bin, QStringLiteral("gsettings"), "exit 0\n"));
    const QString log = QDir(runtime.logs_dir).filePath(QStringLiteral("mossgate.log"));
    // Far above what the copy needs; reading /dev/zero whole passes it within moments.
    constexpr qint64 MEMORY_BOUND_KIB = 1024 * 1024;

    // TUN mode stored and today's synchronisation still to do; the vault comes from it, under the user's
    // key. Written as this process's own, then handed to the user.
    const QString today = store_tun_with_sync_due();
    QFile::remove(runtime.vault_file);
    QFile::remove(runtime.key_file);
    ASSERT_NO_FATAL_FAILURE(hand_tree_to(temp.filePath(QStringLiteral("runtime")), NOBODY));
    const qsizetype log_before = read_all(log).size();
    const qsizetype requests_before = service.requests_for("/api/nodes/request").size();

    qint64 copy = 0;
    {
        const ScopedEnv path("PATH", bin.toLocal8Bit() + ':' + qgetenv("PATH"));
        const ScopedEnv override_("MOSSGATE_SERVER_OVERRIDE", service.base_url().toLocal8Bit());
        const ScopedEnv file_variable("SSL_CERT_FILE", file.toLocal8Bit());
        const ScopedEnv folder_variable("SSL_CERT_DIR", folder.isEmpty() ? nullptr : folder.toLocal8Bit());
        const ScopedEnv no_display("DISPLAY", nullptr);
        const ScopedEnv no_wayland("WAYLAND_DISPLAY", nullptr);
        ASSERT_NO_FATAL_FAILURE(start_elevated_copy(copy));
    }
    EndsAtScopeExit ends_copy{copy};

    qint64 peak_kib = 0;
    const auto written = [&] { return read_all(log).mid(log_before); };
    const bool settled = wait_until([&] {
        peak_kib = std::max(peak_kib, resident_kib(copy));
        if (peak_kib > MEMORY_BOUND_KIB) return true;
        if (!c.trusted) return written().contains("Startup sync failed");
        const QJsonObject state = QJsonDocument::fromJson(read_all(runtime.state_file)).object();
        return state.value("sync_status").toObject().value("last_successful_sync_date").toString() == today;
    });
    if (peak_kib > MEMORY_BOUND_KIB) {
        // Left to grow, it would take the machine's memory.
        end_copy(copy, SIGKILL);
        ends_copy.pid = 0;
        FAIL() << "the elevated copy grew past " << MEMORY_BOUND_KIB << " KiB";
    }
    EXPECT_TRUE(settled) << written().toStdString();
    EXPECT_EQ(service.requests_for("/api/nodes/request").size() > requests_before, c.trusted)
        << written().toStdString();
    EXPECT_TRUE(written().contains(c.refusal)) << written().toStdString();

    // Nothing still waits on a worker: the quit ends in order.
    const std::optional<int> status = end_copy(copy, SIGTERM);
    ASSERT_TRUE(status.has_value()) << written().toStdString();
    ends_copy.pid = 0;
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << written().toStdString();
    EXPECT_FALSE(written().contains("Work still running on a worker")) << written().toStdString();
}

INSTANTIATE_TEST_SUITE_P(Each, TerminationOfTheElevatedAuthorities,
                         ::testing::Values(NamedAuthority{"DevZero", NamedAuthority::DEV_ZERO, true,
                                                          "SSL_CERT_FILE not read: not a regular file"},
                                           NamedAuthority{"APipeOfTheUsers", NamedAuthority::USERS_PIPE, true,
                                                          "SSL_CERT_FILE not read: not a regular file"},
                                           NamedAuthority{"AFileOnlyRootMayRead", NamedAuthority::ROOT_ONLY,
                                                          false,
                                                          "SSL_CERT_FILE not read: Permission denied"}),
                         row_name<NamedAuthority>);

}  // namespace
