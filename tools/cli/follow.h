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
#include <vector>

#include <sys/stat.h>
#include <sys/types.h>

namespace vyrtool {

// The reader library's rule of rotated sets (rotated_set.h).
using vyrbinlog::FileId;
using vyrbinlog::open_oldest_rotated_since;
using vyrbinlog::open_younger_rotated;
using vyrbinlog::rotated_files;
using vyrbinlog::rotated_names;
using vyrbinlog::Younger;

enum class Follow { none, descriptor, name };

// The monotonic clock in milliseconds.
uint64_t now_ms();

// Says on stderr that the rotated file name (its directory included) is
// passed over because it could not be opened (err): records in it may be
// missing.
void say_not_read(const std::string &name, int err);

class LogSource {
public:
    // path "-" is standard input, which is read to its end and not followed.
    // settle_ms: with -F, how long a file that was replaced at the name must
    // have kept its size before the follower leaves it for the next one.
    LogSource(const char *path, Follow mode, uint64_t settle_ms);
    LogSource(const LogSource &) = delete;
    LogSource &operator=(const LogSource &) = delete;
    ~LogSource();

    // Opens the file. 0, the errno of open, or with -F kNotRegular when
    // what is at the name is not a regular file (said on stderr; it is
    // opened so that a FIFO cannot block, and passed over).
    static constexpr int kNotRegular = -1;
    int open();

    // With -F: goes on with fd, the file the cursor was taken in, which a
    // rotator has renamed, instead of the file at the name; the file at the
    // name is then the next one, as replaced() says.
    void resume_in(int fd);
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

    // The same test, with no effect on later calls: whether offset in the
    // open file may no longer be where the records read so far end.
    bool rewritten(uint64_t offset);

    // True once each time the open file has kept its size for half a
    // second, as seen at the calls: the writer has stopped for now.
    bool became_idle();

    // With -F: whether the file read is done with and the next one is to be
    // read. A file seen at the name is opened at once, whatever its size,
    // and is the next one; when the file read has meanwhile been rotated
    // twice or more (NAME.2, NAME.3, ..., or logrotate's dateext names), the
    // next file is the rotated one written after it (NAME.1 after NAME.2),
    // so that a reader that fell behind reads every plain file of the set;
    // a compressed one is passed over with a line on stderr. What is at the
    // name and not a regular file is passed over with a line on stderr.
    //
    // The file read is left only when it is gone (no name left), or when it
    // has kept its size for the settling time and the next one has records
    // (or is no longer at the name): an application that was told to reopen
    // its file (logrotate's create and a signal) goes on writing to the
    // renamed one until it does, and the records it writes there meanwhile
    // are still read.
    bool replaced();

    // Closes the current file and takes the one replaced() found.
    void advance();

    // With -F: a watch for changes of fd, a file read before, so that the
    // records written to it late end a wait; -1 when there is none.
    int watch_left(int fd);
    void unwatch(int wd);

private:
    // A file's identity: device and inode, and its birth time where the
    // file system keeps one (a new file that got a removed file's inode
    // number has a later one). born_ns 0 and born_s 0: not known.
    struct Known {
        dev_t dev = 0;
        ino_t ino = 0;
        int64_t born_s = 0;
        uint32_t born_ns = 0;
    };
    static bool same_known(const Known &a, const Known &b);
    static bool known_of(int dirfd, const char *name, int flags, Known *k);
    void note_passed(bool at_name);
    Younger open_unread(int *fd);
    bool passed(const Known &k) const;

    Younger open_younger_plain(int *fd);
    Younger open_oldest_since(int *fd);
    void pass_unreadable(const std::string &name, int err, const FileId &id);
    bool watched() const;
    int watch(int fd, uint32_t mask);
    void watch_file();
    void adopt_file(bool at_name);
    void read_events();
    bool find_next();
    bool may_leave();
    bool regular_at_name(const struct stat &st);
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
    uint64_t settle_ms_;
    int next_fd_ = -1;         // the next file, once opened
    int next_wd_ = -1;         // its watch: it getting records may end the wait
    uint64_t quiet_size_ = 0;  // while the next file waits: the file's size
    uint64_t quiet_since_ = 0; // and since when it has had it (monotonic ms)
    // While waiting for a first file at the name: the rotated files there
    // were when the wait began; any other is written since, and read first.
    std::vector<FileId> before_;
    dev_t skipped_dev_ = 0;    // what was passed over last at the name, not
    ino_t skipped_ino_ = 0;    // a regular file (said once)
    uint64_t idle_size_ = 0;          // the file's size at the last change seen
    uint64_t idle_since_ = 0;         // monotonic ms
    bool idle_told_ = false;          // became_idle() said so at this size
    bool looked_ = false;             // shrunk() found the file's size, and
    uint64_t looked_size_ = 0;        // became_idle() may take it at that look
    std::string head_;                // the file's first bytes, as first seen
    dev_t packed_dev_ = 0;            // the compressed rotated file passed over last
    ino_t packed_ino_ = 0;
    std::vector<FileId> not_read_;    // rotated files passed over as unreadable (said once)
    // The rotated files older than the file read, and it: when the file
    // read is removed before the file written after it was found, the next
    // one is the oldest file of the set not among them.
    std::vector<Known> passed_;
    // Files that appeared at the name since the file read was there, as
    // inotify told; -1 when not known. More than there are files after the
    // file read means some were removed unread.
    long arrivals_ = -1;
    long next_arrivals_ = -1; // the same for the next file, once it is read
    bool next_at_name_ = false; // the next file was found at the name
};

} // namespace vyrtool
