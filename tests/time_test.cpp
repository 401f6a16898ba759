// The tool's time library: a table of good and bad time strings, local
// times and midnights under fixed zones, and the formatter checked against
// the C library and by round trips through the parser.
#include "time_format.h"
#include "time_parse.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace vyrtest {
namespace {

using vyrbinlog::format_time;
using vyrbinlog::parse_time;
using vyrbinlog::time_text_size;

// Handed to the parser as the current time, so relative results are constants. The odd 123 ms
// shows that the fraction survives the arithmetic: "-1h" must give 1699996400123, not a whole
// second.
constexpr int64_t now_ms = 1700000000123; // 2023-11-14T22:13:20.123Z
constexpr int64_t day_ms = 86400000;
// The largest value 48 bits hold, 281474976710655 ms, which falls in the year 10889. Tests that go
// up to it therefore need years of five digits.
constexpr uint64_t max_48bit_ms = (uint64_t{1} << 48) - 1;

// Each test sets the zone it needs; the one it found is put back.
class TimeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The value is copied into a string because the pointer from getenv() may no longer be
        // valid after the setenv() calls the tests make.
        const char *tz = getenv("TZ");
        had_tz_ = tz != nullptr;
        if (had_tz_)
            saved_tz_ = tz;
    }

    void TearDown() override
    {
        // An unset TZ and a set one are different states to the C library, so a variable that was
        // absent is removed again rather than set to some value.
        if (had_tz_)
            setenv("TZ", saved_tz_.c_str(), 1);
        else
            unsetenv("TZ");
        // The C library keeps the zone it last loaded. Without this call, code run after the test
        // could still work in the test's zone although the variable is back.
        tzset();
    }

    // Fails the test when the zone did not take effect (no tzdata), rather
    // than letting it run in UTC.
    static void use_zone(const char *tz, time_t probe, long want_offset_s)
    {
        setenv("TZ", tz, 1);
        // localtime_r() is not required to look at TZ again by itself, so each change of the
        // variable is followed by tzset().
        tzset();
        struct tm tm = {};
        // The offset at one known instant shows whether the zone was loaded. The probe must lie in
        // the half of the year that the wanted offset belongs to: 1700000000 is in November, so
        // Berlin gives 3600 and not its summer 7200.
        ASSERT_NE(localtime_r(&probe, &tm), nullptr);
        ASSERT_EQ(tm.tm_gmtoff, want_offset_s) << "zone " << tz << " is not installed";
    }

    static void use_berlin() { use_zone("Europe/Berlin", 1700000000, 3600); }
    static void use_utc() { use_zone("UTC", 1700000000, 0); }

    // Formats through a buffer of the advertised size and checks on the way that the returned
    // length is the length of the text. The check is an EXPECT because the ASSERT macros need a
    // function that returns void.
    static std::string text(uint64_t ms, bool local)
    {
        char buf[time_text_size];
        size_t n = format_time(ms, local, buf, sizeof buf);
        EXPECT_EQ(n, strlen(buf));
        return buf;
    }

private:
    bool had_tz_ = false;
    std::string saved_tz_;
};

struct Good {
    const char *text;
    int64_t ms;
};

// The last field can be left out of a table row, which then runs at now_ms. A row sets it when the
// outcome depends on the current time, as "-2d" does at 100000 ms, where the result would be
// negative.
struct Bad {
    const char *text;
    const char *error;
    int64_t now = now_ms;
};

// Builds the expected text from gmtime_r() and compares both the text and the returned length. It
// uses fatal assertions, which leave this function but not its caller, so a loop around it has to
// check for failure itself.
void expect_like_gmtime(uint64_t ms)
{
    // Dividing first keeps the value in range: UINT64_MAX does not fit a signed 64-bit integer,
    // but UINT64_MAX / 1000 does.
    auto t = static_cast<time_t>(ms / 1000);
    struct tm tm = {};
    ASSERT_NE(gmtime_r(&t, &tm), nullptr) << ms;
    char want[64];
    // The width in %04lld is a minimum, so years from 10000 on simply take more digits. Adding
    // 1900LL gives the long long that the format expects, and tm_mon counts from 0.
    int w = snprintf(want, sizeof want, "%04lld-%02d-%02dT%02d:%02d:%02d.%03uZ", tm.tm_year + 1900LL, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<unsigned>(ms % 1000));
    ASSERT_GT(w, 0);
    char got[time_text_size];
    size_t n = format_time(ms, false, got, sizeof got);
    ASSERT_STREQ(got, want) << ms;
    ASSERT_EQ(n, strlen(want));
}

// The result starts at -1, which no table expects, so a parser that reports success without
// storing a time is caught. The checks are not fatal, so one bad row does not hide the ones after
// it.
void expect_good(const Good &c, int64_t now = now_ms)
{
    int64_t ms = -1;
    std::string error;
    EXPECT_TRUE(parse_time(c.text, now, &ms, &error)) << "\"" << c.text << "\": " << error;
    EXPECT_EQ(ms, c.ms) << "\"" << c.text << "\"";
}

// Checks three things for each rejected text: the return value, the exact message, and that the
// caller's output keeps its old value, here 12345. Rewording a message in the parser means
// changing the tables that use this.
void expect_bad(const Bad &c)
{
    int64_t ms = 12345;
    std::string error;
    EXPECT_FALSE(parse_time(c.text, c.now, &ms, &error)) << "\"" << c.text << "\" gave " << ms;
    EXPECT_EQ(error, c.error) << "\"" << c.text << "\"";
    EXPECT_EQ(ms, 12345) << "\"" << c.text << "\": output written on error";
}

// Forms that say their zone (or need none): the same under any TZ, so they
// run in Berlin, where reading one as local time would be an hour off.
TEST_F(TimeTest, AbsoluteTimesAreExact)
{
    use_berlin();
    // The offset is subtracted to get UTC: 03:43:20.5 on the 15th at +05:30 is 22:13:20.5 on the
    // 14th, so 1700000000500. A fraction is read by place, so ".1" is 100 ms and not 1, and digits
    // past the third are dropped.
    const Good cases[] = {
        // Epoch milliseconds.
        {"0", 0},
        {"1700000000123", 1700000000123},
        {"9223372036854775807", INT64_MAX},
        {"2023", 2023}, // digits alone are milliseconds, never a year
        {"20231114", 20231114},
        // UTC, 'T' or a space, seconds and fraction optional.
        {"2023-11-14T22:13:20Z", 1700000000000},
        {"2023-11-14 22:13:20Z", 1700000000000},
        {"2023-11-14T22:13Z", 1699999980000},
        {"2023-11-14T22:13:21.000Z", 1700000001000},
        {"2023-11-14T22:13:20.1Z", 1700000000100},
        {"2023-11-14T22:13:20.12Z", 1700000000120},
        {"2023-11-14T22:13:20.123Z", 1700000000123},
        {"2023-11-14T22:13:20.123456789Z", 1700000000123},
        {"2023-11-14T22:13:20.999999999Z", 1700000000999}, // cut, not rounded
        {"1970-01-01T00:00:00Z", 0},
        {"9999-12-31T23:59:59.999Z", 253402300799999},
        // Numeric offsets in the three forms, both signs.
        {"2023-11-14T23:13:20+01:00", 1700000000000},
        {"2023-11-14T23:13:20+0100", 1700000000000},
        {"2023-11-14T23:13:20+01", 1700000000000},
        {"2023-11-14T17:13:20-05:00", 1700000000000},
        {"2023-11-14T17:13:20-0500", 1700000000000},
        {"2023-11-14T17:13:20-05", 1700000000000},
        {"2023-11-15T03:43:20.5+05:30", 1700000000500},
        {"2023-11-14 22:13+00:00", 1699999980000},
        {"2023-11-14T22:13:20-00:00", 1700000000000},
        {"1970-01-01T01:00:00+01:00", 0},
        {"2023-11-15T09:13:20+11", 1700000000000}, // offset crosses the date
        // Leap years: every fourth, not centuries, but every fourth century.
        {"2024-02-29T00:00Z", 1709164800000},
        {"2000-02-29T00:00Z", 951782400000},
        {"2100-02-28T00:00Z", 4107456000000},
        {"2023-12-31T23:59:59.999Z", 1704067199999},
    };
    for (const Good &c : cases)
        expect_good(c);
}

TEST_F(TimeTest, RelativeTimesCountFromNow)
{
    use_berlin();
    // Here "m" means minutes and "ms" milliseconds. Days and weeks are fixed multiples of 86400000
    // ms. Going back by exactly now_ms gives 0, which is accepted; one millisecond more is
    // rejected in the table of bad times.
    const Good cases[] = {
        {"-1h", now_ms - 3600000},
        {"-30min", now_ms - 1800000},
        {"-30m", now_ms - 1800000},
        {"-2d", now_ms - 2 * day_ms},
        {"+10s", now_ms + 10000},
        {"+10sec", now_ms + 10000},
        {"-500ms", now_ms - 500},
        {"-1w", now_ms - 7 * day_ms},
        {"+0s", now_ms},
        {"-0ms", now_ms},
        {"-1700000000123ms", 0},
        {"now", now_ms},
    };
    for (const Good &c : cases)
        expect_good(c);
}

TEST_F(TimeTest, MalformedAndImpossibleTimesAreRejected)
{
    use_berlin();
    // The big week counts sit on both sides of a limit. 15250284453 weeks is more than INT64_MAX
    // milliseconds; 15250284452 weeks still fits with 285175807 ms to spare, but adding now_ms
    // then overflows. Going back by INT64_MAX ms stays representable and is merely negative, hence
    // the other message. Likewise 00:59:59 at +01:00 on the first day of 1970 is one second before
    // the epoch.
    const Bad cases[] = {
        {"", "empty time"},
        {" ", "not a time"},
        {"garbage", "not a time"},
        {"Now", "not a time"},
        {"now ", "not a time"},
        {"tomorrow", "not a time"},
        {" 2023-11-14", "not a time"},
        {"1700000000123x", "expected a date as YYYY-MM-DD"},
        {"9223372036854775808", "time out of range"},
        // Incomplete or misshapen dates and times.
        {"2023-", "expected a date as YYYY-MM-DD"},
        {"2023-11", "expected a date as YYYY-MM-DD"},
        {"2023-1-14", "expected a date as YYYY-MM-DD"},
        {"2023/11/14", "expected a date as YYYY-MM-DD"},
        {"20231-11-14", "expected a date as YYYY-MM-DD"},
        {"2023-11-14T", "expected a time of day as HH:MM[:SS[.fff]]"},
        {"2023-11-14 ", "expected a time of day as HH:MM[:SS[.fff]]"},
        {"2023-11-14T22", "expected a time of day as HH:MM[:SS[.fff]]"},
        {"2023-11-14T22:1", "expected a time of day as HH:MM[:SS[.fff]]"},
        {"2023-11-14T2:13", "expected a time of day as HH:MM[:SS[.fff]]"},
        {"2023-11-14t22:13Z", "unexpected characters after the time"},
        {"2023-11-14T22:13:2Z", "expected two digits of seconds"},
        {"2023-11-14T22:13:Z", "expected two digits of seconds"},
        {"2023-11-14T22:13:20.Z", "missing digits after '.'"},
        {"2023-11-14T22:13:20.1234567890Z", "more than 9 fraction digits"},
        {"2023-11-14T22:13.5Z", "unexpected characters after the time"},
        // Impossible dates.
        {"2023-02-29", "invalid date"},
        {"2023-02-31", "invalid date"},
        {"2024-02-30", "invalid date"},
        {"2100-02-29", "invalid date"},
        {"1900-02-29", "invalid date"},
        {"2023-04-31T00:00Z", "invalid date"},
        {"2023-13-01", "invalid date"},
        {"2023-00-10", "invalid date"},
        {"2023-11-00", "invalid date"},
        {"2023-11-32", "invalid date"},
        // Impossible times of day; the log's clock has no leap seconds.
        {"2023-11-14T24:00Z", "invalid time of day"},
        {"2023-11-14T23:60Z", "invalid time of day"},
        {"2023-11-14T23:59:60Z", "invalid time of day"},
        {"2023-11-14T23:59:61Z", "invalid time of day"},
        {"2023-11-14T99:99:99", "invalid time of day"},
        // Zones.
        {"2023-11-14T22:13:20+24:00", "invalid zone offset"},
        {"2023-11-14T22:13:20+01:60", "invalid zone offset"},
        {"2023-11-14T22:13:20+1", "invalid zone offset"},
        {"2023-11-14T22:13:20+01:0", "invalid zone offset"},
        {"2023-11-14T22:13:20+", "invalid zone offset"},
        {"2023-11-14T22:13:20+010", "invalid zone offset"},
        {"2023-11-14T22:13:20+01:00:00", "unexpected characters after the time"},
        {"2023-11-14Z", "unexpected characters after the time"},
        {"2023-11-14+01:00", "unexpected characters after the time"},
        // Trailing junk.
        {"2023-11-14T22:13:20Zx", "unexpected characters after the time"},
        {"2023-11-14T22:13:20Z ", "unexpected characters after the time"},
        {"2023-11-14T22:13:20+01:00x", "unexpected characters after the time"},
        {"2023-11-14T22:13:20ZZ", "unexpected characters after the time"},
        // Before the epoch.
        {"1969-12-31T23:59:59.999Z", "time before 1970"},
        {"1970-01-01T00:59:59+01:00", "time before 1970"},
        {"0000-01-01T00:00Z", "time before 1970"},
        // Relative times.
        {"-", "expected a number after the sign"},
        {"+", "expected a number after the sign"},
        {"-h", "expected a number after the sign"},
        {"--1h", "expected a number after the sign"},
        {"+-1h", "expected a number after the sign"},
        {"- 1h", "expected a number after the sign"},
        {"-1", "missing unit (ms, s, sec, m, min, h, d, w)"},
        {"+1700000000000", "missing unit (ms, s, sec, m, min, h, d, w)"},
        {"-1 h", "unknown unit (ms, s, sec, m, min, h, d, w)"},
        {"-1hour", "unknown unit (ms, s, sec, m, min, h, d, w)"},
        {"-1H", "unknown unit (ms, s, sec, m, min, h, d, w)"},
        {"-1h30min", "unknown unit (ms, s, sec, m, min, h, d, w)"},
        {"-1y", "unknown unit (ms, s, sec, m, min, h, d, w)"},
        {"-1hx", "unknown unit (ms, s, sec, m, min, h, d, w)"},
        {"-1700000000124ms", "time before 1970"},
        {"-2d", "time before 1970", 100000},
        {"-99999999999999999999d", "time out of range"},
        {"+15250284453w", "time out of range"},
        {"+15250284452w", "time out of range"},
        {"+9223372036854775807ms", "time out of range"},
        {"-9223372036854775807ms", "time before 1970"},
    };
    for (const Bad &c : cases)
        expect_bad(c);
}

TEST_F(TimeTest, ErrorMayBeNull)
{
    int64_t ms = 0;
    // The failures come from different paths, an impossible date and then a relative time, and
    // neither may write through the null error pointer.
    EXPECT_FALSE(parse_time("2023-02-31", now_ms, &ms, nullptr));
    EXPECT_FALSE(parse_time("-1h", -1, &ms, nullptr));
    std::string error;
    // A negative current time is an error of its own, even for "now", which needs no arithmetic
    // and would otherwise hand the negative value back.
    EXPECT_FALSE(parse_time("now", -1, &ms, &error));
    EXPECT_EQ(error, "current time before 1970");
}

// Without a zone the time is Berlin's: CET (+01:00) in winter, CEST (+02:00)
// in summer; the clocks skip 02:00-03:00 on 2023-03-26 and repeat
// 02:00-03:00 on 2023-10-29.
TEST_F(TimeTest, TimesWithoutZoneAreLocal)
{
    use_berlin();
    // A date alone means local midnight, so 2023-11-14 is 23:00 UTC on the 13th. The two rows
    // around the spring gap, 01:59:59.999 and 03:00, are one millisecond apart as instants.
    const Good cases[] = {
        {"2023-11-14T23:13:20", 1700000000000},
        {"2023-11-14 23:13:20.123", 1700000000123},
        {"2023-11-14 23:13", 1699999980000},
        {"2023-11-14", 1699916400000},
        {"2023-07-01T12:00", 1688205600000},
        {"2023-03-26", 1679785200000},
        {"2023-03-26T01:59:59.999", 1679792399999},
        {"2023-03-26T03:00", 1679792400000},
        {"1970-01-01T01:00", 0},
    };
    for (const Good &c : cases)
        expect_good(c);
    // Local 01:00 on 1970-01-01 is the epoch itself in Berlin, so 00:59:59 and the bare date,
    // though dated 1970, lie before it.
    const Bad bad[] = {
        {"2023-03-26T02:00", "no such local time (clocks skip it)"},
        {"2023-03-26T02:30:00", "no such local time (clocks skip it)"},
        {"1970-01-01T00:59:59", "time before 1970"},
        {"1970-01-01", "time before 1970"},
    };
    for (const Bad &c : bad)
        expect_bad(c);
}

TEST_F(TimeTest, RepeatedLocalHourGivesOneOfItsInstants)
{
    use_berlin();
    int64_t ms = 0;
    std::string error;
    ASSERT_TRUE(parse_time("2023-10-29T02:30", now_ms, &ms, &error)) << error;
    // 02:30 happens first at +02:00 and again 3600000 ms later at +01:00. Either is accepted, so
    // nothing should depend on which one the parser picks.
    EXPECT_TRUE(ms == 1698539400000 || ms == 1698543000000) << ms;
}

TEST_F(TimeTest, TimesWithoutZoneAreUtcUnderUtc)
{
    use_utc();
    expect_good({"2023-11-14T22:13:20", 1700000000000});
    expect_good({"2023-11-14", 1699920000000});
    // The clocks skip this time in Berlin, where it is rejected; UTC has no gap, so the same text
    // is valid.
    expect_good({"2023-03-26T02:30", 1679797800000});
}

struct Midnights {
    int64_t now;
    int64_t today;
    int64_t yesterday;
};

// Passes the row's own time as the current time to each call, so the three words are judged at the
// same moment.
void expect_midnights(const Midnights &c)
{
    expect_good({"today", c.today}, c.now);
    expect_good({"yesterday", c.yesterday}, c.now);
    expect_good({"now", c.now}, c.now);
}

TEST_F(TimeTest, TodayAndYesterdayAreLocalMidnights)
{
    use_berlin();
    // Yesterday cannot be today minus 24 hours. Between the midnights of the third row lie
    // 82800000 ms, or 23 hours, and between those of the fourth 90000000 ms, or 25 hours.
    const Midnights cases[] = {
        {now_ms, 1699916400000, 1699830000000},
        // 00:30 in Berlin is still the previous day in UTC.
        {1700004600000, 1700002800000, 1699916400000},
        // After the clocks went forward yesterday had 23 hours...
        {1679918400000, 1679868000000, 1679785200000},
        // ...and after they went back, 25.
        {1698667200000, 1698620400000, 1698530400000},
        // The first of the month: yesterday is in the month before.
        {1698796800000, 1698793200000, 1698706800000},
    };
    for (const Midnights &c : cases)
        expect_midnights(c);
}

TEST_F(TimeTest, TodayAndYesterdayUnderUtc)
{
    use_utc();
    expect_midnights({now_ms, 1699920000000, 1699833600000});
    // At midnight exactly, today is the current instant itself and not the midnight before.
    expect_midnights({1699920000000, 1699920000000, 1699833600000});
}

TEST_F(TimeTest, FormatsUtc)
{
    use_berlin(); // UTC output must not depend on TZ
    // 4107542400000 is one day after 2100-02-28 and must print as March 1, as 2100 is no leap
    // year. The last two rows are one millisecond apart and show the year growing to five digits.
    const struct {
        uint64_t ms;
        const char *text;
    } cases[] = {
        {0, "1970-01-01T00:00:00.000Z"},
        {1, "1970-01-01T00:00:00.001Z"},
        {1700000000123, "2023-11-14T22:13:20.123Z"},
        {951782400000, "2000-02-29T00:00:00.000Z"},
        {1709251199999, "2024-02-29T23:59:59.999Z"},
        {4107542400000, "2100-03-01T00:00:00.000Z"},
        {1704067199999, "2023-12-31T23:59:59.999Z"},
        {253402300799999, "9999-12-31T23:59:59.999Z"},
        {253402300800000, "10000-01-01T00:00:00.000Z"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(text(c.ms, false), c.text) << c.ms;
}

// gmtime_r() is an independent calendar: both must agree everywhere a
// 48-bit record time reaches, and beyond up to the largest uint64.
TEST_F(TimeTest, UtcAgreesWithGmtime)
{
    // The step ends in 829, which shares no factor with 1000, so any 1000 steps in a row go
    // through every millisecond value from 0 to 999.
    const uint64_t step = 2'718'281'829; // about a month, the milliseconds vary
    for (uint64_t ms = 0; ms <= max_48bit_ms; ms += step) {
        // Stops at the first mismatch. Without the macro, a fatal failure in the helper would
        // return here and the loop would go on through some hundred thousand values, reporting
        // each mismatch.
        ASSERT_NO_FATAL_FAILURE(expect_like_gmtime(ms));
    }
    for (uint64_t ms : {max_48bit_ms, UINT64_MAX, UINT64_MAX / 3})
        expect_like_gmtime(ms);
}

TEST_F(TimeTest, FormatsLocalWithOffset)
{
    // The two Berlin rows at 02:30 on 2023-10-29 differ only in their offset, which is what tells
    // the repeated hour's instants apart. Local output under UTC ends in +00:00 and not Z, and an
    // offset gets a seconds part when it is not a whole number of minutes.
    const struct {
        const char *zone;
        uint64_t ms;
        const char *text;
    } cases[] = {
        {"Europe/Berlin", 1700000000123, "2023-11-14T23:13:20.123+01:00"},
        {"Europe/Berlin", 1688205600000, "2023-07-01T12:00:00.000+02:00"},
        {"Europe/Berlin", 1698539400000, "2023-10-29T02:30:00.000+02:00"},
        {"Europe/Berlin", 1698543000000, "2023-10-29T02:30:00.000+01:00"},
        {"America/New_York", 1700000000123, "2023-11-14T17:13:20.123-05:00"},
        {"Asia/Kolkata", 1700000000123, "2023-11-15T03:43:20.123+05:30"},
        {"Asia/Kathmandu", 1700000000123, "2023-11-15T03:58:20.123+05:45"},
        {"America/St_Johns", 1700000000123, "2023-11-14T18:43:20.123-03:30"},
        {"UTC", 1700000000123, "2023-11-14T22:13:20.123+00:00"},
        // Liberia kept -00:44:30 until 1972.
        {"Africa/Monrovia", 0, "1969-12-31T23:15:30.000-00:44:30"},
        {"Europe/Berlin", 253402297199999, "9999-12-31T23:59:59.999+01:00"},
    };
    for (const auto &c : cases) {
        setenv("TZ", c.zone, 1);
        tzset();
        EXPECT_EQ(text(c.ms, true), c.text) << c.zone << " " << c.ms;
    }
}

TEST_F(TimeTest, FormatsLocalBeyondYear9999)
{
    use_berlin();
    std::string t = text(max_48bit_ms, true);
    EXPECT_EQ(t.substr(0, 6), "10889-") << t;
    // Either offset is accepted for a date so far ahead. The size is tested first because t.size()
    // - 6 would wrap round on a shorter text and substr() would throw.
    EXPECT_TRUE(t.size() > 6 && (t.substr(t.size() - 6) == "+01:00" || t.substr(t.size() - 6) == "+02:00")) << t;
    EXPECT_LT(text(UINT64_MAX, true).size(), time_text_size);
}

TEST_F(TimeTest, ShortBufferGetsCutText)
{
    char buf[time_text_size];
    // The filler makes an untouched buffer visible: with size 0 the first byte must still be 'x'.
    memset(buf, 'x', sizeof buf);
    EXPECT_EQ(format_time(1700000000123, false, buf, 0), 0U);
    EXPECT_EQ(buf[0], 'x');
    EXPECT_EQ(format_time(1700000000123, false, buf, 1), 0U);
    EXPECT_STREQ(buf, "");
    // The size counts the terminating null and the return value is the length stored, not the
    // length wanted as with snprintf(). Size 11 therefore gives the 10 characters of the date, and
    // 25 is the smallest size that holds this text whole.
    EXPECT_EQ(format_time(1700000000123, false, buf, 11), 10U);
    EXPECT_STREQ(buf, "2023-11-14");
    EXPECT_EQ(format_time(1700000000123, false, buf, 25), 24U);
    EXPECT_STREQ(buf, "2023-11-14T22:13:20.123Z");
}

// What the tool prints, --since and --until read back as the same instant.
TEST_F(TimeTest, FormattedTimesParseBack)
{
    const uint64_t step = 9'876'543'211; // about 114 days, the milliseconds vary
    // A zone added here needs whole-minute offsets from 1970 on, since the parser rejects an
    // offset with seconds such as +01:00:00.
    for (const char *zone : {"Europe/Berlin", "America/New_York", "Asia/Kathmandu", "UTC"}) {
        setenv("TZ", zone, 1);
        tzset();
        // The bound is the end of the year 9999, as the parser takes only four-digit years. The
        // last step lands about 112 days before it, so a zone ahead of UTC does not reach 10000 in
        // local time; a new step or bound must keep that true.
        for (uint64_t ms = 0; ms <= 253402300799999; ms += step) {
            for (bool local : {false, true}) {
                std::string t = text(ms, local);
                int64_t back = -1;
                std::string error;
                // At 0 the New York text is dated 1969-12-31 with -05:00. It must still be
                // accepted, because the limit applies to the instant and not to the date as
                // written.
                ASSERT_TRUE(parse_time(t.c_str(), now_ms, &back, &error)) << t << ": " << error;
                ASSERT_EQ(back, static_cast<int64_t>(ms)) << zone << " " << t;
            }
        }
    }
}

} // namespace
} // namespace vyrtest
