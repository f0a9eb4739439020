/*
 * Answers platform calls from fields a test sets, and records many of the calls in lists and
 * counters the test reads afterwards. Switches such as system_processes and system_desktop_tools
 * send a call on to the system platform instead, while child processes and configuration pipes go
 * there unless a scripted failure stops them. Holds and the shared child gate block the calling
 * thread, so a test can act while work is under way. Const methods write to mutable fields, and
 * apart from the image fetch log those have no lock here, so a test reads them once the work has
 * ended. ScopedPlatform puts such a fake in place and later brings back the platform before it.
 */
#include "support/fake_platform.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <algorithm>
#include <atomic>
#include <memory>
#include <stdexcept>
#include <utility>

#include "mossgate/platform/address_policy.h"
#include "mossgate/platform/aes_gcm.h"
#include "mossgate/platform/portable.h"

namespace mossgate::testsupport {

std::optional<QString> FakePlatform::environment(const QString& name) const {
    // The real environment is not consulted: a name missing from the table counts as unset, while
    // a stored empty string is returned as a value.
    if (auto it = environment_values.find(name); it != environment_values.end()) return it.value();
    return std::nullopt;
}

QString FakePlatform::home_folder() const {
    if (!home_folder_value) throw std::runtime_error("Cannot determine the home folder");
    return *home_folder_value;
}

std::vector<platform::Platform::ProcessInfo> FakePlatform::list_processes() const {
    ++list_calls;
    if (system_processes) {
        std::vector<ProcessInfo> listed = platform::system_platform().list_processes();
        // The filter names the processes to keep, so its answer is negated for the erase.
        std::erase_if(listed, [this](const ProcessInfo& process) { return !system_processes(process); });
        return listed;
    }
    return processes;
}

bool FakePlatform::kill_process(qint64 pid) const {
    // Recorded before the outcome is known, so refused and unmatched pids appear here too.
    killed_pids.push_back(pid);
    if (system_processes) {
        // The system's table is read afresh, so a pid that has ended or that the filter rejects
        // gives false and nothing is killed.
        for (const ProcessInfo& process : platform::system_platform().list_processes()) {
            if (process.pid == pid && system_processes(process))
                return platform::system_platform().kill_process(pid);
        }
        return false;
    }
    if (std::find(refused_kills.begin(), refused_kills.end(), pid) != refused_kills.end()) return false;
    // With kills_take_effect off, the call still reports success but the entry stays, which plays
    // a process that outlives its termination. A pid that is not in the table also gives true.
    if (kills_take_effect) std::erase_if(processes, [pid](const ProcessInfo& p) { return p.pid == pid; });
    return true;
}

namespace {

QString resolved_folder(const QString& folder) {
    // canonicalFilePath() is empty for a path that does not exist, so invented folders fall back
    // to plain text clean-up: "/srv/a/../b" becomes "/srv/b" without touching the disk.
    const QString canonical = QFileInfo(folder).canonicalFilePath();
    return canonical.isEmpty() ? QDir::cleanPath(QFileInfo(folder).absoluteFilePath()) : canonical;
}

}  // namespace

bool FakePlatform::works_in_folder(const ProcessInfo& process, const QString& folder) const {
    if (system_processes) return platform::system_platform().works_in_folder(process, folder);
    // The table's path is compared as it stands; only the folder is resolved. A test must
    // therefore store working_dir in resolved form, without links or a trailing slash.
    return !process.working_dir.isEmpty() && process.working_dir == resolved_folder(folder);
}

bool FakePlatform::runs_from_folder(const ProcessInfo& process, const QString& folder) const {
    if (system_processes) return platform::system_platform().runs_from_folder(process, folder);
    // The added slash keeps siblings apart: for "/opt/app", the program "/opt/app/run" matches and
    // "/opt/app2/run" does not.
    const QString root = resolved_folder(folder) + QLatin1Char('/');
    return process.executable_path.size() > root.size() && process.executable_path.startsWith(root);
}

platform::Platform::ElevationOutcome FakePlatform::start_elevated(const QString& program,
                                                                  const QStringList& arguments,
                                                                  const QString& runtime_root,
                                                                  std::stop_token stop,
                                                                  const QString& server_override_file) const {
    elevated_starts.push_back({program, arguments, runtime_root, server_override_file});
    if (system_desktop_tools && elevation_stop_hold) {
        std::stop_source relayed;
        // The callback runs on the thread that requests the stop, or right here if the stop was
        // already requested. It blocks at the hold before passing the request on, so the system's
        // start sees the stop only after the release. Being declared after relayed, it is
        // destroyed first, and its destructor waits for a callback still running on another
        // thread, so relayed is not used after its end.
        const std::stop_callback relay(stop, [this, &relayed] {
            elevation_stop_hold->hold();
            relayed.request_stop();
        });
        return platform::system_platform().start_elevated(program, arguments, runtime_root,
                                                          relayed.get_token(), server_override_file);
    }
    if (system_desktop_tools)
        return platform::system_platform().start_elevated(program, arguments, runtime_root, std::move(stop),
                                                          server_override_file);
    if (elevation_succeeds) return {true, {}};
    return {false, QStringLiteral("pkexec exited with status 126")};
}

platform::Platform::ProxyResetResult FakePlatform::clear_system_proxy() const {
    ++proxy_reset_calls;
    if (system_desktop_tools) return platform::system_platform().clear_system_proxy();
    return proxy_reset_result;
}

QCoro::Task<platform::Platform::ProxyResetResult> FakePlatform::clear_system_proxy_async() const {
    ++proxy_reset_calls;
    // The scripted result is returned without suspending, so a caller that awaits it goes straight
    // on.
    if (!system_desktop_tools) co_return proxy_reset_result;
    auto resetting = platform::system_platform().clear_system_proxy_async();
    co_return co_await std::move(resetting);
}

void FakePlatform::hand_over_to_user(const QString& path) const {
    // Thrown before the path is recorded, so handed_over does not list a hand-over that failed
    // this way.
    if (hand_over_error) throw std::runtime_error(hand_over_error->toStdString());
    handed_over.push_back(path);
    if (system_file_ownership) platform::system_platform().hand_over_to_user(path);
}

void FakePlatform::hand_over_open_file(const QFileDevice& file, const QString& path) const {
    if (hand_over_error) throw std::runtime_error(hand_over_error->toStdString());
    handed_over.push_back(path);
    if (system_file_ownership) platform::system_platform().hand_over_open_file(file, path);
}

bool FakePlatform::open_url(const QUrl& url) const {
    opened_urls.push_back(url);
    return open_url_succeeds;
}

bool FakePlatform::open_file(const QString& path, const QString& folder) const {
    opened_files.push_back({path, folder});
    // With open_file_succeeds off, the file on disk is not looked at; otherwise the path must also
    // pass the check against the folder.
    return open_file_succeeds && platform::regular_file_inside(path, folder).has_value();
}

QByteArray FakePlatform::fetch_image(const ImageFetch& fetch) const {
    // Logged first, so refused and failing fetches are listed as well.
    image_fetch_log_.add(fetch);
    // The scripted outcomes are set before any fetch starts; a refused address never reaches them.
    if (is_allowed_address(fetch.url)) {
        // The error wins when both an error and an answer are set.
        if (image_fetch_error) throw std::runtime_error(image_fetch_error->toStdString());
        if (image_fetch_answer) return *image_fetch_answer;
    }
    // Reached by a refused address, whatever is scripted, and by an allowed one with nothing
    // scripted.
    return platform::system_platform().fetch_image(fetch);
}

std::vector<platform::Platform::ImageFetch> FakePlatform::image_fetches() const {
    return image_fetch_log_.snapshot();
}

FakePlatform::FetchLog& FakePlatform::FetchLog::operator=(const FetchLog& other) {
    if (this == &other) return *this;
    // The other log is copied before this one is locked. Holding one mutex at a time means two
    // logs assigned to each other on two threads cannot deadlock.
    std::vector<ImageFetch> copy = other.snapshot();
    const std::lock_guard lock(mutex);
    fetches = std::move(copy);
    return *this;
}

std::vector<platform::Platform::ImageFetch> FakePlatform::FetchLog::snapshot() const {
    const std::lock_guard lock(mutex);
    // The returned copy is made before the lock is let go, so a concurrent add() cannot disturb
    // it.
    return fetches;
}

void FakePlatform::FetchLog::add(const ImageFetch& fetch) {
    const std::lock_guard lock(mutex);
    fetches.push_back(fetch);
}

void FakePlatform::show_notification(const QString& app_name, const QString& title, const QString& message,
                                     NotificationFailure on_failure) {
    if (notification_error) {
        // Called before this method returns, on the caller's thread, so the caller must be ready
        // for its handler at that point.
        on_failure(*notification_error);
        return;
    }
    notifications_shown.push_back({app_name, title, message});
}

namespace {

// Releasing the watch forgets the handler, as the system's watch stops calling it.
class FakeTerminationWatch final : public platform::Platform::TerminationWatch {
public:
    // Keeps a reference to the fake's own termination_handler, so the watch must not outlive the
    // fake. Watches of one fake share that slot, so a test keeps one alive at a time.
    explicit FakeTerminationWatch(std::function<void()>& slot) : slot_(slot) {}
    ~FakeTerminationWatch() override { slot_ = nullptr; }
    bool requested() const override { return false; }
    // Replaces the handler given when the watch was made.
    void deliver(std::function<void()> on_request) override { slot_ = std::move(on_request); }
    // No signal of the system reaches this process through it.
    void hold_until_exit() override {}

private:
    std::function<void()>& slot_;
};

}  // namespace

std::unique_ptr<platform::Platform::TerminationWatch> FakePlatform::watch_termination_requests(
    std::function<void()> on_request) {
    ++termination_watches;
    termination_handler = std::move(on_request);
    return std::make_unique<FakeTerminationWatch>(termination_handler);
}

void FakePlatform::request_termination() const {
    // Runs the handler on the calling thread, and does nothing once the watch is released.
    if (termination_handler) termination_handler();
}

QStringList FakePlatform::user_interface_languages() const {
    if (user_interface_languages_fail) throw std::runtime_error("Cannot query the user-interface languages");
    return user_interface_languages_value;
}

namespace {
// Marks a blob as made by this fake, and is also handed to the seal and the open, where both sides
// must pass the same bytes.
const QByteArray FAKE_PROTECTED_MAGIC = QByteArrayLiteral("FAKEDP");
}

QByteArray FakePlatform::protect_data(const QByteArray& secret, const QString& description) const {
    // The pointer is copied once, so the decrement reaches the counter that was incremented even
    // if the test clears the field meanwhile.
    std::atomic<int>* const running = data_protection_running;
    if (running != nullptr) ++*running;
    // A shared_ptr runs its deleter even for a null pointer, so the count drops on return and on a
    // throw alike.
    const std::shared_ptr<void> leaving(nullptr, [running](void*) {
        if (running != nullptr) --*running;
    });
    // Waits after the running count has risen but before protect_calls does: a held call shows in
    // the first and not yet in the second.
    if (data_protection_hold != nullptr) data_protection_hold->hold();
    ++protect_calls;
    last_protect_description = description;
    if (protect_fails) throw std::runtime_error("Data protection failed");
    // SHA-256 turns a tag of any length into a 32-byte key, the same one for the same tag, so
    // unprotect_data() can rebuild it.
    const QByteArray key = QCryptographicHash::hash(machine_tag, QCryptographicHash::Sha256);
    const QByteArray nonce = secure_random_bytes(AES_GCM_NONCE_SIZE);
    // The layout is the 6-byte marker, the nonce, then the sealed data. The fresh nonce makes two
    // blobs of the same secret differ.
    return FAKE_PROTECTED_MAGIC + nonce + aes_gcm_seal(key, nonce, secret, FAKE_PROTECTED_MAGIC);
}

QByteArray FakePlatform::unprotect_data(const QByteArray& blob) const {
    std::atomic<int>* const running = data_protection_running;
    if (running != nullptr) ++*running;
    const std::shared_ptr<void> leaving(nullptr, [running](void*) {
        if (running != nullptr) --*running;
    });
    if (data_protection_hold != nullptr) data_protection_hold->hold();
    ++unprotect_calls;
    const qsizetype header = FAKE_PROTECTED_MAGIC.size() + AES_GCM_NONCE_SIZE;
    // Checked before the slices below, which require their ranges to lie inside the blob. The
    // smallest accepted blob is marker, nonce and tag, which is what an empty secret gives.
    if (!blob.startsWith(FAKE_PROTECTED_MAGIC) || blob.size() < header + AES_GCM_TAG_SIZE) {
        throw std::runtime_error("Not a protected data blob");
    }
    const QByteArray key = QCryptographicHash::hash(machine_tag, QCryptographicHash::Sha256);
    return aes_gcm_open(key, QByteArrayView(blob).sliced(FAKE_PROTECTED_MAGIC.size(), AES_GCM_NONCE_SIZE),
                        QByteArrayView(blob).sliced(header), FAKE_PROTECTED_MAGIC);
}

namespace {

// A system child whose requests to end wait at the gate first.
class GatedChild : public platform::Platform::ChildProcess {
public:
    // Shares ownership of the gate, so a child can still be ended after the fake is gone.
    GatedChild(std::unique_ptr<ChildProcess> child, std::shared_ptr<ChildGate> gate)
        : child_(std::move(child)), gate_(std::move(gate)) {}

    qint64 pid() const override { return child_->pid(); }
    bool has_exited() override { return child_->has_exited(); }
    bool wait_for_exit(std::chrono::milliseconds timeout) override { return child_->wait_for_exit(timeout); }
    std::optional<int> exit_code() override { return child_->exit_code(); }
    void terminate() override {
        // Blocks the caller while a hold lasts; the queries and wait_for_exit() above skip the
        // gate, so a held child can still be watched.
        gate_->pass();
        child_->terminate();
    }
    void kill() override {
        gate_->pass();
        child_->kill();
    }
    std::shared_ptr<platform::Platform::OutputStream> standard_output() override {
        return child_->standard_output();
    }
    std::shared_ptr<platform::Platform::OutputStream> standard_error() override {
        return child_->standard_error();
    }

private:
    const std::unique_ptr<ChildProcess> child_;
    const std::shared_ptr<ChildGate> gate_;
};

}  // namespace

void ChildGate::pass() {
    std::unique_lock lock(mutex);
    // Returns at once when nothing is held. The lock ends with this method, so the start or kill
    // that follows runs outside it, and a hold taken later does not stop a caller already past.
    opened.wait(lock, [this] { return holds == 0; });
}

FakePlatform::ChildHold::ChildHold(std::shared_ptr<ChildGate> gate) : gate_(std::move(gate)) {
    const std::lock_guard lock(gate_->mutex);
    // Holds are counted, so they may overlap: with two taken, releasing one leaves 1 and the
    // waiting threads stay blocked.
    ++gate_->holds;
}

void FakePlatform::ChildHold::release() {
    // The pointer is empty after the first release, so the destructor's call after an explicit
    // release() does not lower the count twice.
    if (!gate_) return;
    {
        const std::lock_guard lock(gate_->mutex);
        --gate_->holds;
    }
    // Notified after the mutex is free, so woken threads can take it at once; gate_ is dropped
    // last because it may be what keeps the gate alive.
    gate_->opened.notify_all();
    gate_.reset();
}

std::unique_ptr<FakePlatform::ChildHold> FakePlatform::hold_children() {
    // The constructor is private and open to this class as a friend, which std::make_unique is
    // not.
    return std::unique_ptr<ChildHold>(new ChildHold(child_gate_));
}

std::unique_ptr<platform::Platform::ChildProcess> FakePlatform::start_hidden_child(const ChildSpec& spec) {
    // The wait comes before the record, so a start still held is not yet in started_children,
    // while one that fails with start_child_error is.
    child_gate_->pass();
    started_children.push_back(spec);
    if (start_child_error) throw std::runtime_error(start_child_error->toStdString());
    return std::make_unique<GatedChild>(platform::system_platform().start_hidden_child(spec), child_gate_);
}

std::unique_ptr<platform::Platform::ConfigPipe> FakePlatform::serve_config_once(const QString& name,
                                                                                QByteArray content) {
    served_pipe_names.push_back(name);
    return platform::system_platform().serve_config_once(name, std::move(content));
}

std::unique_ptr<platform::Platform::ProgramFile> FakePlatform::root_only_program(
    const QString& installed) const {
    root_only_requests.push_back(installed);
    return platform::system_platform().root_only_program(installed);
}

// The current platform is read before it is replaced. The replacement is not owned and must
// outlive this scope.
ScopedPlatform::ScopedPlatform(platform::Platform& replacement) : previous_(&platform::platform()) {
    platform::set_platform(&replacement);
}

ScopedPlatform::~ScopedPlatform() {
    // If the system platform was in place before, null is passed instead of its address. Nested
    // scopes must end in reverse order, or an older platform is put back too early.
    platform::set_platform(previous_ == &platform::system_platform() ? nullptr : previous_);
}

}  // namespace mossgate::testsupport
