// FakePlatform: a scriptable platform layer for tests; ScopedPlatform installs it for one test.
#pragma once

#include <QHash>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "mossgate/platform/platform.h"
#include "support/loop_handshake.h"

namespace mossgate::testsupport {

// What the children of a fake platform wait at while a test holds them (see FakePlatform::hold_children).
struct ChildGate {
    std::mutex mutex;
    std::condition_variable opened;
    int holds = 0;

    void pass();
};

class FakePlatform : public platform::Platform {
public:
    // ---- Process environment -------------------------------------------------------------------------
    QString executable_path_value = QStringLiteral("/opt/mossgate/mossgate");
    QHash<QString, QString> environment_values;
    std::optional<QString> home_folder_value = QStringLiteral("/home/tester");
    qint64 pid_value = 4242;
    unsigned user_id_value = 1000;

    QString executable_path() const override { return executable_path_value; }
    std::optional<QString> environment(const QString& name) const override;
    QString home_folder() const override;
    qint64 current_pid() const override { return pid_value; }
    unsigned current_user_id() const override { return user_id_value; }

    // ---- Processes: list and terminate -----------------------------------------------------------------
    // The process table; a killed process leaves it unless `kills_take_effect` is false.
    mutable std::vector<ProcessInfo> processes;
    bool kills_take_effect = true;
    mutable std::vector<qint64> killed_pids;
    mutable int list_calls = 0;
    // Processes whose termination the system refuses.
    std::vector<qint64> refused_kills;

    // When set, the table is the system's own, cut down to the processes this filter lets through (those the
    // test started), and those are killed for real; the judgement of a process's folders is then the
    // system's too. A failing test therefore never ends a process it did not start.
    std::function<bool(const ProcessInfo&)> system_processes;

    std::vector<ProcessInfo> list_processes() const override;
    bool kill_process(qint64 pid) const override;
    // By the paths in the table: the working folder is `folder` as the system resolves it, the executable
    // lies below it (the system's judgement with `system_processes`).
    bool works_in_folder(const ProcessInfo& process, const QString& folder) const override;
    bool runs_from_folder(const ProcessInfo& process, const QString& folder) const override;

    // ---- Child processes and the configuration pipe ----------------------------------------------------
    // Children and pipes are real (the stand-in programs run under the fake too); every start is recorded.
    // A test that needs a failure sets `start_child_error`.
    std::vector<ChildSpec> started_children;
    std::optional<QString> start_child_error;
    std::vector<QString> served_pipe_names;

    // A test that must act while a start or a stop of a child is surely still under way holds the children:
    // until the hold ends, each start of a child and each request to end one waits on the worker thread that
    // makes it. On a loaded machine such work can otherwise end before the loop turns again.
    class ChildHold {
    public:
        ChildHold(const ChildHold&) = delete;
        ChildHold& operator=(const ChildHold&) = delete;
        ~ChildHold() { release(); }
        void release();

    private:
        friend class FakePlatform;
        explicit ChildHold(std::shared_ptr<ChildGate> gate);
        std::shared_ptr<ChildGate> gate_;
    };
    [[nodiscard]] std::unique_ptr<ChildHold> hold_children();

    std::unique_ptr<ChildProcess> start_hidden_child(const ChildSpec& spec) override;
    std::unique_ptr<ConfigPipe> serve_config_once(const QString& name, QByteArray content) override;

    // The installed files asked for, in order (from worker threads: read them once the launch is over);
    // the file itself is the system's answer.
    mutable std::vector<QString> root_only_requests;
    std::unique_ptr<ProgramFile> root_only_program(const QString& installed) const override;

    // ---- Data protection: protect and unprotect a small secret ------------------------------------------
    // Blobs are sealed under a key made from `machine_tag`: changing the tag acts as moving to another
    // machine.
    QByteArray machine_tag = QByteArrayLiteral("fake-machine");
    bool protect_fails = false;
    mutable int protect_calls = 0;
    mutable int unprotect_calls = 0;
    mutable QString last_protect_description;
    // While set, each protection and unprotection first waits at this hold, on the thread that asks.
    ThreadHold* data_protection_hold = nullptr;
    // While set, counts the threads inside a protection or unprotection now (held or not).
    std::atomic<int>* data_protection_running = nullptr;

    QByteArray protect_data(const QByteArray& secret, const QString& description) const override;
    QByteArray unprotect_data(const QByteArray& blob) const override;

    // ---- Shell: administrator rights, elevated restart, URLs and files ---------------------------------
    struct ElevatedStart {
        QString program;
        QStringList arguments;
        QString runtime_root;
        QString server_override_file;
    };
    bool admin_value = false;
    bool elevation_succeeds = true;
    bool open_url_succeeds = true;
    // Each start is recorded before it answers (on the thread that asked: a worker, for the awaited form).
    mutable std::vector<ElevatedStart> elevated_starts;
    mutable std::vector<QUrl> opened_urls;

    // With the system's elevated start: a stop asked for while it runs first holds the thread that asks,
    // until the test releases this hold; then the prompt ends as usual.
    ThreadHold* elevation_stop_hold = nullptr;

    bool is_admin() const override { return admin_value; }
    // Apart from `admin_value`: a desktop that runs as root is no copy elevated for a user.
    bool elevated_for_user = false;
    bool runs_elevated_for_user() const override { return elevated_for_user; }
    // A start that fails gives the reason pkexec gives for a declined prompt.
    ElevationOutcome start_elevated(const QString& program, const QStringList& arguments,
                                    const QString& runtime_root = QString(), std::stop_token stop = {},
                                    const QString& server_override_file = QString()) const override;
    bool open_url(const QUrl& url) const override;

    // Every call is recorded; like the system's door, only an existing regular file inside the folder is
    // accepted, and then `open_file_succeeds` is the answer.
    struct OpenedFile {
        QString path;
        QString folder;
    };
    bool open_file_succeeds = true;
    mutable std::vector<OpenedFile> opened_files;

    bool open_file(const QString& path, const QString& folder) const override;

    // ---- Small downloads: a blocking fetch for images ----------------------------------------------------
    // Fetches run on worker threads: each is recorded under a lock (read them with image_fetches()). A
    // refused address fails as in the system's door; otherwise `image_fetch_error` is thrown when set,
    // `image_fetch_answer` returned when set, and else the system's fetch runs (against a local service).
    std::optional<QString> image_fetch_error;
    std::optional<QByteArray> image_fetch_answer;

    QByteArray fetch_image(const ImageFetch& fetch) const override;
    std::vector<ImageFetch> image_fetches() const;

    // ---- Files the user names ---------------------------------------------------------------------------
    // The system's own reads; while `user_file_hold` is set, a file's read first holds the thread that asks
    // (a worker) until the test releases it.
    ThreadHold* user_file_hold = nullptr;
    UserFileRead read_user_file(const QString& path, qint64 limit) const override {
        if (user_file_hold != nullptr) user_file_hold->hold();
        return platform::system_platform().read_user_file(path, limit);
    }
    UserFolderRead read_user_folder(const QString& path, const UserFolderLimits& limits) const override {
        return platform::system_platform().read_user_folder(path, limits);
    }

    // ---- File ownership ----------------------------------------------------------------------------------
    // Every path handed over, in order; when `hand_over_error` is set, handing over throws it instead.
    mutable std::vector<QString> handed_over;
    std::optional<QString> hand_over_error;
    // Whether the system's own implementation then changes the owner too (an elevated copy on the real
    // system).
    bool system_file_ownership = false;

    void hand_over_to_user(const QString& path) const override;
    void hand_over_open_file(const QFileDevice& file, const QString& path) const override;

    // ---- The desktop's own tools ---------------------------------------------------------------------
    // When set, the proxy reset and the elevated start are the system's own, run with whatever stand-in
    // gsettings or pkexec the test put on PATH (still counted and recorded here): their waits are real.
    bool system_desktop_tools = false;

    // ---- System proxy settings -------------------------------------------------------------------------
    // Both forms count each call; the awaited one answers at once.
    ProxyResetResult proxy_reset_result;
    mutable int proxy_reset_calls = 0;

    ProxyResetResult clear_system_proxy() const override;
    QCoro::Task<ProxyResetResult> clear_system_proxy_async() const override;

    bool system_proxy_settable = true;
    bool can_set_system_proxy() const override { return system_proxy_settable; }

    // ---- The tunnel core -------------------------------------------------------------------------------
    // The system's own text unless a test scripts another.
    std::optional<QString> tun_name_taken_text_value;
    QString tun_name_taken_text() const override {
        return tun_name_taken_text_value.value_or(platform::system_platform().tun_name_taken_text());
    }

    // ---- Desktop notifications -------------------------------------------------------------------------
    struct ShownNotification {
        QString app_name;
        QString title;
        QString message;
    };
    // Every notification shown; when `notification_error` is set, the desktop reports it as the failure
    // instead, at once.
    std::vector<ShownNotification> notifications_shown;
    std::optional<QString> notification_error;

    void show_notification(const QString& app_name, const QString& title, const QString& message,
                           NotificationFailure on_failure) override;

    // ---- Termination requests --------------------------------------------------------------------------
    // The handler of the live watch (empty once it is released); a test calls request_termination() to act
    // as the system asking the program to end.
    std::function<void()> termination_handler;
    int termination_watches = 0;

    std::unique_ptr<TerminationWatch> watch_termination_requests(std::function<void()> on_request) override;
    void request_termination() const;

    // ---- User-interface languages ----------------------------------------------------------------------
    QStringList user_interface_languages_value;
    bool user_interface_languages_fail = false;  // the query throws std::runtime_error

    QStringList user_interface_languages() const override;

private:
    // Shared with the children it hands out, which may outlive the fake.
    std::shared_ptr<ChildGate> child_gate_ = std::make_shared<ChildGate>();

    // The fetches so far, under a lock of their own; a copy of the fake copies the list.
    struct FetchLog {
        mutable std::mutex mutex;
        std::vector<ImageFetch> fetches;

        FetchLog() = default;
        FetchLog(const FetchLog& other) : fetches(other.snapshot()) {}
        FetchLog& operator=(const FetchLog& other);
        std::vector<ImageFetch> snapshot() const;
        void add(const ImageFetch& fetch);
    };
    mutable FetchLog image_fetch_log_;
};

// Installs a platform for the life of the scope and restores the previous one afterwards.
class ScopedPlatform {
public:
    explicit ScopedPlatform(platform::Platform& replacement);
    ~ScopedPlatform();
    ScopedPlatform(const ScopedPlatform&) = delete;
    ScopedPlatform& operator=(const ScopedPlatform&) = delete;

private:
    platform::Platform* previous_;
};

}  // namespace mossgate::testsupport
