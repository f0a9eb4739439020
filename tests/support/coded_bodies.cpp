/*
 * Compresses a byte array in a single zlib pass. The public functions share that pass and differ
 * in the window bits, whose range and sign choose the wrapper.
 */
#include "support/coded_bodies.h"

#include <zlib.h>

#include <stdexcept>

namespace mossgate::testsupport {

namespace {

QByteArray deflated(const QByteArray& bytes, int window_bits) {
    z_stream stream{};
    if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::runtime_error("deflateInit2 failed");
    }
    // The bound makes room for the whole result, so one Z_FINISH call can reach Z_STREAM_END;
    // another result is an error.
    QByteArray out(static_cast<qsizetype>(deflateBound(&stream, static_cast<uLong>(bytes.size()))) + 64,
                   Qt::Uninitialized);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.constData()));
    stream.avail_in = static_cast<uInt>(bytes.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int result = deflate(&stream, Z_FINISH);
    // Ends the stream before the check, so a throw leaks nothing; total_out stays readable
    // afterwards.
    deflateEnd(&stream);
    if (result != Z_STREAM_END) throw std::runtime_error("deflate failed");
    out.truncate(static_cast<qsizetype>(stream.total_out));
    return out;
}

}  // namespace

QByteArray gzip_coded(const QByteArray& bytes) {
    // Adding 16 asks zlib for a gzip wrapper: 15 + 16 = 31.
    return deflated(bytes, MAX_WBITS + 16);
}

QByteArray deflate_coded(const QByteArray& bytes, bool zlib_wrapped) {
    // A negative value, -15, leaves out the header and checksum.
    return deflated(bytes, zlib_wrapped ? MAX_WBITS : -MAX_WBITS);
}

}  // namespace mossgate::testsupport
