// The items of several log files in the order the tool prints them: one
// file after another, or merged by wall-clock time.
#pragma once

#include "binlog_reader.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace vyrbinlog {

// In a list of offsets per input: nothing of this input is left to read.
constexpr uint64_t kSkip = UINT64_MAX;

struct Item {
    size_t input = 0;
    Record rec{};
    Damage dmg{};
};

// One input of a stream: a descriptor read as it is, or a source of the
// bytes it holds (a compressed file's plain bytes), which the descriptor is
// then read through.
struct StreamInput {
    int fd = -1; // -1: the input could not be opened
    ByteSource *src = nullptr;
};

// Reads one input as Reader does. Where the source failed part-way (a cut
// or corrupt compressed file) it reports what was read as a plain read of
// those bytes would, and then one damaged region of the source's kind: the
// damage at the end of those bytes takes that kind, or without such damage
// a region of length 0 at their end is added.
class InputReader {
public:
    // The input is put at start by the caller.
    InputReader(StreamInput in, uint64_t start);

    template <class F> void each_loaded(F &&f) { reader_.each_loaded(static_cast<F &&>(f)); }
    Reader::Item next(Record *rec, Damage *dmg);
    void read_ahead() { reader_.read_ahead(); }
    uint64_t position() const { return reader_.position(); }
    int error() const { return reader_.error(); }

private:
    Reader reader_;
    const ByteSource *src_;
    bool fault_told_ = false;
};

// The records and damaged regions of the inputs in dump's order.
//
// Merged, each step takes the earliest by wall-clock time of the inputs'
// next records (on a tie, the input given first), so each input keeps its
// own order; a damaged region is taken as soon as it is next in its input,
// that is right after the record before it.
class ItemStream {
public:
    // Input i is read from from[i], where the caller has put it; kSkip or
    // fd -1 leave it out.
    ItemStream(const std::vector<StreamInput> &inputs, bool merge, const std::vector<uint64_t> &from);

    // record or damage (in *item, valid until the next call); end once
    // every input is done; error when reading an input failed (the others
    // go on): item->input says which, error() why.
    Reader::Item next(Item *item);
    int error() const { return error_; }

    // Not merged: calls f(rec, input) for each record that next() would
    // return now and that the input's reader has already loaded and
    // accepted, without a call per record; stops once f returns false. The
    // items after them come from next().
    template <class F> void each_loaded(F &&f)
    {
        if (merge_ || turn_ >= lanes_.size() || lanes_[turn_].done)
            return;
        size_t i = turn_;
        lanes_[i].reader->each_loaded([this, i, &f](const Record &r) {
            last_input_ = i;
            last_offset_ = r.offset;
            return f(r, i);
        });
    }

    // Per input, where reading it would start so that a new stream gives
    // again the item next() returned last and everything after it (kSkip
    // for an input that has nothing left). A plain reader reports the same
    // items from any offset where it reported one.
    void resume_points(uint64_t *at) const;

private:
    struct Lane {
        std::optional<InputReader> reader;
        bool done = false;
        bool has_head = false; // merged: the next item, read ahead
        Reader::Item kind = Reader::Item::end;
        Item head;
    };

    Reader::Item next_in_turn(Item *item);
    Reader::Item next_merged(Item *item);
    Reader::Item read_lane(size_t i, Item *item);
    Reader::Item emit(size_t i, Reader::Item kind, const Item &it, Item *item);

    std::vector<Lane> lanes_;
    bool merge_;
    size_t turn_ = 0; // in turn: the input being read
    size_t last_input_ = SIZE_MAX;
    uint64_t last_offset_ = 0;
    int error_ = 0;
};

} // namespace vyrbinlog
