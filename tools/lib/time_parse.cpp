// Each form is told apart by its first characters: a sign starts a
// relative time, digits alone are epoch milliseconds, a keyword is matched
// whole, and anything else must be a date. UTC times are computed on day
// numbers; local ones go through mktime(), which knows the zone's rules.
#include "time_parse.h"

#include "civil_date.h"

#include <cstring>
#include <ctime>

namespace vyrbinlog {
namespace {

constexpr int64_t ms_per_day = 86400000;

bool fail(std::string *error, const char *reason)
{
    if (error != nullptr)
        *error = reason;
    return false;
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// n digits at *p into *v, moving *p past them.
bool take_digits(const char **p, int n, int *v)
{
    int r = 0;
    for (int i = 0; i < n; i++) {
        if (!is_digit((*p)[i]))
            return false;
        r = r * 10 + ((*p)[i] - '0');
    }
    *p += n;
    *v = r;
    return true;
}

// A run of digits into *v, moving *p past it; false on overflow or none.
bool take_number(const char **p, int64_t *v)
{
    const char *s = *p;
    int64_t r = 0;
    for (; is_digit(*s); s++) {
        int dgt = *s - '0';
        if (r > (INT64_MAX - dgt) / 10)
            return false;
        r = r * 10 + dgt;
    }
    if (s == *p)
        return false;
    *p = s;
    *v = r;
    return true;
}

bool all_digits(const char *s)
{
    for (; *s != '\0'; s++)
        if (!is_digit(*s))
            return false;
    return true;
}

// Milliseconds per unit of a relative time, or 0 for an unknown unit.
int64_t unit_ms(const char *unit)
{
    static const struct {
        const char *name;
        int64_t ms;
    } units[] = {
        {"ms", 1}, {"s", 1000}, {"sec", 1000}, {"m", 60000}, {"min", 60000},
        {"h", 3600000}, {"d", ms_per_day}, {"w", 7 * ms_per_day},
    };
    for (const auto &u : units)
        if (strcmp(unit, u.name) == 0)
            return u.ms;
    return 0;
}

bool parse_relative(const char *s, int64_t now_ms, int64_t *out, std::string *error)
{
    bool back = *s == '-';
    const char *p = s + 1;
    int64_t count = 0;
    if (!is_digit(*p))
        return fail(error, "expected a number after the sign");
    if (!take_number(&p, &count))
        return fail(error, "time out of range");
    if (*p == '\0')
        return fail(error, "missing unit (ms, s, sec, m, min, h, d, w)");
    int64_t unit = unit_ms(p);
    if (unit == 0)
        return fail(error, "unknown unit (ms, s, sec, m, min, h, d, w)");
    if (count > INT64_MAX / unit)
        return fail(error, "time out of range");
    int64_t delta = count * unit;
    if (!back && delta > INT64_MAX - now_ms)
        return fail(error, "time out of range");
    *out = back ? now_ms - delta : now_ms + delta;
    return true;
}

// Broken-down time as written; offset_s is set when a zone was given.
struct Written {
    int year = 0, month = 0, day = 0;
    int hour = 0, minute = 0, second = 0, ms = 0;
    bool has_time = false;
    bool has_zone = false;
    int offset_s = 0;
};

bool parse_date(const char **p, Written *w, std::string *error)
{
    const char *s = *p;
    if (!take_digits(&s, 4, &w->year) || *s++ != '-' || !take_digits(&s, 2, &w->month) || *s++ != '-' ||
        !take_digits(&s, 2, &w->day))
        return fail(error, "expected a date as YYYY-MM-DD");
    if (w->month < 1 || w->month > 12 || w->day < 1 ||
        static_cast<unsigned>(w->day) > days_in_month(w->year, static_cast<unsigned>(w->month)))
        return fail(error, "invalid date");
    *p = s;
    return true;
}

// ".f" with 1-9 digits, kept to milliseconds.
bool parse_fraction(const char **p, int *ms, std::string *error)
{
    const char *s = *p + 1;
    int n = 0;
    int scale = 100;
    *ms = 0;
    for (; is_digit(*s); s++, n++) {
        *ms += (*s - '0') * scale;
        scale /= 10;
    }
    if (n == 0)
        return fail(error, "missing digits after '.'");
    if (n > 9)
        return fail(error, "more than 9 fraction digits");
    *p = s;
    return true;
}

bool parse_clock(const char **p, Written *w, std::string *error)
{
    const char *s = *p;
    if (!take_digits(&s, 2, &w->hour) || *s++ != ':' || !take_digits(&s, 2, &w->minute))
        return fail(error, "expected a time of day as HH:MM[:SS[.fff]]");
    if (*s == ':') {
        s++;
        if (!take_digits(&s, 2, &w->second))
            return fail(error, "expected two digits of seconds");
        if (*s == '.' && !parse_fraction(&s, &w->ms, error))
            return false;
    }
    if (w->hour > 23 || w->minute > 59 || w->second > 59)
        return fail(error, "invalid time of day");
    w->has_time = true;
    *p = s;
    return true;
}

// "Z", "+HH:MM", "+HHMM", "+HH" or their '-' forms.
bool parse_zone(const char **p, Written *w, std::string *error)
{
    const char *s = *p;
    if (*s == 'Z') {
        w->has_zone = true;
        *p = s + 1;
        return true;
    }
    int sign = *s == '-' ? -1 : 1;
    int hours = 0;
    int minutes = 0;
    s++;
    if (!take_digits(&s, 2, &hours))
        return fail(error, "invalid zone offset");
    if (*s == ':' || is_digit(*s)) {
        if (*s == ':')
            s++;
        if (!take_digits(&s, 2, &minutes))
            return fail(error, "invalid zone offset");
    }
    if (hours > 23 || minutes > 59)
        return fail(error, "invalid zone offset");
    w->has_zone = true;
    w->offset_s = sign * (hours * 3600 + minutes * 60);
    *p = s;
    return true;
}

int64_t utc_ms(const Written &w)
{
    int64_t days = days_from_civil(w.year, static_cast<unsigned>(w.month), static_cast<unsigned>(w.day));
    int64_t secs = ((days * 24 + w.hour) * 60 + w.minute) * 60 + w.second - w.offset_s;
    return secs * 1000 + w.ms;
}

// mktime() on tm, which must keep the time of day it was given unless
// only the date counts (midnight may fall in a skipped hour).
bool local_ms(struct tm *tm, int ms, bool exact_time, int64_t *out, std::string *error)
{
    const struct tm want = *tm;
    tm->tm_isdst = -1;
    tm->tm_wday = -1; // mktime() sets it on success; -1 is also a valid time
    time_t t = mktime(tm);
    if (tm->tm_wday < 0)
        return fail(error, "time out of range");
    if (exact_time && (tm->tm_hour != want.tm_hour || tm->tm_min != want.tm_min || tm->tm_mday != want.tm_mday))
        return fail(error, "no such local time (clocks skip it)");
    *out = static_cast<int64_t>(t) * 1000 + ms;
    return true;
}

bool written_ms(const Written &w, int64_t *out, std::string *error)
{
    if (w.has_zone) {
        *out = utc_ms(w);
        return true;
    }
    struct tm tm = {};
    tm.tm_year = w.year - 1900;
    tm.tm_mon = w.month - 1;
    tm.tm_mday = w.day;
    tm.tm_hour = w.hour;
    tm.tm_min = w.minute;
    tm.tm_sec = w.second;
    return local_ms(&tm, w.ms, w.has_time, out, error);
}

bool parse_date_time(const char *s, int64_t *out, std::string *error)
{
    Written w;
    if (!parse_date(&s, &w, error))
        return false;
    if (*s == 'T' || *s == ' ') {
        s++;
        if (!parse_clock(&s, &w, error))
            return false;
    }
    if (w.has_time && (*s == 'Z' || *s == '+' || *s == '-') && !parse_zone(&s, &w, error))
        return false;
    if (*s != '\0')
        return fail(error, "unexpected characters after the time");
    return written_ms(w, out, error);
}

// Local midnight starting the day days_back days before now_ms's.
bool local_midnight(int64_t now_ms, int days_back, int64_t *out, std::string *error)
{
    auto now_s = static_cast<time_t>(now_ms / 1000);
    struct tm tm = {};
    if (localtime_r(&now_s, &tm) == nullptr)
        return fail(error, "time out of range");
    tm.tm_hour = 0;
    tm.tm_min = 0;
    tm.tm_sec = 0;
    tm.tm_mday -= days_back;
    return local_ms(&tm, 0, false, out, error);
}

bool parse_any(const char *text, int64_t now_ms, int64_t *out, std::string *error)
{
    if (*text == '\0')
        return fail(error, "empty time");
    if (*text == '-' || *text == '+')
        return parse_relative(text, now_ms, out, error);
    if (all_digits(text)) {
        const char *p = text;
        return take_number(&p, out) || fail(error, "time out of range");
    }
    if (strcmp(text, "now") == 0) {
        *out = now_ms;
        return true;
    }
    if (strcmp(text, "today") == 0)
        return local_midnight(now_ms, 0, out, error);
    if (strcmp(text, "yesterday") == 0)
        return local_midnight(now_ms, 1, out, error);
    if (!is_digit(*text))
        return fail(error, "not a time");
    return parse_date_time(text, out, error);
}

} // namespace

bool parse_time(const char *text, int64_t now_ms, int64_t *out_ms, std::string *error)
{
    int64_t ms = 0;
    if (now_ms < 0)
        return fail(error, "current time before 1970");
    if (!parse_any(text, now_ms, &ms, error))
        return false;
    if (ms < 0)
        return fail(error, "time before 1970");
    *out_ms = ms;
    return true;
}

} // namespace vyrbinlog
