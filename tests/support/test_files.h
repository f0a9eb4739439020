// Reading and writing whole files in tests.
#pragma once

#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QString>
#include <optional>

namespace mossgate::testsupport {

// The file's bytes, or "<missing>" when it cannot be read, so a missing file never equals expected content.
QByteArray read_file(const QString& path);

// Writes `bytes` to `path`, creating its folder, and sets the modification time when given (milliseconds
// since the epoch). A failure fails the calling test.
void write_file(const QString& path, const QByteArray& bytes, std::optional<qint64> mtime_ms = std::nullopt);

// A PNG picture of `width` x `height` pixels in one colour.
QByteArray png_bytes(int width, int height, QColor color);

// `image` encoded as PNG.
QByteArray png_of(const QImage& image);

}  // namespace mossgate::testsupport
