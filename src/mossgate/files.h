// The one writer of rewritten data files (write "name.tmp", flush to disk, rename over the target), and the
// one way to open any file for writing in the runtime folder.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QFile>
#include <QFileDevice>
#include <QString>
#include <optional>
#include <stdexcept>
#include <string>

#include "mossgate/platform/platform.h"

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

// How open_for_writing opens a file.
struct WriteOpening {
    // Replace: made afresh (a copy, a download); Keep: a regular file of the user's goes on (a log).
    platform::ExistingFile existing = platform::ExistingFile::Replace;
    // The rights of a new file.
    QFileDevice::Permissions permissions = PRIVATE_FILE_PERMISSIONS;
    // Writes go to the end of a kept file.
    bool append = false;
    // The opening words of the failure ("Cannot write").
    QString failure = QStringLiteral("Cannot write");
    // Whether the warning about what had to go is logged here; the log file writes its own.
    bool log_warning = true;
};

// Opens `file` on `path` for writing, unbuffered, in a folder that the user (or anything running as the user)
// controls, where the elevated copy must write nothing through a planted link: the name is never followed, a
// new file is created exclusively after what stood there was removed, and it gets its rights and its owner
// (the user the program acts for) on the open file, never by path. A link, a pipe or another user's file
// found at the name is removed and the file made afresh; the warning that says so is returned (and logged
// unless asked not to). Throws FileWriteError (`how.failure`, the path, the system's reason), for a folder at
// the name too; a new file that cannot be handed over is removed again.
std::optional<std::string> open_for_writing(QFile& file, const QString& path, const WriteOpening& how = {});

// Writes all of `bytes` to `file`, open at `path`; throws FileWriteError ("Cannot write", the path, the
// system's reason).
void write_all(QFile& file, const QString& path, QByteArrayView bytes);

// Writes `bytes` to `path` through "path.tmp", a new owner-only file; the target is replaced only once the
// data is on disk. Whatever stands at "path.tmp" (a leftover, a planted link) is removed first and never
// followed, and neither is a link at `path`. Throws FileWriteError on failure; the old target then stays as
// it was.
void write_file_atomic(const QString& path, const QByteArray& bytes);

// Creates `path` with its missing parents; new folders get owner-only rights and are the user's. Below the
// runtime folder, anything but a folder of the user's at a folder's name (a link, a file, a pipe) is removed,
// logged, and the folder made afresh. Throws FileWriteError when a folder cannot be created.
void make_private_folder(const QString& path);

// Opens the runtime folder that every name below it is reached from (see platform::open_runtime_folder).
// Throws FileWriteError ("Cannot use the runtime folder", the path, why) when it is not a folder of the user
// the program acts for, or is missing where the program may not create it.
void open_runtime_folder(const QString& path);

// The whole file at `path`, at most `limit` bytes, read as much as it holds. Only a regular file of the
// user's, reached without a link and without waiting on a pipe, is read. Throws std::runtime_error for
// anything else, for a missing file and for a larger one; the text never quotes the file.
QByteArray read_file_up_to(const QString& path, qint64 limit);

// The same, for a file that may be missing: nothing when it is missing, and nothing, after a warning that
// says why without quoting it, when anything else stands there or it is larger than `limit`.
std::optional<QByteArray> read_private_file(const QString& path, qint64 limit);

// Reduces a name from outside to a plain file name: no separators, no "." or "..", no control characters.
// Returns an empty text when nothing usable is left.
QString plain_file_name(const QString& name);

}  // namespace mossgate
