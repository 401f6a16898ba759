// How dump prints records and damaged regions: the short format (one line
// of text each) and the JSON format (one object per line), and the pieces
// of text that check and stats share with them.
#pragma once

#include "binlog_reader.h"
#include "options.h"
#include "output.h"
#include "schema.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace vyrtool {

// Wall-clock times as text, in UTC or local time. The text changes once a
// second at most (a zone's offset changes on a whole second too), so the
// last one is kept and only its milliseconds are written anew.
class TimeText {
public:
    explicit TimeText(bool local) : local_(local) {}
    void put(Out &out, uint64_t ms);
    // Writes into room for kMax bytes; returns the end.
    static constexpr size_t kMax = 40;
    char *write(char *p, uint64_t ms);

private:
    bool local_;
    char text_[kMax] = {0};
    size_t len_ = 0;
    size_t frac_ = 0; // where the milliseconds are in text_
    uint64_t sec_ms_ = 0; // the second of text_, in ms
    bool valid_ = false;
};

// Decimal numbers that mostly share all but their last three digits with
// the one before, as the offsets and times of consecutive records do: the
// text of v / 1000 is kept, and only the last three digits are written anew.
class DecimalText {
public:
    // Writes into room for kMax bytes; returns the end.
    static constexpr size_t kMax = 24;
    char *write(char *p, uint64_t v)
    {
        if (v < 1000)
            return Out::put_decimal(p, v);
        if (v - base_ >= 1000) { // no division while the kept digits hold
            base_ = v / 1000 * 1000;
            len_ = static_cast<size_t>(Out::put_decimal(text_, v / 1000) - text_);
        }
        memcpy(p, text_, sizeof text_); // a fixed size copies faster; the room is there
        return Out::put_3digits(p + len_, static_cast<uint32_t>(v - base_));
    }

private:
    char text_[kMax] = {0}; // 17 digits at most, as v < 2^64
    size_t len_ = 0;
    uint64_t base_ = 0; // v / 1000 * 1000 of the digits kept; 0 (which v >= 1000 misses) while none are
};

// The contents of a JSON string (without the quotes) for any bytes: '"',
// '\', control characters (C0, DEL and C1), U+2028 and U+2029 are escaped;
// when the bytes are not UTF-8, every byte above 0x7f is written as
// \u00XX, which keeps the JSON valid but reads as other bytes: names go
// through put_json_name(), decoded text is UTF-8.
void put_json_string(Out &out, const uint8_t *p, size_t n);
void put_json_string(Out &out, const char *s);

// A file's name as a JSON key and value: "KEY":"NAME" for a name that is
// UTF-8, else "KEY_hex":"HEX", the name's bytes in hex, so that a name never
// reads as one of other bytes (E9 is not U+00E9).
void put_json_name(Out &out, const char *key, const char *name);

// A file name in a short line: as it is when it is printable UTF-8 without
// '"' or '\'; else in double quotes, with '"', '\', tab and line ends
// escaped as in a description and every other byte that is not printable
// text as \xHH, so that no control byte reaches the terminal and every name
// reads back as its own bytes. short_name gives the same text.
std::string short_name(const char *name);
void put_short_name(Out &out, const char *name);

class Printer {
public:
    // with_file: the items come from several files; each line names its file.
    Printer(Out &out, const Control &ctl, bool with_file);

    // Inline, with one test of mode_ before either format, so that without
    // a schema a record costs what its format costs.
    void record(const vyrbinlog::Record &r, const char *file)
    {
        if (mode_ == Mode::json)
            json_record(r, file);
        else if (mode_ == Mode::short_text)
            short_record(r, file);
        else
            schema_record(r, file);
    }
    // A record whose wall-clock time r.utc_ms is an estimate, not the
    // stored time: marked so in both formats.
    void record_estimated(const vyrbinlog::Record &r, const char *file);
    void damage(const vyrbinlog::Damage &d, const char *file);

private:
    // json and short_text: no schema; schema: a schema in either format.
    enum class Mode : uint8_t { json, short_text, schema };

    void short_record(const vyrbinlog::Record &r, const char *file);
    // The short line up to the type number; inline, as it is on the path
    // of every short line with or without a schema.
    void short_head(const vyrbinlog::Record &r, const char *file)
    {
        if (with_file_) {
            put_short_name(out_, file);
            out_.put(": ", 2);
        }
        out_.put('@');
        out_.num(r.offset);
        out_.put(' ');
        if (estimated_)
            out_.put('~');
        time_.put(out_, r.utc_ms);
        out_.put(" mono ", 6);
        out_.num(r.mono_ms);
        out_.put(" type ", 6);
        out_.num(r.type);
    }
    void short_raw(const vyrbinlog::Record &r);
    void short_damage(const vyrbinlog::Damage &d, const char *file);
    void json_record(const vyrbinlog::Record &r, const char *file);
    void json_record_any(const vyrbinlog::Record &r, const char *file);
    void json_head(const vyrbinlog::Record &r);
    void json_tail(const char *file);
    void json_damage(const vyrbinlog::Damage &d, const char *file);
    void short_field(const uint8_t *p, size_t n);
    void short_hex(const uint8_t *p, size_t n);
    void json_file(const char *file);
    void json_text(const uint8_t *p, size_t n);

    // With a schema (format_fields.cpp): the record decoded when its type
    // is defined and its payload fits, else as without a schema, with the
    // type's name and the misfit's word when the type is defined.
    void schema_record(const vyrbinlog::Record &r, const char *file);
    void plain_record(const vyrbinlog::Record &r, const char *file);
    void short_decoded(const vyrbinlog::Record &r, const char *file, const vyrbinlog::TypeDef &def);
    void json_decoded(const vyrbinlog::Record &r, const char *file, const vyrbinlog::TypeDef &def);
    void short_misfit(const vyrbinlog::Record &r, const char *file, const vyrbinlog::TypeDef &def,
                      vyrbinlog::Fit fit);
    void json_misfit(const vyrbinlog::Record &r, const char *file, const vyrbinlog::TypeDef &def,
                     vyrbinlog::Fit fit);
    void short_value(const vyrbinlog::FieldValue &v);
    void json_value(const vyrbinlog::FieldValue &v);

    Out &out_;
    Format format_;
    uint64_t max_bytes_;
    bool with_file_;
    bool estimated_ = false; // the record being printed has an estimated time
    TimeText time_; // the short format's, local with --local
    TimeText utc_;  // JSON's, always UTC
    DecimalText offset_text_; // JSON's numbers
    DecimalText mono_text_;
    DecimalText utc_ms_text_;
    Mode mode_ = Mode::short_text;
    const vyrbinlog::Schema *schema_;
    std::vector<vyrbinlog::FieldValue> values_; // the decoded record's, reused
};

} // namespace vyrtool
