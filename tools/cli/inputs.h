// The files a command reads, and their items in the order dump prints them:
// one file after another, or merged by wall-clock time.
#pragma once

#include "binlog_reader.h"
#include "unpack.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace vyrtool {

// Opens a log file; "-" is standard input. The descriptor, or -1 with errno.
int open_log(const char *path);

struct Input {
    const char *path;
    int fd = -1;           // -1: it could not be opened
    bool seekable = false; // a regular file, which can be read twice
    // The bytes to read, when they are not fd's own: a compressed file's
    // decompressed data, or a pipe's with the bytes read to tell that.
    std::unique_ptr<Unpacker> unpacker;
};

// Opens the file at path for reading: compressed or not is decided by its
// first bytes. kOk, or kFailed with the message printed and in->fd -1.
int open_input(const char *path, Input *in);
// The same for fd, already open at its start (path names it in messages).
int take_input(const char *path, int fd, Input *in);
void close_input(Input *in);

// Opens every file in the order given. One that cannot be opened is
// reported and keeps fd -1. kOk, or kFailed when any failed.
int open_inputs(const std::vector<const char *> &paths, std::vector<Input> *inputs);
void close_inputs(std::vector<Input> *inputs);

// Reads one input as Reader does. Of a compressed file it reports what
// could be decompressed as a plain read of those bytes would, and where
// decompression failed one damaged region of kind compressed_truncated or
// compressed_corrupt: the damage at the end of those bytes takes that kind,
// or without such damage a region of length 0 at their end is added.
class InputReader {
public:
    // in is put at start by the caller.
    InputReader(const Input &in, uint64_t start);

    template <class F> void each_loaded(F &&f) { reader_.each_loaded(std::forward<F>(f)); }
    vyrbinlog::Reader::Item next(vyrbinlog::Record *rec, vyrbinlog::Damage *dmg);
    uint64_t position() const { return reader_.position(); }
    int error() const { return reader_.error(); }

private:
    vyrbinlog::Reader reader_;
    const Unpacker *unpacker_;
    bool fault_told_ = false;
};

// Puts each input at the offset reading starts from. False, with the
// message printed, when that fails.
bool seek_inputs(const std::vector<Input> &inputs, const std::vector<uint64_t> &from);

// In a list of offsets per input: nothing of this input is left to read.
constexpr uint64_t kSkip = UINT64_MAX;

struct Item {
    size_t input = 0;
    vyrbinlog::Record rec{};
    vyrbinlog::Damage dmg{};
};

// The records and damaged regions of the inputs in dump's order.
//
// Merged, each step takes the earliest by wall-clock time of the inputs'
// next records (on a tie, the input given first), so each input keeps its
// own order; a damaged region is taken as soon as it is next in its input,
// that is right after the record before it.
class ItemStream {
public:
    // Each input is read with a plain reader from from[i], where the caller
    // has put it; kSkip or fd -1 leave it out.
    ItemStream(const std::vector<Input> &inputs, bool merge, const std::vector<uint64_t> &from);

    // record or damage (in *item, valid until the next call); end once
    // every input is done; error when reading an input failed (the others
    // go on): item->input says which, error() why.
    vyrbinlog::Reader::Item next(Item *item);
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
        lanes_[i].reader->each_loaded([this, i, &f](const vyrbinlog::Record &r) {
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
        vyrbinlog::Reader::Item kind = vyrbinlog::Reader::Item::end;
        Item head;
    };

    vyrbinlog::Reader::Item next_in_turn(Item *item);
    vyrbinlog::Reader::Item next_merged(Item *item);
    vyrbinlog::Reader::Item read_lane(size_t i, Item *item);
    vyrbinlog::Reader::Item emit(size_t i, vyrbinlog::Reader::Item kind, const Item &it, Item *item);

    std::vector<Lane> lanes_;
    bool merge_;
    size_t turn_ = 0; // in turn: the input being read
    size_t last_input_ = SIZE_MAX;
    uint64_t last_offset_ = 0;
    int error_ = 0;
};

} // namespace vyrtool
