#include "mossgate/platform/user_files_posix.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <QDeadlineTimer>
#include <QFile>
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "mossgate/platform/acting_user_posix.h"
#include "mossgate/platform/child_spawner_posix.h"
#include "mossgate/platform/desktop_user_posix.h"
#include "mossgate/platform/posix_support.h"

namespace mossgate::platform {

namespace {

// What a reader reports for an entry besides the system's error numbers.
constexpr std::int32_t NOT_REGULAR = -1;
constexpr std::int32_t TOO_LARGE = -2;
constexpr std::int32_t TOO_MANY = -3;
constexpr std::int32_t TOO_MUCH = -4;
// The entry that ends a reader's report.
constexpr std::int32_t END = -100;
// A reader that could not take the user's identity: the system's error number follows.
constexpr std::int32_t NO_IDENTITY = -101;

// A report is a series of entries: a head, the entry's name, and for a file that opened (code 0) its bytes
// in chunks (a length, then the bytes; a length of 0 ends them) followed by the code of the read itself.
struct Head {
    std::int32_t code = 0;
    std::uint32_t name_length = 0;
};

// Where a reader's report goes. Only async-signal-safe work in the reader process: no allocation there.
class Sink {
public:
    virtual ~Sink() = default;
    // False once the report can go no further (the other end has gone, or it is full).
    virtual bool put(const void* data, std::size_t size) = 0;

    bool head(std::int32_t code, const char* name, std::size_t name_length) {
        const Head head{code, static_cast<std::uint32_t>(name_length)};
        return put(&head, sizeof head) && put(name, name_length);
    }
    bool code(std::int32_t value) { return put(&value, sizeof value); }
};

class DescriptorSink final : public Sink {
public:
    explicit DescriptorSink(int fd) : fd_(fd) {}
    bool put(const void* data, std::size_t size) override {
        const auto* bytes = static_cast<const char*>(data);
        while (size > 0) {
            const ssize_t written = ::write(fd_, bytes, size);
            if (written < 0 && errno == EINTR) continue;
            if (written <= 0) return false;
            bytes += written;
            size -= static_cast<std::size_t>(written);
        }
        return true;
    }

private:
    int fd_;
};

class BufferSink final : public Sink {
public:
    BufferSink(QByteArray& buffer, qint64 cap) : buffer_(buffer), cap_(cap) {}
    bool put(const void* data, std::size_t size) override {
        if (buffer_.size() + static_cast<qint64>(size) > cap_) return false;
        buffer_.append(static_cast<const char*>(data), static_cast<qsizetype>(size));
        return true;
    }

private:
    QByteArray& buffer_;
    qint64 cap_;
};

struct FileId {
    dev_t device = 0;
    ino_t inode = 0;
};

struct ReadRequest {
    const char* path = nullptr;
    bool folder = false;
    qint64 file_limit = 0;
    int max_files = 0;
    qint64 total_limit = 0;
    // Room for max_files ids, made before the reader starts (it allocates nothing).
    FileId* seen = nullptr;
};

constexpr std::size_t CHUNK = 16 * 1024;

// Reports the entry `name` of `folder`: a regular file's bytes, or why not. In a folder, what is not a
// regular file and a file already read are passed over without a word. Adds the bytes sent to `sent`; false
// once the report can go no further.
bool report_entry(Sink& sink, const ReadRequest& request, int folder, const char* name, int& files,
                  qint64& sent) {
    const std::size_t name_length = std::strlen(name);
    // Without waiting: a pipe opens at once and a device is only looked at, never read.
    const int fd = ::openat(folder, name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return sink.head(errno, name, name_length);
    struct stat info{};
    if (::fstat(fd, &info) != 0) {
        const int error = errno;
        ::close(fd);
        return sink.head(error, name, name_length);
    }
    if (!S_ISREG(info.st_mode)) {
        ::close(fd);
        return request.folder || sink.head(NOT_REGULAR, name, name_length);
    }
    if (request.folder) {
        for (int i = 0; i < files; ++i) {
            if (request.seen[i].device == info.st_dev && request.seen[i].inode == info.st_ino) {
                ::close(fd);
                return true;
            }
        }
    }
    if (info.st_size > request.file_limit) {
        ::close(fd);
        return sink.head(TOO_LARGE, name, name_length);
    }
    if (request.folder) {
        if (files >= request.max_files) {
            ::close(fd);
            // Said once for the folder, not once for each file left out: the walk ends here (the count
            // passes the bound only so).
            ++files;
            return sink.head(TOO_MANY, "", 0);
        }
        request.seen[files++] = FileId{info.st_dev, info.st_ino};
    }
    if (sent + info.st_size > request.total_limit) {
        ::close(fd);
        return sink.head(TOO_MUCH, name, name_length);
    }
    if (!sink.head(0, name, name_length)) {
        ::close(fd);
        return false;
    }
    // The size may change while it is read: the bound holds for what is read.
    char buffer[CHUNK];
    qint64 read_so_far = 0;
    std::int32_t outcome = 0;
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            outcome = errno;
            break;
        }
        if (n == 0) break;
        read_so_far += n;
        if (read_so_far > request.file_limit) {
            outcome = TOO_LARGE;
            break;
        }
        if (sent + read_so_far > request.total_limit) {
            outcome = TOO_MUCH;
            break;
        }
        const auto length = static_cast<std::uint32_t>(n);
        if (!sink.put(&length, sizeof length) || !sink.put(buffer, static_cast<std::size_t>(n))) {
            ::close(fd);
            return false;
        }
    }
    ::close(fd);
    sent += outcome == 0 ? read_so_far : 0;
    const std::uint32_t none = 0;
    return sink.put(&none, sizeof none) && sink.code(outcome);
}

#ifdef __linux__
struct LinuxDirent64 {
    std::uint64_t d_ino;
    std::int64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[1];
};
#endif

// The whole report of `request`, ended with END.
void report(Sink& sink, const ReadRequest& request) {
    int files = 0;
    qint64 sent = 0;
    if (!request.folder) {
        if (report_entry(sink, request, AT_FDCWD, request.path, files, sent)) sink.head(END, "", 0);
        return;
    }
    const int folder = ::open(request.path, O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (folder < 0) {
        if (sink.head(errno, "", 0)) sink.head(END, "", 0);
        return;
    }
#ifdef __linux__
    // The entries looked at, files or not: a folder of millions is not walked to its end.
    const long max_entries = 16L * request.max_files + 64;
    long entries = 0;
    alignas(8) char buffer[8192];
    for (;;) {
        const long n = ::syscall(SYS_getdents64, folder, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n < 0 && !sink.head(errno, "", 0)) return;
            break;
        }
        for (long at = 0; at < n;) {
            const auto* entry = reinterpret_cast<const LinuxDirent64*>(buffer + at);
            at += entry->d_reclen;
            // Hidden entries (and the folder and its parent) are no certificates of the folder's.
            if (entry->d_name[0] == '.') continue;
            if (++entries > max_entries) {
                if (sink.head(TOO_MANY, "", 0)) sink.head(END, "", 0);
                ::close(folder);
                return;
            }
            if (!report_entry(sink, request, folder, entry->d_name, files, sent)) {
                ::close(folder);
                return;
            }
            if (files > request.max_files) {
                sink.head(END, "", 0);
                ::close(folder);
                return;
            }
        }
    }
#else
    sink.head(ENOSYS, "", 0);
#endif
    ::close(folder);
    sink.head(END, "", 0);
}

// The reader process: the user's identity first, then the report, then out. Async-signal-safe only.
[[noreturn]] void become_reader(const SpawnRequest::Identity& identity, const ReadRequest& request, int out,
                                pid_t parent, int bound) {
    // Nothing of the program's stays open here for the reader's life: a start's exec report, a child's
    // output, a run folder's lock would each wait for it.
    close_descriptors_but(0, &out, 1, bound);
    reset_signals();
    // A group of its own: a terminal's Ctrl+C is for the program, which ends this reader itself.
    ::setpgid(0, 0);
    DescriptorSink sink(out);
    if (const int error = take_identity(identity); error != 0) {
        sink.head(NO_IDENTITY, "", 0);
        sink.code(error);
        ::_exit(1);
    }
#ifdef __linux__
    // After the change of identity, which clears it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
#endif
    if (::getppid() != parent) ::_exit(1);
    report(sink, request);
    ::_exit(0);
}

struct Entry {
    std::int32_t code = 0;
    QByteArray name;
    QByteArray content;
};

// The entries of a report; nothing when it is cut short or malformed.
std::optional<std::vector<Entry>> parse_report(const QByteArray& stream, int& identity_error) {
    std::vector<Entry> entries;
    qsizetype at = 0;
    const auto take = [&](void* into, qsizetype size) {
        if (stream.size() - at < size) return false;
        std::memcpy(into, stream.constData() + at, static_cast<std::size_t>(size));
        at += size;
        return true;
    };
    for (;;) {
        Head head;
        if (!take(&head, sizeof head)) return std::nullopt;
        if (head.code == END) return entries;
        if (head.code == NO_IDENTITY) {
            std::int32_t error = 0;
            if (!take(&error, sizeof error)) return std::nullopt;
            identity_error = error;
            return entries;
        }
        if (stream.size() - at < static_cast<qsizetype>(head.name_length)) return std::nullopt;
        Entry entry;
        entry.code = head.code;
        entry.name = stream.mid(at, head.name_length);
        at += head.name_length;
        if (head.code == 0) {
            for (;;) {
                std::uint32_t length = 0;
                if (!take(&length, sizeof length)) return std::nullopt;
                if (length == 0) break;
                if (stream.size() - at < static_cast<qsizetype>(length)) return std::nullopt;
                entry.content.append(stream.constData() + at, length);
                at += length;
            }
            if (!take(&entry.code, sizeof entry.code)) return std::nullopt;
            if (entry.code != 0) entry.content.clear();
        }
        entries.push_back(std::move(entry));
    }
}

QString describe(std::int32_t code, const ReadRequest& request) {
    switch (code) {
        case NOT_REGULAR:
            return QStringLiteral("not a regular file");
        case TOO_LARGE:
            return QStringLiteral("larger than %1 bytes").arg(request.file_limit);
        case TOO_MANY:
            return QStringLiteral("more than %1 files").arg(request.max_files);
        case TOO_MUCH:
            return QStringLiteral("more than %1 bytes in all").arg(request.total_limit);
        default:
            return QString::fromLocal8Bit(std::strerror(code));
    }
}

// What a report of `request` may hold at most: the bytes, their chunk lengths, and every entry's head.
qint64 report_cap(const ReadRequest& request) {
    const qint64 bytes = request.folder ? request.total_limit : request.file_limit;
    const qint64 entries = request.folder ? 16L * request.max_files + 64 : 1;
    return bytes + (bytes / 1024 + 16) * static_cast<qint64>(sizeof(std::uint32_t)) +
           (entries + 4) *
               static_cast<qint64>(sizeof(Head) + (request.folder ? 256 : 4096) + 2 * sizeof(std::int32_t));
}

struct ReportOutcome {
    std::optional<std::vector<Entry>> entries;
    QString failure;
};

// Runs the report of `request` in a reader with the user's identity and takes what it hands over.
ReportOutcome report_as(const DesktopUser& user, const ReadRequest& request) {
    const SpawnRequest::Identity identity{static_cast<uid_t>(user.user_id), static_cast<gid_t>(user.group_id),
                                          std::vector<gid_t>(user.groups.begin(), user.groups.end())};
    int channel[2];
    if (::pipe2(channel, O_CLOEXEC) != 0) return {std::nullopt, QString::fromLocal8Bit(std::strerror(errno))};
    // The reader starts with every signal blocked, until it has put back the handlers it inherits.
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    const pid_t parent = ::getpid();
    const int bound = descriptor_bound();
    const pid_t reader = fork_bare();
    if (reader == 0) become_reader(identity, request, channel[1], parent, bound);
    const int fork_error = errno;
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    ::close(channel[1]);
    if (reader < 0) {
        ::close(channel[0]);
        return {std::nullopt, QString::fromLocal8Bit(std::strerror(fork_error))};
    }
    ::fcntl(channel[0], F_SETFL, ::fcntl(channel[0], F_GETFL) | O_NONBLOCK);
    const qint64 cap = report_cap(request);
    const QDeadlineTimer deadline(USER_READ_BOUND);
    QByteArray stream;
    QString failure;
    char buffer[CHUNK];
    for (;;) {
        const ssize_t n = ::read(channel[0], buffer, sizeof buffer);
        if (n > 0) {
            if (stream.size() + n > cap) {
                failure = QStringLiteral("the reader handed over more than %1 bytes").arg(cap);
                break;
            }
            stream.append(buffer, n);
            continue;
        }
        if (n == 0) break;
        if (errno == EINTR) continue;
        if (errno != EAGAIN) {
            failure = QString::fromLocal8Bit(std::strerror(errno));
            break;
        }
        if (deadline.hasExpired()) {
            failure = QStringLiteral("the reader did not finish within %1 ms").arg(USER_READ_BOUND.count());
            break;
        }
        pollfd wait{channel[0], POLLIN, 0};
        ::poll(&wait, 1, static_cast<int>(std::max<qint64>(deadline.remainingTime(), 1)));
    }
    ::close(channel[0]);
    // Unreaped, its id cannot be taken meanwhile: the signal reaches the reader and nothing else.
    ::kill(reader, SIGKILL);
    while (::waitpid(reader, nullptr, 0) < 0 && errno == EINTR) {
    }
    if (!failure.isEmpty()) return {std::nullopt, failure};
    int identity_error = 0;
    ReportOutcome outcome{parse_report(stream, identity_error), {}};
    if (identity_error != 0) {
        outcome.entries.reset();
        outcome.failure = QStringLiteral("cannot take the identity of user %1: %2")
                              .arg(user.user_id)
                              .arg(QString::fromLocal8Bit(std::strerror(identity_error)));
    } else if (!outcome.entries) {
        outcome.failure = QStringLiteral("the reader ended before its report was complete");
    }
    return outcome;
}

// The report of `request` as the user this program acts for.
ReportOutcome run_report(const ReadRequest& request) {
    if (const std::optional<DesktopUser> user = desktop_user()) return report_as(*user, request);
    // The user's own copy reads as itself, by the same rules.
    QByteArray stream;
    BufferSink sink(stream, report_cap(request));
    report(sink, request);
    int identity_error = 0;
    ReportOutcome outcome{parse_report(stream, identity_error), {}};
    if (!outcome.entries) outcome.failure = QStringLiteral("the report was cut short");
    return outcome;
}

}  // namespace

Platform::UserFileRead read_file_as_user(const QByteArray& path, qint64 limit) {
    Platform::UserFileRead result;
    if (path.isEmpty() || path.contains('\0')) {
        result.error = QStringLiteral("no file named");
        return result;
    }
    ReadRequest request;
    request.path = path.constData();
    request.file_limit = std::max<qint64>(limit, 0);
    request.total_limit = request.file_limit;
    const ReportOutcome outcome = run_report(request);
    if (!outcome.entries) {
        result.error = outcome.failure;
        return result;
    }
    if (outcome.entries->empty()) {
        result.error = QStringLiteral("nothing was read");
        return result;
    }
    const Entry& entry = outcome.entries->front();
    if (entry.code != 0) {
        result.error = describe(entry.code, request);
        return result;
    }
    result.content = entry.content;
    return result;
}

Platform::UserFolderRead read_folder_as_user(const QByteArray& path,
                                             const Platform::UserFolderLimits& limits) {
    Platform::UserFolderRead result;
    if (path.isEmpty() || path.contains('\0')) {
        result.problems.append(QStringLiteral("no folder named"));
        return result;
    }
    ReadRequest request;
    request.path = path.constData();
    request.folder = true;
    request.file_limit = std::max<qint64>(limits.file_bytes, 0);
    request.max_files = std::max(limits.files, 0);
    request.total_limit = std::max<qint64>(limits.total_bytes, 0);
    std::vector<FileId> seen(static_cast<std::size_t>(request.max_files) + 1);
    request.seen = seen.data();
    const ReportOutcome outcome = run_report(request);
    if (!outcome.entries) {
        result.problems.append(outcome.failure);
        return result;
    }
    for (const Entry& entry : *outcome.entries) {
        const QString name = QFile::decodeName(entry.name);
        if (entry.code == 0) {
            result.files.push_back({name, entry.content});
        } else if (entry.name.isEmpty()) {
            result.problems.append(describe(entry.code, request));
        } else {
            result.problems.append(name + QStringLiteral(": ") + describe(entry.code, request));
        }
    }
    std::sort(result.files.begin(), result.files.end(),
              [](const auto& left, const auto& right) { return left.name < right.name; });
    return result;
}

}  // namespace mossgate::platform
