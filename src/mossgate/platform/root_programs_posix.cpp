#include "mossgate/platform/root_programs_posix.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "mossgate/platform/posix_support.h"

namespace mossgate::platform {

namespace {

// Where the copies' folder may live, in order of preference; /run is memory on most systems.
constexpr std::array<const char*, 2> COPY_BASES = {"/run", "/var/lib"};
constexpr const char* COPIES_FOLDER = "mossgate";
// Root's core's folder in a run's folder, and the file in it that records the runtime folder the run serves.
constexpr const char* CORE_FOLDER = "core";
constexpr const char* CORE_MARKER = ".mossgate-runtime-folder";
constexpr std::size_t MARKER_BYTES = 64;

// Whether the open entry is root's, of the kind asked for, and writable by nobody else (an access list that
// grants more shows in the group bits).
bool root_only_entry(int fd, bool folder) {
    struct stat info{};
    if (::fstat(fd, &info) != 0) return false;
    if (folder ? !S_ISDIR(info.st_mode) : !S_ISREG(info.st_mode)) return false;
    return info.st_uid == 0 && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The absolute `path` opened (O_PATH) from "/" one level at a time, following no link, when it and every
// folder on the way pass root_only_entry; an invalid descriptor otherwise.
Descriptor open_root_only(const std::string& path, bool folder) {
    if (path.empty() || path.front() != '/') return Descriptor();
    Descriptor current(openat_retrying(AT_FDCWD, "/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!current.valid() || !root_only_entry(current.get(), true)) return Descriptor();
    std::vector<std::string> parts;
    std::string_view rest(path);
    while (!rest.empty()) {
        const std::size_t slash = rest.find('/');
        const std::string_view part = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        if (part.empty() || part == ".") continue;
        if (part == "..") return Descriptor();
        parts.emplace_back(part);
    }
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const bool last = i + 1 == parts.size();
        const bool want_folder = !last || folder;
        Descriptor next(openat_retrying(current.get(), parts[i].c_str(),
                                        O_PATH | O_NOFOLLOW | O_CLOEXEC | (want_folder ? O_DIRECTORY : 0)));
        if (!next.valid() || !root_only_entry(next.get(), want_folder)) return Descriptor();
        current = std::move(next);
    }
    return current;
}

// A file that only root can change: the installed one where it stands, or a copy in this run's folder,
// which stays until the process ends (a script's interpreter opens its file by name after the launch).
class RootOnlyFile final : public Platform::ProgramFile {
public:
    explicit RootOnlyFile(const std::string& path) : path_(QFile::decodeName(path.c_str())) {}
    QString path() const override { return path_; }

private:
    const QString path_;
};

// Whether the name is a per-run folder's ("<pid>-XXXXXX"); the id only tells whose run made it.
bool run_folder_name(const char* name) {
    char* end = nullptr;
    errno = 0;
    const long pid = std::strtol(name, &end, 10);
    return errno == 0 && end != name && pid > 0 && *end == '-' && std::strlen(end + 1) == 6;
}

// The folder of its own that an elevated copy may use as its runtime folder, beside the per-run folders (see
// posix_shared_runtime_folder).
constexpr const char* RUNTIME_FOLDER = "runtime";

// Removes the per-run folders that no run holds any more, with what they hold (a run killed while it
// launched leaves its copy behind, one that aborted its copy of the user's X authority), and the shared
// runtime folder once no run holds it. Failures leave the rest as it is: it is only space.
void remove_abandoned_runs(int copies) {
    for (const std::string& name : names_in(copies)) {
        if (run_folder_name(name.c_str()) || name == RUNTIME_FOLDER) remove_abandoned(copies, name.c_str());
    }
}

// The path of the folder that holds the per-run folders: "mossgate", 0700 and root's, in the first base that
// only root can change. Throws when there is none.
std::string copies_folder(const std::string& what) {
    for (const char* base : COPY_BASES) {
        const Descriptor parent = open_root_only(base, true);
        if (!parent.valid()) continue;
        // The O_PATH descriptor serves as the folder for the *at calls.
        if (::mkdirat(parent.get(), COPIES_FOLDER, 0700) != 0 && errno != EEXIST) continue;
        const Descriptor folder(
            openat_retrying(parent.get(), COPIES_FOLDER, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat info{};
        if (!folder.valid() || ::fstat(folder.get(), &info) != 0 || !S_ISDIR(info.st_mode) ||
            info.st_uid != 0) {
            continue;
        }
        if ((info.st_mode & 07777) != 0700 && ::fchmod(folder.get(), 0700) != 0) continue;
        remove_abandoned_runs(folder.get());
        return std::string(base) + "/" + COPIES_FOLDER;
    }
    throw std::runtime_error(what + ": no folder that only root can write");
}

// The folder at the absolute `path`, itself no link; throws with `what` when it cannot be opened.
Descriptor open_folder(const std::string& path, const std::string& what) {
    Descriptor folder(
        openat_retrying(AT_FDCWD, path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.valid()) throw_errno(what, errno);
    return folder;
}

// This run's folder for copies ("<pid>-XXXXXX" in the copies' folder), made on first use, locked for as long
// as the run lasts, and removed with what it holds when the process ends; a run that ends otherwise leaves
// it, unlocked, to the next one (see remove_abandoned).
class RunFolder {
public:
    ~RunFolder() {
        if (path_.empty()) return;
        const Descriptor folder(
            openat_retrying(AT_FDCWD, path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (folder.valid()) {
            for (const std::string& name : names_) remove_tree(folder.get(), name.c_str());
        }
        ::rmdir(path_.c_str());
        // The copies' folder too, once the last run left it empty.
        ::rmdir(path_.substr(0, path_.rfind('/')).c_str());
    }

    // Serialises the copies, which the core's and the tool's launches may make at once.
    std::mutex mutex;

    // Under `mutex`. Looks at the copies' folder each time, and clears what runs that are gone left there.
    const std::string& path(const std::string& what) {
        constexpr int ROUNDS = 3;
        for (int round = 0;; ++round) {
            const std::string copies = copies_folder(what);
            if (!path_.empty()) return path_;
            try {
                LockedFolder made = make_locked_folder(copies, "", what);
                path_ = std::move(made.path);
                lock_ = std::move(made.lock);
                return path_;
            } catch (const std::runtime_error&) {
                // The last run to end removes the copies' folder: one that went meanwhile is made again.
                if (round + 1 == ROUNDS) throw;
            }
        }
    }
    // Under `mutex`: the lock's descriptor, -1 before the folder was made.
    int lock() const { return lock_.valid() ? lock_.get() : -1; }
    // Under `mutex`: a name that the end of the run removes (a folder with what is in it).
    void note(const std::string& name) {
        if (std::find(names_.begin(), names_.end(), name) == names_.end()) names_.push_back(name);
    }

private:
    std::string path_;
    // The folder's lock, held until the process ends (closed after the folder went).
    Descriptor lock_;
    std::vector<std::string> names_;
};

RunFolder& run_folder() {
    static RunFolder folder;
    return folder;
}

// The runtime folder that elevated copies share (RUNTIME_FOLDER in the copies' folder): each run holds a
// shared lock on it while it runs, and the last one to end, or a later start, removes it.
class SharedRuntime {
public:
    ~SharedRuntime() {
        if (!lock_.valid()) return;
        lock_.reset();
        const Descriptor copies(
            openat_retrying(AT_FDCWD, copies_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (copies.valid()) remove_abandoned(copies.get(), RUNTIME_FOLDER);
        ::rmdir(copies_.c_str());
    }

    // Under `mutex`.
    std::optional<std::string> path() {
        if (lock_.valid()) return copies_ + "/" + RUNTIME_FOLDER;
        constexpr int ROUNDS = 8;
        for (int round = 0; round < ROUNDS; ++round) {
            try {
                copies_ = copies_folder("Cannot make a runtime folder of root's");
            } catch (const std::runtime_error&) {
                return std::nullopt;
            }
            const Descriptor copies(
                openat_retrying(AT_FDCWD, copies_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            // The last run to end removes the copies' folder, and a sweep the runtime folder while nobody
            // holds it: either, gone meanwhile, is made again.
            if (!copies.valid() || (::mkdirat(copies.get(), RUNTIME_FOLDER, 0700) != 0 && errno != EEXIST))
                continue;
            Descriptor held(openat_retrying(copies.get(), RUNTIME_FOLDER,
                                            O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            struct stat info{};
            if (!held.valid()) continue;
            if (::fstat(held.get(), &info) != 0 || info.st_uid != 0) return std::nullopt;
            if ((info.st_mode & 07777) != 0700 && ::fchmod(held.get(), 0700) != 0) return std::nullopt;
            // A sweep holds it only while it removes it.
            int locked = -1;
            do {
                locked = ::flock(held.get(), LOCK_SH);
            } while (locked != 0 && errno == EINTR);
            if (locked != 0) return std::nullopt;
            if (::fstat(held.get(), &info) == 0 && info.st_nlink > 0) {
                lock_ = std::move(held);
                return copies_ + "/" + RUNTIME_FOLDER;
            }
        }
        return std::nullopt;
    }

    std::mutex mutex;

private:
    std::string copies_;
    Descriptor lock_;  // shared, for as long as the process runs
};

// Writes `size` bytes at `data` as the new file `name` in the open folder `folder`, root's and open to root
// only, in place of whatever stood there.
void write_afresh(int folder, const std::string& name, const char* data, std::size_t size,
                  const std::string& what) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
        throw std::runtime_error(what + ": not a plain file name: " + name);
    if (::unlinkat(folder, name.c_str(), 0) != 0 && errno != ENOENT) throw_errno(what, errno);
    Descriptor file(
        openat_retrying(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file.valid()) throw_errno(what, errno);
    if (::fchmod(file.get(), 0600) != 0 || !write_fully(file.get(), data, size)) throw_errno(what, errno);
    if (file.close() != 0) throw_errno(what, errno);
}

// The installed file opened for reading: a regular file (never a pipe to hang on).
Descriptor open_installed(const std::string& installed, const std::string& what) {
    Descriptor source(openat_retrying(AT_FDCWD, installed.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!source.valid()) throw_errno(what, errno);
    struct stat info{};
    if (::fstat(source.get(), &info) != 0) throw_errno(what, errno);
    if (!S_ISREG(info.st_mode)) throw std::runtime_error(what + ": not a regular file");
    return source;
}

constexpr std::size_t CHUNK_BYTES = 1 << 20;

void copy_content(int from, int to, const std::string& what) {
    std::vector<char> buffer(CHUNK_BYTES);
    for (;;) {
        const ssize_t n = read_fully(from, buffer.data(), buffer.size());
        if (n < 0) throw_errno(what, errno);
        if (n == 0) return;
        if (!write_fully(to, buffer.data(), static_cast<std::size_t>(n))) throw_errno(what, errno);
    }
}

// Whether the two open files hold the same bytes, read from where they stand.
bool same_content(int first, int second, const std::string& what) {
    std::vector<char> a(CHUNK_BYTES);
    std::vector<char> b(CHUNK_BYTES);
    for (;;) {
        const ssize_t na = read_fully(first, a.data(), a.size());
        const ssize_t nb = read_fully(second, b.data(), b.size());
        if (na < 0 || nb < 0) throw_errno(what, errno);
        if (na != nb || std::memcmp(a.data(), b.data(), static_cast<std::size_t>(na)) != 0) return false;
        if (na == 0) return true;
    }
}

}  // namespace

bool only_root_can_change(const std::string& path, bool folder) {
    return open_root_only(path, folder).valid();
}

std::unique_ptr<Platform::ProgramFile> posix_root_only_program(const QString& installed_name) {
    const std::string installed = QFile::encodeName(installed_name).toStdString();
    const std::string what = "Cannot prepare " + installed + " to run as root";
    // The install's own links are followed: only where they lead counts.
    std::array<char, PATH_MAX> resolved{};
    if (::realpath(installed.c_str(), resolved.data()) == nullptr) throw_errno(what, errno);
    // Only root can change anything on this path, so it stays as checked until the launch runs it.
    if (only_root_can_change(resolved.data())) return std::make_unique<RootOnlyFile>(resolved.data());

    std::string name = installed.substr(installed.rfind('/') + 1);
    if (name.empty() || name == "." || name == "..") name = "program";
    const std::string fresh = name + ".new";
    RunFolder& run = run_folder();
    const std::lock_guard lock(run.mutex);
    const std::string& folder_path = run.path(what);
    const Descriptor folder = open_folder(folder_path, what);
    // The copy an earlier launch made serves while it still holds what the install holds now.
    {
        const Descriptor earlier(
            openat_retrying(folder.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (earlier.valid()) {
            const Descriptor source = open_installed(installed, what);
            if (same_content(source.get(), earlier.get(), what))
                return std::make_unique<RootOnlyFile>(folder_path + "/" + name);
        }
    }
    run.note(fresh);
    run.note(name);
    ::unlinkat(folder.get(), fresh.c_str(), 0);
    {
        const Descriptor source = open_installed(installed, what);
        Descriptor target(openat_retrying(folder.get(), fresh.c_str(),
                                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
        if (!target.valid()) throw_errno(what, errno);
        copy_content(source.get(), target.get(), what);
        if (::fchmod(target.get(), 0700) != 0) throw_errno(what, errno);
        // A descriptor open for writing would make the launch fail ("Text file busy").
        if (target.close() != 0) throw_errno(what, errno);
    }
    // What runs is what the install holds now, byte for byte; not what its size and time suggest.
    {
        const Descriptor installed_now = open_installed(installed, what);
        const Descriptor made(
            openat_retrying(folder.get(), fresh.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!made.valid()) throw_errno(what, errno);
        if (!same_content(installed_now.get(), made.get(), what))
            throw std::runtime_error(what + ": the file changed while it was copied");
    }
    // A program still running from the earlier copy keeps it.
    if (::renameat(folder.get(), fresh.c_str(), folder.get(), name.c_str()) != 0) throw_errno(what, errno);
    return std::make_unique<RootOnlyFile>(folder_path + "/" + name);
}

int posix_run_folder_lock() {
    RunFolder& run = run_folder();
    const std::lock_guard lock(run.mutex);
    return run.lock();
}

QString posix_root_core_folder(const std::vector<std::pair<QString, QByteArray>>& files) {
    const std::string what = "Cannot prepare the core's folder of root's";
    RunFolder& run = run_folder();
    const std::lock_guard lock(run.mutex);
    const std::string& run_path = run.path(what);
    const Descriptor folder = open_folder(run_path, what);
    run.note(CORE_FOLDER);
    if (::mkdirat(folder.get(), CORE_FOLDER, 0700) != 0 && errno != EEXIST) throw_errno(what, errno);
    const Descriptor core(
        openat_retrying(folder.get(), CORE_FOLDER, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!core.valid()) throw_errno(what, errno);
    struct stat info{};
    if (::fstat(core.get(), &info) != 0) throw_errno(what, errno);
    if (info.st_uid != 0) throw std::runtime_error(what + ": it is not root's");
    if ((info.st_mode & 07777) != 0700 && ::fchmod(core.get(), 0700) != 0) throw_errno(what, errno);

    // What an earlier start left and this one does not give goes: a rule set missing now is missing for
    // the core, as it would be in the user's folder.
    for (const std::string& name : names_in(core.get())) {
        const bool given = std::any_of(files.begin(), files.end(), [&](const auto& file) {
            return QFile::encodeName(file.first).toStdString() == name;
        });
        // A folder stays: unlinkat without AT_REMOVEDIR leaves it.
        if (!given && name != CORE_MARKER) ::unlinkat(core.get(), name.c_str(), 0);
    }
    // Written first: a core started here is known as this runtime folder's from its first moment.
    if (const std::optional<FileIdentity> served = runtime_folder_identity()) {
        const std::string note = std::to_string(served->device) + " " + std::to_string(served->inode) + "\n";
        write_afresh(core.get(), CORE_MARKER, note.data(), note.size(), what);
    } else {
        ::unlinkat(core.get(), CORE_MARKER, 0);
    }
    for (const auto& [name, content] : files) {
        write_afresh(core.get(), QFile::encodeName(name).toStdString(), content.constData(),
                     static_cast<std::size_t>(content.size()), what);
    }
    return QFile::decodeName((run_path + "/" + CORE_FOLDER).c_str());
}

std::string posix_run_file(const std::string& name, const QByteArray& content) {
    const std::string what = "Cannot keep " + name + " in this run's folder of root's";
    RunFolder& run = run_folder();
    const std::lock_guard lock(run.mutex);
    const std::string& run_path = run.path(what);
    const Descriptor folder = open_folder(run_path, what);
    run.note(name);
    write_afresh(folder.get(), name, content.constData(), static_cast<std::size_t>(content.size()), what);
    return run_path + "/" + name;
}

void posix_remove_abandoned_runs() {
    for (const char* base : COPY_BASES) {
        const Descriptor parent = open_root_only(base, true);
        if (!parent.valid()) continue;
        const Descriptor folder(
            openat_retrying(parent.get(), COPIES_FOLDER, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat info{};
        if (!folder.valid() || ::fstat(folder.get(), &info) != 0 || info.st_uid != 0) continue;
        remove_abandoned_runs(folder.get());
        // Nothing empty stays: a run that makes its folder meanwhile makes the copies' folder again.
        ::unlinkat(parent.get(), COPIES_FOLDER, AT_REMOVEDIR);
    }
}

std::optional<std::string> posix_shared_runtime_folder() {
    static SharedRuntime shared;
    const std::lock_guard lock(shared.mutex);
    return shared.path();
}

std::optional<FileIdentity> runtime_folder_of_core(int working_folder) {
    // Only a folder of root's that nobody else may write, and a file of root's in it with no other name,
    // can have been made by root_core_folder: nothing a user can place counts.
    struct stat folder{};
    if (::fstat(working_folder, &folder) != 0 || !S_ISDIR(folder.st_mode) || folder.st_uid != 0 ||
        (folder.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return std::nullopt;
    }
    const Descriptor marker(
        openat_retrying(working_folder, CORE_MARKER, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat info{};
    if (!marker.valid() || ::fstat(marker.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != 0 ||
        info.st_nlink != 1 || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0 ||
        info.st_size > static_cast<off_t>(MARKER_BYTES)) {
        return std::nullopt;
    }
    std::array<char, MARKER_BYTES + 1> text{};
    const ssize_t n = read_fully(marker.get(), text.data(), MARKER_BYTES);
    if (n <= 0) return std::nullopt;
    unsigned long long device = 0;
    unsigned long long inode = 0;
    char end = 0;
    if (std::sscanf(text.data(), "%llu %llu%c", &device, &inode, &end) != 3 || end != '\n')
        return std::nullopt;
    return FileIdentity{device, inode};
}

}  // namespace mossgate::platform
