/*
 * Undoes the gzip or deflate coding of an answer body as it arrives and hands the decoded bytes to
 * a sink in blocks of limited size. The constructor reads the coding and sets up an inflater, or
 * none when the body is to pass through unchanged. The caller then feeds the pieces in order and
 * calls finish() at the end, which is where a body cut short is noticed. The sink may already have
 * received data when an error is thrown, so its output is complete only once finish() has
 * returned. decode() runs the same sequence over a body held in memory.
 */
#include "mossgate/services/content_decoder.h"

#include <zlib.h>

#include <QList>
#include <algorithm>

#include "mossgate/text_utils.h"

namespace mossgate {

ContentCodingError::ContentCodingError(const QString& message)
    : std::runtime_error(to_utf8(message)), text(message) {}

// One zlib inflate stream. "deflate" is zlib-wrapped by the standard, but some servers send the raw stream;
// the first two bytes tell which. gzip may hold several members one after another.
struct ContentDecoder::Inflater {
    enum class Kind { Gzip, Deflate };

    Kind kind;
    QString name;
    z_stream stream{};
    bool initialised = false;
    bool ended = false;      // the last member came to its end and nothing followed yet
    QByteArray head;         // deflate only: the first byte, kept until the second shows the wrapping
    qint64 coded_in = 0;     // bytes taken in
    qint64 decoded_out = 0;  // bytes given out
    QByteArray block = QByteArray(BLOCK_BYTES, Qt::Uninitialized);

    Inflater(Kind kind_, QString name_) : kind(kind_), name(std::move(name_)) {
        // Adding 16 makes zlib expect a gzip wrapper. Deflate cannot start yet, as its wrapping is
        // still unknown.
        if (kind == Kind::Gzip) start(MAX_WBITS + 16);
    }
    ~Inflater() {
        if (initialised) inflateEnd(&stream);
    }

    void start(int window_bits) {
        if (inflateInit2(&stream, window_bits) != Z_OK) {
            throw ContentCodingError(QStringLiteral("Cannot start decoding the %1 answer").arg(name));
        }
        initialised = true;
    }

    [[noreturn]] void invalid() const {
        throw ContentCodingError(QStringLiteral("Answer body is not valid %1 data").arg(name));
    }

    void feed(QByteArrayView piece, const Sink& sink) {
        if (piece.isEmpty()) return;
        if (!initialised) {
            // deflate: decide on the wrapping once two bytes are known.
            head.append(piece.data(), piece.size());
            // A lone first byte waits in `head` and is not yet in `coded_in`, which is why
            // finish() looks at both.
            if (head.size() < 2) return;
            const auto b0 = static_cast<unsigned char>(head[0]);
            const auto b1 = static_cast<unsigned char>(head[1]);
            // A zlib header has method 8 in its low four bits and is a multiple of 31 as a 16-bit
            // number. 0x78 0x9C passes: the low bits are 8 and 0x789C is 30876, or 31 * 996.
            // Negative window bits then select the raw stream for anything else.
            const bool zlib_wrapped = (b0 & 0x0F) == Z_DEFLATED && ((b0 << 8) | b1) % 31 == 0;
            start(zlib_wrapped ? MAX_WBITS : -MAX_WBITS);
            const QByteArray first = std::exchange(head, QByteArray());
            inflate_piece(first, sink);
            return;
        }
        inflate_piece(piece, sink);
    }

    void inflate_piece(QByteArrayView piece, const Sink& sink) {
        // zlib counts in 32 bits: hand it the piece in slices.
        constexpr qsizetype SLICE = 1 << 20;
        for (qsizetype at = 0; at < piece.size(); at += SLICE) {
            inflate_slice(piece.sliced(at, std::min(SLICE, piece.size() - at)), sink);
        }
    }

    void inflate_slice(QByteArrayView slice, const Sink& sink) {
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(slice.data()));
        stream.avail_in = static_cast<uInt>(slice.size());
        for (;;) {
            // Tested before inflating, so a member that ends exactly with the slice waits for the
            // next one. The reset keeps the unread input, and the byte counts run on across
            // members.
            if (ended) {
                if (stream.avail_in == 0) return;
                // More after the end: the next gzip member, or bytes that do not belong to the answer.
                if (kind != Kind::Gzip) invalid();
                inflateReset(&stream);
                ended = false;
            }
            const uInt before_in = stream.avail_in;
            stream.next_out = reinterpret_cast<Bytef*>(block.data());
            stream.avail_out = static_cast<uInt>(block.size());
            const int result = inflate(&stream, Z_NO_FLUSH);
            coded_in += before_in - stream.avail_in;
            const qsizetype produced = block.size() - static_cast<qsizetype>(stream.avail_out);
            if (produced > 0) {
                decoded_out += produced;
                // The ratio covers everything decoded so far and is tested only past a minimum
                // size, so a small, very repetitive body is let through. The block that breaks the
                // limit never reaches the sink.
                if (decoded_out > EXPANSION_CHECK_BYTES && decoded_out > EXPANSION_LIMIT * coded_in) {
                    throw ContentCodingError(
                        QStringLiteral("Answer body expands more than %1 times when decoded")
                            .arg(EXPANSION_LIMIT));
                }
                sink(QByteArrayView(block.constData(), produced));
            }
            if (result == Z_STREAM_END) {
                ended = true;
                continue;
            }
            // This follows when the last call used up the input and filled the block exactly: the
            // extra turn finds nothing pending, which is no sign of bad data.
            if (result == Z_BUF_ERROR) return;  // nothing more to do until more input arrives
            if (result != Z_OK) invalid();
            // Room left in the block means zlib holds no more output for this input. A full block
            // may hide more, so the loop goes round again.
            if (stream.avail_in == 0 && stream.avail_out != 0) return;
        }
    }

    void finish() {
        // An entirely empty body is accepted, but a deflate body of one byte is not, since that
        // byte is still in `head`.
        if (ended || (coded_in == 0 && head.isEmpty())) return;
        throw ContentCodingError(QStringLiteral("Answer body ends inside its %1 data").arg(name));
    }
};

ContentDecoder::ContentDecoder(const QByteArray& coding) {
    QList<QByteArray> codings;
    for (const QByteArray& part : coding.split(',')) {
        const QByteArray name = part.trimmed().toLower();
        // Empty parts and "identity" change nothing and are dropped, so "gzip, identity" counts as
        // plain gzip. Two real codings, even the same one twice, are refused below.
        if (!name.isEmpty() && name != "identity") codings.append(name);
    }
    if (codings.isEmpty()) return;
    const QByteArray name = codings.front();
    if (codings.size() == 1 && (name == "gzip" || name == "x-gzip")) {
        inflater_ = std::make_unique<Inflater>(Inflater::Kind::Gzip, QStringLiteral("gzip"));
    } else if (codings.size() == 1 && name == "deflate") {
        inflater_ = std::make_unique<Inflater>(Inflater::Kind::Deflate, QStringLiteral("deflate"));
    } else {
        throw ContentCodingError(
            QStringLiteral("Unsupported content coding '%1'").arg(QString::fromLatin1(coding.trimmed())));
    }
}

ContentDecoder::~ContentDecoder() = default;

void ContentDecoder::feed(QByteArrayView piece, const Sink& sink) {
    if (inflater_) {
        inflater_->feed(piece, sink);
        return;
    }
    // Cut to the same block size as decoded output, so a sink never gets more than BLOCK_BYTES at
    // once.
    for (qsizetype at = 0; at < piece.size(); at += BLOCK_BYTES) {
        sink(piece.sliced(at, std::min(BLOCK_BYTES, piece.size() - at)));
    }
}

void ContentDecoder::finish() {
    if (inflater_) inflater_->finish();
}

QByteArray ContentDecoder::decode(const QByteArray& coding, QByteArrayView body) {
    ContentDecoder decoder(coding);
    if (!decoder.inflater_) return body.toByteArray();
    QByteArray out;
    decoder.feed(body, [&out](QByteArrayView block) { out.append(block.data(), block.size()); });
    // Throws for a body that stops early, so partly decoded bytes are never returned.
    decoder.finish();
    return out;
}

}  // namespace mossgate
