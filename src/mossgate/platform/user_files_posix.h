// Reading files that the user names (a certificate bundle, an X authority) on POSIX with that user's
// identity: root acting for a user never opens such a name itself.
#pragma once

#include <QByteArray>
#include <chrono>

#include "mossgate/platform/platform.h"

namespace mossgate::platform {

// How long a reader running as the user may take before it is ended.
inline constexpr std::chrono::milliseconds USER_READ_BOUND{5000};

// The file at `path` as the user this program acts for may read it: an elevated copy has a short-lived
// process with that user's identity (groups, group, user) open and read it and hand the bytes over; the
// user's own copy reads it itself. Only a regular file of at most `limit` bytes is read, opened without
// waiting (a pipe, a device or a folder is refused, never waited on); a reader that overruns USER_READ_BOUND
// (a stalled file system) is ended. Blocks the calling thread: never the loop's. Never throws.
Platform::UserFileRead read_file_as_user(const QByteArray& path, qint64 limit);

// The regular files directly in the folder `path`, read the same way: links inside are followed as the user
// would follow them, each file is read once (a link to one already read is left out), hidden entries and
// anything but a regular file are passed over, and at most `limits` are read.
Platform::UserFolderRead read_folder_as_user(const QByteArray& path,
                                             const Platform::UserFolderLimits& limits);

}  // namespace mossgate::platform
