// Stand-in for the sing-box core in tests and benchmarks.
//
// Takes the core's command line ("run -c <config> -D <dir>"), reads the configuration to its end (the
// configuration pipe closes its end when done), optionally records what it received, and then follows the
// script named by FAKE_SINGBOX_SCRIPT:
// - ready (default): colour-coded log lines ending in "sing-box started", then runs until ended;
// - ready-exit: the readiness line, then fails like a start-up step after it (setting the system proxy) and
//   exits with 1;
// - ready-mixed: the readiness line as "TCP Server STARTED at ..." in mixed case, a colour code inside,
//   then runs;
// - lines:N: N numbered lines on stdout, then exits with 1;
// - error:TEXT: TEXT on stderr, then exits with 1 (before the configuration is even parsed);
// - raw-output: lines with every kind of line end, blank lines, a bad byte and a debug line, then exits;
// - leave-output:MS: the taken-TUN-name text on stderr, then exits with 1, leaving behind a process that
//   holds its output open for MS ms;
// - hang: prints nothing and runs until ended;
// - split-marker: a readiness marker cut in two by a line end, then runs;
// - tun-exists: fails as the kernel refuses a taken TUN interface name while a TUN inbound still uses the
//   name "Mossgate" (or no name); with any other name it starts normally;
// - proxy-log:N: ready, then N log lines of proxy connections through the "proxy" outbound;
// - chatty: ready, then numbered debug lines on stdout without end, about a hundred a millisecond;
// - bursts: ready, then whenever the file named by FAKE_SINGBOX_BURST_FILE appears, takes it away and prints
//   its lines on stdout as they stand (write it elsewhere and rename it into place); a line "@exit" ends the
//   core with 1 after the lines before it, "@ready" serves the inbounds and prints the readiness lines there,
//   "@close-output" closes both output streams for good while the core runs on; runs until ended;
// - bursts-unready: the same without the readiness at the start, so a burst decides when it comes.
// - config-gone: the configuration's name goes away while the program's pipe waits for this reader (as
//   another run's clean-up may take it): once a thread of the parent waits in the open of a pipe, the name
//   moves to FAKE_SINGBOX_MOVED_CONFIG (so a test can still reach the pipe), or is removed when that is not
//   set; the configuration is then opened as the core opens it, which fails as the core fails, with 1;
// - config-gone-hang: the same, but after its error line the core runs until ended.
// FAKE_SINGBOX_RECORD_DIR: write launch-<k>.argv (one argument a line) and launch-<k>.config (the bytes read)
// for the k-th launch into that folder.
// SIGTERM prints "sing-box stopping on SIGTERM" and exits with 0; FAKE_SINGBOX_IGNORE_TERM=1 ignores it, so
// only a kill ends the process.
// A "mixed" or "http" inbound listening on 127.0.0.1 is served as a real HTTP proxy (CONNECT and plain; a
// plain request's answer says "Connection: close" and its connection closes once that answer is written);
// FAKE_SINGBOX_ANY_PORT=1 serves it on a free port instead of the configured one, so that cores of tests
// running side by side do not collide.

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace {

std::mutex g_print_mutex;

const char* const INFO = "\x1b[36mINFO\x1b[0m";
const char* const FATAL = "\x1b[31mFATAL\x1b[0m";
// How the core reports a TUN interface name that is in use on this system.
const char* const TUN_NAME_TAKEN = "configure tun interface: device or resource busy";

void print_line(FILE* stream, const std::string& line) {
    std::lock_guard lock(g_print_mutex);
    std::fputs(line.c_str(), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
}

std::string read_all(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return {};
    }
    std::string data;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        data.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return data;
}

bool write_file(const std::string& path, const std::string& data, bool exclusive) {
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | (exclusive ? O_EXCL : 0), 0600);
    if (fd < 0) {
        return false;
    }
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n <= 0) {
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return done == data.size();
}

void record_launch(const std::string& dir, int argc, char** argv, const std::string& config) {
    std::string args;
    for (int i = 0; i < argc; ++i) {
        args += argv[i];
        args += '\n';
    }
    for (int k = 1; k < 1000; ++k) {
        const std::string base = dir + "/launch-" + std::to_string(k);
        if (write_file(base + ".argv", args, true)) {
            write_file(base + ".config", config, false);
            return;
        }
    }
}

// --- HTTP proxy -----------------------------------------------------------------------------------------

int connect_to(const std::string& host, const std::string& port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) {
        return -1;
    }
    int fd = -1;
    for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
        fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) {
            continue;
        }
        if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
            break;
        }
        ::close(fd);
        fd = -1;
    }
    ::freeaddrinfo(found);
    return fd;
}

bool send_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

std::string lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

// The head of an answer passed on to the client, told to close after it: the proxy asked the server to
// close its end after this answer, so a client that kept the connection for a second request would lose it.
std::string closing_answer_head(const std::string& head) {
    std::string result;
    std::size_t pos = 0;
    for (bool first = true;; first = false) {
        const auto next = head.find("\r\n", pos);
        if (next == std::string::npos || next == pos) {
            break;
        }
        const std::string line = head.substr(pos, next - pos);
        pos = next + 2;
        const std::string name = lower(line.substr(0, line.find(':')));
        if (!first && (name == "connection" || name == "keep-alive" || name == "proxy-connection")) {
            continue;
        }
        result += line + "\r\n";
    }
    return result + "Connection: close\r\n\r\n";
}

// Passes bytes both ways until both sides have closed. With `close_after_answer`, the head of the answer
// from `upstream` is held until it is whole and passed on as closing_answer_head() makes it; the client's
// side is shut only after the whole answer has been written.
void relay(int client, int upstream, bool close_after_answer) {
    bool client_open = true;
    bool upstream_open = true;
    std::string head;
    bool head_passed = !close_after_answer;
    char buffer[16384];
    while (client_open || upstream_open) {
        pollfd fds[2] = {{client, static_cast<short>(client_open ? POLLIN : 0), 0},
                         {upstream, static_cast<short>(upstream_open ? POLLIN : 0), 0}};
        if (::poll(fds, 2, 30000) <= 0) {
            return;
        }
        if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
            if (n <= 0) {
                client_open = false;
                ::shutdown(upstream, SHUT_WR);
            } else if (!send_all(upstream, buffer, static_cast<std::size_t>(n))) {
                return;
            }
        }
        if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
            continue;
        }
        const ssize_t n = ::recv(upstream, buffer, sizeof buffer, 0);
        if (n <= 0) {
            upstream_open = false;
            // An answer cut off inside its head goes on as it came.
            if (!head_passed && !send_all(client, head.data(), head.size())) {
                return;
            }
            head_passed = true;
            ::shutdown(client, SHUT_WR);
            continue;
        }
        std::string out(buffer, static_cast<std::size_t>(n));
        if (!head_passed) {
            head += out;
            out.clear();
            const auto end = head.find("\r\n\r\n");
            if (end != std::string::npos) {
                out = closing_answer_head(head.substr(0, end + 4)) + head.substr(end + 4);
                head_passed = true;
            } else if (head.size() >= 65536) {
                out.swap(head);
                head_passed = true;
            }
        }
        if (!send_all(client, out.data(), out.size())) {
            return;
        }
    }
}

bool split_host_port(const std::string& authority, const std::string& default_port, std::string& host,
                     std::string& port) {
    if (!authority.empty() && authority[0] == '[') {
        const auto close = authority.find(']');
        if (close == std::string::npos) {
            return false;
        }
        host = authority.substr(1, close - 1);
        port = close + 1 < authority.size() && authority[close + 1] == ':' ? authority.substr(close + 2)
                                                                           : default_port;
    } else {
        const auto colon = authority.rfind(':');
        host = authority.substr(0, colon);
        port = colon == std::string::npos ? default_port : authority.substr(colon + 1);
    }
    return !host.empty() && !port.empty();
}

void serve_client(int client) {
    std::string head;
    char buffer[4096];
    std::size_t header_end = std::string::npos;
    while (header_end == std::string::npos && head.size() < 65536) {
        const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
        if (n <= 0) {
            ::close(client);
            return;
        }
        head.append(buffer, static_cast<std::size_t>(n));
        header_end = head.find("\r\n\r\n");
    }
    const std::string bad_gateway =
        "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    if (header_end == std::string::npos) {
        send_all(client, bad_gateway.data(), bad_gateway.size());
        ::close(client);
        return;
    }
    const std::string rest = head.substr(header_end + 4);
    const auto line_end = head.find("\r\n");
    const std::string request_line = head.substr(0, line_end);
    const auto sp1 = request_line.find(' ');
    const auto sp2 = request_line.rfind(' ');
    if (sp1 == std::string::npos || sp2 == sp1) {
        send_all(client, bad_gateway.data(), bad_gateway.size());
        ::close(client);
        return;
    }
    const std::string method = request_line.substr(0, sp1);
    const std::string target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
    const std::string version = request_line.substr(sp2 + 1);

    std::string host;
    std::string port;
    std::string forward;
    if (method == "CONNECT") {
        if (!split_host_port(target, "443", host, port)) {
            send_all(client, bad_gateway.data(), bad_gateway.size());
            ::close(client);
            return;
        }
    } else {
        const std::string scheme = "http://";
        if (lower(target.substr(0, scheme.size())) != scheme) {
            send_all(client, bad_gateway.data(), bad_gateway.size());
            ::close(client);
            return;
        }
        const auto path_start = target.find('/', scheme.size());
        const std::string authority = target.substr(scheme.size(), path_start - scheme.size());
        const std::string path = path_start == std::string::npos ? "/" : target.substr(path_start);
        if (!split_host_port(authority, "80", host, port)) {
            send_all(client, bad_gateway.data(), bad_gateway.size());
            ::close(client);
            return;
        }
        // Origin-form request, one request per connection.
        forward = method + " " + path + " " + version + "\r\n";
        std::size_t pos = line_end + 2;
        while (pos < header_end) {
            const auto next = head.find("\r\n", pos);
            const std::string header = head.substr(pos, next - pos);
            pos = next + 2;
            const std::string name = lower(header.substr(0, header.find(':')));
            if (name == "proxy-connection" || name == "connection" || name == "keep-alive" ||
                name == "proxy-authorization") {
                continue;
            }
            forward += header + "\r\n";
        }
        forward += "Connection: close\r\n\r\n";
    }

    print_line(stdout, std::string(INFO) + "[0001] outbound/vless[proxy]: outbound connection to " + host +
                           ":" + port);
    const int upstream = connect_to(host, port);
    if (upstream < 0) {
        send_all(client, bad_gateway.data(), bad_gateway.size());
        ::close(client);
        return;
    }
    bool ok = true;
    if (method == "CONNECT") {
        const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
        ok = send_all(client, established.data(), established.size());
    } else {
        ok = send_all(upstream, forward.data(), forward.size());
    }
    if (ok && !rest.empty()) {
        ok = send_all(upstream, rest.data(), rest.size());
    }
    if (ok) {
        relay(client, upstream, method != "CONNECT");
    }
    ::close(upstream);
    ::close(client);
}

// Binds every local HTTP-capable inbound of the configuration; returns the "tcp server started" lines.
std::vector<std::string> start_proxies(const nlohmann::json& config) {
    std::vector<std::string> lines;
    if (!config.is_object() || !config.contains("inbounds") || !config["inbounds"].is_array()) {
        return lines;
    }
    for (const auto& inbound : config["inbounds"]) {
        if (!inbound.is_object()) {
            continue;
        }
        const std::string type = inbound.value("type", "");
        const std::string listen = inbound.value("listen", "");
        if ((type != "mixed" && type != "http") || listen != "127.0.0.1") {
            continue;
        }
        const char* any_port = std::getenv("FAKE_SINGBOX_ANY_PORT");
        const bool configured = (any_port == nullptr || std::string(any_port) != "1") &&
                                inbound.contains("listen_port") && inbound["listen_port"].is_number_integer();
        const int port = configured ? inbound["listen_port"].get<int>() : 0;
        const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        ::setsockopt(server, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(server, 64) != 0) {
            print_line(stderr, std::string(FATAL) + "[0000] start service: listen tcp 127.0.0.1:" +
                                   std::to_string(port) + ": " + std::strerror(errno));
            std::exit(1);
        }
        socklen_t length = sizeof address;
        ::getsockname(server, reinterpret_cast<sockaddr*>(&address), &length);
        std::thread([server] {
            for (;;) {
                const int client = ::accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
                if (client < 0) {
                    if (errno == EINTR || errno == ECONNABORTED) {
                        continue;
                    }
                    return;
                }
                std::thread(serve_client, client).detach();
            }
        }).detach();
        const std::string tag = inbound.value("tag", type);
        lines.push_back(std::string(INFO) + "[0000] inbound/" + type + "[" + tag +
                        "]: tcp server started at 127.0.0.1:" + std::to_string(ntohs(address.sin_port)));
    }
    return lines;
}

bool tun_name_taken(const nlohmann::json& config) {
    if (!config.is_object() || !config.contains("inbounds") || !config["inbounds"].is_array()) {
        return false;
    }
    for (const auto& inbound : config["inbounds"]) {
        if (inbound.is_object() && inbound.value("type", "") == "tun" &&
            inbound.value("interface_name", "Mossgate") == "Mossgate") {
            return true;
        }
    }
    return false;
}

void announce_ready(const nlohmann::json& config, bool mixed_case);

// Writes `text` to standard output as it stands.
void print_raw(const std::string& text) {
    if (text.empty()) {
        return;
    }
    std::lock_guard lock(g_print_mutex);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// Prints the content of every burst file that appears at `path`, forever. Plain lines go out as they stand,
// all at once; the lines "@ready", "@close-output" and "@exit" act where they stand.
[[noreturn]] void print_bursts(const std::string& path, const nlohmann::json& config) {
    const std::string taken = path + ".taken";
    for (;;) {
        if (::rename(path.c_str(), taken.c_str()) != 0) {
            ::usleep(2000);
            continue;
        }
        const std::string content = read_all(taken);
        ::unlink(taken.c_str());
        std::string plain;
        std::size_t pos = 0;
        while (pos < content.size()) {
            const std::size_t end = content.find('\n', pos);
            const std::size_t next = end == std::string::npos ? content.size() : end + 1;
            const std::string line = content.substr(pos, next - pos);
            pos = next;
            if (line != "@ready\n" && line != "@close-output\n" && line != "@exit\n") {
                plain += line;
                continue;
            }
            print_raw(plain);
            plain.clear();
            if (line == "@exit\n") {
                std::_Exit(1);
            }
            if (line == "@ready\n") {
                announce_ready(config, false);
            } else {
                // Both streams closed for good, the process running on: writes go nowhere from now on.
                std::lock_guard lock(g_print_mutex);
                std::fflush(stdout);
                std::fflush(stderr);
                const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
                ::dup2(null, STDOUT_FILENO);
                ::dup2(null, STDERR_FILENO);
                ::close(null);
            }
        }
        print_raw(plain);
    }
}

[[noreturn]] void run_forever() {
    for (;;) {
        ::pause();
    }
}

void announce_ready(const nlohmann::json& config, bool mixed_case) {
    for (const std::string& line : start_proxies(config)) {
        print_line(stdout, line);
    }
    if (mixed_case) {
        print_line(stdout,
                   std::string(INFO) +
                       "[0000] inbound/mixed[in]: \x1b[1mTCP Server\x1b[0m STARTED at 127.0.0.1:1080");
    } else {
        print_line(stdout, std::string(INFO) + "[0000] sing-box started (0.001s)");
    }
}

// Says goodbye the way a core that cleans up would, so a test can tell a graceful stop from a kill.
void on_terminate(int) {
    static const char line[] = "\x1b[36mINFO\x1b[0m[0009] sing-box stopping on SIGTERM\n";
    [[maybe_unused]] const ssize_t written = ::write(STDOUT_FILENO, line, sizeof line - 1);
    ::_exit(0);
}

}  // namespace

namespace {

// Whether a thread of the parent waits in the open of a pipe for its other end.
bool parent_waits_for_a_reader() {
    const std::string tasks = "/proc/" + std::to_string(::getppid()) + "/task";
    DIR* dir = ::opendir(tasks.c_str());
    if (dir == nullptr) return false;
    bool waiting = false;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        const int fd = ::open((tasks + "/" + entry->d_name + "/wchan").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        char channel[64] = {};
        const ssize_t n = ::read(fd, channel, sizeof channel - 1);
        ::close(fd);
        if (n > 0 && std::string(channel, static_cast<std::size_t>(n)) == "wait_for_partner") waiting = true;
    }
    ::closedir(dir);
    return waiting;
}

// Once the parent's pipe waits for this reader (for 30 s at most: a stand-in never hangs a test), moves the
// configuration's name to FAKE_SINGBOX_MOVED_CONFIG, or removes it.
void take_the_name_away(const std::string& config_path) {
    for (int round = 0; round < 30'000 && !parent_waits_for_a_reader(); ++round) ::usleep(1000);
    const char* moved = std::getenv("FAKE_SINGBOX_MOVED_CONFIG");
    if (moved != nullptr && *moved != '\0') {
        ::rename(config_path.c_str(), moved);
    } else {
        ::unlink(config_path.c_str());
    }
}

// Whether something stands at the configuration's name; errno tells why not. Looked at without opening it,
// which would take the pipe's content.
bool config_readable(const std::string& path) {
    struct stat info{};
    return ::stat(path.c_str(), &info) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string config_path;
    std::string dir;
    if (argc < 2 || std::string(argv[1]) != "run") {
        print_line(stderr, "usage: sing-box run -c <config> -D <directory>");
        return 2;
    }
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "-c") {
            config_path = argv[i + 1];
        } else if (flag == "-D") {
            dir = argv[i + 1];
        }
    }
    if (const char* ignore = std::getenv("FAKE_SINGBOX_IGNORE_TERM");
        ignore != nullptr && std::string(ignore) == "1") {
        ::signal(SIGTERM, SIG_IGN);
    } else {
        ::signal(SIGTERM, on_terminate);
    }
    ::signal(SIGPIPE, SIG_IGN);

    const char* script_env = std::getenv("FAKE_SINGBOX_SCRIPT");
    const std::string script = script_env != nullptr && *script_env != '\0' ? script_env : "ready";
    const auto colon = script.find(':');
    const std::string name = script.substr(0, colon);
    const std::string argument = colon == std::string::npos ? "" : script.substr(colon + 1);
    if (name == "config-gone" || name == "config-gone-hang") {
        take_the_name_away(config_path);
        if (!config_readable(config_path)) {
            print_line(stderr, std::string(FATAL) + "[0000] read config at " + config_path + ": open " +
                                   config_path + ": " + std::strerror(errno));
            if (name == "config-gone") return 1;
            run_forever();
        }
    }

    const std::string config_text = read_all(config_path);
    if (const char* record = std::getenv("FAKE_SINGBOX_RECORD_DIR"); record != nullptr && *record != '\0') {
        record_launch(record, argc, argv, config_text);
    }
    if (name == "error") {
        print_line(stderr, argument);
        return 1;
    }

    const nlohmann::json config = nlohmann::json::parse(config_text, nullptr, false);
    if (config.is_discarded()) {
        print_line(stderr, std::string(FATAL) + "[0000] decode config at " + config_path + ": invalid JSON");
        return 1;
    }

    if (name == "ready") {
        announce_ready(config, false);
        run_forever();
    }
    if (name == "ready-exit") {
        announce_ready(config, false);
        print_line(stderr, std::string(FATAL) +
                               "[0000] start service: set system proxy: unsupported desktop "
                               "environment");
        return 1;
    }
    if (name == "ready-mixed") {
        announce_ready(config, true);
        run_forever();
    }
    if (name == "lines") {
        const int count = std::atoi(argument.c_str());
        for (int i = 1; i <= count; ++i) {
            print_line(stdout, "line " + std::to_string(i));
        }
        return 1;
    }
    if (name == "raw-output") {
        static const char raw[] = "first\r\nsecond\rthird\n   \n\n\xff bad\nrouter: DEBUG lookup\n";
        [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, raw, sizeof raw - 1);
        return 1;
    }
    if (name == "leave-output") {
        print_line(stderr, TUN_NAME_TAKEN);
        if (::fork() == 0) {
            ::usleep(static_cast<useconds_t>(std::atoi(argument.c_str())) * 1000);
            ::_exit(0);
        }
        return 1;
    }
    if (name == "hang") {
        run_forever();
    }
    if (name == "split-marker") {
        print_line(stdout, "sing-box sta");
        print_line(stdout, "rted");
        run_forever();
    }
    if (name == "tun-exists") {
        if (tun_name_taken(config)) {
            print_line(stderr, std::string(FATAL) +
                                   "[0000] start service: start inbound/tun[tun-in]: " + TUN_NAME_TAKEN);
            return 1;
        }
        announce_ready(config, false);
        run_forever();
    }
    if (name == "proxy-log") {
        announce_ready(config, false);
        const int count = std::atoi(argument.c_str());
        for (int i = 1; i <= count; ++i) {
            print_line(stdout, std::string(INFO) +
                                   "[0002] outbound/vless[proxy]: outbound connection to example" +
                                   std::to_string(i) + ".com:443");
        }
        run_forever();
    }
    if (name == "bursts" || name == "bursts-unready") {
        const char* burst_file = std::getenv("FAKE_SINGBOX_BURST_FILE");
        if (name == "bursts") {
            announce_ready(config, false);
        }
        if (burst_file == nullptr || *burst_file == '\0') {
            run_forever();
        }
        print_bursts(burst_file, config);
    }
    if (name == "chatty") {
        announce_ready(config, false);
        for (long i = 1;; ++i) {
            print_line(stdout, "router: debug chatter " + std::to_string(i));
            if (i % 100 == 0) {
                ::usleep(1000);
            }
        }
    }
    print_line(stderr, "unknown FAKE_SINGBOX_SCRIPT: " + script);
    return 2;
}
