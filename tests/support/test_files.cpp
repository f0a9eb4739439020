/*
 * Moves whole files between disk and memory and encodes pictures as PNG in memory; write_file
 * reports failures through GoogleTest assertions, and png_bytes encodes by way of png_of.
 */
#include "support/test_files.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>

namespace mossgate::testsupport {

QByteArray read_file(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

void write_file(const QString& path, const QByteArray& bytes, std::optional<qint64> mtime_ms) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    // A fatal assertion leaves write_file only; the calling test is marked failed but runs on.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    ASSERT_EQ(file.write(bytes), bytes.size()) << path.toStdString();
    // Flushed before the time is set, since buffered bytes written later, at close, would move the
    // modification time again.
    ASSERT_TRUE(file.flush()) << path.toStdString();
    if (mtime_ms) {
        ASSERT_TRUE(
            file.setFileTime(QDateTime::fromMSecsSinceEpoch(*mtime_ms), QFileDevice::FileModificationTime));
    }
}

QByteArray png_bytes(int width, int height, QColor color) {
    QImage image(width, height, QImage::Format_ARGB32);
    image.fill(color);
    return png_of(image);
}

QByteArray png_of(const QImage& image) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

}  // namespace mossgate::testsupport
