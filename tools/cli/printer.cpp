/*
 * Turns wall-clock times into text through a one-second cache, and routes each record or damaged
 * region to the writer for its format. The constructor settles the mode once; estimated records
 * take a separate entry that sets a flag the writers read.
 */
#include "printer.h"

#include "time_format.h"

#include <cstring>

namespace vyrtool {

char *TimeText::write(char *p, uint64_t ms)
{
    // The subtraction is unsigned, so an earlier time also misses: with 5000 kept, 5999 gives 999
    // and reuses the text, while 4999 wraps to a huge value and formats anew.
    if (!valid_ || ms - sec_ms_ >= 1000) { // no division while in the same second
        len_ = vyrbinlog::format_time(ms, local_, text_, sizeof text_);
        const void *dot = memchr(text_, '.', len_);
        frac_ = dot != nullptr ? static_cast<size_t>(static_cast<const char *>(dot) - text_) + 1 : 0;
        sec_ms_ = ms / 1000 * 1000;
        // Without a dot and three places after it, the text is printed as formatted and never
        // reused.
        valid_ = frac_ != 0 && frac_ + 3 <= len_;
    }
    memcpy(p, text_, sizeof text_); // a fixed size copies faster; the room is there
    if (valid_)
        Out::put_3digits(p + frac_, static_cast<uint32_t>(ms - sec_ms_));
    return p + len_;
}

void TimeText::put(Out &out, uint64_t ms)
{
    out.advance(write(out.room(sizeof text_), ms));
}

Printer::Printer(Out &out, const Control &ctl, bool with_file)
    : out_(out), format_(ctl.format), max_bytes_(ctl.max_bytes), with_file_(with_file), time_(ctl.local),
      utc_(false), schema_(ctl.schema.get())
{
    if (schema_ != nullptr)
        mode_ = Mode::schema;
    else
        mode_ = format_ == Format::json ? Mode::json : Mode::short_text;
}

void Printer::record_estimated(const vyrbinlog::Record &r, const char *file)
{
    // Must be set before dispatch and cleared after, or later records would be marked as estimates
    // too.
    estimated_ = true;
    if (mode_ == Mode::schema)
        schema_record(r, file);
    else
        plain_record(r, file);
    estimated_ = false;
}

// Any record as without a schema; json_record() only writes lines without
// an estimated time.
void Printer::plain_record(const vyrbinlog::Record &r, const char *file)
{
    if (format_ == Format::short_text)
        short_record(r, file);
    else if (estimated_)
        json_record_any(r, file);
    else
        json_record(r, file);
}

void Printer::damage(const vyrbinlog::Damage &d, const char *file)
{
    // Tests format_, as mode_ does not tell the format once a schema is set.
    if (format_ == Format::json)
        json_damage(d, file);
    else
        short_damage(d, file);
}

} // namespace vyrtool
