#include "mossgate/services/local_preferred_service.h"

#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QTimer>
#include <utility>
#include <vector>

#include "mossgate/constants.h"
#include "mossgate/logging_utils.h"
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

// Waits until the tool has exited; false when `limit` passed first.
QCoro::Task<bool> wait_exit(QProcess* process, CancelToken token,
                            std::optional<std::chrono::milliseconds> limit) {
    if (process->state() == QProcess::NotRunning) co_return true;
    const bool exited = co_await wait_for_signal(process, &QProcess::finished, token, limit);
    co_return exited;
}

// Waits until the tool has more output or has exited.
QCoro::Task<> wait_output(QProcess* process, CancelToken token) {
    WaitGate gate;
    QObject::connect(process, &QProcess::readyRead, &gate,
                     [&gate] { gate.finish(WaitGate::Outcome::Signalled); });
    QObject::connect(process, &QProcess::finished, &gate,
                     [&gate] { gate.finish(WaitGate::Outcome::Signalled); });
    co_await wait_for_signal(&gate, &WaitGate::finished, token);
}

QCoro::Task<bool> wait_started(QProcess* process) {
    WaitGate gate;
    QObject::connect(process, &QProcess::started, &gate,
                     [&gate] { gate.finish(WaitGate::Outcome::Signalled); });
    QObject::connect(process, &QProcess::errorOccurred, &gate,
                     [&gate] { gate.finish(WaitGate::Outcome::Signalled); });
    if (process->state() == QProcess::Starting) {
        co_await wait_for_signal(&gate, &WaitGate::finished, CancelToken{});
    }
    co_return process->state() == QProcess::Running;
}

// The exit code as the tool's own report has it; a tool ended by a signal counts as that signal, negated.
int exit_code_of(const QProcess& process) {
    if (process.exitStatus() == QProcess::CrashExit) return process.exitCode() > 0 ? -process.exitCode() : -1;
    return process.exitCode();
}

// The standard text forms only: IPv6, and IPv4 as four dotted decimal parts (no shortened forms).
bool is_ip_address(const QString& text) {
    QHostAddress address;
    if (text.contains(QLatin1Char(':'))) {
        return address.setAddress(text) && address.protocol() == QAbstractSocket::IPv6Protocol;
    }
    static const QRegularExpression dotted(QStringLiteral("^[0-9]{1,3}(\\.[0-9]{1,3}){3}$"));
    return dotted.match(text).hasMatch() && address.setAddress(text);
}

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

void LocalPreferredService::DeleteLater::operator()(QProcess* process) const {
    // The run may still be inside one of the process's own signals when it lets go of it.
    if (process != nullptr) process->deleteLater();
}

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
    if (QFileInfo::exists(result_path)) {
        QFile earlier(result_path);
        if (!earlier.remove()) {
            throw std::runtime_error(
                to_utf8(QStringLiteral("Cannot delete %1: %2").arg(result_path, earlier.errorString())));
        }
    }

    logger()->info("Starting local preferred IP scan");
    _cancel_requested = false;

    std::unique_ptr<QProcess, DeleteLater> process(new QProcess);
    process->setProgram(tool);
    process->setArguments(CFST_ARGS);
    process->setWorkingDirectory(resources.paths.runtime_core_dir);
    process->setProcessChannelMode(QProcess::MergedChannels);
    process->setInputChannelMode(QProcess::ForwardedInputChannel);
    process->start(QIODevice::ReadOnly);
    const bool started_ok = co_await wait_started(process.get());
    if (!started_ok) throw std::runtime_error(to_utf8(process->errorString()));
    _process = std::move(process);
    QProcess* const started = _process.get();

    // One token ends every wait of the reading: the caller's cancellation or the time limit.
    CancelToken limit;
    bool timed_out = false;
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, &deadline, [&timed_out, limit] {
        timed_out = true;
        limit.cancel();
    });
    QObject caller_link;
    QObject::connect(token.notifier(), &CancelNotifier::cancelled, &caller_link, [limit] { limit.cancel(); });
    if (token.is_cancelled()) limit.cancel();
    deadline.start(timeout);

    std::exception_ptr failure;
    try {
        co_await _read_output(std::move(progress_cb), result_path, limit);
    } catch (...) {
        failure = std::current_exception();
    }
    deadline.stop();
    // Whatever ended the reading, the tool does not outlive the run.
    co_await _stop_tool(started, CancelToken{});
    _process.reset();
    _cancel_requested = false;
    if (failure) {
        if (timed_out) throw TimeoutError("Local preferred timed out");
        std::rethrow_exception(failure);
    }

    LocalPreferredResult result = _parse_result(result_path, clock_);
    logger()->info("Local preferred completed with {} entries", result.entries.size());
    co_return result;
}

QCoro::Task<> LocalPreferredService::cancel() {
    _cancel_requested = true;
    QProcess* const process = _process.get();
    if (process == nullptr || process->state() == QProcess::NotRunning) co_return;
    process->terminate();
    co_await wait_exit(process, CancelToken{}, std::nullopt);
}

QCoro::Task<> LocalPreferredService::_read_output(ProgressCallback progress_cb, QString result_path,
                                                  CancelToken token) {
    QProcess* const process = _process.get();
    if (process == nullptr) throw std::logic_error("The speed-test tool is not running");
    OutputLineCutter cutter;
    bool result_ready = false;

    const auto emit_line = [&](const QByteArray& raw) {
        const QString text = strip(_decode_output(raw));
        if (text.isEmpty()) return;
        if (progress_cb) progress_cb(text);
        if (text.contains(QStringLiteral("result.csv"), Qt::CaseInsensitive) &&
            QFileInfo::exists(result_path)) {
            result_ready = true;
        }
    };
    const auto ready = [&] { return result_ready && QFileInfo::exists(result_path); };

    while (!ready()) {
        const QByteArray chunk = process->read(READ_CHUNK_BYTES);
        if (chunk.isEmpty()) {
            if (process->state() == QProcess::NotRunning) break;
            co_await wait_output(process, token);
            continue;
        }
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
        co_await _stop_tool(process, token);
    } else {
        co_await wait_exit(process, token, std::nullopt);
    }
    const int code = exit_code_of(*process);
    if (code == 0 || QFileInfo::exists(result_path)) co_return;
    if (_cancel_requested) throw OperationCancelled();
    throw std::runtime_error("cfst exited with code " + std::to_string(code));
}

QCoro::Task<> LocalPreferredService::_stop_tool(QProcess* process, CancelToken token) {
    if (process->state() == QProcess::NotRunning) co_return;
    process->terminate();
    const bool exited = co_await wait_exit(process, token, terminate_grace_);
    if (exited) co_return;
    process->kill();
    co_await wait_exit(process, token, std::nullopt);
}

// ---- Decoding and the result file
// ---------------------------------------------------------------------------

QString LocalPreferredService::_decode_output(const QByteArray& raw) {
    constexpr auto flags = QStringDecoder::Flag::ConvertInitialBom | QStringDecoder::Flag::Stateless;
    // Well-formed UTF-8 is taken as such: the same bytes read as GBK often decode cleanly too, into more (and
    // wrong) characters, which the length rule below would prefer. So is UTF-8 that only ends inside a
    // character (output cut short), which a decoder that keeps its state accepts without an error.
    QStringDecoder utf8_check(QStringDecoder::Utf8, QStringDecoder::Flag::ConvertInitialBom);
    // The decoding happens when its result is converted.
    [[maybe_unused]] const QString checked = utf8_check.decode(raw);
    if (!utf8_check.hasError()) {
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
    if (!QFileInfo::exists(result_path)) throw FileNotFoundError("result.csv not found");
    QFile file(result_path);
    if (!file.open(QIODevice::ReadOnly)) {
        throw std::runtime_error(
            to_utf8(QStringLiteral("Cannot read %1: %2").arg(result_path, file.errorString())));
    }
    QByteArray bytes = file.readAll();
    file.close();
    if (bytes.startsWith("\xEF\xBB\xBF")) bytes.remove(0, 3);

    // One mark is skipped above; the decoder must not drop a second one on its own.
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::ConvertInitialBom);
    LocalPreferredResult result;
    for (const QStringList& cells : read_csv_rows(utf8.decode(bytes))) {
        if (cells.size() < 7) continue;
        const QString address = strip(cells[0]);
        if (!is_ip_address(address)) continue;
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
