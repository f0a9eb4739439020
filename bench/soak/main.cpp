// Soak run: drives the real controller with the stand-in core and the local API test service through
// thousands of connections, synchronisations, latency runs and counted proxy requests, and samples what the
// process holds (resident memory, descriptors, threads, children, files) after every tenth of the work.
// A measurement, not a test: it prints a table and the growth between the second sample and the last.
#include <malloc.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QBuffer>
#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QImage>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QThreadPool>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "mossgate/app.h"
#include "mossgate/constants.h"
#include "mossgate/controller.h"
#include "mossgate/logging_utils.h"
#include "mossgate/services/node_parser.h"
#include "support/controller_harness.h"
#include "support/core_bursts.h"
#include "support/scoped_env.h"
#include "support/stalled_listener.h"

using namespace mossgate;
using namespace mossgate::testsupport;
using namespace std::chrono_literals;
using nlohmann::ordered_json;

namespace {

// ---- Parameters ----------------------------------------------------------------------------------------

struct Counts {
    long connects = 10'000;
    long syncs = 1'000;
    long latency_runs = 1'000;
    long requests = 100'000;
    int nodes = 50;
    bool log = false;
    bool show_fds = false;
};

[[noreturn]] void usage(const char* program, int code) {
    std::fprintf(code == 0 ? stdout : stderr,
                 "usage: %s [--scale F] [--connects N] [--syncs N] [--latency-runs N] [--requests N]\n"
                 "          [--nodes N] [--log] [--show-fds]\n"
                 "  --scale F         multiplies every count (0.1: a tenth of the full run)\n"
                 "  --connects N      connect/disconnect cycles (default 10000): one in ten fails to start,\n"
                 "                    one in ten dies while connected, a few hang or ignore the stop\n"
                 "  --syncs N         forced synchronisations (default 1000): direct, through the temporary\n"
                 "                    core, failing (refused on both roads, or the temporary core fails),\n"
                 "                    while connected\n"
                 "  --latency-runs N  latency runs over the nodes (default 1000)\n"
                 "  --requests N      proxy-request lines counted while connected (default 100000)\n"
                 "  --nodes N         nodes the service hands out (default 50)\n"
                 "  --log             production logging: standard error and the rotating file\n"
                 "  --show-fds        lists the open descriptors and the threads after every tenth\n",
                 program);
    std::exit(code);
}

Counts parse_counts(int argc, char** argv) {
    Counts counts;
    double scale = 1.0;
    std::optional<long> connects, syncs, latency_runs, requests;
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        if (flag == "--help" || flag == "-h") usage(argv[0], 0);
        if (flag == "--log") {
            counts.log = true;
            continue;
        }
        if (flag == "--show-fds") {
            counts.show_fds = true;
            continue;
        }
        if (i + 1 >= argc) usage(argv[0], 2);
        const char* value = argv[++i];
        char* end = nullptr;
        const double number = std::strtod(value, &end);
        if (end == value || *end != '\0' || number < 0) usage(argv[0], 2);
        if (flag == "--scale") {
            scale = number;
        } else if (flag == "--connects") {
            connects = std::lround(number);
        } else if (flag == "--syncs") {
            syncs = std::lround(number);
        } else if (flag == "--latency-runs") {
            latency_runs = std::lround(number);
        } else if (flag == "--requests") {
            requests = std::lround(number);
        } else if (flag == "--nodes") {
            counts.nodes = static_cast<int>(std::max(2L, std::lround(number)));
        } else {
            usage(argv[0], 2);
        }
    }
    // An explicit count stands as given; the scale applies to the defaults.
    counts.connects = connects.value_or(std::lround(static_cast<double>(counts.connects) * scale));
    counts.syncs = syncs.value_or(std::lround(static_cast<double>(counts.syncs) * scale));
    counts.latency_runs =
        latency_runs.value_or(std::lround(static_cast<double>(counts.latency_runs) * scale));
    counts.requests = requests.value_or(std::lround(static_cast<double>(counts.requests) * scale));
    return counts;
}

// Set by SIGINT or SIGTERM: the run stops after the step in progress and cleans up (its cores included).
volatile sig_atomic_t g_stop = 0;

void request_stop(int) {
    g_stop = 1;
}

// ---- Samples -------------------------------------------------------------------------------------------

struct Sample {
    long rss_kib = 0;
    // Bytes the allocator has handed out and not got back: growth here is a leak, where resident memory
    // also moves with the allocator's own caches and arenas.
    long heap_kib = 0;
    long fds = 0;
    long threads = 0;
    long children = 0;  // zombies included
    long zombies = 0;
    long files = 0;
};

long count_entries(const char* folder) {
    long count = 0;
    std::error_code error;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
         it.increment(error)) {
        ++count;
    }
    return count;
}

long resident_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

// Children of this process, from each process's stat line ("pid (name) state ppid ..."; the name may hold
// spaces and parentheses, so the fields are read after its last ')').
void count_children(Sample& sample) {
    const pid_t self = ::getpid();
    std::error_code error;
    for (std::filesystem::directory_iterator it("/proc", error), end; !error && it != end;
         it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(it->path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        const auto close = line.rfind(')');
        if (close == std::string::npos || close + 4 >= line.size()) continue;
        const char state = line[close + 2];
        const long parent = std::strtol(line.c_str() + close + 4, nullptr, 10);
        if (parent != self) continue;
        ++sample.children;
        if (state == 'Z') ++sample.zombies;
    }
}

long count_files(const QString& root) {
    long count = 0;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        ++count;
    }
    return count;
}

void print_fds(const char* label) {
    std::printf("descriptors after %s:\n", label);
    std::error_code error;
    for (std::filesystem::directory_iterator it("/proc/self/fd", error), end; !error && it != end;
         it.increment(error)) {
        std::error_code link_error;
        const auto target = std::filesystem::read_symlink(it->path(), link_error);
        std::printf("  %s -> %s\n", it->path().filename().c_str(), link_error ? "?" : target.c_str());
    }
    std::printf("threads after %s:", label);
    for (std::filesystem::directory_iterator it("/proc/self/task", error), end; !error && it != end;
         it.increment(error)) {
        std::ifstream comm(it->path() / "comm");
        std::string name;
        std::getline(comm, name);
        std::printf(" [%s]", name.c_str());
    }
    std::printf("\n");
}

Sample read_sample(const QString& root) {
    Sample sample;
    sample.rss_kib = resident_kib();
    const struct mallinfo2 heap = ::mallinfo2();
    sample.heap_kib = static_cast<long>((heap.uordblks + heap.hblkhd) / 1024);
    sample.fds = count_entries("/proc/self/fd") - 1;  // the listing's own descriptor
    sample.threads = count_entries("/proc/self/task");
    count_children(sample);
    sample.files = count_files(root);
    return sample;
}

// The least of three readings a tenth of a second apart: a thread or descriptor on its way out (a network
// manager being replaced, a reader finishing) is not counted, while a leaked one is there every time.
Sample take_sample(const QString& root) {
    Sample sample = read_sample(root);
    for (int i = 0; i < 2; ++i) {
        ControllerHarness::wait_until([] { return false; }, 100);
        const Sample next = read_sample(root);
        sample.fds = std::min(sample.fds, next.fds);
        sample.threads = std::min(sample.threads, next.threads);
        sample.children = std::min(sample.children, next.children);
        sample.zombies = std::min(sample.zombies, next.zombies);
        sample.files = std::min(sample.files, next.files);
    }
    return sample;
}

// ---- The rig: harness, service content, listeners for the latency runs --------------------------------

// Answers every connect and closes it at once, like an open node port.
class OpenPort {
public:
    OpenPort() {
        if (!server_.listen(QHostAddress::LocalHost, 0)) throw std::runtime_error("No free loopback port");
        QObject::connect(&server_, &QTcpServer::newConnection, &server_, [this] {
            while (QTcpSocket* socket = server_.nextPendingConnection()) {
                socket->close();
                socket->deleteLater();
            }
        });
    }
    quint16 port() const { return server_.serverPort(); }

private:
    QTcpServer server_;
};

QByteArray small_png() {
    QImage image(8, 8, QImage::Format_RGB32);
    image.fill(Qt::darkGreen);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    if (!buffer.open(QIODevice::WriteOnly) || !image.save(&buffer, "PNG"))
        throw std::runtime_error("Cannot make a picture");
    return bytes;
}

quint16 closed_port() {
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0)) throw std::runtime_error("No free loopback port");
    return probe.serverPort();
}

// Node items whose server address is 127.0.0.1: most on open ports, a few refused, one silent (it takes the
// whole connect time-out), so a latency run sees every kind of result.
ordered_json loopback_nodes(int count, const std::vector<quint16>& open, quint16 refused, quint16 silent) {
    static const char* const COUNTRIES[] = {"US", "JP", "HK", "SG", "DE"};
    ordered_json items = ordered_json::array();
    for (int i = 1; i <= count; ++i) {
        const quint16 port = i % 10 == 4 ? refused : i == count ? silent : open[i % open.size()];
        const std::string n = std::to_string(i);
        items.push_back({{"config", "vless://3333333" + n + "-2222-4333-8444-555555555555@203.0.113." +
                                        std::to_string(i % 250 + 1) + ":" + std::to_string(port) +
                                        "?type=ws&host=s" + n + ".example&path=%2Fws"},
                         {"country_code", COUNTRIES[(i - 1) % 5]},
                         {"country_name", std::string("Country ") + n},
                         {"server_ip", "127.0.0.1"}});
    }
    return items;
}

// What happened, so that a run that did not do its work does not pass for a flat one.
struct Tally {
    long connected = 0;
    long failed_starts = 0;
    long core_deaths = 0;
    long syncs_direct = 0;
    long syncs_through_core = 0;
    long syncs_failed = 0;
    long syncs_connected = 0;
    long ad_clicks = 0;
    long latency_runs = 0;
    long counted = 0;
    long usage_days = 0;
    std::vector<std::string> surprises;

    void surprise(const std::string& what) {
        if (surprises.size() < 20) surprises.push_back(what);
        ++surprise_count;
    }
    long surprise_count = 0;
};

class Soak {
public:
    explicit Soak(const Counts& counts) : counts_(counts) {
        // The configuration pipes go into the rig's folder too, so a pipe left behind shows in the file
        // count.
        pipe_root_ = harness_.temp.path() + QStringLiteral("/pipes");
        if (!QDir().mkpath(pipe_root_) || ::chmod(QFile::encodeName(pipe_root_).constData(), 0700) != 0)
            throw std::runtime_error("Cannot make the pipe folder");
        pipe_env_ = std::make_unique<ScopedEnv>("XDG_RUNTIME_DIR", pipe_root_.toUtf8());
        burst_path_ = harness_.temp.path() + QStringLiteral("/core-burst");
        burst_env_ = std::make_unique<ScopedEnv>("FAKE_SINGBOX_BURST_FILE", burst_path_.toUtf8());
        set_script("bursts");
        if (counts.log) configure_logging(harness_.paths);

        for (int i = 0; i < 5; ++i) open_ports_.push_back(std::make_unique<OpenPort>());
        std::vector<quint16> open;
        for (const auto& port : open_ports_) open.push_back(port->port());
        const ordered_json items = loopback_nodes(counts.nodes, open, closed_port(), silent_.port());

        harness_.service.set_nodes(items);
        harness_.service.set_account({{"account_id", "acc-soak"}});
        harness_.service.set_usage({{"usage", 12}});
        // Ads whose pictures come from the platform's fetch (no network): cached once, clicked on every
        // successful synchronisation.
        harness_.service.set_ads(ControllerHarness::ad_items(3));
        harness_.platform.image_fetch_answer = small_png();
        serve_rule_sets();
        AppState stored;
        stored.auto_test_latency_after_sync = false;
        harness_.write_state(stored);
        harness_.write_vault(items);

        AppController::Options options = harness_.options();
        options.latency_timings.connect_timeout = 50ms;
        // The silent cores and the ones that ignore the request to end cost these waits.
        options.core_timings.proxy_startup = 1500ms;
        options.core_timings.terminate_wait = 300ms;
        controller_ = std::make_unique<AppController>(harness_.paths, false, options);
        if (!controller_->preload()) throw std::runtime_error("preload ended the program");
        if (controller_->nodes.size() != static_cast<std::size_t>(counts.nodes))
            throw std::runtime_error("The vault's nodes did not load");
    }

    ~Soak() {
        AppController& c = *controller_;
        c._ruleset_update_task.cancel();
        c._startup_background_task.cancel();
        ControllerHarness::wait_until(
            [&c] { return c._ruleset_update_task.is_done() && c._startup_background_task.is_done(); });
        c.singbox.stop_sync();
        c.sync_proxy_singbox.stop_sync();
        controller_.reset();
    }

    Soak(const Soak&) = delete;
    Soak& operator=(const Soak&) = delete;

    QString root() const { return harness_.temp.path(); }
    const Tally& tally() const { return tally_; }

    // One connection and its end. Of every ten: one core fails to start (in turn: an error before reading
    // its configuration, lines then an exit, ready then an exit), one dies while connected; of every two
    // hundred one stays silent past the start-up time-out and one ignores the request to end.
    void connect_cycle(long i) {
        AppController& c = *controller_;
        c.select_node(c.nodes[static_cast<std::size_t>(i) % c.nodes.size()].fingerprint);
        const long kind = i % 10;
        if (kind == 3 || i % 200 == 11) {
            static const char* const FAILING[] = {
                "error:\x1b[31mFATAL\x1b[0m[0000] start service: soak start failure", "lines:30",
                "ready-exit"};
            set_script(i % 200 == 11 ? "hang" : FAILING[(i / 10) % 3]);
            run_to_completion(c.connect_selected());
            set_script("bursts");
            // A core that exits right after its readiness line may count as started for a moment.
            const bool failed = ControllerHarness::wait_until(
                [&c] { return c.connection_state == ConnectionState::ERROR; }, 10000);
            expect(failed, "a failed start did not end in error");
            ++tally_.failed_starts;
        } else {
            const bool stubborn = i % 200 == 17;
            if (stubborn) qputenv("FAKE_SINGBOX_IGNORE_TERM", "1");
            run_to_completion(c.connect_selected());
            if (stubborn) qunsetenv("FAKE_SINGBOX_IGNORE_TERM");
            if (c.connection_state != ConnectionState::CONNECTED) {
                tally_.surprise("a connect did not connect");
                disconnect();
                return;
            }
            ++tally_.connected;
            if (kind == 7) {
                // The core dies while connected; the controller learns it from the exit report.
                burst({CoreBursts::EXIT});
                const bool noticed = ControllerHarness::wait_until(
                    [&c] { return c.connection_state == ConnectionState::ERROR; }, 10000);
                expect(noticed, "a dead core was not noticed");
                if (noticed) ++tally_.core_deaths;
            }
        }
        disconnect();
        clear_records();
    }

    // One forced synchronisation. Of every ten: four direct; two through the temporary core (the direct road
    // refused); one whose temporary core fails to start and one refused on both roads (both fail); one while
    // connected, direct; one while connected with the direct road refused once (disconnect and retry).
    void sync(long j) {
        AppController& c = *controller_;
        const long kind = j % 10;
        const bool connected = kind == 5 || kind == 9;
        const bool through_core = kind == 6 || kind == 7;
        const bool core_fails = kind == 4;
        const bool failing = kind == 4 || kind == 8;
        if (connected) {
            run_to_completion(c.connect_selected());
            if (c.connection_state != ConnectionState::CONNECTED)
                tally_.surprise("no connection to sync under");
        }
        // The direct road fails for one attempt (then the fallback takes over) or for two (both roads).
        const int refused_attempts = kind == 8 ? 2 : through_core || core_fails || kind == 5 ? 1 : 0;
        if (refused_attempts > 0) {
            harness_.service.queue_response("/api/nodes/request",
                                            json_response(500, {{"detail", "soak refused"}}),
                                            SYNC_RETRY_COUNT * refused_attempts);
        }
        if (core_fails) set_script("error:\x1b[31mFATAL\x1b[0m[0000] start service: soak proxy failure");
        bool ok = true;
        try {
            run_to_completion(c.sync_now(true));
        } catch (const std::exception& error) {
            ok = false;
            if (!failing) tally_.surprise(std::string("a sync failed: ") + error.what());
        }
        if (core_fails) set_script("bursts");
        if (failing && ok) tally_.surprise("a sync meant to fail succeeded");
        if (ok && !failing) {
            if (connected) {
                ++tally_.syncs_connected;
            } else if (through_core) {
                ++tally_.syncs_through_core;
            } else {
                ++tally_.syncs_direct;
            }
        }
        if (!ok && failing) ++tally_.syncs_failed;
        if (ok && !c.ads.empty()) {
            run_to_completion(c.handle_ad_click(c.ads[static_cast<std::size_t>(j) % c.ads.size()]));
            ++tally_.ad_clicks;
        }
        expect(!c.sync_proxy_singbox.is_running(), "the temporary core outlived its sync");
        expect(!c.api_client.proxy_url().has_value(), "the client kept the temporary proxy");
        if (c.connection_state != ConnectionState::DISCONNECTED) disconnect();
        // Answers a closed kept-alive connection left unused must not reach the next sync.
        harness_.service.clear_responses();
        serve_rule_sets();
        clear_records();
    }

    void latency_run() {
        AppController& c = *controller_;
        run_to_completion(c.test_latency());
        long measured = 0;
        for (const NodeRecord& node : c.nodes) measured += node.latency_ms.value_or(-1) > 0;
        expect(measured > 0, "a latency run measured nothing");
        ++tally_.latency_runs;
    }

    // Counts `count` proxy-request lines on one connection, in bursts the rate limits let through; returns
    // how many were handed to the core.
    long count_requests(long count) {
        if (count <= 0) return 0;
        long handed = 0;
        AppController& c = *controller_;
        run_to_completion(c.connect_selected());
        if (c.connection_state != ConnectionState::CONNECTED) {
            tally_.surprise("no connection to count on");
            disconnect();
            return count;
        }
        constexpr long BURST = 100;  // below the per-second limit
        static_assert(BURST <= TRAFFIC_RATE_SECOND_LIMIT);
        while (count > 0 && !g_stop) {
            const long lines = std::min(count, BURST);
            if (c.state.personal_usage_count + lines > PERSONAL_DAILY_REQUEST_LIMIT) {
                // The next usage day begins: the daily quota starts again.
                harness_.clock.advance(24h);
                c.refresh_traffic_limits();
                ++tally_.usage_days;
            }
            const qint64 before = c.state.personal_usage_count;
            burst(CoreBursts::proxy_lines(static_cast<int>(lines)));
            handed += lines;
            const bool counted = ControllerHarness::wait_until(
                [&c, before, lines] { return c.state.personal_usage_count >= before + lines; }, 10000);
            if (!counted || c.connection_state != ConnectionState::CONNECTED) {
                tally_.surprise("proxy requests were not counted");
                break;
            }
            tally_.counted += lines;
            count -= lines;
            // Past the minute window, so neither rate limit is reached.
            harness_.clock.advance(61s);
        }
        disconnect();
        clear_records();
        return handed;
    }

    // One of every kind of work the run does, outside its counts, at the head of the first tenth: what the
    // program makes once and keeps (the system proxy resolver's thread, the files of the first
    // synchronisation through the temporary core) is then in the second sample even when a short run's first
    // tenth holds fewer than ten of a kind, so the growth from it shows only what the work leaves behind.
    void warm_up() {
        if (counts_.connects > 0) {
            for (const long i : {0L, 1L, 2L, 3L, 4L, 5L, 6L, 7L, 8L, 9L, 11L, 13L, 17L, 23L})
                connect_cycle(i);
        }
        if (counts_.syncs > 0) {
            for (long j = 0; j < 10; ++j) sync(j);
        }
        if (counts_.latency_runs > 0) latency_run();
        if (counts_.requests > 0) count_requests(100);
    }

    // Lets queued work finish (readers, detached tasks, deferred deletions) before a sample, and retires
    // the idle pooled threads (each with its event descriptor), which come and go with the load, so that what
    // remains is what the work left behind.
    static void settle() {
        ControllerHarness::wait_until([] { return false; }, 200);
        flush_deferred_deletes();
        QThreadPool::globalInstance()->waitForDone(5000);
        detail::blocking_pool().waitForDone(5000);
    }

private:
    void disconnect() {
        AppController& c = *controller_;
        run_to_completion(c.disconnect());
        expect(c.connection_state == ConnectionState::DISCONNECTED, "a disconnect did not disconnect");
        expect(!c.singbox.is_running(), "the core outlived its disconnect");
    }

    void expect(bool condition, const char* what) {
        if (!condition) tally_.surprise(what);
    }

    // Read by each core at its launch; only changed while no launch is on its way.
    static void set_script(const char* script) { qputenv("FAKE_SINGBOX_SCRIPT", script); }

    void serve_rule_sets() {
        ScriptedResponse rules;
        rules.content_type = "application/octet-stream";
        rules.body = QByteArray(4096, 'r');
        harness_.service.set_response("/rules/geosite-cn.srs", rules);
        harness_.service.set_response("/rules/geoip-cn.srs", rules);
    }

    // The records the stand-ins keep of every request and launch; they are the rig's, not the program's.
    void clear_records() {
        harness_.service.clear_requests();
        harness_.platform.started_children.clear();
        harness_.platform.served_pipe_names.clear();
        harness_.platform.notifications_shown.clear();
        harness_.platform.handed_over.clear();
        harness_.platform.opened_urls.clear();
    }

    // Hands the running core lines to print, as the core bursts of the controller tests do, without their
    // launch records (which stop at a thousand launches).
    void burst(const QStringList& lines) { CoreBursts::burst_to(burst_path_, lines); }

    const Counts counts_;
    ControllerHarness harness_;
    QString pipe_root_;
    QString burst_path_;
    std::unique_ptr<ScopedEnv> pipe_env_;
    std::unique_ptr<ScopedEnv> burst_env_;
    std::vector<std::unique_ptr<OpenPort>> open_ports_;
    StalledListener silent_;
    std::unique_ptr<AppController> controller_;
    Tally tally_;
};

// ---- Report --------------------------------------------------------------------------------------------

struct Done {
    long connects = 0;
    long syncs = 0;
    long latency_runs = 0;
    long requests = 0;
};

void print_header() {
    std::printf("%-6s %8s %6s %8s %9s %9s %9s %5s %8s %9s %8s %6s %9s\n", "tenth", "connects", "syncs",
                "latency", "requests", "rss_kib", "heap_kib", "fds", "threads", "children", "zombies",
                "files", "elapsed_s");
}

void print_row(const char* label, const Done& done, const Sample& s, double elapsed) {
    std::printf("%-6s %8ld %6ld %8ld %9ld %9ld %9ld %5ld %8ld %9ld %8ld %6ld %9.1f\n", label, done.connects,
                done.syncs, done.latency_runs, done.requests, s.rss_kib, s.heap_kib, s.fds, s.threads,
                s.children, s.zombies, s.files, elapsed);
    std::fflush(stdout);
}

std::string signed_number(long value) {
    return (value > 0 ? "+" : "") + std::to_string(value);
}

// The share of `total` that ends with tenth `t` (1..10), so the ten shares add up exactly.
long share_end(long total, int t) {
    return total * t / 10;
}

}  // namespace

int main(int argc, char** argv) {
    const Counts counts = parse_counts(argc, argv);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // The stand-in's proxy may see a client leave early; that must not end this process.
    ::signal(SIGPIPE, SIG_IGN);
    ::signal(SIGINT, request_stop);
    ::signal(SIGTERM, request_stop);
    MossgateApplication app(argc, argv);

    std::printf("soak: %ld connects, %ld syncs, %ld latency runs over %d nodes, %ld counted requests\n",
                counts.connects, counts.syncs, counts.latency_runs, counts.nodes, counts.requests);
    int exit_code = 0;
    try {
        Soak soak(counts);
        QElapsedTimer clock;
        clock.start();
        std::vector<Sample> samples;
        Done done;
        print_header();
        Soak::settle();
        samples.push_back(take_sample(soak.root()));
        print_row("start", done, samples.back(), 0.0);
        soak.warm_up();
        for (int t = 1; t <= 10 && !g_stop; ++t) {
            for (; !g_stop && done.connects < share_end(counts.connects, t); ++done.connects)
                soak.connect_cycle(done.connects);
            for (; !g_stop && done.syncs < share_end(counts.syncs, t); ++done.syncs) soak.sync(done.syncs);
            for (; !g_stop && done.latency_runs < share_end(counts.latency_runs, t); ++done.latency_runs)
                soak.latency_run();
            if (!g_stop) done.requests += soak.count_requests(share_end(counts.requests, t) - done.requests);
            if (g_stop) break;
            Soak::settle();
            samples.push_back(take_sample(soak.root()));
            const std::string label = std::to_string(t) + "/10";
            print_row(label.c_str(), done, samples.back(), static_cast<double>(clock.elapsed()) / 1000.0);
            if (counts.show_fds) print_fds(label.c_str());
        }
        if (g_stop || samples.size() < 3) {
            std::printf("stopped before the last tenth\n");
            return 1;
        }

        const Sample& first = samples[1];
        const Sample& last = samples.back();
        const double rss_percent =
            first.rss_kib > 0 ? 100.0 * static_cast<double>(last.rss_kib - first.rss_kib) / first.rss_kib
                              : 0.0;
        std::printf(
            "growth 1/10 -> 10/10: rss %s KiB (%+.1f%%), heap %s KiB, fds %s, threads %s, children %s, "
            "zombies %s, files %s\n",
            signed_number(last.rss_kib - first.rss_kib).c_str(), rss_percent,
            signed_number(last.heap_kib - first.heap_kib).c_str(),
            signed_number(last.fds - first.fds).c_str(), signed_number(last.threads - first.threads).c_str(),
            signed_number(last.children - first.children).c_str(),
            signed_number(last.zombies - first.zombies).c_str(),
            signed_number(last.files - first.files).c_str());

        const Tally& tally = soak.tally();
        std::printf(
            "work: %ld connected (%ld cores died while connected), %ld failed starts; syncs %ld direct, "
            "%ld through the temporary core, %ld while connected, %ld failed as meant; %ld ad clicks; %ld "
            "latency runs; "
            "%ld requests counted over %ld usage days (a warm-up round of each kind included); %ld "
            "surprises\n",
            tally.connected, tally.core_deaths, tally.failed_starts, tally.syncs_direct,
            tally.syncs_through_core, tally.syncs_connected, tally.syncs_failed, tally.ad_clicks,
            tally.latency_runs, tally.counted, tally.usage_days + 1, tally.surprise_count);
        for (const std::string& surprise : tally.surprises) std::printf("  surprise: %s\n", surprise.c_str());
        if (tally.surprise_count > 0) exit_code = 1;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "soak: %s\n", error.what());
        exit_code = 2;
    }
    return exit_code;
}
