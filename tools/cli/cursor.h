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
// The file is replaced atomically (written to PATH.tmp, then renamed), only
// after the output up to the offset has been written, so a run that is
// killed repeats items but never skips one.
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

// The cursor for offset in the open file fd. False with errno when the file
// cannot be queried.
bool make_cursor(int fd, uint64_t offset, Cursor *cur);

// Replaces the cursor file. False with errno on failure.
bool save_cursor(const std::string &path, const Cursor &cur);

enum class Resume {
    at_offset,  // the same file, at least offset bytes long
    other_file, // another file (identity or first bytes differ)
    shorter,    // the same file, now shorter than the offset
};

// Whether reading fd may go on at cur.offset. False with errno when the
// file cannot be queried.
bool check_resume(int fd, const Cursor &cur, Resume *how);

} // namespace vyrtool
