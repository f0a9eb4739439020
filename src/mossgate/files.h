// The one writer of rewritten data files: write "name.tmp", flush to disk, rename over the target.
#pragma once

#include <QByteArray>
#include <QFileDevice>
#include <QString>

namespace mossgate {

constexpr QFileDevice::Permissions PRIVATE_FILE_PERMISSIONS =
    QFileDevice::ReadOwner | QFileDevice::WriteOwner;
constexpr QFileDevice::Permissions PRIVATE_FOLDER_PERMISSIONS =
    QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;

// Writes `bytes` to `path` through "path.tmp"; the target is replaced only once the data is on disk.
// Throws std::runtime_error with a readable message on failure; the old target then stays as it was.
void write_file_atomic(const QString& path, const QByteArray& bytes,
                       QFileDevice::Permissions permissions = PRIVATE_FILE_PERMISSIONS);

// Creates `path` with its missing parents; new folders get owner-only rights. Throws std::runtime_error when
// a folder cannot be created or a file stands in the way.
void make_private_folder(const QString& path);

// Reduces a name from outside to a plain file name: no separators, no "." or "..", no control characters.
// Returns an empty text when nothing usable is left.
QString plain_file_name(const QString& name);

}  // namespace mossgate
