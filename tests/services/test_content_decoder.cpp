/*
 * Checks that a body coded with gzip or deflate, or not coded, comes out the same however it is
 * cut into pieces, and that damaged, unfinished or unsupported input is refused with a fixed
 * message. A decoder is built for one coding, fed in order through a callback that receives the
 * plain blocks, and then told that the input has ended. The tables run through one shared helper
 * for this, and good bodies also go through the one-call form.
 */
#include <gtest/gtest.h>

#include <QByteArray>
#include <vector>

#include "mossgate/services/content_decoder.h"
#include "support/coded_bodies.h"

using namespace mossgate;
using namespace mossgate::testsupport;

namespace {

// The 10007 remainders come in scattered order before they repeat, so the text compresses but
// still makes about 147 kB of varied data. The largest product, 29999 * 7919, fits in an int.
QByteArray sample_text() {
    QByteArray text;
    for (int i = 0; i < 30'000; ++i) text += QByteArray::number(i * 7919 % 10007) + ',';
    return text;
}

// Feeds `body` in pieces of `piece` bytes; checks that no block handed out is larger than the limit.
QByteArray decode_in_pieces(const QByteArray& coding, const QByteArray& body, qsizetype piece) {
    ContentDecoder decoder(coding);
    QByteArray out;
    // An empty body skips the loop altogether, so that case rests on the constructor and finish()
    // alone.
    for (qsizetype at = 0; at < body.size(); at += piece) {
        decoder.feed(QByteArrayView(body).sliced(at, std::min(piece, body.size() - at)),
                     [&out](QByteArrayView block) {
                         EXPECT_LE(block.size(), ContentDecoder::BLOCK_BYTES);
                         out.append(block.data(), block.size());
                     });
    }
    // Without this call a body that merely stops early could pass unnoticed, since no later piece
    // would show that something is missing.
    decoder.finish();
    return out;
}

}  // namespace

TEST(ContentDecoder, UndoesEachCodingWhateverThePieces) {
    const QByteArray text = sample_text();
    struct Case {
        const char* coding;
        QByteArray body;
        QByteArray expected;
    };
    const std::vector<Case> cases = {
        {"", text, text},
        {" Identity ", text, text},
        {"gzip", gzip_coded(text), text},
        {"X-GZIP", gzip_coded(text), text},
        {"gzip", gzip_coded("one ") + gzip_coded("two"), "one two"},  // two members
        {"deflate", deflate_coded(text, true), text},
        {"deflate", deflate_coded(text, false), text},
        {"gzip", QByteArray(), QByteArray()},  // no body at all
        {"identity, gzip", gzip_coded("x"), "x"},
    };
    for (const Case& c : cases) {
        // One byte at a time splits every header and trailer; 1 << 24 is larger than any body
        // here, so it arrives in a single feed.
        for (const qsizetype piece : {qsizetype{1}, qsizetype{1000}, qsizetype{1} << 24}) {
            EXPECT_EQ(decode_in_pieces(c.coding, c.body, piece), c.expected) << c.coding << " by " << piece;
        }
        EXPECT_EQ(ContentDecoder::decode(c.coding, c.body), c.expected) << c.coding;
    }
}

TEST(ContentDecoder, RefusesDataThatDoesNotDecodeToItsEnd) {
    const QByteArray text = sample_text();
    const QByteArray gzip = gzip_coded(text);
    const QByteArray deflate = deflate_coded(text);
    struct Case {
        const char* name;
        QByteArray coding;
        QByteArray body;
        QString message;
    };
    // A gzip trailer has 8 bytes, checksum then length, so dropping 4 leaves the checksum and
    // loses the length. The 10 bytes of "head only" are the fixed gzip header with no data behind
    // it.
    const std::vector<Case> cases = {
        {"cut inside the data", "gzip", gzip.left(gzip.size() / 2), "Answer body ends inside its gzip data"},
        {"cut before the trailer", "gzip", gzip.left(gzip.size() - 4),
         "Answer body ends inside its gzip data"},
        {"head only", "gzip", gzip.left(10), "Answer body ends inside its gzip data"},
        {"not gzip", "gzip", text, "Answer body is not valid gzip data"},
        {"junk after the member", "gzip", gzip + "<html>", "Answer body is not valid gzip data"},
        {"deflate cut", "deflate", deflate.left(deflate.size() - 1),
         "Answer body ends inside its deflate data"},
        {"deflate of one byte", "deflate", deflate.left(1), "Answer body ends inside its deflate data"},
        {"junk after deflate", "deflate", deflate + "x", "Answer body is not valid deflate data"},
        {"not deflate", "deflate", "\xff\xff\xff\xff", "Answer body is not valid deflate data"},
        {"unknown coding", "br", text, "Unsupported content coding 'br'"},
        {"coded twice", "gzip, gzip", gzip_coded(gzip), "Unsupported content coding 'gzip, gzip'"},
    };
    for (const Case& c : cases) {
        for (const qsizetype piece : {qsizetype{1}, qsizetype{1} << 24}) {
            // The constructor, feed() and finish() all run inside the try, so a refusal counts
            // wherever it is raised.
            try {
                decode_in_pieces(c.coding, c.body, piece);
                ADD_FAILURE() << c.name << ": accepted";
            } catch (const ContentCodingError& error) {
                EXPECT_EQ(error.text, c.message) << c.name;
            }
        }
    }

    // Beyond the checked size, an expansion far past any real answer is refused before it is all produced.
    qint64 produced = 0;
    ContentDecoder bomb("gzip");
    // 16 MiB of zero bytes shrink to a tiny body that arrives in one feed, so the refusal has to
    // come from within that call.
    EXPECT_THROW(bomb.feed(gzip_coded(QByteArray(16 << 20, '\0')),
                           [&produced](QByteArrayView block) { produced += block.size(); }),
                 ContentCodingError);
    EXPECT_LE(produced, ContentDecoder::EXPANSION_CHECK_BYTES + ContentDecoder::BLOCK_BYTES);
}
