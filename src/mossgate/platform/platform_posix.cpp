// The POSIX implementation of the platform layer: PosixPlatform, which forwards to the files of each concern.
#include <unistd.h>

#include <QFile>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

#include "mossgate/platform/acting_user_posix.h"
#include "mossgate/platform/child_process_posix.h"
#include "mossgate/platform/config_pipe_posix.h"
#include "mossgate/platform/data_protection_posix.h"
#include "mossgate/platform/desktop_posix.h"
#include "mossgate/platform/display_posix.h"
#include "mossgate/platform/elevation_posix.h"
#include "mossgate/platform/open_files_posix.h"
#include "mossgate/platform/platform.h"
#include "mossgate/platform/portable.h"
#include "mossgate/platform/process_table_posix.h"
#include "mossgate/platform/root_programs_posix.h"
#include "mossgate/platform/runtime_folder_posix.h"
#include "mossgate/platform/session_environment_posix.h"
#include "mossgate/platform/termination_requests_posix.h"
#include "mossgate/platform/user_files_posix.h"

namespace mossgate::platform {

namespace {

// Holds no fields: what has to be remembered between calls lives in the functions it forwards to,
// so the one shared instance needs no lock of its own. Objects with a lifetime (child, pipe,
// program file, watch) go to the caller as unique_ptr, and no pointer to them is kept here.
class PosixPlatform final : public Platform {
public:
    // ---- Process environment -------------------------------------------------------------------------
    QString executable_path() const override { return posix_executable_path(); }
    // The caller decides what an unset variable means: environment_ca_certificates turns the empty
    // optional into an empty string, so there an unset and an empty SSL_CERT_FILE both mean that
    // no file is read.
    std::optional<QString> environment(const QString& name) const override {
        return acting_environment(name);
    }
    QString home_folder() const override { return acting_home_folder(); }

    qint64 current_pid() const override { return static_cast<qint64>(::getpid()); }
    // The effective id, the one is_admin() compares with 0, so the two agree. After a start
    // through pkexec this is 0, not the id of the user being worked for; that one comes from
    // invoking_user_id().
    unsigned current_user_id() const override { return static_cast<unsigned>(::geteuid()); }
    QStringList settle_session_environment(const QStringList& arguments) override {
        // The qualifier is needed: the bare name would find this member first and call itself
        // without end. Before "::" only namespaces and types are looked up, so the function
        // platform() does not get in the way.
        return platform::settle_session_environment(arguments);
    }

    // ---- Processes: list and terminate -----------------------------------------------------------------
    std::vector<ProcessInfo> list_processes() const override { return list_posix_processes(); }

    bool works_in_folder(const ProcessInfo& process, const QString& folder) const override {
        return posix_process_works_in(process, folder);
    }
    bool runs_from_folder(const ProcessInfo& process, const QString& folder) const override {
        return posix_process_runs_from(process, folder);
    }
    bool kill_process(qint64 pid) const override { return kill_posix_process(pid); }

    // ---- Child processes and the configuration pipe ----------------------------------------------------
    std::unique_ptr<ChildProcess> start_hidden_child(const ChildSpec& spec) override {
        return start_posix_child(spec);
    }

    // The content is taken by value and moved on, so a caller that is done with its bytes can move
    // them in and no copy is made on the way.
    std::unique_ptr<ConfigPipe> serve_config_once(const QString& name, QByteArray content) override {
        return serve_posix_config_once(name, std::move(content));
    }

    int remove_abandoned_config_pipes() const override { return remove_abandoned_posix_config_pipes(); }

    std::unique_ptr<ProgramFile> root_only_program(const QString& installed) const override {
        return posix_root_only_program(installed);
    }
    QString root_core_folder(const std::vector<std::pair<QString, QByteArray>>& files) const override {
        return posix_root_core_folder(files);
    }

    // ---- Data protection: protect and unprotect a small secret ------------------------------------------
    QByteArray protect_data(const QByteArray& secret, const QString& description) const override {
        return machine_protect(secret, description);
    }
    // The blob alone goes in: the description given to protect_data is neither asked for nor
    // returned, so a caller that wants to show it later has to keep it.
    QByteArray unprotect_data(const QByteArray& blob) const override { return machine_unprotect(blob); }

    // ---- Shell: administrator rights, elevated restart, URLs and files ---------------------------------
    bool is_admin() const override { return ::geteuid() == 0; }
    // Started through pkexec: root, working for the user named in PKEXEC_UID. A desktop run as root is not.
    bool runs_elevated_for_user() const override { return invoking_user_id().has_value(); }

    ElevationOutcome start_elevated(const QString& program, const QStringList& arguments,
                                    const QString& runtime_root, std::stop_token stop,
                                    const QString& server_override_file) const override {
        return start_posix_elevated(program, arguments, runtime_root, std::move(stop), server_override_file);
    }

    void hand_over_to_user(const QString& path) const override { hand_over_path_to_user(path); }

    void hand_over_open_file(const QFileDevice& file, const QString& path) const override {
        hand_over_open_file_to_user(file, path);
    }

    bool open_url(const QUrl& url) const override { return open_posix_url(url); }

    bool open_file(const QString& path, const QString& folder) const override {
        return open_posix_file(path, folder);
    }

    // ---- Small downloads: a blocking fetch for images ----------------------------------------------------
    QByteArray fetch_image(const ImageFetch& fetch) const override { return fetch_image_blocking(fetch); }

    // ---- Files the user names ---------------------------------------------------------------------------
    UserFileRead read_user_file(const QString& path, qint64 limit) const override {
        // POSIX paths are bytes, so the name is encoded before it is handed on. A failed read is
        // reported in the result: AuthorityReading::add_file passes a limit of 4 * 1024 * 1024 =
        // 4194304 bytes and, when content is empty, logs the error and goes on.
        return read_file_as_user(QFile::encodeName(path), limit);
    }
    // Files and problems come back side by side, so one unreadable entry need not cost the rest:
    // AuthorityReading::add_folder logs each problem and still parses each file returned.
    UserFolderRead read_user_folder(const QString& path, const UserFolderLimits& limits) const override {
        return read_folder_as_user(QFile::encodeName(path), limits);
    }

    // ---- System proxy settings -------------------------------------------------------------------------
    ProxyResetResult clear_system_proxy() const override { return clear_posix_system_proxy(); }

    // Not a coroutine itself: the task of the called function is passed straight on, with no
    // second coroutine frame. Adding a co_await here would change that.
    QCoro::Task<ProxyResetResult> clear_system_proxy_async() const override {
        return clear_posix_system_proxy_async();
    }

    bool can_set_system_proxy() const override { return can_set_posix_system_proxy(); }

    // ---- The tunnel core -------------------------------------------------------------------------------
    // The core creates its interface through the kernel, which refuses a name in use with EBUSY.
    QString tun_name_taken_text() const override { return QStringLiteral("device or resource busy"); }

    // ---- Desktop notifications -------------------------------------------------------------------------
    void show_notification(const QString& app_name, const QString& title, const QString& message,
                           NotificationFailure on_failure) override {
        show_posix_notification(app_name, title, message, std::move(on_failure));
    }

    // ---- Open files ------------------------------------------------------------------------------------
    std::optional<OpenFileLimit> raise_open_file_limit() override { return raise_posix_open_file_limit(); }
    // An empty optional differs from a room of 0, so test it before using the number.
    std::optional<std::size_t> open_file_room() const override { return posix_open_file_room(); }

    // ---- The display ----------------------------------------------------------------------------------
    bool can_open_display() const override { return posix_can_open_display(); }

    // ---- Termination requests --------------------------------------------------------------------------
    std::unique_ptr<TerminationWatch> watch_termination_requests(std::function<void()> on_request) override {
        return watch_posix_termination_signals(std::move(on_request));
    }

    // ---- User-interface languages ----------------------------------------------------------------------
    QStringList user_interface_languages() const override { return posix_user_interface_languages(); }
};

// Null selects the real platform. Not owned, and a plain pointer without a lock, so it may change
// only while no other thread calls platform(). Its constant initial value makes platform() usable
// even during static initialisation.
Platform* g_replacement = nullptr;

}  // namespace

// Ignores g_replacement, so a replacement can forward to the real platform from its own methods
// without calling itself.
Platform& system_platform() {
    // Built on the first call; the language makes that first call safe from several threads at
    // once.
    static PosixPlatform instance;
    return instance;
}

// The choice is made anew on each call, so a reference kept from before set_platform still points
// to the earlier object. Shared code such as environment_ca_certificates asks here for both
// variables and files, so a replacement answers for both.
Platform& platform() {
    return g_replacement != nullptr ? *g_replacement : system_platform();
}

// Null restores the real platform. The caller keeps ownership and must reset this before
// destroying the replacement. The authority cache is keyed by the values of SSL_CERT_FILE and
// SSL_CERT_DIR, not by platform: a replacement that returns a pair already read gets the cached
// certificates, and its file methods are not called for them.
void set_platform(Platform* replacement) {
    g_replacement = replacement;
}

}  // namespace mossgate::platform
