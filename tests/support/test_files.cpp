#include "support/test_files.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace mossgate::testsupport {

QByteArray read_file(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

void write_file(const QString& path, const QByteArray& bytes, std::optional<qint64> mtime_ms) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    ASSERT_EQ(file.write(bytes), bytes.size()) << path.toStdString();
    ASSERT_TRUE(file.flush()) << path.toStdString();
    if (mtime_ms) {
        ASSERT_TRUE(
            file.setFileTime(QDateTime::fromMSecsSinceEpoch(*mtime_ms), QFileDevice::FileModificationTime));
    }
}

}  // namespace mossgate::testsupport
