/*
 * Turns instants into ISO 8601 text and back, with no state kept between calls. Formatting splits
 * an instant into whole seconds and microseconds, adds the zone's offset to the seconds and prints
 * the sum as if it were UTC, so the computer's own zone counts only where its offset is looked up.
 * Parsing moves one position through the trimmed text from helper to helper, gives up at the first
 * mismatch, and subtracts the offset at the end.
 */
#include "mossgate/time_utils.h"

#include <QDate>
#include <QDateTime>
#include <QTimeZone>
#include <chrono>
#include <cstdlib>
#include <utility>

#include "mossgate/constants.h"
#include "mossgate/text_utils.h"

namespace mossgate {

namespace {

using std::chrono::floor;
using std::chrono::seconds;

// Whole seconds since the epoch (rounded down, also before 1970) and the microseconds within the second.
std::pair<qint64, int> split_seconds(Clock::WallTime now) {
    // Half a second before the epoch gives -1 and 500000: the microseconds are never negative, so
    // they can be printed as a fraction.
    const auto whole = floor<seconds>(now);
    return {whole.time_since_epoch().count(), static_cast<int>((now - whole).count())};
}

QString format_offset(int offset_seconds) {
    // The sign is taken before the division, which would lose it for offsets under an hour: -1800
    // has 0 whole hours but must give "-00:30".
    const QChar sign = offset_seconds < 0 ? QLatin1Char('-') : QLatin1Char('+');
    const int minutes = std::abs(offset_seconds) / 60;
    return QStringLiteral("%1%2:%3")
        .arg(sign)
        .arg(minutes / 60, 2, 10, QLatin1Char('0'))
        .arg(minutes % 60, 2, 10, QLatin1Char('0'));
}

QString format_with_offset(Clock::WallTime now, int offset_seconds, bool with_fraction) {
    const auto [secs, micros] = split_seconds(now);
    const QDateTime shifted = QDateTime::fromSecsSinceEpoch(secs + offset_seconds, Qt::UTC);
    QString text = shifted.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss"));
    if (with_fraction && micros != 0) {
        // Padded to six digits, since 1500 microseconds is ".001500"; a bare ".1500" would be read
        // back as 150000.
        text += QStringLiteral(".%1").arg(micros, 6, 10, QLatin1Char('0'));
    }
    return text + format_offset(offset_seconds);
}

// Reads exactly `count` ASCII digits at `pos` and moves past them.
bool read_digits(QStringView text, qsizetype& pos, int count, int& value) {
    // A failed read leaves `pos` where it was, but `value` may already be overwritten.
    if (pos + count > text.size()) return false;
    value = 0;
    for (int i = 0; i < count; ++i) {
        const QChar c = text[pos + i];
        if (c < QLatin1Char('0') || c > QLatin1Char('9')) return false;
        value = value * 10 + (c.unicode() - '0');
    }
    pos += count;
    return true;
}

// False at the end of the text, so optional parts can be probed without a length check.
bool at_char(QStringView text, qsizetype pos, char expected) {
    return pos < text.size() && text[pos] == QLatin1Char(expected);
}

// "+HH:MM", "+HHMM" or "+HH" (or with "-") up to the end of the text, as seconds east of UTC.
std::optional<int> read_offset(QStringView text, qsizetype pos) {
    if (pos >= text.size()) return std::nullopt;
    const QChar sign = text[pos++];
    if (sign != QLatin1Char('+') && sign != QLatin1Char('-')) return std::nullopt;
    int hours = 0;
    int minutes = 0;
    if (!read_digits(text, pos, 2, hours)) return std::nullopt;
    if (pos < text.size()) {
        if (at_char(text, pos, ':')) ++pos;
        if (!read_digits(text, pos, 2, minutes)) return std::nullopt;
    }
    // Requiring the end of the text here is what rejects trailing characters after a complete
    // time.
    if (pos != text.size() || hours > 23 || minutes > 59) return std::nullopt;
    const int seconds = hours * 3600 + minutes * 60;
    return sign == QLatin1Char('-') ? -seconds : seconds;
}

}  // namespace

std::optional<Clock::WallTime> parse_stored_time(const QString& text) {
    QString trimmed = strip(text);
    // "Z" becomes an ordinary offset for read_offset. After a date alone it is refused, because a
    // time separator must follow the date.
    if (trimmed.endsWith(QLatin1Char('Z'))) trimmed = trimmed.chopped(1) + QStringLiteral("+00:00");
    // The view points into `trimmed`, which must stay unchanged from here on.
    const QStringView view(trimmed);
    qsizetype pos = 0;
    int year = 0;
    int month = 0;
    int day = 0;
    // Each `++pos` steps over the separator just confirmed, so the order of these tests matters.
    if (!read_digits(view, pos, 4, year) || !at_char(view, pos, '-') || !read_digits(view, ++pos, 2, month) ||
        !at_char(view, pos, '-') || !read_digits(view, ++pos, 2, day)) {
        return std::nullopt;
    }
    const QDate date(year, month, day);
    if (!date.isValid()) return std::nullopt;

    int hour = 0;
    int minute = 0;
    int second = 0;
    qint64 micros = 0;
    int offset = CST_OFFSET_SECONDS;
    if (pos < view.size()) {
        if (!at_char(view, pos, 'T') && !at_char(view, pos, 't') && !at_char(view, pos, ' '))
            return std::nullopt;
        if (!read_digits(view, ++pos, 2, hour)) return std::nullopt;
        if (at_char(view, pos, ':')) {
            if (!read_digits(view, ++pos, 2, minute)) return std::nullopt;
            if (at_char(view, pos, ':')) {
                if (!read_digits(view, ++pos, 2, second)) return std::nullopt;
                if (at_char(view, pos, '.') || at_char(view, pos, ',')) {
                    ++pos;
                    int digits = 0;
                    while (pos < view.size() && view[pos].isDigit() && view[pos].unicode() < 128) {
                        // Past the sixth digit the fraction is cut to whole microseconds.
                        if (digits < 6) micros = micros * 10 + (view[pos].unicode() - '0');
                        ++digits;
                        ++pos;
                    }
                    if (digits == 0) return std::nullopt;
                    // Scales a short fraction to microseconds: ".5" is read as 5 and becomes
                    // 500000.
                    for (int i = digits; i < 6; ++i) micros *= 10;
                }
            }
        }
        if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
        if (pos < view.size()) {
            const std::optional<int> parsed = read_offset(view, pos);
            if (!parsed) return std::nullopt;
            offset = *parsed;
        }
    }
    const qint64 days = QDate(1970, 1, 1).daysTo(date);
    // Midnight on 2025-01-01 is day 20089, or 1735689600 seconds; at +08:00 the result is 28800
    // less, 16:00 UTC the day before.
    const qint64 local_seconds = days * 86400 + hour * 3600 + minute * 60 + second;
    return Clock::WallTime(std::chrono::seconds(local_seconds - offset) + std::chrono::microseconds(micros));
}

QString program_day(Clock::WallTime now) {
    const qint64 secs = split_seconds(now).first;
    return QDateTime::fromSecsSinceEpoch(secs + CST_OFFSET_SECONDS, Qt::UTC)
        .date()
        .toString(QStringLiteral("yyyy-MM-dd"));
}

QString format_cst_timestamp(Clock::WallTime now) {
    return format_with_offset(now, CST_OFFSET_SECONDS, false);
}

QString format_local_timestamp(Clock::WallTime now) {
    const qint64 secs = split_seconds(now).first;
    // The offset is the one in force at `now`, so a summer instant formatted in winter keeps its
    // summer offset.
    return format_local_timestamp(now, QDateTime::fromSecsSinceEpoch(secs, Qt::LocalTime).offsetFromUtc());
}

QString format_local_timestamp(Clock::WallTime now, int offset_seconds) {
    return format_with_offset(now, offset_seconds, true);
}

}  // namespace mossgate
