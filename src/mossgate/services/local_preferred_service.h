// LocalPreferredService: runs the speed-test tool and turns its result file into preferred addresses.
#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QHash>
#include <QSet>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

#include "mossgate/async.h"
#include "mossgate/clock.h"
#include "mossgate/models.h"
#include "mossgate/services/runtime_resources.h"

namespace mossgate {

// A file the scan needs is missing (the tool, or the result it should have written).
class FileNotFoundError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The scan ran into its time limit.
class TimeoutError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Data-centre codes (IATA airport codes) and the countries they lie in.
extern const QSet<QString> HK_COLO_CODES;
extern const QSet<QString> US_COLO_CODES;
extern const QHash<QString, QString> COLO_COUNTRY_MAP;

constexpr std::chrono::milliseconds LOCAL_PREFERRED_TIMEOUT = std::chrono::seconds(900);
// How long the tool may take to exit after the polite request before it is killed.
constexpr std::chrono::milliseconds LOCAL_PREFERRED_TERMINATE_GRACE = std::chrono::seconds(5);

// Cuts the tool's output into lines as it arrives: CR or LF ends a line, a run of separators yields one
// break, and a stretch without any separator is passed whole once it grows past the limit.
class OutputLineCutter {
public:
    static constexpr qsizetype LONG_LINE_LIMIT = 65536;

    void append(const QByteArray& bytes) { buffer_.append(bytes); }
    // The next line (without its separator), or nothing until more output arrives.
    std::optional<QByteArray> next_line();
    // What is left without a separator; empties the buffer.
    QByteArray take_rest();
    void clear() { buffer_.clear(); }

private:
    QByteArray buffer_;
};

class LocalPreferredService {
public:
    using ProgressCallback = std::function<void(const QString&)>;

    static constexpr qint64 READ_CHUNK_BYTES = 4096;
    // Output read ahead of the loop; the reading pauses while this much waits.
    static constexpr qint64 OUTPUT_BUFFER_BYTES = 1048576;

    explicit LocalPreferredService(
        const RuntimeResourceManager& resources,
        std::chrono::milliseconds terminate_grace = LOCAL_PREFERRED_TERMINATE_GRACE,
        const Clock& clock = system_clock());

    // Runs the tool in the per-user core folder, through the platform's child-process door and on a
    // terminal where the system has one, and returns its parsed result. Each non-empty output line, decoded,
    // freed of terminal control sequences and trimmed, goes to `progress_cb` as the tool printed it. The tool
    // never outlives the run: it is asked to stop, and killed after the grace time.
    // Throws FileNotFoundError, TimeoutError ("Local preferred timed out"), std::runtime_error, or
    // OperationCancelled after `cancel()` or when `token` is cancelled.
    QCoro::Task<LocalPreferredResult> run(ProgressCallback progress_cb = {},
                                          std::chrono::milliseconds timeout = LOCAL_PREFERRED_TIMEOUT,
                                          CancelToken token = {});
    // Cancels the running scan through the token the service holds for it, from the tool's start on; waits
    // until its tool has exited. A result the tool had already written is still returned by the run. While
    // idle it only records the request, which the next run clears.
    QCoro::Task<> cancel();
    // The stop at quit: cancels the running scan, which then ends as cancelled even when its result is
    // already written, and stops its tool (asked first, killed after the grace time). stop() does the
    // waiting on a worker thread, stop_sync() on the calling one; both return once the tool is gone.
    QCoro::Task<> stop();
    void stop_sync();

    // One output line as text: well-formed UTF-8 as such; otherwise the candidate encoding with the fewest
    // replacement characters wins, then the one with the longest trimmed text; ties keep the earlier one.
    static QString _decode_output(const QByteArray& raw);
    // Reads "result.csv" into a result stamped with the local time of `clock`.
    static LocalPreferredResult _parse_result(const QString& result_path,
                                              const Clock& clock = system_clock());
    // The country of a data-centre code, a two-letter country code or "US"; nothing when none applies.
    static std::optional<QString> _classify_country(const QString& colo);

    const RuntimeResourceManager& resources;

private:
    class RunningTool;

    QCoro::Task<> _read_output(ProgressCallback progress_cb, QString result_path, CancelToken token);
    // Asks the tool to stop, and kills it when it has not exited within the grace time.
    QCoro::Task<> _stop_tool(std::shared_ptr<RunningTool> tool, CancelToken token);
    // Cancels the running scan as stop() does; the tool it ran, if any.
    std::shared_ptr<RunningTool> _request_stop();

    std::shared_ptr<RunningTool> _process;
    bool _cancel_requested = false;
    // What cancel() cancels; each run starts with a fresh one.
    CancelToken cancel_;
    // What stop() cancels; likewise fresh for each run.
    CancelToken stop_;
    std::chrono::milliseconds terminate_grace_;
    const Clock& clock_;
};

}  // namespace mossgate
