// A stand-in for the speed-test tool. It records its arguments and working folder in "fake_cfst_args.txt",
// then follows "fake_cfst_script.txt" from its working folder, one command a line:
//   line TEXT     prints TEXT and a line feed
//   err TEXT      prints TEXT and a line feed on standard error
//   raw TEXT      prints TEXT with the escapes \r \n \\ and \xHH, nothing added
//   bar A|B|C     prints progress updates the way a progress-bar library does: on a terminal each one after
//                 a CR and an erase-line sequence, in colour; elsewhere glued together; then a line feed
//   result TEXT   writes "result.csv" with TEXT (escapes as for raw)
//   ignore_term   ignores the polite termination request from now on
//   await NAME    waits until a file NAME appears in the working folder (the test creates it)
//   hang          waits until it is ended from outside
//   exit CODE     ends with CODE (the end of the script ends with 0)
// Without that script it runs the demo's scan over "ip.txt" in its working folder: each line an address and,
// after a blank, the data-centre code to report for it ("#" starts a comment). It announces a latency and a
// download stage with the tool's own phrases, each followed by progress updates FAKE_CFST_STEP_MS apart
// (default 300, so that a person sees the stages), writes "result.csv" with a row for every address, names
// it and ends with 0. Without "ip.txt" it says so and ends with 1.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>
#ifdef _WIN32
#include <io.h>
#define STANDARD_OUTPUT_IS_TERMINAL() (_isatty(_fileno(stdout)) != 0)
#else
#include <unistd.h>
#define STANDARD_OUTPUT_IS_TERMINAL() (isatty(STDOUT_FILENO) != 0)
#endif

namespace {

std::string unescape(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 >= text.size()) {
            out += text[i];
            continue;
        }
        const char kind = text[++i];
        if (kind == 'r') {
            out += '\r';
        } else if (kind == 'n') {
            out += '\n';
        } else if (kind == 'x' && i + 2 < text.size()) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += kind;
        }
    }
    return out;
}

void write_out(const std::string& bytes) {
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    std::fflush(stdout);
}

// Progress updates separated by CR alone, as a progress bar redraws itself, then a line feed.
void progress(std::size_t total, std::chrono::milliseconds step) {
    for (std::size_t done = 1; done <= total; ++done) {
        std::this_thread::sleep_for(step);
        write_out("\r" + std::to_string(done) + " / " + std::to_string(total));
    }
    write_out("\n");
}

int demo_scan(const std::filesystem::path& folder) {
    std::ifstream list(folder / "ip.txt", std::ios::binary);
    if (!list) {
        write_out("ip.txt not found in " + folder.string() + "\n");
        return 1;
    }
    std::vector<std::pair<std::string, std::string>> addresses;  // address, data-centre code
    std::string row;
    while (std::getline(list, row)) {
        row = row.substr(0, row.find('#'));
        std::istringstream words(row);
        std::string address;
        std::string colo = "N/A";
        if (!(words >> address)) continue;
        words >> colo;
        addresses.emplace_back(address, colo);
    }
    const char* step_text = std::getenv("FAKE_CFST_STEP_MS");
    const std::chrono::milliseconds step(step_text != nullptr ? std::atoi(step_text) : 300);
    const std::string count = std::to_string(addresses.size());

    write_out("Demo speed test: " + count + " addresses from ip.txt\n");
    write_out("开始延迟测速 (" + count + ")\n");
    progress(addresses.size(), step);
    write_out("开始下载测速 (" + count + ")\n");
    progress(addresses.size(), step);
    {
        std::ofstream result(folder / "result.csv", std::ios::binary);
        result << "IP,sent,received,loss,latency,speed,colo\r\n";
        for (std::size_t i = 0; i < addresses.size(); ++i) {
            result << addresses[i].first << ",4,4,0.00," << 20 + 3 * i << ".00," << 40 - 2 * i << ".00,"
                   << addresses[i].second << "\r\n";
        }
    }
    write_out("完整测速结果已写入 result.csv\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::filesystem::path folder = std::filesystem::current_path();
    {
        std::ofstream record(folder / "fake_cfst_args.txt", std::ios::binary);
        record << folder.string() << '\n';
        for (int i = 1; i < argc; ++i) record << argv[i] << '\n';
    }
    std::ifstream script(folder / "fake_cfst_script.txt", std::ios::binary);
    if (!script) return demo_scan(folder);
    std::string command;
    while (std::getline(script, command)) {
        const std::size_t space = command.find(' ');
        const std::string verb = command.substr(0, space);
        const std::string argument = space == std::string::npos ? std::string() : command.substr(space + 1);
        if (verb == "line") {
            write_out(argument + "\n");
        } else if (verb == "err") {
            std::fputs((argument + "\n").c_str(), stderr);
            std::fflush(stderr);
        } else if (verb == "raw") {
            write_out(unescape(argument));
        } else if (verb == "bar") {
            const bool terminal = STANDARD_OUTPUT_IS_TERMINAL();
            std::size_t start = 0;
            for (;;) {
                const std::size_t bar = argument.find('|', start);
                const std::string update = argument.substr(start, bar - start);
                write_out(terminal ? "\r\x1b[2K\x1b[32m" + update + "\x1b[0m" : update);
                if (bar == std::string::npos) break;
                start = bar + 1;
            }
            write_out("\n");
        } else if (verb == "result") {
            std::ofstream result(folder / "result.csv", std::ios::binary);
            result << unescape(argument);
        } else if (verb == "ignore_term") {
            std::signal(SIGTERM, SIG_IGN);
        } else if (verb == "await") {
            while (!std::filesystem::exists(folder / argument)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        } else if (verb == "hang") {
            for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
        } else if (verb == "exit") {
            return std::atoi(argument.c_str());
        }
    }
    return 0;
}
