// ContentDecoder: undoes the gzip or deflate content coding of an HTTP answer piece by piece, and insists
// that the coded data ends exactly where the answer does.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <functional>
#include <memory>
#include <stdexcept>

namespace mossgate {

// An answer whose content coding cannot be undone: an unknown coding, bytes that are not in the coding, coded
// data cut short or followed by other bytes, or an expansion far beyond any real answer.
class ContentCodingError : public std::runtime_error {
public:
    explicit ContentCodingError(const QString& message);
    QString text;
};

class ContentDecoder {
public:
    using Sink = std::function<void(QByteArrayView)>;

    // Decoded output of at most this many bytes reaches the sink at once.
    static constexpr qsizetype BLOCK_BYTES = 65'536;
    // Past this much output, an expansion of more than EXPANSION_LIMIT times the coded size is refused.
    static constexpr qint64 EXPANSION_CHECK_BYTES = 10 * 1024 * 1024;
    static constexpr qint64 EXPANSION_LIMIT = 40;

    // `coding`: the answer's Content-Encoding value (empty or "identity": nothing to undo). Throws
    // ContentCodingError for a coding other than gzip and deflate.
    explicit ContentDecoder(const QByteArray& coding);
    ~ContentDecoder();
    ContentDecoder(const ContentDecoder&) = delete;
    ContentDecoder& operator=(const ContentDecoder&) = delete;

    // Hands the decoded bytes of the next piece of the body to `sink`. Throws ContentCodingError; an
    // exception of the sink passes through, and the decoder is not used after either.
    void feed(QByteArrayView piece, const Sink& sink);
    // Throws ContentCodingError unless the coded data came to its end (an empty body is no coded data at
    // all).
    void finish();

    // The whole body at once.
    static QByteArray decode(const QByteArray& coding, QByteArrayView body);

private:
    struct Inflater;
    std::unique_ptr<Inflater> inflater_;  // absent for identity
};

}  // namespace mossgate
