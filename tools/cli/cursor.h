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
// 32) bytes in hex: a new file that got the old one's inode number, or the
// same file truncated and written again past the offset, begins with other
// bytes (the first record's time stamps), and is then read from its start.
//
// At offset 0 there is no first item to tell the file by, and a new file
// that got the inode number of a removed one would pass for it. That
// cursor is written in version 2, with two more lines:
//
//   vyrbinlog-cursor 2
//   dev 2049
//   ino 1835023
//   born 1767225600.123456789
//   size 0
//   offset 0
//   head
//
// born is the file's birth time (statx), "-" when the file system keeps
// none; size is the file's size when the cursor was taken, and head its
// first min(size, 32) bytes then. A file with another birth time, or
// without one that is now shorter or begins otherwise, is another file.
// Every other cursor is written in version 1, which earlier versions read.
//
// The file is replaced atomically (written to a new file of a unique name
// beside it, then renamed), only after the output up to the offset has been
// written, so a run that is killed repeats items but never skips one. A
// lock on PATH.lock keeps a second run off the cursor while one uses it.
//
// A root-run follower must not be turned by a user who can change the
// cursor's directory, so the directory is opened once, walking the path a
// component at a time, and every later step (the lock, the temporary, the
// rename) works relative to that descriptor. Each directory on the way must
// be safe: owned by root or the tool's user, and writable by no one else
// unless sticky; a link on the way is followed only when root or the
// tool's user owns it. The cursor and its lock are never followed when
// they are links, must be regular files, and must be owned by root or the
// tool's user.
#pragma once

#include <cstdint>
#include <string>

namespace vyrtool {

constexpr size_t kCursorHead = 32;

struct Cursor {
    int version = 1;
    uint64_t dev = 0;
    uint64_t ino = 0;
    uint64_t offset = 0;
    // Version 1: the file's first min(offset, kCursorHead) bytes. Version 2
    // (offset 0): its first min(size, kCursorHead) bytes when taken.
    std::string head;
    // Version 2 only: the file's birth time (born_known false when the file
    // system keeps none) and its size when taken.
    bool born_known = false;
    int64_t born_s = 0;
    uint32_t born_ns = 0;
    uint64_t size = 0;
};

enum class CursorLoad {
    ok,
    absent,    // no file yet: the first run
    empty,     // a zero-length file, as a crash may leave on some file systems
    malformed, // not a cursor file
    failed,    // cannot be read; errno says why
};

// The cursor's place for a run, from claim_cursor: its directory, held
// open, and its name there; the lock; and the cursor file as it was found.
struct CursorPlace {
    CursorPlace() = default;
    CursorPlace(const CursorPlace &) = delete;
    CursorPlace &operator=(const CursorPlace &) = delete;
    ~CursorPlace();

    int dir = -1;
    std::string name;
    int lock = -1;
    int file = -1;   // the cursor file open for reading; -1 when there is none yet
    std::string why; // for CursorClaim::refused: what is wrong, naming the path
};

enum class CursorClaim {
    ok,
    refused, // a link, not a regular file, another user's, or an unsafe directory: see why
    in_use,  // another run holds the lock
    failed,  // errno says why
};

// Takes the cursor path for a run: opens its directory safely, checks the
// cursor file, and takes the lock on PATH.lock, held until *place is gone.
CursorClaim claim_cursor(const std::string &path, CursorPlace *place);

// Reads the cursor file found by claim_cursor (once: it is closed).
CursorLoad load_cursor(CursorPlace *place, Cursor *cur);

// The cursor for offset in the open file fd. False with errno when the file
// cannot be queried.
bool make_cursor(int fd, uint64_t offset, Cursor *cur);

// Replaces the cursor file in place's directory: the text goes to a file
// created there under a unique name, which never follows a link, then
// renamed over the cursor's name. It is given the read and write
// permissions of the cursor file it replaces, or 0644 less the umask.
// False with errno on failure.
bool save_cursor(const CursorPlace &place, const Cursor &cur);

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
