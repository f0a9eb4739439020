#include "mossgate/time_utils.h"

#include <QDateTime>
#include <QTimeZone>
#include <chrono>
#include <cstdlib>
#include <utility>

#include "mossgate/constants.h"

namespace mossgate {

namespace {

using std::chrono::floor;
using std::chrono::seconds;

// Whole seconds since the epoch (rounded down, also before 1970) and the microseconds within the second.
std::pair<qint64, int> split_seconds(Clock::WallTime now) {
    const auto whole = floor<seconds>(now);
    return {whole.time_since_epoch().count(), static_cast<int>((now - whole).count())};
}

QString format_offset(int offset_seconds) {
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
        text += QStringLiteral(".%1").arg(micros, 6, 10, QLatin1Char('0'));
    }
    return text + format_offset(offset_seconds);
}

}  // namespace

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
    return format_local_timestamp(now, QDateTime::fromSecsSinceEpoch(secs, Qt::LocalTime).offsetFromUtc());
}

QString format_local_timestamp(Clock::WallTime now, int offset_seconds) {
    return format_with_offset(now, offset_seconds, true);
}

}  // namespace mossgate
