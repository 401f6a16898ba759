// Wall-clock times as the tool prints them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vyrbinlog {

// Room that any time needs, the NUL included.
constexpr size_t time_text_size = 40;

// Writes ms (milliseconds since 1970-01-01T00:00:00Z) as
// "2023-11-14T22:13:20.123Z", or with local set as the local time with the
// zone's offset at that instant: "2023-11-14T23:13:20.123+01:00" (an offset
// with seconds, as some zones had before 1972, gets ":SS" too). A time the
// C library cannot convert to local time is written in UTC. Years past
// 9999 take more digits. Returns the length written; buf always ends with
// a NUL, text that does not fit in len is cut (time_text_size fits any).
size_t format_time(uint64_t ms, bool local, char *buf, size_t len);

} // namespace vyrbinlog
