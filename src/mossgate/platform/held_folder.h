// HeldFolder: a folder held open, so that the files in it are looked at by name without a walk to it.
#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>
#include <optional>

#include "mossgate/platform/platform.h"

namespace mossgate::platform {

// How a file looked up in a held folder may be taken.
enum class HeldFileRule {
    // The user's own regular file with no other name, never through a link and never waiting on what stands
    // there: a folder the user, or anything running as the user, can change (as read_private_file reads).
    UsersOwn,
    // Any regular file, through a link as the system resolves it: what the program was installed with.
    Installed,
};
// One version of a file: a file replaced, rewritten or only touched since is another version.
struct FileVersion {
    FileIdentity identity;
    qint64 size = 0;
    qint64 modified_seconds = 0;
    qint64 modified_nanoseconds = 0;
    bool operator==(const FileVersion&) const = default;
};
// What HeldFolder::read read: the whole file and the version of the file read.
struct HeldFileRead {
    QByteArray content;
    FileVersion version;
};
// A folder held open by its descriptor, so that a file in it is looked at by name with one look and no walk
// to the folder. It stays the folder it was when held: a folder made or put at its name since is seen by
// holding the name again.
class HeldFolder {
public:
    HeldFolder() = default;
    ~HeldFolder();
    HeldFolder(HeldFolder&& other) noexcept;
    HeldFolder& operator=(HeldFolder&& other) noexcept;
    HeldFolder(const HeldFolder&) = delete;
    HeldFolder& operator=(const HeldFolder&) = delete;

    // The folder at `path`: below the runtime folder reached one level at a time through no link, and only a
    // folder of the user's; elsewhere as the system resolves it. Not open when there is no such folder.
    static HeldFolder hold(const QString& path);

    bool is_open() const { return fd_ >= 0; }
    // The version of the file `name` that `rule` lets be taken; nothing when no such file stands there (or
    // the folder is not open).
    std::optional<FileVersion> examine(const QString& name, HeldFileRule rule) const;
    // The whole file `name` as `rule` lets it be taken, at most `limit` bytes; nothing when no such file
    // stands there, it holds more, or it cannot be read. Never throws but std::bad_alloc.
    std::optional<HeldFileRead> read(const QString& name, HeldFileRule rule, qint64 limit) const;

private:
    explicit HeldFolder(int fd) : fd_(fd) {}
    int fd_ = -1;
};

}  // namespace mossgate::platform
