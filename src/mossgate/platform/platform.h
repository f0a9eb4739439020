// What the program needs of the operating system, named for the need; one implementation per system.
#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QFile>
#include <QFileDevice>
#include <QList>
#include <QSslCertificate>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

namespace mossgate::platform {

// A file system object by its identity: its device and inode, which a name can neither fake nor move.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const FileIdentity&) const = default;
};

class Platform {
public:
    virtual ~Platform() = default;

    // ---- Process environment -------------------------------------------------------------------------
    // Full path of the running executable, as the system reports it.
    virtual QString executable_path() const = 0;
    // An environment variable, or nothing when it is not set (set but empty gives an empty text).
    virtual std::optional<QString> environment(const QString& name) const = 0;
    // The user's home folder; throws std::runtime_error when it cannot be determined.
    virtual QString home_folder() const = 0;
    // The id of this process.
    virtual qint64 current_pid() const = 0;
    // The id of the user this process runs as: root for a copy elevated for another user.
    virtual unsigned current_user_id() const = 0;
    // Settles this process's own session variables before anything reads them, from the program's
    // `arguments` (its path first): called first in the program's start, while no other thread runs.
    // Nothing the program does starts a desktop bus: where no bus is known, D-Bus calls fail (and are
    // logged). An elevated copy takes only what the user's copy handed it as arguments (start_elevated), each
    // value checked, and nothing the user named is opened by root: its display connection gets a copy of
    // the user's X authority read as the user; the user's bus is for its desktop tools; it takes a runtime
    // folder of its own user's for itself. Returns what was refused or failed, for the log once it is set up.
    virtual QStringList settle_session_environment(const QStringList& arguments) {
        (void)arguments;
        return {};
    }

    // ---- Processes: list and terminate -----------------------------------------------------------------
    using FileIdentity = platform::FileIdentity;
    struct ProcessInfo {
        qint64 pid = 0;
        // The executable's file name (the system's short process name when the executable cannot be read).
        QString image_name;
        // Absolute path of the executable; empty when the system does not show it (another user's process,
        // a process that has already ended).
        QString executable_path;
        // The parent process's id; 0 when unknown.
        qint64 parent_pid = 0;
        // Whether the process belongs to the user running this program (the one who asked for elevation, when
        // this copy runs elevated).
        bool same_user = true;
        // The id of the process's (real) user; nothing when the system does not tell.
        std::optional<unsigned> owner_id = std::nullopt;
        // Absolute path of its working folder; empty when the system does not show it.
        QString working_dir = QString();
        // The executable and the working folder themselves, as the process holds them; nothing when the
        // system does not show them.
        std::optional<FileIdentity> executable_identity = std::nullopt;
        std::optional<FileIdentity> working_dir_identity = std::nullopt;
        // For a core that an elevated copy runs as root: the runtime folder its working folder records (see
        // root_core_folder); nothing for any other process.
        std::optional<FileIdentity> core_for_runtime_folder = std::nullopt;
    };
    // Every running process; a failure to read the table gives an empty list.
    virtual std::vector<ProcessInfo> list_processes() const = 0;
    // Whether `process` (as listed) works in the folder `folder` itself: its working folder is the very
    // folder that stands at that name, reached as every name below the runtime folder is (from the folder's
    // descriptor, through no link), compared by identity and never by a path resolved again. False when
    // either is unknown.
    virtual bool works_in_folder(const ProcessInfo& process, const QString& folder) const {
        (void)process;
        (void)folder;
        return false;
    }
    // Whether `process` (as listed) runs an executable that lies inside the folder `folder`: the file that
    // stands at its executable's name below that folder, reached the same way, is the very file it runs.
    virtual bool runs_from_folder(const ProcessInfo& process, const QString& folder) const {
        (void)process;
        (void)folder;
        return false;
    }
    // Ends a process at once, with no chance to clean up; false when the system refused.
    virtual bool kill_process(qint64 pid) const = 0;

    // ---- Child processes and the configuration pipe ----------------------------------------------------
    // One output stream of a child, read as raw bytes by one thread at a time.
    class OutputStream {
    public:
        virtual ~OutputStream() = default;
        // Blocks until bytes arrive; returns how many were read, 0 at the end of the stream.
        // Throws std::runtime_error when the read fails.
        virtual std::size_t read(char* buffer, std::size_t size) = 0;
    };

    // A child started by start_hidden_child; may be queried and signalled from several threads.
    class ChildProcess {
    public:
        virtual ~ChildProcess() = default;
        virtual qint64 pid() const = 0;
        virtual bool has_exited() = 0;
        // True once the process has exited; false when `timeout` passed first.
        virtual bool wait_for_exit(std::chrono::milliseconds timeout) = 0;
        // The exit code (a negative signal number when a signal ended it); nothing while it runs.
        virtual std::optional<int> exit_code() = 0;
        // Asks the process to end, so it can clean up first; nothing happens once it has exited.
        virtual void terminate() = 0;
        // Ends the process at once; nothing happens once it has exited.
        virtual void kill() = 0;
        // The read ends of its standard output and standard error; they outlive this object.
        virtual std::shared_ptr<OutputStream> standard_output() = 0;
        virtual std::shared_ptr<OutputStream> standard_error() = 0;
    };

    struct ChildSpec {
        QString program;        // path of the executable
        QStringList arguments;  // after the program name
        QString working_dir;
        // Standard output and standard error as one stream, in the order the child wrote them, read through
        // standard_output() (standard_error() ends at once). Where the system has terminals (POSIX: a
        // pseudo-terminal) the child writes to one, so a child that writes differently to a terminal (a
        // progress bar redrawn after a CR) writes as it would for a user; terminal control sequences may then
        // appear in the stream. Elsewhere (Windows) the stream is one pipe.
        bool terminal_output = false;
        // Runs as the user this program acts for, in that user's session, where this copy runs elevated for
        // another user: a child that needs no administrator rights (the speed-test tool). Any other child of
        // an elevated copy runs as root with a fixed environment of the system's, nothing of the user's.
        bool as_acting_user = false;
    };

    // Starts `spec` hidden: no window, no terminal input, standard output and standard error each on a pipe
    // of its own (or merged, see `terminal_output`), nothing else inherited, in a process group of its own
    // (a terminal's Ctrl+C reaches the program alone). Throws std::runtime_error when it cannot be created.
    virtual std::unique_ptr<ChildProcess> start_hidden_child(const ChildSpec& spec) = 0;

    // A one-shot pipe that hands its content to the first process that opens it, then closes so that the
    // reader sees the end of the data. Releasing the handle gives up a pipe nobody opened (or a reader that
    // stalled) and removes it: nothing of it outlives the handle, and the release never waits on the
    // pipe's name (which another process may have removed meanwhile).
    class ConfigPipe {
    public:
        virtual ~ConfigPipe() = default;
        // What the reader opens.
        virtual QString path() const = 0;
    };

    // Creates the pipe named `name`, open to the current user only, and starts serving `content`.
    // Throws std::runtime_error when the pipe cannot be created.
    virtual std::unique_ptr<ConfigPipe> serve_config_once(const QString& name, QByteArray content) = 0;
    // Removes what the pipes of runs that are gone left behind (a run killed while its core was starting);
    // the pipes of running processes stay, in whatever process-id namespace they run: a run holds a lock on
    // its pipe's folder for as long as it uses it, and only a folder whose lock can be taken goes. Returns
    // how many were removed. Never throws.
    virtual int remove_abandoned_config_pipes() const { return 0; }

    // A program file held ready for a launch: what path() names stays as it was checked for as long as the
    // program may run from it.
    class ProgramFile {
    public:
        virtual ~ProgramFile() = default;
        virtual QString path() const = 0;
    };
    // What a copy elevated for a user (see runs_elevated_for_user) runs for the installed program
    // `installed`: never a file that user can change. That is `installed` itself (links resolved) where it
    // and every folder above it belong to the administrator and nobody else may write them; otherwise a copy
    // of it in a folder of the administrator's that nobody else may write, made for this run of the program
    // and removed when it ends, compared byte for byte with `installed` at each call. Blocks while it reads
    // and copies. Throws std::runtime_error with the reason when neither can be had (the installed file is
    // missing or not a regular file, the copy fails or differs from it). The run's folder of copies stays
    // locked while the run lasts; another run removes only such folders whose lock it can take.
    virtual std::unique_ptr<ProgramFile> root_only_program(const QString& installed) const = 0;
    // Where a copy elevated for a user runs its core as root (its working folder and data folder): a folder
    // in this run's folder of the administrator's that nobody else may write (see root_only_program), which
    // goes with what is in it when the run ends. Each of `files` (a plain name and its content) is written
    // there afresh, the administrator's and readable by nobody else. The folder records the runtime folder
    // this copy works for (see open_runtime_folder), so that a later run on that folder knows a core left
    // working there as one of its own (ProcessInfo::core_for_runtime_folder). Blocks while it writes; throws
    // std::runtime_error with the reason when the folder or a file cannot be made.
    virtual QString root_core_folder(const std::vector<std::pair<QString, QByteArray>>& files) const {
        (void)files;
        throw std::runtime_error("No folder of the administrator's for the core on this system");
    }

    // ---- Data protection: protect and unprotect a small secret ------------------------------------------
    // Wraps `secret` in a blob that opens again only on this machine; `description` is stored in the blob.
    // Throws std::runtime_error when the protection is unavailable.
    virtual QByteArray protect_data(const QByteArray& secret, const QString& description) const = 0;
    // The secret inside a blob made by protect_data on this machine. Throws std::runtime_error for a damaged
    // or foreign blob.
    virtual QByteArray unprotect_data(const QByteArray& blob) const = 0;

    // ---- Shell: administrator rights, elevated restart, URLs and files ---------------------------------
    // Whether the process runs with administrator rights; false on any error.
    virtual bool is_admin() const = 0;
    // Whether this copy is an elevated copy working for the user who started it (as start_elevated makes
    // one), rather than a copy that runs as its user, administrator or not.
    virtual bool runs_elevated_for_user() const { return is_admin(); }
    struct ElevationOutcome {
        bool started = false;
        // Why no copy was started (the tool is missing, the user declined, the prompt was ended); empty when
        // one was.
        QString failure;
    };
    // Starts `program` elevated: the system's prompt names `program` itself. Each argument is handed over as
    // one argument, never joined into a command line, after the ones that hand over what the elevated copy
    // needs of this copy's environment (see settle_session_environment). A non-empty `runtime_root` is handed
    // to the copy as the per-user runtime folder to work in: an elevated copy may run as another user, whose
    // own folders are not the ones this user's data lives in. Blocks the calling thread until the user has
    // answered the system's prompt, which may take minutes: the loop thread calls it only before the loop
    // runs; a coroutine has it run on a worker thread. A stop requested on `stop` (the program quits) ends a
    // prompt still open, so no copy starts after all, and request_stop() returns once the prompt has gone
    // (within a few seconds); a prompt already answered, which this user may no longer end, is let be at
    // once; a stop requested before the call starts nothing. A non-empty `server_override_file` names the
    // file of this user's that holds the service override for the copy, which reads it as this user: the
    // override may carry a password, and every local user can read a process's arguments.
    virtual ElevationOutcome start_elevated(const QString& program, const QStringList& arguments,
                                            const QString& runtime_root = QString(),
                                            std::stop_token stop = {},
                                            const QString& server_override_file = QString()) const = 0;
    // Hands a web address to the desktop's default handler; false when nothing accepted it.
    virtual bool open_url(const QUrl& url) const = 0;
    // Hands the local file `path` to the desktop's default handler for its type; the file itself is never
    // run. Only an existing regular file inside `folder` (links resolved on both) goes through; false when
    // the file is refused or nothing accepted it.
    virtual bool open_file(const QString& path, const QString& folder) const = 0;

    // ---- Small downloads: a blocking fetch for images ----------------------------------------------------
    struct ImageFetch {
        QUrl url;
        // Request headers, sent in this order. The answer is always asked for without a content coding.
        std::vector<std::pair<QByteArray, QByteArray>> headers;
        // Bounds the connect and each wait for data.
        std::chrono::milliseconds timeout{20'000};
        // Bounds the whole fetch, redirects included; none: a download that keeps trickling never ends.
        std::optional<std::chrono::milliseconds> whole_timeout;
        // An answer whose body is larger fails.
        qint64 max_bytes = 10 * 1024 * 1024;
        int max_redirects = 20;
        // Authorities trusted besides the system's (the tests' own authority).
        QList<QSslCertificate> extra_ca_certificates;
        // Set from another thread to end the fetch early (the program quits): it fails soon after.
        std::shared_ptr<const std::atomic<bool>> cancelled;
    };
    // GETs `fetch.url` and returns the body of its 2xx answer, following redirects. Blocks the calling
    // thread, which need not run an event loop of its own (a worker thread). The address and every redirect
    // follow the address policy (https, or plain http to this machine only; a hop never leaves https). Throws
    // std::runtime_error with the reason for a refused address or redirect, a failed connection, a time-out
    // (of a wait or of the whole fetch), a cancellation, an HTTP error status, a coded or cut answer and a
    // body above the cap.
    virtual QByteArray fetch_image(const ImageFetch& fetch) const = 0;

    // ---- Files the user names ---------------------------------------------------------------------------
    // What a read of a file that the user names (SSL_CERT_FILE, an X authority) gives.
    struct UserFileRead {
        // The whole file; nothing when it was refused or could not be read.
        std::optional<QByteArray> content;
        // Why not, in words that never quote the file ("not a regular file", "larger than 4194304 bytes",
        // the system's reason).
        QString error;
    };
    // The bounds of a read of a folder the user names (SSL_CERT_DIR).
    struct UserFolderLimits {
        qint64 file_bytes = 4 * 1024 * 1024;  // a larger file is left out
        int files = 1024;                     // the files read at most; the rest are left out
        qint64 total_bytes = 32 * 1024 * 1024;
    };
    struct UserFolderRead {
        struct File {
            QString name;
            QByteArray content;
        };
        // The files read, in name order.
        std::vector<File> files;
        // What was left out or failed ("NAME: larger than ..."), or why the folder could not be read.
        QStringList problems;
    };
    // Reads `path` as the user this program acts for (root acting for a user opens nothing the user names
    // itself): only a regular file of at most `limit` bytes, opened without waiting on what stands there.
    // Blocks the calling thread for at most a few seconds: never the loop's. Never throws.
    virtual UserFileRead read_user_file(const QString& path, qint64 limit) const = 0;
    // The regular files directly in the folder `path`, read the same way, within `limits`.
    virtual UserFolderRead read_user_folder(const QString& path, const UserFolderLimits& limits) const = 0;

    // ---- File ownership ----------------------------------------------------------------------------------
    // Gives a folder that this process has just created to the user it acts for, when it runs elevated on
    // behalf of another user (so that user's unelevated program can still use and replace what is in it);
    // does nothing otherwise. Only a folder itself is changed, never what a link at `path` leads to. Throws
    // std::runtime_error when the owner cannot be changed.
    virtual void hand_over_to_user(const QString& path) const { (void)path; }
    // The same for a file this process has just created and holds open at `path`: the open file itself
    // changes owner, whatever the name leads to by now (`path` only names it).
    virtual void hand_over_open_file(const QFileDevice& file, const QString& path) const {
        (void)file;
        (void)path;
    }

    // ---- System proxy settings -------------------------------------------------------------------------
    struct ProxyResetResult {
        // Which step failed: the change of the settings, or announcing the change to the system.
        enum class Failure { None, Change, Announce };
        Failure failure = Failure::None;
        QString message;
    };
    // Switches the user's system proxy settings off and announces the change, blocking the calling thread
    // while the system works (POSIX: a desktop tool runs): only where no loop runs or the program is ending.
    // Never throws.
    virtual ProxyResetResult clear_system_proxy() const = 0;
    // The same, for a coroutine on the loop thread: the loop keeps running while the system works. Never
    // throws.
    virtual QCoro::Task<ProxyResetResult> clear_system_proxy_async() const = 0;
    // Whether this desktop keeps system proxy settings that clear_system_proxy can reset; the core is asked
    // to set the system proxy only where this holds. Never throws.
    virtual bool can_set_system_proxy() const = 0;

    // ---- The tunnel core -------------------------------------------------------------------------------
    // The system's own error text, in lower case, by which the core reports that the TUN interface name it
    // was given is already taken.
    virtual QString tun_name_taken_text() const = 0;

    // ---- Desktop notifications -------------------------------------------------------------------------
    // Called with the reason when the desktop cannot show a notification.
    using NotificationFailure = std::function<void(const QString& reason)>;
    // Hands a desktop notification of `title` and `message`, both as plain text, under `app_name` to the
    // desktop and returns at once: nothing waits for the desktop's answer. When the desktop cannot show it,
    // `on_failure` is called once with the reason, on the calling thread (its loop delivers a late answer),
    // possibly before this returns. Never throws.
    virtual void show_notification(const QString& app_name, const QString& title, const QString& message,
                                   NotificationFailure on_failure) = 0;

    // ---- The display ----------------------------------------------------------------------------------
    // Whether the application can open the display it would use: a display server that takes a connection,
    // or a platform that needs none (offscreen, a VNC server). Where none can be opened, making the
    // application would end the process. Never throws.
    virtual bool can_open_display() const { return true; }

    // ---- Termination requests --------------------------------------------------------------------------
    // Keeps a watch for termination requests alive; releasing it stops the watch, or, once it holds until the
    // exit, leaves the requests only noted.
    class TerminationWatch {
    public:
        virtual ~TerminationWatch() = default;
        // Whether the system has asked the program to end since the watch began, loop or not. Never throws.
        virtual bool requested() const = 0;
        // From now on calls `on_request` on the calling thread's event loop for the requests, a request that
        // came before included; the thread's application must exist. Never throws.
        virtual void deliver(std::function<void()> on_request) = 0;
        // From now on the watch's release leaves the requests held until the process ends: one that comes
        // after it is only noted, so the end of the program (what goes with the process's ordinary end, an
        // elevated copy's run folder among it) runs to its end however many come. Never throws.
        virtual void hold_until_exit() = 0;
    };
    // Watches for the system's requests to end the program, so that it can quit the way a user's quit does
    // (its shutdown then runs) instead of dying at once. The watch holds from this call on, before any
    // application exists; requests reach the loop once deliver names who takes them (given here, they do at
    // once). POSIX: SIGTERM, SIGINT and SIGHUP, caught by a handler that only notes the request and wakes the
    // loop. Windows: console close, logoff and shutdown events, and WM_QUERYENDSESSION/WM_ENDSESSION to the
    // program's windows. Called on the GUI thread; one watch at a time. Throws std::runtime_error when the
    // watch cannot be set up.
    virtual std::unique_ptr<TerminationWatch> watch_termination_requests(
        std::function<void()> on_request = {}) = 0;

    // ---- Open files ------------------------------------------------------------------------------------
    struct OpenFileLimit {
        std::size_t before = 0;
        std::size_t after = 0;
    };
    // Raises this process's soft limit on open files (sockets included) to its hard limit, so that work
    // with many connections at once finds the descriptors it needs. The soft limit before and after (the
    // largest std::size_t for no limit); nothing where the system sets no such limit or will not tell.
    // Never throws.
    virtual std::optional<OpenFileLimit> raise_open_file_limit() { return std::nullopt; }
    // How many more files (sockets included) this process may open now; nothing where the system sets no
    // such limit or will not tell. Never throws.
    virtual std::optional<std::size_t> open_file_room() const { return std::nullopt; }

    // ---- User-interface languages ----------------------------------------------------------------------
    // Locale names the system offers for the user interface, in order: the user's and the system's UI
    // language (where the system has such settings), then the language part, without encoding, of the
    // default locale and of the current character-type locale. A source with nothing to offer adds no
    // entry; the names are raw (the caller trims them and drops repeats).
    virtual QStringList user_interface_languages() const = 0;
};

// The implementation in force: the system's own unless a test installed another.
Platform& platform();
// Installs `replacement` (not owned) as the implementation in force; nullptr restores the system's own.
void set_platform(Platform* replacement);
// The system's own implementation.
Platform& system_platform();

// ---- Private data files -------------------------------------------------------------------------------
// Plain system calls that no test replaces. Each throws std::runtime_error whose text is the system's reason
// alone (for example "No space left on device").

// ---- The runtime folder -------------------------------------------------------------------------------
// Every name below the runtime folder is reached from the folder's own descriptor, one level at a time,
// never through a link, whoever runs the program (its user, or root acting for that user): the user, or
// anything running as the user, controls what stands there. Names outside it (a test's folder) are reached
// through their parent folder as the system resolves it; only the last part of such a name is never followed.

// Opens `path` as the runtime folder and keeps its descriptor for the names below it. The folder must be a
// folder of the user this program acts for; a link on the way to it counts as what it leads to. The user's
// own copy first creates what is missing (owner-only); the elevated copy creates nothing, so a missing folder
// is a failure there. Opening the same path again keeps the folder opened first. Throws std::runtime_error
// with the reason ("it belongs to user 0, not to user 1000") and then touches nothing.
void open_runtime_folder(const QString& path);
// open_runtime_folder for a copy that makes nothing, whoever runs it (the uninstaller's modes): a missing
// folder is a failure. Root that runs it for itself (no user's PKEXEC_UID) takes the folder whoever's it is.
void open_existing_runtime_folder(const QString& path);

// What remove_runtime_folder did.
enum class RuntimeFolderRemoval {
    Gone,     // nothing stands at the name any more
    Refused,  // a folder that is not the user's stands there, or the system refuses the way: it stays
    Partly,   // something could not be removed: another attempt may do better
};
// Removes the runtime folder at `path` with everything in it. A link on the way to it counts as what it leads
// to, as for open_runtime_folder; a link (or any other file) at the name itself is removed itself. Only a
// folder of the user this program acts for is emptied (any folder when root runs it for itself), as
// remove_folder_entry empties one, also where it is a mount point itself: Refused where a file system mounted
// inside, the mount point, or a tree deeper than the bound stays. Failures leave the rest as it is.
RuntimeFolderRemoval remove_runtime_folder(const QString& path);

// Forgets the runtime folder opened last: names below it are then reached as any other name.
void forget_runtime_folder();
// The identity of the runtime folder opened last, from its descriptor; nothing when none is open.
std::optional<FileIdentity> runtime_folder_identity();
// Whether `process` (as listed) is what a run on the runtime folder opened last, `runtime_root`, left
// running: it runs an executable from that folder (Platform::runs_from_folder), it works in the folder's core
// folder `core_folder` itself (Platform::works_in_folder), or it is a core an elevated run started as root in
// a folder of root's that records this runtime folder (Platform::root_core_folder). Judged by identity, never
// by a path resolved again, so nothing the user's links lead to counts.
bool left_by_runtime_folder_run(const Platform& os, const Platform::ProcessInfo& process,
                                const QString& runtime_root, const QString& core_folder);

// Creates `path` as a new file with `permissions` (whatever the umask) and opens `file` on it for writing.
// Follows no link at `path` and fails when anything stands there, even something that appeared a moment ago,
// so the data never lands in a file that another name leads to.
void create_new_file(QFile& file, const QString& path, QFileDevice::Permissions permissions);

// How open_file_for_writing treats a file already standing at its name.
enum class ExistingFile {
    // Removed, and the file made afresh (a copy or a download written from the start).
    Replace,
    // Written as it is when it is a regular file of the user the program acts for (the invoking user for an
    // elevated copy) with no other name (a log appended to, a lock); anything else there is removed and the
    // file made afresh.
    Keep,
};
// What open_file_for_writing found at the name and removed before it made the file afresh.
enum class RemovedEntry {
    None,
    File,     // a regular file, replaced as asked
    Link,     // a symbolic link, removed itself; what it leads to is untouched
    Foreign,  // a regular file of another user, or with other names (hard links), that was to be kept
    Special,  // a pipe, a socket or a device
};
struct OpenedFile {
    bool created = false;  // the file is new: its mode is `permissions`, and it is this process's own
    RemovedEntry removed = RemovedEntry::None;
};
// Opens `file` on `path` for writing in a folder that another user may control: never through a link, and a
// new file only with an exclusive creation after what stood at the name was removed (see ExistingFile). A
// new file gets `permissions` on its open descriptor; a kept one keeps its own. `mode` is WriteOnly,
// optionally with Append (each write then goes to the end, whoever else writes there). A folder at the name
// is a failure ("Is a directory"); so is a kept name that another process keeps changing, and a folder on
// the way that is not a folder of the user's.
OpenedFile open_file_for_writing(QFile& file, const QString& path, ExistingFile existing,
                                 QFileDevice::Permissions permissions,
                                 QIODevice::OpenMode mode = QIODevice::WriteOnly);
// Flushes what `file` buffers and the system's cache of it to stable storage.
void sync_file(QFile& file);
// Removes the file or link at `path` (a link itself, never what it leads to); nothing there is no failure.
void remove_file_entry(const QString& path);
// Removes the folder at `path` with all in it, each level reached from its parent's descriptor, never through
// a link (a link inside is removed itself) or into another file system (a mount stays), at most 64 levels
// down. False when no folder stands there (a link to one included); throws the system's reason.
bool remove_folder_entry(const QString& path);
// Moves `from` onto `to` in one step; a file or link at `to` is replaced itself, never followed.
void replace_file(const QString& from, const QString& to);

// Something create_private_folders found where a folder belongs, removed before it made the folder.
struct RemovedFolderEntry {
    QString path;
    RemovedEntry found = RemovedEntry::None;  // Link, Special (a file, pipe, ...) or Foreign (another user's)
};
// A folder that create_private_folders could not make; the text is the reason alone.
class FolderCreationError : public std::runtime_error {
public:
    FolderCreationError(QString path, const std::string& reason)
        : std::runtime_error(reason), path_(std::move(path)) {}
    // The level that failed.
    const QString& path() const { return path_; }

private:
    QString path_;
};
// Creates `path` with its missing parents, each new folder owner-only and the user's (the user this program
// acts for). Below the runtime folder, anything at a folder's name but a folder of the user's (a link, a
// file, a pipe, an empty folder of another user) is removed and the folder made afresh; what was removed is
// returned. Throws FolderCreationError when a folder cannot be made.
std::vector<RemovedFolderEntry> create_private_folders(const QString& path);

// What read_private_file found.
struct PrivateFileRead {
    enum class Outcome {
        Read,     // `content` holds the whole file
        Missing,  // nothing at the name, or a folder on the way is missing
        Refused,  // something stands there that is not the user's regular file, or it cannot be read
    };
    Outcome outcome = Outcome::Missing;
    QByteArray content;
    // Why it was refused, in words that never quote the file ("a symbolic link", "a pipe, socket or device",
    // "a file of another user", "it holds 90 bytes, more than the 64 it may hold", the system's reason).
    std::string reason;
};
// Reads the whole file at `path`, at most `limit` bytes, without following a link at any level below the
// runtime folder and without waiting on what stands there (a pipe): only a regular file of the user this
// program acts for is read. Reads as much as the file holds, never reserving the whole `limit`. Never throws
// for what it finds; std::bad_alloc only.
PrivateFileRead read_private_file(const QString& path, qint64 limit);

// The facts of a file read_private_file would read.
struct PrivateFileFacts {
    // A regular file of the user's with no other name; anything else at the name is not one.
    bool users_regular_file = false;
    qint64 size = 0;
    qint64 modified_seconds = 0;  // whole seconds since the epoch
};
// What stands at `path`, looked at without following a link at any level below the runtime folder; nothing
// when nothing stands there or the folder on the way is missing or not the user's.
std::optional<PrivateFileFacts> examine_private_file(const QString& path);

// An exclusive lock on a file, held for as long as this object lives.
class FileLock {
public:
    virtual ~FileLock() = default;
    // Gives the lock file to the user this program acts for (see Platform::hand_over_open_file), through
    // the open file. Throws std::runtime_error when the owner cannot be changed.
    virtual void hand_over_to_user() const {}
};
// Locks the file `path` for this process and writes `note` at its start for others to read (the note ends
// with a line break; the file is never truncated, so a longer earlier note may follow it); nothing when
// another holder has it, in this process or another. A file at the name that another process holds locked
// is never replaced, whoever owns it. The lock is a regular file (0600) of the user this program acts for
// (the invoking user for an elevated copy, so that copy and the user's own one share it), with no other
// name, opened without following a link; anything else at the name (a link, a pipe, another user's file
// nobody holds, a hard link) is removed, and a new lock file is made under another name, given to the user
// and locked before it takes the name, so no other copy ever sees it as root's. The system drops the lock of
// a process that ends, however it ends, so a lock left behind by a process that is gone is simply taken.
// Throws std::runtime_error when the file cannot be opened (a folder at the name).
std::unique_ptr<FileLock> try_lock_file(const QString& path, const QByteArray& note);

// ---- The uninstaller's modes --------------------------------------------------------------------------
// Processes asked to end, held by what the system knows each one by, so a process that takes the id of one
// that ended is never taken for it.
class EndingProcesses {
public:
    virtual ~EndingProcesses() = default;
    // Whether every one of them has ended; never waits.
    virtual bool all_ended() const = 0;
};
// What a mode started through the elevation tool for a user (pkexec: root with PKEXEC_UID) does first, while
// it still is the administrator and has one thread (before become_invoking_user): it asks that user's own
// elevated copies to quit, as a quit from the desktop asks (each stops its core first), since the user, whose
// identity the mode takes next, may not signal them. Such a copy is known by identity, never by a name: it
// runs this very program file as the administrator, started for that user (its starting environment names
// the user), and `runs_a_copy` takes its arguments (the program's path first, as its command line holds
// them) for a copy's, not for a mode's: another mode of the same user is never asked. A process that runs
// an earlier file of the program, replaced since at the path this one runs from, counts as well where only
// the administrator can change anything on that path. No copy the administrator runs for itself or for
// another user is asked. What elevated runs that are gone left in the administrator's folders is removed
// first, as every start as the administrator does. Returns the copies asked and the cores they run, to be
// waited for; none for a mode that runs for no user, or that may not take the user's identity (it then does
// nothing). Never throws but std::bad_alloc.
std::unique_ptr<EndingProcesses> end_invoking_users_elevated_copies(
    const std::function<bool(const QStringList&)>& runs_a_copy);
// Makes a copy that pkexec started for a user that user for good, before it looks at anything: that user's
// supplementary groups, group and user id (as the programs run as the user take them), and the user's home as
// HOME. What it does after is then kept by the system to what the user may do. Nothing changes for a copy
// that runs as its own user or that root started. Called while this process has one thread, else it refuses
// (EBUSY). Returns 0, or the error number of the step that failed.
int become_invoking_user();
// Removes what elevated runs that are gone left in the administrator's folders, where this process runs as
// the administrator (a mode it runs for itself, once the copies it stopped are gone); nothing otherwise.
// Never throws but std::bad_alloc.
void remove_abandoned_elevated_runs();

}  // namespace mossgate::platform
