// UTC is worked out on day numbers, so it does not depend on the C
// library's range or the TZ variable; local time needs localtime_r().
#include "time_format.h"

#include "civil_date.h"

#include <cstdio>
#include <ctime>
#include <limits>

namespace vyrbinlog {
namespace {

// Filled by either utc_fields() or local_fields(); offset_s is seconds east of UTC and stays 0 for
// UTC.
struct Fields {
    long long year = 0;
    unsigned month = 0, day = 0, hour = 0, minute = 0, second = 0;
    long offset_s = 0;
};

void utc_fields(uint64_t secs, Fields *f)
{
    int64_t year = 0;
    civil_from_days(static_cast<int64_t>(secs / 86400), &year, &f->month, &f->day);
    // Second of the day: 1700000000 leaves 80000, which splits into 22:13:20.
    auto sod = static_cast<unsigned>(secs % 86400);
    f->year = year;
    f->hour = sod / 3600;
    f->minute = sod / 60 % 60;
    f->second = sod % 60;
}

// Writes *f only once the conversion has succeeded, so after false the caller can still fill it
// with utc_fields().
bool local_fields(uint64_t secs, Fields *f)
{
    // A larger value would change in the cast to time_t and give a wrong date.
    if (secs > static_cast<uint64_t>(std::numeric_limits<time_t>::max()))
        return false;
    auto t = static_cast<time_t>(secs);
    struct tm tm = {};
    if (localtime_r(&t, &tm) == nullptr)
        return false;
    f->year = tm.tm_year + 1900LL;
    f->month = static_cast<unsigned>(tm.tm_mon + 1);
    f->day = static_cast<unsigned>(tm.tm_mday);
    f->hour = static_cast<unsigned>(tm.tm_hour);
    f->minute = static_cast<unsigned>(tm.tm_min);
    f->second = static_cast<unsigned>(tm.tm_sec);
    f->offset_s = tm.tm_gmtoff;
    return true;
}

// "+01:00", "-05:00", or "+00:53:28" for an offset with seconds.
void format_offset(long offset_s, char (&zone)[32])
{
    char sign = offset_s < 0 ? '-' : '+';
    // Negating as unsigned keeps the lowest long from overflowing; -18000 becomes 18000 and prints
    // as "-05:00".
    unsigned long a = offset_s < 0 ? 0UL - static_cast<unsigned long>(offset_s) : static_cast<unsigned long>(offset_s);
    // Cannot fail, and zone has room for any long.
    if (a % 60 == 0)
        (void)snprintf(zone, sizeof zone, "%c%02lu:%02lu", sign, a / 3600, a / 60 % 60);
    else
        (void)snprintf(zone, sizeof zone, "%c%02lu:%02lu:%02lu", sign, a / 3600, a / 60 % 60, a % 60);
}

} // namespace

size_t format_time(uint64_t ms, bool local, char *buf, size_t len)
{
    if (len == 0)
        return 0;
    uint64_t secs = ms / 1000;
    Fields f;
    char zone[32] = "Z";
    // If the local conversion fails, zone still holds "Z", which matches the UTC fields written
    // instead.
    if (local && local_fields(secs, &f))
        format_offset(f.offset_s, zone);
    else
        utc_fields(secs, &f);
    int n = snprintf(buf, len, "%04lld-%02u-%02uT%02u:%02u:%02u.%03u%s", f.year, f.month, f.day, f.hour, f.minute,
                     f.second, static_cast<unsigned>(ms % 1000), zone);
    if (n < 0) {
        buf[0] = '\0';
        return 0;
    }
    // snprintf() returns the length the whole text needs, so cut text is reported as what buf
    // holds: 24 characters with len 10 return 9.
    return static_cast<size_t>(n) < len ? static_cast<size_t>(n) : len - 1;
}

} // namespace vyrbinlog
