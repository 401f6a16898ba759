// The records and damaged regions of a set of log files, read once: a
// compact column per header field, and the records' descriptions and
// payloads copied into memory of the index's own. Nothing a file becomes
// after it was read (cut, rewritten, rotated, grown) reaches the index, no
// read of it can fault, and it keeps no descriptor open.
#pragma once

#include "binlog_reader.h"
#include "schema.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vyrpy {

// A file that cannot be read. err is its errno (0 when the file changed
// while it was read), text the message as the tool prints it after its
// name.
struct FileError {
    int err;
    std::string text;
};

// Asked while the files are read whether to stop (a Ctrl-C): at least
// every few tens of milliseconds while the reading takes that long, also
// while it waits for a pipe. Called from the reading thread.
class Interrupts {
public:
    virtual bool stop() = 0;

protected:
    Interrupts() = default;
    Interrupts(const Interrupts &) = default;
    Interrupts &operator=(const Interrupts &) = default;
    ~Interrupts() = default;
};

// Thrown when Interrupts::stop() said to stop.
struct Interrupted {};

// Bytes in memory of their own (anonymous pages, given back when freed),
// grown at the end without copying.
class Bytes {
public:
    Bytes() = default;
    Bytes(const Bytes &) = delete;
    Bytes &operator=(const Bytes &) = delete;
    ~Bytes();

    const uint8_t *data() const { return data_; }
    size_t size() const { return size_; }
    size_t capacity() const { return room_; }
    // Appends n bytes from p. Throws std::bad_alloc.
    void append(const uint8_t *p, size_t n);
    // Gives back the room beyond size(), to the page.
    void shrink();

private:
    uint8_t *data_ = nullptr;
    size_t size_ = 0;
    size_t room_ = 0;
};

class Pace; // log_index.cpp

struct DamageAt {
    uint32_t file;
    vyrbinlog::Damage damage;
};

// A file's first record, kept apart from the records of the index: it is
// what names the file (its bytes do not change as the file grows or is
// renamed), also when the file is read from an offset after it.
struct HeadRecord {
    bool valid = false; // the file has a record
    uint64_t offset = 0;
    uint16_t type = 0;
    uint64_t mono_ms = 0;
    uint64_t utc_ms = 0;
    std::string desc;
    std::string data;
};

// A start that reads a file only as far as its first record.
constexpr uint64_t kHeadOnly = UINT64_MAX;

class LogIndex {
public:
    // Reads the files (opened one at a time, each closed once read) in
    // turn or, merged, by wall-clock time, as the tool's dump does; stop
    // is asked as said above. Throws FileError and Interrupted.
    // starts (empty: all 0) gives per file the offset its records and
    // damaged regions are taken from: a plain regular file is read from
    // there, anything else (a compressed file, a pipe) from its start with
    // what lies before left out; kHeadOnly reads only its first record.
    LogIndex(const std::vector<std::string> &paths, bool merge, std::shared_ptr<const vyrbinlog::Schema> schema,
             Interrupts *stop, const std::vector<uint64_t> &starts = {});

    size_t size() const { return offset_.size(); }
    size_t files() const { return files_; }
    const vyrbinlog::Schema *schema() const { return schema_.get(); }
    bool merged() const { return merged_; }

    uint32_t file_of(size_t i) const { return file_.empty() ? 0 : file_[i]; }
    const std::vector<uint32_t> &file_column() const { return file_; } // empty for one file
    const std::vector<uint64_t> &offset_column() const { return offset_; }
    const std::vector<uint64_t> &mono_column() const { return mono_; }
    const std::vector<uint64_t> &utc_column() const { return utc_; }
    const std::vector<uint16_t> &type_column() const { return type_; }
    const std::vector<DamageAt> &damage() const { return damage_; }
    // Per file, its first record (read also when the file was read from an
    // offset after it) and where its reading ended: the end of its data
    // as read (of a compressed file, of the data it holds).
    const std::vector<HeadRecord> &heads() const { return heads_; }
    const std::vector<uint64_t> &ends() const { return ends_; }
    // Per file, whether it was decompressed.
    const std::vector<bool> &packed() const { return packed_; }

    // Record i, its description and payload pointing into the index's
    // copy of them.
    vyrbinlog::Record record(size_t i) const;

    // Per record, the index in schema()->types of its definition, or -1;
    // worked out on first use.
    const std::vector<int32_t> &definitions();

    // The records in history order (each file's in turn): null when that
    // is the order of the index, else the permutation.
    const std::vector<uint32_t> *history_order();

    // The memory the index takes, its copy of the records' bytes included.
    size_t bytes() const;

private:
    void read_file(uint32_t input, const std::string &path, uint64_t start, Pace *pace,
                   std::vector<size_t> *damage_before);
    void add(const vyrbinlog::Record &r, uint32_t input);
    void merge_files(const std::vector<size_t> &first, const std::vector<size_t> &damage_before);

    size_t files_;
    std::shared_ptr<const vyrbinlog::Schema> schema_;
    bool merged_;
    std::vector<uint32_t> file_;
    std::vector<uint64_t> offset_;
    std::vector<uint64_t> mono_;
    std::vector<uint64_t> utc_;
    std::vector<uint16_t> type_;
    std::vector<uint64_t> at_;       // where the record's description is in bytes_
    std::vector<uint8_t> desc_len_;
    std::vector<uint16_t> data_len_;
    Bytes bytes_; // each record's description and payload, one after another
    std::vector<DamageAt> damage_;
    std::vector<HeadRecord> heads_;
    std::vector<uint64_t> ends_;
    std::vector<bool> packed_;
    std::vector<int32_t> defs_;
    bool defs_done_ = false;
    std::vector<uint32_t> history_;
    bool history_done_ = false;
};

// "PATH: REASON" for errno err.
std::string file_error_text(const std::string &path, int err);

} // namespace vyrpy
