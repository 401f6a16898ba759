// Proleptic Gregorian calendar arithmetic on day numbers counted from
// 1970-01-01, valid for every int64 day a millisecond time can reach.
#pragma once

#include <cstdint>

namespace vyrbinlog {

bool is_leap_year(int64_t year);

// Days in month (1-12) of year.
unsigned days_in_month(int64_t year, unsigned month);

// Day number of a civil date; month 1-12, day 1-31 (not checked).
int64_t days_from_civil(int64_t year, unsigned month, unsigned day);

// Civil date of a day number.
void civil_from_days(int64_t days, int64_t *year, unsigned *month, unsigned *day);

} // namespace vyrbinlog
