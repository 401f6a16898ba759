// The cursor file of `dump --cursor-file`: how far the output of a run has
// got in a log file, so that the next run goes on from there. Five lines of
// text, each a key and a decimal or hex value:
//
//   vyrbinlog-cursor 1
//   dev 2049
//   ino 1835023
//   offset 4096
//   head 5602000300070000005acd3659520190a1b2c3d4...
//
// dev and ino identify the file (st_dev and st_ino). offset is where the
// first item not yet printed starts. head is the file's first min(offset,
// 32) bytes in hex (for offset 0 the line is just "head"): a new file that
// got the old one's inode number, or the same file truncated and written
// again past the offset, begins with other bytes (the first record's time
// stamps), and is then read from its start.
//
// The file is replaced atomically (written to a new file of a unique name
// beside it, then renamed), only after the output up to the offset has been
// written, so a run that is killed repeats items but never skips one. A
// symbolic link at the path is written through: the file it names is
// replaced. A lock on PATH.lock beside that file keeps a second run off the
// cursor while one uses it.
#pragma once

#include <cstdint>
#include <string>

namespace vyrtool {

constexpr size_t kCursorHead = 32;

struct Cursor {
    uint64_t dev = 0;
    uint64_t ino = 0;
    uint64_t offset = 0;
    std::string head; // the file's first min(offset, kCursorHead) bytes
};

enum class CursorLoad {
    ok,
    absent,    // no file yet: the first run
    empty,     // a zero-length file, as a crash may leave on some file systems
    malformed, // not a cursor file
    failed,    // cannot be read; errno says why
};

CursorLoad load_cursor(const std::string &path, Cursor *cur);

enum class CursorClaim {
    ok,
    not_regular, // something other than a regular file, or a link to one
    in_use,      // another run holds the lock
    failed,      // errno says why
};

// Takes the cursor path for a run: *resolved is the file to read and
// replace (path, or the file a symbolic link at it names), and *lock_fd
// holds the lock on its PATH.lock until closed.
CursorClaim claim_cursor(const std::string &path, std::string *resolved, int *lock_fd);

// The cursor for offset in the open file fd. False with errno when the file
// cannot be queried.
bool make_cursor(int fd, uint64_t offset, Cursor *cur);

// Replaces the cursor file at path (already resolved): the text goes to a
// file created under a unique name in the same directory, which never
// follows a link, then renamed over path. False with errno on failure.
bool save_cursor(const std::string &path, const Cursor &cur);

enum class Resume {
    at_offset,  // the same file, at least offset bytes long
    other_file, // another file (identity or first bytes differ)
    shorter,    // the same file, now shorter than the offset
};

// Whether reading fd may go on at cur.offset. False with errno when the
// file cannot be queried.
bool check_resume(int fd, const Cursor &cur, Resume *how);

// The file the cursor was taken in, when a log rotator has renamed it:
// among the regular files in log's directory whose names begin with log's
// name, the one with the cursor's device and inode numbers that still
// begins with its head and is at least its offset long. Its descriptor, or
// -1 when there is none.
int find_cursor_file(const std::string &log, const Cursor &cur);

} // namespace vyrtool
