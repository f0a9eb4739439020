// The program's calendar (UTC+8) and the text forms of the times it stores.
#pragma once

#include <QString>
#include <optional>

#include "mossgate/clock.h"

namespace mossgate {

// The program day: the calendar date in UTC+8 as YYYY-MM-DD; it changes at 16:00 UTC.
QString program_day(Clock::WallTime now);

// Controller time: UTC+8 cut to whole seconds, e.g. "2025-01-01T10:00:00+08:00".
QString format_cst_timestamp(Clock::WallTime now);

// Local time stamp: YYYY-MM-DDTHH:MM:SS, ".ffffff" when the microseconds are not zero, then the offset as
// +HH:MM or -HH:MM. The first form uses the computer's zone at that moment.
QString format_local_timestamp(Clock::WallTime now);
QString format_local_timestamp(Clock::WallTime now, int offset_seconds);

// Reads a stored time leniently: trimmed ISO 8601 as a date alone (midnight) or a date and time (separator
// "T" or a space; minutes, seconds and a fraction of up to any length optional), with an offset (+HH:MM,
// +HHMM, +HH or a trailing "Z") or without (then UTC+8). Anything else, or blank text, gives nothing.
std::optional<Clock::WallTime> parse_stored_time(const QString& text);

}  // namespace mossgate
