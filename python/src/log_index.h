// The records and damaged regions of a set of log files, read once: a
// compact column per header field, the payloads left in the files, which
// stay mapped.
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
// under the log), text the message as the tool prints it after its name.
struct FileError {
    int err;
    std::string text;
};

// One file of the set, mapped up to the end of its last item.
class LogFile {
public:
    explicit LogFile(std::string path);
    LogFile(const LogFile &) = delete;
    LogFile &operator=(const LogFile &) = delete;
    ~LogFile();

    const std::string &path() const { return path_; }
    int fd() const { return fd_; }
    const uint8_t *at(uint64_t offset) const { return map_ + offset; }
    // Maps [0, size): throws FileError when the file is shorter now.
    void map(uint64_t size);
    // Throws FileError when the file was cut below what is mapped (a
    // truncating rotation), which would make reading the map fault.
    void check() const;

private:
    void check_size(uint64_t size) const;

    std::string path_;
    int fd_ = -1;
    const uint8_t *map_ = nullptr;
    size_t size_ = 0;
};

struct DamageAt {
    uint32_t file;
    vyrbinlog::Damage damage;
};

class LogIndex {
public:
    // Reads the files in turn or, merged, by wall-clock time, as the tool's
    // dump does. Throws FileError.
    LogIndex(const std::vector<std::string> &paths, bool merge, std::shared_ptr<const vyrbinlog::Schema> schema);

    size_t size() const { return offset_.size(); }
    size_t files() const { return files_.size(); }
    const LogFile &file(size_t i) const { return *files_[i]; }
    const vyrbinlog::Schema *schema() const { return schema_.get(); }
    bool merged() const { return merged_; }

    uint32_t file_of(size_t i) const { return file_.empty() ? 0 : file_[i]; }
    const std::vector<uint32_t> &file_column() const { return file_; } // empty for one file
    const std::vector<uint64_t> &offset_column() const { return offset_; }
    const std::vector<uint64_t> &mono_column() const { return mono_; }
    const std::vector<uint64_t> &utc_column() const { return utc_; }
    const std::vector<uint16_t> &type_column() const { return type_; }
    const std::vector<DamageAt> &damage() const { return damage_; }

    // Record i, its description and payload pointing into the map.
    vyrbinlog::Record record(size_t i) const;

    // Per record, the index in schema()->types of its definition, or -1;
    // worked out on first use.
    const std::vector<int32_t> &definitions();

    // The records in history order (each file's in turn): null when that
    // is the order of the index, else the permutation.
    const std::vector<uint32_t> *history_order();

    // Throws FileError when a file was cut below what is mapped.
    void check() const;

    // The memory the index takes, without the maps (page cache).
    size_t bytes() const;

private:
    void reserve();
    void add(const vyrbinlog::Record &r, size_t input);

    std::vector<std::unique_ptr<LogFile>> files_;
    std::shared_ptr<const vyrbinlog::Schema> schema_;
    bool merged_;
    std::vector<uint32_t> file_;
    std::vector<uint64_t> offset_;
    std::vector<uint64_t> mono_;
    std::vector<uint64_t> utc_;
    std::vector<uint16_t> type_;
    std::vector<DamageAt> damage_;
    std::vector<int32_t> defs_;
    bool defs_done_ = false;
    std::vector<uint32_t> history_;
    bool history_done_ = false;
};

// "PATH: REASON" for errno err.
std::string file_error_text(const std::string &path, int err);

} // namespace vyrpy
