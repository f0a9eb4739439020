#include "mossgate/services/local_preferred_service.h"

#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>
#include <array>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "mossgate/base/logger.h"
#include "mossgate/constants.h"
#include "mossgate/platform/address_policy.h"
#include "mossgate/platform/platform.h"
#include "mossgate/text_utils.h"
#include "mossgate/time_utils.h"

namespace mossgate {

namespace {

const Logger& logger() {
    static const Logger logger = get_logger("mossgate.services.local_preferred_service");
    return logger;
}

QHash<QString, QString> build_colo_country_map() {
    const std::vector<std::pair<const char*, QStringList>> by_country = {
        {"HK", {"HKG"}},
        {"TW", {"TPE", "KHH"}},
        {"JP", {"NRT", "HND", "KIX"}},
        {"SG", {"SIN"}},
        {"KR", {"ICN", "GMP"}},
        {"DE", {"FRA", "MUC", "BER", "DUS", "HAM"}},
        {"GB", {"LHR", "LGW", "MAN", "EDI"}},
        {"NL", {"AMS"}},
        {"FR", {"CDG", "MRS", "ORY"}},
        {"CA", {"YYZ", "YVR", "YUL"}},
        {"AU", {"SYD", "MEL", "BNE", "PER"}},
        {"IN", {"BOM", "DEL", "BLR", "MAA", "HYD"}},
        {"RU", {"SVO", "DME", "LED"}},
        {"BR", {"GRU", "GIG"}},
        {"TR", {"IST", "SAW"}},
        {"AE", {"DXB", "AUH"}},
        {"MY", {"KUL", "PEN"}},
        {"TH", {"BKK", "DMK"}},
        {"VN", {"SGN", "HAN", "DAD"}},
        {"ID", {"CGK", "DPS", "SUB"}},
        {"PH", {"MNL", "CEB"}},
        {"ES", {"MAD", "BCN"}},
        {"IT", {"MXP", "FCO"}},
        {"SE", {"ARN"}},
        {"CH", {"ZRH", "GVA"}},
        {"CN", {"PEK", "PVG", "CAN", "SZX"}},
        {"GR", {"ATH"}},
        {"BE", {"BRU"}},
        {"HU", {"BUD"}},
        {"DK", {"CPH"}},
        {"IE", {"DUB"}},
        {"FI", {"HEL"}},
        {"PT", {"LIS"}},
        {"NO", {"OSL"}},
        {"CZ", {"PRG"}},
        {"AT", {"VIE"}},
        {"PL", {"WAW"}},
        {"RO", {"OTP"}},
        {"BG", {"SOF"}},
        {"RS", {"BEG"}},
        {"HR", {"ZAG"}},
        {"LU", {"LUX"}},
        {"IS", {"KEF"}},
        {"ZA", {"JNB", "CPT"}},
        {"EG", {"CAI"}},
        {"KE", {"NBO"}},
        {"NG", {"LOS"}},
        {"GH", {"ACC"}},
        {"MA", {"CMN"}},
        {"TN", {"TUN"}},
        {"IL", {"TLV"}},
        {"QA", {"DOH"}},
        {"KW", {"KWI"}},
        {"BH", {"BAH"}},
        {"OM", {"MCT"}},
        {"SA", {"JED", "RUH"}},
        {"JO", {"AMM"}},
        {"LB", {"BEY"}},
        {"MX", {"MEX", "QRO"}},
        {"AR", {"EZE"}},
        {"CL", {"SCL"}},
        {"CO", {"BOG"}},
        {"PE", {"LIM"}},
        {"EC", {"UIO", "GYE"}},
        {"PA", {"PTY"}},
        {"CR", {"SJO"}},
        {"GT", {"GUA"}},
        {"UA", {"KBP"}},
        {"AM", {"EVN"}},
        {"GE", {"TBS"}},
        {"AZ", {"GYD"}},
        {"KZ", {"ALA"}},
        {"UZ", {"TAS"}},
        {"BD", {"DAC"}},
        {"LK", {"CMB"}},
        {"NP", {"KTM"}},
        {"PK", {"KHI", "ISB", "LHE"}},
        {"MV", {"MLE"}},
        {"KH", {"PNH"}},
        {"LA", {"VTE"}},
        {"MM", {"RGN"}},
        {"MO", {"MFM"}},
        {"NZ", {"AKL", "CHC"}},
    };
    QHash<QString, QString> map;
    for (const auto& [country, codes] : by_country) {
        for (const QString& code : codes) map.insert(code, QString::fromLatin1(country));
    }
    return map;
}

bool is_cancellation(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const OperationCancelled&) {
        return true;
    } catch (...) {
        return false;
    }
}

// How long a killed tool is waited for before it is given up on.
constexpr std::chrono::seconds KILL_WAIT{5};
// Far above what the speed-test tool writes for any address list.
constexpr qint64 MAX_RESULT_FILE_BYTES = 64LL * 1024 * 1024;

// Asks the tool to end and kills it when it has not within `grace`; blocks the calling thread.
void stop_child_blocking(platform::Platform::ChildProcess& child, std::chrono::milliseconds grace) {
    if (child.has_exited()) return;
    child.terminate();
    if (child.wait_for_exit(grace)) return;
    child.kill();
    if (!child.wait_for_exit(KILL_WAIT)) logger()->warn("Speed-test tool did not exit after kill");
}

// Announces on the loop thread what the threads that follow the tool have seen.
class ToolEvents : public QObject {
    Q_OBJECT
signals:
    void output_arrived();  // more output, or its end
    void exited();
};

// How many bytes at the end of `bytes` begin a UTF-8 character that is not complete yet (0 to 3).
qsizetype open_utf8_tail(QByteArrayView bytes) {
    for (qsizetype back = 1; back <= std::min<qsizetype>(3, bytes.size()); ++back) {
        const auto byte = static_cast<unsigned char>(bytes[bytes.size() - back]);
        if ((byte & 0xC0) == 0x80) continue;  // a continuation byte
        const qsizetype length = byte >= 0xC2 && byte <= 0xDF   ? 2
                                 : byte >= 0xE0 && byte <= 0xEF ? 3
                                 : byte >= 0xF0 && byte <= 0xF4 ? 4
                                                                : 1;
        return length > back ? back : 0;
    }
    return 0;
}

// Whether `bytes` (a lead byte and the continuation bytes after it, fewer than a whole character) can begin a
// well-formed UTF-8 character: the second byte's range depends on the lead, which rules out too long forms,
// surrogates and values beyond U+10FFFF.
bool begins_utf8_character(QByteArrayView bytes) {
    if (bytes.size() < 2) return true;
    const auto lead = static_cast<unsigned char>(bytes[0]);
    const auto second = static_cast<unsigned char>(bytes[1]);
    const unsigned char low = lead == 0xE0 ? 0xA0 : lead == 0xF0 ? 0x90 : 0x80;
    const unsigned char high = lead == 0xED ? 0x9F : lead == 0xF4 ? 0x8F : 0xBF;
    return second >= low && second <= high;
}

// Decodes one line, giving every byte the encoding cannot read as U+FFFD. Two kinds of decoder need help:
// ICU's drop a sequence left open at the end even when stateless, so a line feed (a character of its own in
// every candidate encoding) closes the line and is taken off again; and the GBK tables turn bytes such as
// 0xFF into private-use characters, which a line that is not UTF-8 never holds for real.
QString decode_line(QStringDecoder& decoder, const QByteArray& raw) {
    QString text = decoder.decode(raw + '\n');
    if (text.endsWith(QLatin1Char('\n'))) text.chop(1);
    for (QChar& c : text) {
        if (c.category() == QChar::Other_PrivateUse) c = QChar::ReplacementCharacter;
    }
    return text;
}

// CSV rows: comma-separated cells, double quotes around a cell (a doubled quote inside stands for one, line
// breaks inside belong to the cell), rows ending at CR, LF or CR LF; an empty line is a row without cells.
QList<QStringList> read_csv_rows(const QString& text) {
    enum class State { StartRecord, StartField, InField, InQuoted, QuoteInQuoted };
    QList<QStringList> rows;
    QStringList row;
    QString cell;
    State state = State::StartRecord;
    const qsizetype size = text.size();
    const auto end_row = [&](qsizetype& i) {
        row.append(cell);
        cell.clear();
        rows.append(row);
        row.clear();
        if (text[i] == QLatin1Char('\r') && i + 1 < size && text[i + 1] == QLatin1Char('\n')) ++i;
        state = State::StartRecord;
    };
    for (qsizetype i = 0; i < size; ++i) {
        const QChar c = text[i];
        const bool line_end = c == QLatin1Char('\r') || c == QLatin1Char('\n');
        if (state == State::StartRecord) {
            if (line_end) {
                rows.append(QStringList());
                if (c == QLatin1Char('\r') && i + 1 < size && text[i + 1] == QLatin1Char('\n')) ++i;
                continue;
            }
            state = State::StartField;
        }
        if (state == State::InQuoted) {
            if (c == QLatin1Char('"')) {
                state = State::QuoteInQuoted;
            } else {
                cell += c;
            }
        } else if (c == QLatin1Char('"') && state == State::StartField) {
            state = State::InQuoted;
        } else if (c == QLatin1Char('"') && state == State::QuoteInQuoted) {
            cell += c;  // a doubled quote inside quotes
            state = State::InQuoted;
        } else if (c == QLatin1Char(',')) {
            row.append(cell);
            cell.clear();
            state = State::StartField;
        } else if (line_end) {
            end_row(i);
        } else {
            cell += c;  // also text after a closing quote, and a quote inside an unquoted cell
            state = State::InField;
        }
    }
    if (state != State::StartRecord) {
        row.append(cell);
        rows.append(row);
    }
    return rows;
}

}  // namespace

const QSet<QString> HK_COLO_CODES = {QStringLiteral("HKG")};

const QSet<QString> US_COLO_CODES = {"ABQ", "ANC", "ATL", "AUS", "BGR", "BNA", "BOS", "BUF", "CLE", "CLT",
                                     "CMH", "DEN", "DFW", "DTW", "EWR", "FSD", "HNL", "IAD", "IAH", "IND",
                                     "JAX", "LAS", "LAX", "MCI", "MEM", "MIA", "MSP", "OKC", "OMA", "ORD",
                                     "ORF", "PDX", "PHL", "PHX", "PIT", "RDU", "RIC", "SAN", "SAT", "SEA",
                                     "SFO", "SJC", "SLC", "SMF", "STL", "TLH", "TPA"};

const QHash<QString, QString> COLO_COUNTRY_MAP = build_colo_country_map();

// ---- Output lines
// -------------------------------------------------------------------------------------------

std::optional<QByteArray> OutputLineCutter::next_line() {
    const qsizetype lf = buffer_.indexOf('\n');
    const qsizetype cr = buffer_.indexOf('\r');
    if (lf < 0 && cr < 0) {
        if (buffer_.size() <= LONG_LINE_LIMIT) return std::nullopt;
        // The bytes of a character that is still arriving stay for the next line, so no line ends inside one.
        QByteArray line = buffer_.left(buffer_.size() - open_utf8_tail(buffer_));
        buffer_.remove(0, line.size());
        return line;
    }
    const qsizetype end = lf < 0 ? cr : (cr < 0 ? lf : std::min(lf, cr));
    QByteArray line = buffer_.left(end);
    qsizetype next = end + 1;
    while (next < buffer_.size() && (buffer_[next] == '\r' || buffer_[next] == '\n')) ++next;
    buffer_.remove(0, next);
    return line;
}

QByteArray OutputLineCutter::take_rest() {
    return std::exchange(buffer_, QByteArray());
}

// ---- The tool run
// -------------------------------------------------------------------------------------------

// The started tool, followed by two threads of its own: one reads its output ahead into a bounded buffer, the
// other waits for its exit. They reach the loop thread only through queued signals of `events_`, and stop
// using it once the tool is let go; what is still posted then goes with the object. A tool that still runs
// when the object goes is stopped then: it never outlives its owner.
class LocalPreferredService::RunningTool {
public:
    RunningTool(std::unique_ptr<platform::Platform::ChildProcess> child, std::chrono::milliseconds grace)
        : grace_(grace),
          child_(std::move(child)),
          shared_(std::make_shared<Shared>()),
          events_(std::make_unique<ToolEvents>()) {
        shared_->events = events_.get();
        try {
            std::thread(read_ahead, shared_, child_->standard_output()).detach();
            std::thread(watch_exit, shared_, child_).detach();
        } catch (...) {
            // Without its watchers nobody would stop the tool.
            child_->kill();
            child_->wait_for_exit(std::chrono::seconds(5));
            throw;
        }
    }

    ~RunningTool() {
        stop_child_blocking(*child_, grace_);
        {
            const std::lock_guard lock(shared_->mutex);
            shared_->events = nullptr;
            shared_->released = true;
        }
        shared_->room.notify_all();
    }

    RunningTool(const RunningTool&) = delete;
    RunningTool& operator=(const RunningTool&) = delete;

    // The next piece of output (at most READ_CHUNK_BYTES), or nothing while none is waiting. A failed read
    // is rethrown once the output before it has been taken.
    QByteArray read() {
        QByteArray bytes;
        {
            const std::lock_guard lock(shared_->mutex);
            if (shared_->pieces.empty()) {
                if (shared_->read_error) std::rethrow_exception(shared_->read_error);
                return bytes;
            }
            bytes = std::move(shared_->pieces.front());
            shared_->pieces.pop_front();
            shared_->buffered -= bytes.size();
        }
        shared_->room.notify_all();
        return bytes;
    }

    // Whether all output has been taken and no more will come.
    bool output_ended() const {
        const std::lock_guard lock(shared_->mutex);
        return shared_->pieces.empty() && shared_->output_ended;
    }

    bool has_exited() const {
        const std::lock_guard lock(shared_->mutex);
        return shared_->exited;
    }

    // The exit code as the tool's own report has it; a tool ended by a signal counts as that signal, negated.
    int exit_code() const { return child_->exit_code().value_or(-1); }

    void terminate() { child_->terminate(); }
    void kill() { child_->kill(); }
    // For a stop on another thread, which must not end up owning this loop-thread object.
    std::shared_ptr<platform::Platform::ChildProcess> child() const { return child_; }

    // Waits until output is waiting or has ended.
    QCoro::Task<> wait_output(CancelToken token) {
        if (output_waiting()) co_return;
        auto arriving = wait_for_signal(events_.get(), &ToolEvents::output_arrived, token);
        co_await std::move(arriving);
    }

    // Waits until the tool has exited; false when `limit` passed first.
    QCoro::Task<bool> wait_exit(CancelToken token, std::optional<std::chrono::milliseconds> limit) {
        if (has_exited()) co_return true;
        auto exiting = wait_for_signal(events_.get(), &ToolEvents::exited, token, limit);
        const bool exited = co_await std::move(exiting);
        co_return exited;
    }

private:
    struct Shared {
        std::mutex mutex;
        std::condition_variable room;  // the reading thread waits here while the buffer is full
        std::deque<QByteArray> pieces;
        qint64 buffered = 0;
        bool output_ended = false;
        std::exception_ptr read_error;
        bool exited = false;
        bool released = false;
        ToolEvents* events = nullptr;

        // Called with the lock held, so the object cannot go away in between.
        void announce(void (ToolEvents::*signal)()) const {
            if (events != nullptr) QMetaObject::invokeMethod(events, signal, Qt::QueuedConnection);
        }
    };

    bool output_waiting() const {
        const std::lock_guard lock(shared_->mutex);
        return !shared_->pieces.empty() || shared_->output_ended;
    }

    static void read_ahead(std::shared_ptr<Shared> shared,
                           std::shared_ptr<platform::Platform::OutputStream> stream) {
        std::array<char, READ_CHUNK_BYTES> piece{};
        for (;;) {
            {
                std::unique_lock lock(shared->mutex);
                shared->room.wait(lock,
                                  [&] { return shared->released || shared->buffered < OUTPUT_BUFFER_BYTES; });
                if (shared->released) return;
            }
            std::size_t count = 0;
            std::exception_ptr error;
            try {
                count = stream->read(piece.data(), piece.size());
            } catch (...) {
                error = std::current_exception();
            }
            const std::lock_guard lock(shared->mutex);
            if (count > 0) {
                shared->pieces.emplace_back(piece.data(), static_cast<qsizetype>(count));
                shared->buffered += static_cast<qint64>(count);
            } else {
                shared->output_ended = true;
                shared->read_error = error;
            }
            shared->announce(&ToolEvents::output_arrived);
            if (count == 0) return;
        }
    }

    static void watch_exit(std::shared_ptr<Shared> shared,
                           std::shared_ptr<platform::Platform::ChildProcess> child) {
        while (!child->wait_for_exit(std::chrono::hours(1))) {
        }
        const std::lock_guard lock(shared->mutex);
        shared->exited = true;
        shared->announce(&ToolEvents::exited);
    }

    const std::chrono::milliseconds grace_;
    const std::shared_ptr<platform::Platform::ChildProcess> child_;
    const std::shared_ptr<Shared> shared_;
    const std::unique_ptr<ToolEvents> events_;
};

LocalPreferredService::LocalPreferredService(const RuntimeResourceManager& resources,
                                             std::chrono::milliseconds terminate_grace, const Clock& clock)
    : resources(resources), terminate_grace_(terminate_grace), clock_(clock) {}

QCoro::Task<LocalPreferredResult> LocalPreferredService::run(ProgressCallback progress_cb,
                                                             std::chrono::milliseconds timeout,
                                                             CancelToken token) {
    token.throw_if_cancelled();
    resources.ensure();
    const QString tool = resources.cfst_path();
    if (!QFileInfo::exists(tool)) throw FileNotFoundError(to_utf8(CFST_EXECUTABLE_NAME) + " not found");
    const QString result_path = resources.paths.cfst_result_file;
    // The tool writes its result at this name itself: whatever stands there goes first, a link (dangling or
    // not) included, so that its write makes a new file.
    try {
        platform::remove_file_entry(result_path);
    } catch (const std::runtime_error& error) {
        throw std::runtime_error(to_utf8(
            QStringLiteral("Cannot delete %1: %2").arg(result_path, QString::fromUtf8(error.what()))));
    }

    logger()->info("Starting local preferred IP scan");
    _cancel_requested = false;
    // A cancel from here on reaches this run, the start of its tool included; so does the caller's.
    const LinkedToken cancel_link(token);
    cancel_ = cancel_link.token();
    const CancelToken cancel_request = cancel_;
    stop_ = CancelToken();
    const CancelToken stop_request = stop_;

    platform::Platform::ChildSpec spec{tool, CFST_ARGS, resources.paths.runtime_core_dir};
    // The tool's progress library separates its updates only on a terminal.
    spec.terminal_output = true;
    // It needs no root: an elevated copy runs it as the user, who owns what it writes in their folder.
    spec.as_acting_user = true;
    auto starting = run_blocking([spec, &resources = resources]() mutable {
        const std::unique_ptr<platform::Platform::ProgramFile> program = resources.cfst_to_run();
        if (!program) throw FileNotFoundError(to_utf8(CFST_EXECUTABLE_NAME) + " not found");
        spec.program = program->path();
        return platform::platform().start_hidden_child(spec);
    });
    std::unique_ptr<platform::Platform::ChildProcess> child = co_await std::move(starting);
    _process = std::make_shared<RunningTool>(std::move(child), terminate_grace_);
    const std::shared_ptr<RunningTool> started = _process;

    std::exception_ptr failure;
    bool timed_out = false;
    {
        // One token ends every wait of the reading: cancel(), stop(), the caller's cancellation or the time
        // limit, which ends with the reading.
        const LinkedToken limit(cancel_request, timeout);
        const CancelToken reading_token = limit.token();
        QObject stop_link;
        QObject::connect(stop_request.notifier(), &CancelNotifier::cancelled, &stop_link,
                         [reading_token] { reading_token.cancel(); });
        if (stop_request.is_cancelled()) reading_token.cancel();
        try {
            auto reading = _read_output(std::move(progress_cb), result_path, reading_token);
            co_await std::move(reading);
        } catch (...) {
            failure = std::current_exception();
        }
        timed_out = limit.deadline_passed();
    }
    // Whatever ended the reading, the tool does not outlive the run.
    auto stopping = _stop_tool(started, CancelToken{});
    co_await std::move(stopping);
    // Stopped on request only, the tool may already have written its result, which then still counts.
    const bool result_after_cancel = failure && !timed_out && !token.is_cancelled() &&
                                     cancel_request.is_cancelled() && is_cancellation(failure) &&
                                     QFileInfo::exists(result_path);
    _process.reset();
    _cancel_requested = false;
    if (failure && !result_after_cancel) {
        if (timed_out) throw TimeoutError("Local preferred timed out");
        std::rethrow_exception(failure);
    }

    LocalPreferredResult result = _parse_result(result_path, clock_);
    logger()->info("Local preferred completed with {} entries", result.entries.size());
    co_return result;
}

QCoro::Task<> LocalPreferredService::cancel() {
    _cancel_requested = true;
    cancel_.cancel();
    const std::shared_ptr<RunningTool> tool = _process;
    if (!tool || tool->has_exited()) co_return;
    // The run stops the tool; this only waits for the end.
    auto exiting = tool->wait_exit(CancelToken{}, std::nullopt);
    co_await std::move(exiting);
}

QCoro::Task<> LocalPreferredService::stop() {
    const std::shared_ptr<RunningTool> tool = _request_stop();
    if (!tool) co_return;
    auto stopping = run_blocking(
        [child = tool->child(), grace = terminate_grace_] { stop_child_blocking(*child, grace); });
    co_await std::move(stopping);
}

void LocalPreferredService::stop_sync() {
    const std::shared_ptr<RunningTool> tool = _request_stop();
    if (tool) stop_child_blocking(*tool->child(), terminate_grace_);
}

std::shared_ptr<LocalPreferredService::RunningTool> LocalPreferredService::_request_stop() {
    // Taken first: the cancellation may let the run end, and let go of its tool, at once.
    std::shared_ptr<RunningTool> tool = _process;
    _cancel_requested = true;
    stop_.cancel();
    return tool;
}

QCoro::Task<> LocalPreferredService::_read_output(ProgressCallback progress_cb, QString result_path,
                                                  CancelToken token) {
    const std::shared_ptr<RunningTool> tool = _process;
    if (!tool) throw std::logic_error("The speed-test tool is not running");
    OutputLineCutter cutter;
    bool result_ready = false;

    const auto emit_line = [&](const QByteArray& raw) {
        const QString text = strip(_decode_output(strip_terminal_controls(raw)));
        if (text.isEmpty()) return;
        if (progress_cb) progress_cb(text);
        if (text.contains(QStringLiteral("result.csv"), Qt::CaseInsensitive) &&
            QFileInfo::exists(result_path)) {
            result_ready = true;
        }
    };
    const auto ready = [&] { return result_ready && QFileInfo::exists(result_path); };

    while (!ready()) {
        const QByteArray chunk = tool->read();
        if (chunk.isEmpty()) {
            if (tool->output_ended()) break;
            auto waiting = tool->wait_output(token);
            co_await std::move(waiting);
            continue;
        }
        // Output read ahead faster than it is passed on would otherwise keep the loop from turning: the
        // window would freeze and neither a cancellation nor the time limit would be noticed.
        auto turn = sleep_for(std::chrono::milliseconds(0), token);
        co_await std::move(turn);
        cutter.append(chunk);
        while (const std::optional<QByteArray> line = cutter.next_line()) {
            emit_line(*line);
            if (ready()) {
                // Whatever the tool printed after announcing its result is not passed on.
                cutter.clear();
                break;
            }
        }
    }

    if (const QByteArray rest = cutter.take_rest(); !rest.isEmpty()) emit_line(rest);
    if (ready()) {
        auto stopping = _stop_tool(tool, token);
        co_await std::move(stopping);
    } else {
        auto exiting = tool->wait_exit(token, std::nullopt);
        co_await std::move(exiting);
    }
    const int code = tool->exit_code();
    if (code == 0 || QFileInfo::exists(result_path)) co_return;
    if (_cancel_requested) throw OperationCancelled();
    throw std::runtime_error("cfst exited with code " + std::to_string(code));
}

QCoro::Task<> LocalPreferredService::_stop_tool(std::shared_ptr<RunningTool> tool, CancelToken token) {
    if (tool->has_exited()) co_return;
    tool->terminate();
    auto waiting = tool->wait_exit(token, terminate_grace_);
    const bool exited = co_await std::move(waiting);
    if (exited) co_return;
    tool->kill();
    auto killing = tool->wait_exit(token, std::nullopt);
    co_await std::move(killing);
}

// ---- Decoding and the result file
// ---------------------------------------------------------------------------

QString LocalPreferredService::_decode_output(const QByteArray& raw) {
    constexpr auto flags = QStringDecoder::Flag::ConvertInitialBom | QStringDecoder::Flag::Stateless;
    // Well-formed UTF-8 is taken as such: the same bytes read as GBK often decode cleanly too, into more (and
    // wrong) characters, which the length rule below would prefer. So is UTF-8 that only ends inside a
    // character (output cut short), which a decoder that keeps its state accepts without an error. That
    // decoder does not judge the bytes of a character left open, so they are checked here: a GBK line
    // often ends in a character whose two bytes look like a UTF-8 character begun, but that no UTF-8
    // character can begin with.
    QStringDecoder utf8_check(QStringDecoder::Utf8, QStringDecoder::Flag::ConvertInitialBom);
    // The decoding happens when its result is converted.
    [[maybe_unused]] const QString checked = utf8_check.decode(raw);
    const qsizetype open = open_utf8_tail(raw);
    if (!utf8_check.hasError() && begins_utf8_character(QByteArrayView(raw).last(open))) {
        QStringDecoder utf8(QStringDecoder::Utf8, flags);
        return utf8.decode(raw);
    }

    // UTF-8, the system's own encoding, the Windows ANSI code page and GBK; names this system lacks are
    // skipped.
    std::vector<QStringDecoder> candidates;
    candidates.emplace_back(QStringDecoder::Utf8, flags);
    candidates.emplace_back(QStringDecoder::System, flags);
    candidates.emplace_back("mbcs", flags);
    candidates.emplace_back("GBK", flags);

    QString best;
    std::optional<std::pair<qsizetype, qsizetype>> best_score;
    for (QStringDecoder& decoder : candidates) {
        if (!decoder.isValid()) continue;
        const QString text = decode_line(decoder, raw);
        const qsizetype replacements = text.count(QChar::ReplacementCharacter);
        const qsizetype length = strip(text).toUcs4().size();
        const std::pair<qsizetype, qsizetype> score{replacements, -length};
        if (!best_score || score < *best_score) {
            best = text;
            best_score = score;
        }
    }
    return best;
}

std::optional<QString> LocalPreferredService::_classify_country(const QString& colo) {
    const QString code = strip(colo).toUpper();
    if (code.isEmpty() || code == QStringLiteral("N/A")) return std::nullopt;
    if (HK_COLO_CODES.contains(code)) return QStringLiteral("HK");
    if (US_COLO_CODES.contains(code) || code == QStringLiteral("US")) return QStringLiteral("US");
    // Characters are code points: a letter outside the basic plane is one character, not two halves.
    if (const QList<uint> points = code.toUcs4();
        points.size() == 2 && QChar::isLetter(points[0]) && QChar::isLetter(points[1])) {
        return code;
    }
    if (const auto it = COLO_COUNTRY_MAP.constFind(code); it != COLO_COUNTRY_MAP.cend()) return it.value();
    return std::nullopt;
}

LocalPreferredResult LocalPreferredService::_parse_result(const QString& result_path, const Clock& clock) {
    // The tool's results, read only from the user's own regular file, never through a link or from a pipe.
    platform::PrivateFileRead read = platform::read_private_file(result_path, MAX_RESULT_FILE_BYTES);
    if (read.outcome == platform::PrivateFileRead::Outcome::Missing) {
        throw FileNotFoundError("result.csv not found");
    }
    if (read.outcome != platform::PrivateFileRead::Outcome::Read) {
        throw std::runtime_error(to_utf8(QStringLiteral("Cannot read %1: ").arg(result_path)) + read.reason);
    }
    QByteArray bytes = std::move(read.content);
    if (bytes.startsWith("\xEF\xBB\xBF")) bytes.remove(0, 3);

    // One mark is skipped above; the decoder must not drop a second one on its own.
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::ConvertInitialBom);
    LocalPreferredResult result;
    for (const QStringList& cells : read_csv_rows(utf8.decode(bytes))) {
        if (cells.size() < 7) continue;
        const QString address = strip(cells[0]);
        if (!is_ip_literal(address)) continue;
        const QString colo = strip(cells[6]).toUpper();
        const std::optional<QString> country = _classify_country(colo);
        if (!country || country->isEmpty()) continue;

        if (!result.address_meta.contains(address)) {
            result.entries.append(TextMap{{QStringLiteral("address"), address},
                                          {QStringLiteral("country_code"), *country},
                                          {QStringLiteral("colo"), colo}});
        }
        QStringList& listed = result.by_country[*country];
        if (!listed.contains(address)) listed.append(address);
        result.address_meta.insert_or_assign(
            address, TextMap{{QStringLiteral("country_code"), *country}, {QStringLiteral("colo"), colo}});
    }
    if (result.entries.isEmpty()) throw std::runtime_error("No usable local preferred IPs found");
    result.last_updated = format_local_timestamp(clock.now());
    return result;
}

}  // namespace mossgate

#include "local_preferred_service.moc"
