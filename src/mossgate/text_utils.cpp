#include "mossgate/text_utils.h"

#include <QStringDecoder>

namespace mossgate {

namespace {

bool is_unicode_space(QChar c) {
    // QChar::isSpace covers the Unicode separators and the ASCII controls \t..\r; the information separators
    // 0x1C..0x1F and 0x85 count as white space in the string rules we follow as well.
    const char16_t u = c.unicode();
    return c.isSpace() || (u >= 0x1C && u <= 0x1F) || u == 0x85;
}

bool is_ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

QString strip(const QString& text) {
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && is_unicode_space(text[begin])) ++begin;
    while (end > begin && is_unicode_space(text[end - 1])) --end;
    return text.mid(begin, end - begin);
}

std::string strip(std::string_view text) {
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && is_ascii_space(text[begin])) ++begin;
    while (end > begin && is_ascii_space(text[end - 1])) --end;
    return std::string(text.substr(begin, end - begin));
}

std::string to_utf8(const QString& text) {
    const QByteArray bytes = text.toUtf8();
    return std::string(bytes.constData(), static_cast<size_t>(bytes.size()));
}

QString from_utf8(std::string_view bytes) {
    // QString's own conversion drops a leading byte-order mark, which is a character of the text here.
    if (bytes.starts_with("\xEF\xBB\xBF")) {
        QStringDecoder decoder(QStringDecoder::Utf8,
                               QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
        return decoder.decode(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())));
    }
    return QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

bool is_valid_utf8(std::string_view bytes) {
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString decoded =
        decoder.decode(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())));
    return !decoder.hasError();
}

QByteArray strip_terminal_controls(const QByteArray& line) {
    if (!line.contains('\x1b')) return line;
    const auto in = [&line](qsizetype at, char low, char high) {
        return at < line.size() && line[at] >= low && line[at] <= high;
    };
    QByteArray text;
    text.reserve(line.size());
    for (qsizetype i = 0; i < line.size();) {
        if (line[i] != '\x1b') {
            text.append(line[i++]);
            continue;
        }
        if (i + 1 >= line.size()) break;  // a sequence cut off at the end
        const char kind = line[i + 1];
        if (!in(i + 1, 0x20, 0x7E)) {
            ++i;  // a stray ESC; what follows is text
            continue;
        }
        i += 2;
        if (kind == '[') {
            // Parameters and intermediates, then one final byte.
            while (in(i, 0x20, 0x3F)) ++i;
            if (in(i, 0x40, 0x7E)) ++i;
        } else if (kind == ']' || kind == 'P' || kind == 'X' || kind == '^' || kind == '_') {
            // A string (a window title, a device control) up to BEL or ESC backslash.
            while (i < line.size() && line[i] != '\x07' && line[i] != '\x1b') ++i;
            if (in(i, '\x07', '\x07')) {
                ++i;
            } else if (in(i + 1, '\\', '\\')) {
                i += 2;
            }
            // An ESC that does not close the string starts the next sequence.
        } else if (kind >= 0x20 && kind <= 0x2F) {
            // A character-set choice and the like: more intermediates, then one final byte.
            while (in(i, 0x20, 0x2F)) ++i;
            if (in(i, 0x30, 0x7E)) ++i;
        }
        // Anything else is a two-character sequence (ESC 7, ESC M), already passed.
    }
    return text;
}

}  // namespace mossgate
