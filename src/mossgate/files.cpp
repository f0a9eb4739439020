#include "mossgate/files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <cstdio>
#include <stdexcept>

#include "mossgate/platform/platform.h"
#include "mossgate/text_utils.h"

namespace mossgate {

namespace {

[[noreturn]] void fail(const QString& what, const QString& path, const QString& reason) {
    throw std::runtime_error(to_utf8(QStringLiteral("%1 %2: %3").arg(what, path, reason)));
}

}  // namespace

void write_file_atomic(const QString& path, const QByteArray& bytes, QFileDevice::Permissions permissions) {
    const QString temporary = path + QStringLiteral(".tmp");
    QFile file(temporary);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate, permissions)) {
        fail(QStringLiteral("Cannot write"), temporary, file.errorString());
    }
    // An existing ".tmp" keeps its old rights through open(): set them again.
    file.setPermissions(permissions);
    if (file.write(bytes) != bytes.size() || !file.flush() || !platform::sync_to_disk(file.handle())) {
        const QString reason = file.errorString();
        file.close();
        QFile::remove(temporary);
        fail(QStringLiteral("Cannot write"), temporary, reason);
    }
    file.close();
    // Owned by the user whose folder this is before it takes the target's place.
    try {
        platform::platform().hand_over_to_user(temporary);
    } catch (const std::exception& error) {
        QFile::remove(temporary);
        fail(QStringLiteral("Cannot write"), temporary, QString::fromUtf8(error.what()));
    }
    // QFile::rename refuses to replace an existing file; rename(2) replaces it in one step.
    if (std::rename(QFile::encodeName(temporary).constData(), QFile::encodeName(path).constData()) != 0) {
        QFile::remove(temporary);
        fail(QStringLiteral("Cannot replace"), path, QStringLiteral("rename failed"));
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
        if (!QDir().mkdir(folder, PRIVATE_FOLDER_PERMISSIONS)) {
            // Another caller may have created it in the meantime; anything else is a failure.
            const QFileInfo made(folder);
            if (made.isDir()) continue;
            fail(QStringLiteral("Cannot create folder"), folder,
                 made.exists() ? QStringLiteral("a file is in the way") : QStringLiteral("mkdir failed"));
        }
        try {
            platform::platform().hand_over_to_user(folder);
        } catch (const std::exception& error) {
            fail(QStringLiteral("Cannot create folder"), folder, QString::fromUtf8(error.what()));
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
