// The one writer of rewritten data files: write "name.tmp", flush to disk, rename over the target.
#pragma once

#include <QByteArray>
#include <QFileDevice>
#include <QString>
#include <stdexcept>

namespace mossgate {

// A data file or folder that cannot be written. The text names the path and the system's reason, as in
// "Cannot replace /home/u/.mossgate/state.json: Is a directory".
class FileWriteError : public std::runtime_error {
public:
    FileWriteError(const QString& what, QString path, QString reason);

    // The file or folder that could not be written.
    const QString& path() const { return path_; }
    // The system's reason ("No space left on device", "Read-only file system", ...).
    const QString& reason() const { return reason_; }

private:
    QString path_;
    QString reason_;
};

constexpr QFileDevice::Permissions PRIVATE_FILE_PERMISSIONS =
    QFileDevice::ReadOwner | QFileDevice::WriteOwner;
constexpr QFileDevice::Permissions PRIVATE_FOLDER_PERMISSIONS =
    QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;

// Writes `bytes` to `path` through "path.tmp", a new owner-only file; the target is replaced only once the
// data is on disk. Whatever stands at "path.tmp" (a leftover, a planted link) is removed first and never
// followed, and neither is a link at `path`. Throws FileWriteError on failure; the old target then stays as
// it was.
void write_file_atomic(const QString& path, const QByteArray& bytes);

// Creates `path` with its missing parents; new folders get owner-only rights. Throws FileWriteError when a
// folder cannot be created or a file stands in the way.
void make_private_folder(const QString& path);

// Reduces a name from outside to a plain file name: no separators, no "." or "..", no control characters.
// Returns an empty text when nothing usable is left.
QString plain_file_name(const QString& name);

}  // namespace mossgate
