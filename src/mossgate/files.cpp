/*
 * Writes and reads the program's files through the platform layer and turns failed writes into
 * FileWriteError with the path and the reason. write_file_atomic fills and syncs a temporary file
 * by way of open_for_writing and write_all, closes it, and only then puts it in the target's
 * place. The two readers share one platform call and differ in their answer to a missing or
 * refused file: one throws, the other returns nothing.
 */
#include "mossgate/files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <stdexcept>
#include <utility>

#include "mossgate/base/logger.h"
#include "mossgate/platform/platform.h"
#include "mossgate/text_utils.h"

namespace mossgate {

namespace {

const Logger& logger() {
    static const Logger logger = get_logger("mossgate.files");
    return logger;
}

[[noreturn]] void fail(const QString& what, const QString& path, const QString& reason) {
    throw FileWriteError(what, path, reason);
}

QString reason_of(const std::exception& error) {
    return QString::fromUtf8(error.what());
}

// Takes back what a failed write left; a failure here leaves the name as it is.
void remove_quietly(const QString& path) {
    // Runs while another failure is being reported, so an error from the removal must not take its
    // place.
    try {
        platform::remove_file_entry(path);
    } catch (const std::runtime_error&) {
    }
}

// A null result means there is nothing to warn about: the name was free or held a regular file.
const char* found_text(platform::RemovedEntry found) {
    switch (found) {
        case platform::RemovedEntry::Link:
            return "a symbolic link";
        case platform::RemovedEntry::Foreign:
            return "a file of another user or with other names";
        case platform::RemovedEntry::Special:
            return "a pipe, socket or device";
        case platform::RemovedEntry::None:
        case platform::RemovedEntry::File:
            break;
    }
    return nullptr;
}

}  // namespace

FileWriteError::FileWriteError(const QString& what, QString path, QString reason)
    : std::runtime_error(to_utf8(QStringLiteral("%1 %2: %3").arg(what, path, reason))),
      path_(std::move(path)),
      reason_(std::move(reason)) {}

std::optional<std::string> open_for_writing(QFile& file, const QString& path, const WriteOpening& how) {
    // Without a buffer a full disk shows up in write() itself and not in some later flush.
    QIODevice::OpenMode mode = QIODevice::WriteOnly | QIODevice::Unbuffered;
    if (how.append) mode |= QIODevice::Append;
    platform::OpenedFile opened;
    try {
        opened = platform::open_file_for_writing(file, path, how.existing, how.permissions, mode);
    } catch (const std::runtime_error& error) {
        fail(how.failure, path, reason_of(error));
    }
    // Only a file made by this call is handed over; a kept file stays with the owner it has.
    if (opened.created) {
        try {
            platform::platform().hand_over_open_file(file, path);
        } catch (const std::exception& error) {
            // Closed before the removal, since some systems refuse to remove an open file.
            file.close();
            remove_quietly(path);
            fail(how.failure, path, reason_of(error));
        }
    }
    const char* found = found_text(opened.removed);
    if (found == nullptr) return std::nullopt;
    std::string warning =
        std::string("Removed ") + found + " at " + log_safe(path) + " and made the file afresh";
    if (how.log_warning) logger()->warn("{}", warning);
    return warning;
}

void write_all(QFile& file, const QString& path, QByteArrayView bytes) {
    // An unbuffered file may take fewer bytes than asked (a disk that fills up); the next write says why.
    while (!bytes.isEmpty()) {
        const qint64 written = file.write(bytes.data(), bytes.size());
        // Zero counts as a failure too, or the loop would never end. After a short write, say 60
        // of 100 bytes, the next round offers the remaining 40.
        if (written <= 0) fail(QStringLiteral("Cannot write"), path, file.errorString());
        bytes = bytes.sliced(written);
    }
}

void write_file_atomic(const QString& path, const QByteArray& bytes) {
    // The temporary name lies in the target's folder, so the replacement stays within one file
    // system. It is fixed for each target, so two saves of the same path must not overlap.
    const QString temporary = path + QStringLiteral(".tmp");
    QFile file;
    // A leftover of an interrupted save, or a link planted to make this write land elsewhere: the new file is
    // made afresh, owned by the user whose folder this is before it takes the target's place.
    open_for_writing(file, temporary);
    try {
        write_all(file, temporary, bytes);
        // The data has to be on disk before the replacement; otherwise a crash could leave the
        // target's name on an empty or partial file.
        platform::sync_file(file);
    } catch (const FileWriteError&) {
        // write_all has already named the path and the reason, so its error goes on unchanged.
        // This handler must come before the one for std::runtime_error, its base class, which
        // would wrap the text a second time.
        file.close();
        remove_quietly(temporary);
        throw;
    } catch (const std::runtime_error& error) {
        file.close();
        remove_quietly(temporary);
        fail(QStringLiteral("Cannot write"), temporary, reason_of(error));
    }
    // Closed before the replacement, because some systems do not rename an open file.
    file.close();
    try {
        platform::replace_file(temporary, path);
    } catch (const std::runtime_error& error) {
        remove_quietly(temporary);
        fail(QStringLiteral("Cannot replace"), path, reason_of(error));
    }
}

void make_private_folder(const QString& path) {
    std::vector<platform::RemovedFolderEntry> removed;
    try {
        removed = platform::create_private_folders(path);
    } catch (const platform::FolderCreationError& error) {
        // Names the folder that the platform reports, which can be a parent of `path`.
        fail(QStringLiteral("Cannot create folder"), error.path(), reason_of(error));
    } catch (const std::runtime_error& error) {
        fail(QStringLiteral("Cannot create folder"), path, reason_of(error));
    }
    for (const platform::RemovedFolderEntry& entry : removed) {
        // Foreign gets its own words here because found_text speaks of a file.
        const char* found = entry.found == platform::RemovedEntry::Foreign ? "an empty folder of another user"
                                                                           : found_text(entry.found);
        // found_text has no words for File and None, and a null pointer must not reach the log.
        if (found == nullptr) found = "something";
        logger()->warn("Removed {} at {} and made the folder afresh", found, log_safe(entry.path));
    }
}

void open_runtime_folder(const QString& path) {
    try {
        platform::open_runtime_folder(path);
    } catch (const std::runtime_error& error) {
        fail(QStringLiteral("Cannot use the runtime folder"), path, reason_of(error));
    }
}

QByteArray read_file_up_to(const QString& path, qint64 limit) {
    platform::PrivateFileRead read = platform::read_private_file(path, limit);
    switch (read.outcome) {
        case platform::PrivateFileRead::Outcome::Read:
            // The explicit move is needed because the content is a member of a local, which a
            // return statement would copy.
            return std::move(read.content);
        case platform::PrivateFileRead::Outcome::Missing:
            throw std::runtime_error(to_utf8(QStringLiteral("Cannot read %1: no such file").arg(path)));
        case platform::PrivateFileRead::Outcome::Refused:
            break;
    }
    throw std::runtime_error(
        to_utf8(QStringLiteral("Cannot read %1: %2").arg(path, QString::fromStdString(read.reason))));
}

// A missing file is an ordinary case and stays silent; a refused one is logged. Both give nothing,
// so the caller cannot tell them apart.
std::optional<QByteArray> read_private_file(const QString& path, qint64 limit) {
    platform::PrivateFileRead read = platform::read_private_file(path, limit);
    switch (read.outcome) {
        case platform::PrivateFileRead::Outcome::Read:
            return std::move(read.content);
        case platform::PrivateFileRead::Outcome::Missing:
            return std::nullopt;
        case platform::PrivateFileRead::Outcome::Refused:
            break;
    }
    logger()->warn("Ignored {}: {}", log_safe(path), log_safe(read.reason));
    return std::nullopt;
}

// Both separators count on every system: "a\b/c.txt" gives "c.txt". A name that ends in a
// separator has an empty last part and gives an empty text.
QString plain_file_name(const QString& name) {
    // Only the last component of a path counts; control characters are dropped.
    QString last = name.section(QRegularExpression(QStringLiteral("[/\\\\]")), -1);
    QString result;
    // Control characters go before the test for dots, so that two dots with one between them are
    // still recognised as "..".
    for (const QChar c : last) {
        if (c.category() != QChar::Other_Control) result.append(c);
    }
    // A name made of dots alone means "here" or "above".
    result = strip(result);
    if (result.isEmpty() || result == QStringLiteral(".") || result == QStringLiteral("..")) return QString();
    return result;
}

}  // namespace mossgate
