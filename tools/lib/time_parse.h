// Times as users type them for --since and --until.
#pragma once

#include <cstdint>
#include <string>

namespace vyrbinlog {

// Parses text into milliseconds since 1970-01-01T00:00:00Z. Forms:
//
//   1700000000123                  epoch milliseconds, digits only
//   2023-11-14T22:13:20.123+01:00  date and time of day: 'T' or one space
//                                  between them; seconds optional; after
//                                  the seconds a '.' and 1-9 fraction digits
//                                  (cut, not rounded, to milliseconds); then
//                                  'Z', an offset +HH:MM, +HHMM or +HH (or
//                                  '-'), or nothing for local time (TZ)
//   2023-11-14                     local midnight starting that date
//   now, today, yesterday          now_ms; local midnight of today or the
//                                  day before
//   -1h, +10s                      now_ms plus or minus a whole number of
//                                  ms, s or sec, m or min, h, d (24 h), w
//
// Dates are years 0000-9999 with the month's real length, hours 00-23,
// minutes and seconds 00-59: the clock the log stamps records with counts
// no leap seconds, so no record carries a second 60. A local time of day
// that the zone skips (the hour clocks go forward) is an error; one that
// occurs twice is taken as mktime() picks. Results before 1970 and
// overflows are errors. now_ms (not negative) stands for the current time.
// On error returns false and, unless error is null, sets *error to a short
// reason such as "invalid date".
bool parse_time(const char *text, int64_t now_ms, int64_t *out_ms, std::string *error);

} // namespace vyrbinlog
