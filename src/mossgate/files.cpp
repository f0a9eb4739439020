#include "mossgate/files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <stdexcept>
#include <utility>

#include "mossgate/logging_utils.h"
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

}  // namespace

FileWriteError::FileWriteError(const QString& what, QString path, QString reason)
    : std::runtime_error(to_utf8(QStringLiteral("%1 %2: %3").arg(what, path, reason))),
      path_(std::move(path)),
      reason_(std::move(reason)) {}

std::optional<std::string> open_for_writing(QFile& file, const QString& path, const WriteOpening& how) {
    QIODevice::OpenMode mode = QIODevice::WriteOnly | QIODevice::Unbuffered;
    if (how.append) mode |= QIODevice::Append;
    platform::OpenedFile opened;
    try {
        opened = platform::open_file_for_writing(file, path, how.existing, how.permissions, mode);
    } catch (const std::runtime_error& error) {
        fail(how.failure, path, reason_of(error));
    }
    if (opened.created) {
        try {
            platform::platform().hand_over_open_file(file, path);
        } catch (const std::exception& error) {
            file.close();
            QFile::remove(path);
            fail(how.failure, path, reason_of(error));
        }
    }
    const char* found = nullptr;
    switch (opened.removed) {
        case platform::RemovedEntry::Link:
            found = "a symbolic link";
            break;
        case platform::RemovedEntry::Foreign:
            found = "a file of another user or with other names";
            break;
        case platform::RemovedEntry::Special:
            found = "a pipe, socket or device";
            break;
        case platform::RemovedEntry::None:
        case platform::RemovedEntry::File:
            return std::nullopt;
    }
    std::string warning =
        std::string("Removed ") + found + " at " + log_safe(path) + " and made the file afresh";
    if (how.log_warning) logger()->warn("{}", warning);
    return warning;
}

void write_all(QFile& file, const QString& path, QByteArrayView bytes) {
    // An unbuffered file may take fewer bytes than asked (a disk that fills up); the next write says why.
    while (!bytes.isEmpty()) {
        const qint64 written = file.write(bytes.data(), bytes.size());
        if (written <= 0) fail(QStringLiteral("Cannot write"), path, file.errorString());
        bytes = bytes.sliced(written);
    }
}

void write_file_atomic(const QString& path, const QByteArray& bytes) {
    const QString temporary = path + QStringLiteral(".tmp");
    QFile file;
    // A leftover of an interrupted save, or a link planted to make this write land elsewhere: the new file is
    // made afresh, owned by the user whose folder this is before it takes the target's place.
    open_for_writing(file, temporary);
    try {
        write_all(file, temporary, bytes);
        platform::sync_file(file);
    } catch (const FileWriteError&) {
        file.close();
        QFile::remove(temporary);
        throw;
    } catch (const std::runtime_error& error) {
        file.close();
        QFile::remove(temporary);
        fail(QStringLiteral("Cannot write"), temporary, reason_of(error));
    }
    file.close();
    try {
        platform::replace_file(temporary, path);
    } catch (const std::runtime_error& error) {
        QFile::remove(temporary);
        fail(QStringLiteral("Cannot replace"), path, reason_of(error));
    }
}

void make_private_folder(const QString& path) {
    const QFileInfo info(path);
    if (info.exists() && !info.isDir()) {
        fail(QStringLiteral("Cannot create folder"), path, QStringLiteral("a file is in the way"));
    }
    if (info.isDir()) return;
    // Create each missing level ourselves, so that every folder we make is owner-only, parents included.
    QStringList missing;
    QString current = QDir::cleanPath(info.absoluteFilePath());
    while (!QFileInfo(current).exists()) {
        missing.prepend(current);
        const QString parent = QFileInfo(current).absolutePath();
        if (parent == current) break;
        current = parent;
    }
    for (const QString& folder : missing) {
        try {
            // Another caller may have created it in the meantime: that folder counts as made.
            if (!platform::create_private_folder(folder)) continue;
        } catch (const std::runtime_error& error) {
            const QFileInfo made(folder);
            fail(QStringLiteral("Cannot create folder"), folder,
                 made.exists() && !made.isDir() ? QStringLiteral("a file is in the way") : reason_of(error));
        }
        try {
            platform::platform().hand_over_to_user(folder);
        } catch (const std::exception& error) {
            fail(QStringLiteral("Cannot create folder"), folder, reason_of(error));
        }
    }
}

QString plain_file_name(const QString& name) {
    // Only the last component of a path counts; control characters are dropped.
    QString last = name.section(QRegularExpression(QStringLiteral("[/\\\\]")), -1);
    QString result;
    for (const QChar c : last) {
        if (c.category() != QChar::Other_Control) result.append(c);
    }
    // A name made of dots alone means "here" or "above".
    result = strip(result);
    if (result.isEmpty() || result == QStringLiteral(".") || result == QStringLiteral("..")) return QString();
    return result;
}

}  // namespace mossgate
