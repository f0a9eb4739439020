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

}  // namespace mossgate
