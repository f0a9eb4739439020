/*
 * Pins down how wall-clock instants become program days and timestamp text, and how stored text
 * becomes an instant again. Expected instants are built from UTC literals through one helper, so
 * the expectations do not depend on the machine's zone. Most checks are table rows that stream
 * their input on failure or compare text directly, and the last test closes the loop by parsing
 * what the formatter wrote.
 */
#include <gtest/gtest.h>

#include <QDateTime>

#include "mossgate/time_utils.h"

using namespace mossgate;

namespace {

// The literal needs its trailing Z, since Qt reads ISO text without an offset as local time. Only
// whole seconds are taken from it; a fraction has to come in through micros.
Clock::WallTime at(const char* iso_utc, int micros = 0) {
    const QDateTime when = QDateTime::fromString(QString::fromLatin1(iso_utc), Qt::ISODate);
    return Clock::WallTime(std::chrono::seconds(when.toSecsSinceEpoch()) + std::chrono::microseconds(micros));
}

}  // namespace

// The day changes at 16:00 UTC because that is midnight at +08:00: 15:59:59Z is 23:59:59 on the
// same date, one second later is the next date. The rows also cross a year end, a leap day and an
// instant before the epoch.
TEST(TimeUtils, ProgramDayTurnsAt1600Utc) {
    const struct {
        const char* utc;
        const char* day;
    } cases[] = {
        {"2026-03-05T15:59:59Z", "2026-03-05"}, {"2026-03-05T16:00:00Z", "2026-03-06"},
        {"2026-12-31T15:59:59Z", "2026-12-31"}, {"2026-12-31T16:00:00Z", "2027-01-01"},
        {"2028-02-28T16:00:00Z", "2028-02-29"}, {"1969-12-31T20:00:00Z", "1970-01-01"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(program_day(at(c.utc)), QString::fromLatin1(c.day)) << c.utc;
    }
    // The last microsecond before 16:00 still belongs to the old day.
    EXPECT_EQ(program_day(at("2026-12-31T16:00:00Z", 0) - std::chrono::microseconds(1)), "2026-12-31");
}

TEST(TimeUtils, FormatsStoredTimes) {
    // The fraction is dropped, not rounded: 999999 microseconds still give 10:00:00.
    EXPECT_EQ(format_cst_timestamp(at("2025-01-01T02:00:00Z", 999999)), "2025-01-01T10:00:00+08:00");
    EXPECT_EQ(format_cst_timestamp(at("2025-12-31T16:30:05Z")), "2026-01-01T00:30:05+08:00");

    const struct {
        int micros;
        // Seconds east of UTC, so 12600 is +03:30 and -16200 turns 12:00 into 07:30. A fraction is
        // printed with six digits, and only when it is nonzero.
        int offset;
        const char* expected;
    } cases[] = {
        {0, 0, "2025-06-01T12:00:00+00:00"},
        {1, 0, "2025-06-01T12:00:00.000001+00:00"},
        {250000, 3600 * 2, "2025-06-01T14:00:00.250000+02:00"},
        {0, -(4 * 3600 + 30 * 60), "2025-06-01T07:30:00-04:30"},
        {0, 12600, "2025-06-01T15:30:00+03:30"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_local_timestamp(at("2025-06-01T12:00:00Z", c.micros), c.offset),
                  QString::fromLatin1(c.expected));
    }
    // The machine's own zone: the text ends in its offset and parses back to the same instant.
    const QString local = format_local_timestamp(at("2025-06-01T12:00:00Z", 5));
    // Compares whole seconds, as the 5 microseconds are finer than Qt's millisecond parsing.
    // Dividing by 1000000 relies on WallTime counting microseconds.
    EXPECT_EQ(QDateTime::fromString(local, Qt::ISODateWithMs).toSecsSinceEpoch(),
              at("2025-06-01T12:00:00Z").time_since_epoch().count() / 1000000);
}

TEST(TimeUtils, ReadsStoredTimesLeniently) {
    // Text without an offset is read as +08:00, so a bare 2025-01-01 means 16:00Z the day before.
    // Fraction digits past the sixth are cut: .1234567 gives 123456.
    const struct {
        const char* stored;
        const char* utc;  // nullptr: unreadable
        int micros;
    } cases[] = {
        {"2025-01-01T10:00:00+08:00", "2025-01-01T02:00:00Z", 0},
        {"2025-01-01T02:00:00Z", "2025-01-01T02:00:00Z", 0},
        {"2025-01-01T10:00:00", "2025-01-01T02:00:00Z", 0},
        {"  2025-01-01T10:00:00+08:00\n", "2025-01-01T02:00:00Z", 0},
        {"2025-01-01T10:00:00.250+08:00", "2025-01-01T02:00:00Z", 250000},
        {"2025-01-01T10:00:00.1234567", "2025-01-01T02:00:00Z", 123456},
        {"2025-01-01 04:30:00-05:30", "2025-01-01T10:00:00Z", 0},
        {"2025-01-01T12:00:00+0200", "2025-01-01T10:00:00Z", 0},
        {"2025-01-01T12:00+02", "2025-01-01T10:00:00Z", 0},
        {"2025-01-01T10", "2025-01-01T02:00:00Z", 0},
        {"2025-01-01", "2024-12-31T16:00:00Z", 0},
        {"2024-02-29T08:00:00+08:00", "2024-02-29T00:00:00Z", 0},
        {"", nullptr, 0},
        {"   ", nullptr, 0},
        {"not a date", nullptr, 0},
        {"2025-02-29T10:00:00", nullptr, 0},
        {"2025-01-01T24:00:00", nullptr, 0},
        {"2025-01-01T10:00:00.", nullptr, 0},
        {"2025-01-01T10:00:00+8", nullptr, 0},
        {"2025-01-01T10:00:00+08:00junk", nullptr, 0},
        {"2025-1-1", nullptr, 0},
        {"Z", nullptr, 0},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_stored_time(QString::fromUtf8(c.stored));
        if (c.utc == nullptr) {
            EXPECT_FALSE(parsed.has_value()) << c.stored;
        } else {
            // Must be an ASSERT, because the next line dereferences the optional; a failure here
            // ends the test and skips the remaining rows.
            ASSERT_TRUE(parsed.has_value()) << c.stored;
            EXPECT_EQ(*parsed, at(c.utc, c.micros)) << c.stored;
        }
    }
    // What the controller writes reads back as the same whole second.
    const auto now = at("2025-07-01T23:59:59Z", 654321);
    EXPECT_EQ(parse_stored_time(format_cst_timestamp(now)), at("2025-07-01T23:59:59Z"));
}
