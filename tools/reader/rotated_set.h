// The files of a rotated log given in any order, as a shell glob sorts them
// (app.vbl app.vbl.1 app.vbl.10 app.vbl.2), put in the order of their
// history.
//
// BASE, BASE.N and BASE.N with .gz, .zst, .xz or .bz2 (N decimal digits, the same BASE as
// given, directory included) are one rotated set, read oldest first: the
// highest N first, BASE last; members with the same N keep the order given.
// The names of logrotate's dateext, BASE-DATE with or without those endings
// (DATE 8 digits, then any digits, '-' and '_'), are members too, by DATE
// after the numbered ones: a glob sorts them right but puts BASE first.
// The set takes the place of its first member in the list, and every other
// file keeps its place. A name given more than once is not taken into a
// set: each time it is given it stays where it is, as the user asked for it
// twice on purpose. "-" is never a member.
#pragma once

#include <string>
#include <vector>

#include <sys/types.h>

namespace vyrbinlog {

void put_in_history_order(std::vector<const char *> *files);

// A file's identity.
struct FileId {
    dev_t dev;
    ino_t ino;
};

enum class Younger {
    none,   // no rotated file was written after it
    opened, // the next one is open
    moving, // a rotation is renaming the files (or no descriptor is free now): look again
    // The next one is still there but may not be opened for reading (its
    // permissions, say): *name names it, *id (when given) is its identity
    // and errno why. Looking again would find it again: the caller passes
    // over it (its records may be missing) by asking for the one after it.
    unreadable,
};

// A reader that fell behind a rotated log (BASE in dir, its rotated files
// named as above) finds the file it read, by dev and ino, under a rotated
// name. The file written after it is the oldest member of the set newer
// than that one, BASE itself left out (it is the caller's to read last):
// BASE.1 after BASE.2, BASE-DATE after an earlier date. A number or date
// that is missing is passed over, as a rotation in progress renames the
// oldest first and leaves one name free at a time. With packed, names
// ending in .gz, .zst, .xz or .bz2 are members too (compressed or not is the
// caller's to decide by the first bytes); a plain and a compressed name of
// the same file (compression under way) give the plain one.
//
// opened: *fd is the file, opened read-only, and *name its name in dir.
// none: the file read is not a rotated member, or none is newer but BASE.
// moving: the name no longer holds the file the listing found there (no
// file, or another one).
Younger open_younger_rotated(const std::string &dir, const std::string &base, dev_t dev, ino_t ino, bool packed,
                             int *fd, std::string *name, FileId *id = nullptr);

// The identities of the plain rotated members of base's set in dir.
std::vector<FileId> rotated_files(const std::string &dir, const std::string &base);

// A follower that waited for BASE to appear finds the files that were
// rotated before it looked: the oldest plain rotated member not among
// known (those there when it began to wait). Results as above.
Younger open_oldest_rotated_since(const std::string &dir, const std::string &base, const std::vector<FileId> &known,
                                  int *fd, std::string *name, FileId *id = nullptr);

// The names in dir of the regular rotated members of base's set (BASE
// itself left out), compressed names too when packed, oldest first.
std::vector<std::string> rotated_names(const std::string &dir, const std::string &base, bool packed);

} // namespace vyrbinlog
