// The log file that `dump` reads, and the waits for it to change when
// following: by descriptor (-f, the file that was opened, whatever its name
// becomes) or by name (-F, whichever file is at the path).
//
// Waits use inotify: changes of the file, and for -F files created or moved
// to its name in its directory. When inotify is not available the file is
// looked at every 200 ms instead. Either way the file is looked at again
// after a second without events, so a missed event costs a second at most.
#pragma once

#include "rotated_set.h"

#include <cstdint>
#include <string>

#include <sys/types.h>

namespace vyrtool {

enum class Follow { none, descriptor, name };

// The monotonic clock in milliseconds.
uint64_t now_ms();

class LogSource {
public:
    // path "-" is standard input, which is read to its end and not followed.
    LogSource(const char *path, Follow mode);
    LogSource(const LogSource &) = delete;
    LogSource &operator=(const LogSource &) = delete;
    ~LogSource();

    // Opens the file. 0, or the errno of open.
    int open();
    int fd() const { return fd_; }
    const std::string &path() const { return path_; }
    const std::string &dir() const { return dir_; }   // path's directory
    const std::string &base() const { return base_; } // path's last name
    Follow mode() const { return mode_; }

    // Blocks until the file may have changed (or a new one may be at the
    // name), or the re-check time passed. False when out_fd, a pipe or
    // socket, has lost its reader: there is no one left to print for.
    //
    // busy: the last look found new data. The wait then lasts at least a
    // few milliseconds, so that a writer in full flow is read in large
    // steps instead of a few records per read; the first records after a
    // quiet spell are still printed at once.
    // max_ms: look again after at most this long (a cut record's settling
    // time ends then).
    bool wait(int out_fd, bool busy, uint64_t max_ms = UINT64_MAX);

    // Whether the open file was truncated (copied and truncated by a log
    // rotator) since the last call: it is now shorter than offset, or its
    // first bytes, up to offset, are not those the earlier calls saw.
    bool shrunk(uint64_t offset);

    // True once each time the open file has kept its size for half a
    // second, as seen at the calls: the writer has stopped for now.
    bool became_idle();

    // With -F: whether another file is at the name and should be read next.
    // A new empty file is taken only after a short grace period, during
    // which a writer that is switching files may still finish records in
    // the old one. When the file read has meanwhile been rotated twice or
    // more (NAME.2, NAME.3, ..., or logrotate's dateext names), the next
    // file is the rotated one written after it (NAME.1 after NAME.2), so
    // that a reader that fell behind reads every plain file of the set; a
    // compressed one is passed over with a line on stderr.
    bool replaced();

    // Closes the current file and takes the one replaced() found.
    void advance();

private:
    Younger open_younger_plain(int *fd);
    bool watched() const;
    void watch_file();
    void adopt_file();
    void read_events();
    int open_at_name();
    void idle_from(uint64_t size);
    bool head_changed(uint64_t offset);

    std::string path_;
    std::string dir_;
    std::string base_;
    Follow mode_;
    int fd_ = -1;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
    int inotify_ = -1;
    int file_wd_ = -1;
    int dir_wd_ = -1;
    bool look_at_name_ = true; // an event or timeout since the last look
    int next_fd_ = -1;         // the replacement, once opened
    bool pending_ = false;     // a new empty file is at the name
    dev_t pending_dev_ = 0;
    ino_t pending_ino_ = 0;
    uint64_t pending_since_ = 0; // monotonic ms
    uint64_t idle_size_ = 0;          // the file's size at the last change seen
    uint64_t idle_since_ = 0;         // monotonic ms
    bool idle_told_ = false;          // became_idle() said so at this size
    std::string head_;                // the file's first bytes, as first seen
    dev_t packed_dev_ = 0;            // the compressed rotated file passed over last
    ino_t packed_ino_ = 0;
};

} // namespace vyrtool
