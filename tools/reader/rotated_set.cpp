#include "rotated_set.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vyrbinlog {
namespace {

// A name as a member of a rotated set: its BASE, and for BASE.N its N as the
// digits without leading zeros (so that any number of digits compares
// right), or for BASE-DATE the date's text.
struct Member {
    std::string base;
    enum Kind { numbered, dated, newest } kind = newest; // newest: BASE itself
    std::string key; // N or DATE
    bool packed = false; // the name ends in .gz, .zst, .xz or .bz2
};

bool ends_with(const std::string &s, const char *tail)
{
    size_t n = strlen(tail);
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

bool only_chars(const std::string &s, size_t from, const char *chars)
{
    return from < s.size() && s.find_first_not_of(chars, from) == std::string::npos;
}

// Where the suffix starting with sep at the end of bare begins, if the part
// before it is a name (not empty, not a directory); npos if not.
size_t suffix_at(const std::string &bare, char sep)
{
    size_t at = bare.find_last_of(sep);
    return at != std::string::npos && at > 0 && bare[at - 1] != '/' ? at : std::string::npos;
}

Member member_of(const char *name)
{
    std::string s = name;
    std::string bare = s;
    bool packed = false;
    for (const char *tail : {".gz", ".zst", ".xz", ".bz2"}) {
        if (ends_with(bare, tail)) {
            bare.resize(bare.size() - strlen(tail));
            packed = true;
            break;
        }
    }
    size_t dot = suffix_at(bare, '.');
    if (dot != std::string::npos && only_chars(bare, dot + 1, "0123456789")) {
        std::string digits = bare.substr(dot + 1);
        digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size() - 1));
        return Member{bare.substr(0, dot), Member::numbered, digits, packed};
    }
    // logrotate's dateext: BASE-YYYYMMDD, and in other date formats more
    // digits, '-' or '_' after the date.
    size_t dash = bare.find('-', dot == std::string::npos ? 0 : dot);
    bool dated = dash != std::string::npos && dash > 0 && bare[dash - 1] != '/' && bare.size() >= dash + 9 &&
                 bare.find_first_not_of("0123456789", dash + 1) >= dash + 9 &&
                 (bare.size() == dash + 9 || only_chars(bare, dash + 9, "0123456789-_"));
    if (dated)
        return Member{bare.substr(0, dash), Member::dated, bare.substr(dash + 1), packed};
    return Member{s, Member::newest, "", false}; // BASE.gz without N is a BASE of its own
}

// Whether a is older than b in the same set: BASE.N by a higher N, then
// BASE-DATE by an earlier date, and BASE newest.
bool older(const Member &a, const Member &b)
{
    if (a.kind != b.kind)
        return a.kind < b.kind;
    if (a.kind == Member::numbered && a.key.size() != b.key.size())
        return a.key.size() > b.key.size();
    if (a.kind == Member::numbered)
        return a.key > b.key;
    return a.key < b.key;
}

// A rotated member of base's set in a directory, and its file's identity.
struct Found {
    std::string name;
    Member m;
    dev_t dev = 0;
    ino_t ino = 0;
};

// The regular files in d that are rotated members of base's set.
std::vector<Found> rotated_members(DIR *d, const std::string &base, bool packed)
{
    std::vector<Found> out;
    for (;;) {
        const struct dirent *e = readdir(d); // NOLINT(concurrency-mt-unsafe): one thread, one stream
        if (e == nullptr)
            break;
        Member m = member_of(e->d_name);
        struct stat st;
        if (m.base != base || m.kind == Member::newest || (m.packed && !packed) ||
            fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
            continue;
        out.push_back(Found{e->d_name, m, st.st_dev, st.st_ino});
    }
    return out;
}

bool same_file(const Found &a, const Found &b)
{
    return a.dev == b.dev && a.ino == b.ino;
}

// The oldest of the members newer than ours that is another file; a plain
// name before a compressed one of the same place. A file under two names
// (a hard link anyone who may write the directory can make) is read once.
const Found *next_after(const std::vector<Found> &all, const Found &ours)
{
    const Found *best = nullptr;
    for (const Found &f : all) {
        if (!older(ours.m, f.m) || same_file(f, ours))
            continue;
        if (best == nullptr || older(f.m, best->m) || (!older(best->m, f.m) && best->m.packed && !f.m.packed))
            best = &f;
    }
    return best;
}

// Opens f, found in d's scan. The name must still hold the file seen in the
// scan, or a rotation moved it on meanwhile and the scan is out of date.
// O_NONBLOCK: a FIFO put there meanwhile must not hold the open up. A file
// still at the name that cannot be opened is unreadable, not moving: it
// would be found the same way at every look.
Younger open_found(DIR *d, const Found &f, int *fd, std::string *name, FileId *id)
{
    int opened = openat(dirfd(d), f.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    int err = errno;
    struct stat st;
    if (opened >= 0 && fstat(opened, &st) == 0 && st.st_dev == f.dev && st.st_ino == f.ino) {
        *fd = opened;
        *name = f.name;
        if (id != nullptr)
            *id = FileId{f.dev, f.ino};
        return Younger::opened;
    }
    if (opened >= 0) {
        close(opened);
        return Younger::moving;
    }
    // Out of descriptors or memory for now, or the name gone or taken by
    // something else (a link, a socket) since the scan: look again.
    bool passing = err == EINTR || err == EMFILE || err == ENFILE || err == ENOMEM || err == ENOENT ||
                   err == ELOOP || err == ENXIO;
    if (passing || fstatat(dirfd(d), f.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_dev != f.dev ||
        st.st_ino != f.ino)
        return Younger::moving;
    *name = f.name;
    if (id != nullptr)
        *id = FileId{f.dev, f.ino};
    errno = err;
    return Younger::unreadable;
}

} // namespace

Younger open_younger_rotated(const std::string &dir, const std::string &base, dev_t dev, ino_t ino, bool packed,
                             int *fd, std::string *name, FileId *id)
{
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return Younger::none;
    std::vector<Found> all = rotated_members(d, base, packed);
    // Under several names the file counts at its newest: the files after
    // it are those after all of its names.
    const Found *ours = nullptr;
    for (const Found &f : all)
        if (f.dev == dev && f.ino == ino && (ours == nullptr || older(ours->m, f.m)))
            ours = &f;
    const Found *next = ours != nullptr ? next_after(all, *ours) : nullptr;
    Younger found = next != nullptr ? open_found(d, *next, fd, name, id) : Younger::none;
    int err = errno;
    closedir(d);
    errno = err;
    return found;
}

std::vector<FileId> rotated_files(const std::string &dir, const std::string &base)
{
    std::vector<FileId> out;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return out;
    for (const Found &f : rotated_members(d, base, false))
        out.push_back(FileId{f.dev, f.ino});
    closedir(d);
    return out;
}

Younger open_oldest_rotated_since(const std::string &dir, const std::string &base, const std::vector<FileId> &known,
                                  int *fd, std::string *name, FileId *id)
{
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return Younger::none;
    const Found *oldest = nullptr;
    std::vector<Found> all = rotated_members(d, base, false);
    for (const Found &f : all) {
        bool seen = std::any_of(known.begin(), known.end(),
                                [&f](const FileId &k) { return k.dev == f.dev && k.ino == f.ino; });
        if (!seen && (oldest == nullptr || older(f.m, oldest->m)))
            oldest = &f;
    }
    Younger found = oldest != nullptr ? open_found(d, *oldest, fd, name, id) : Younger::none;
    int err = errno;
    closedir(d);
    errno = err;
    return found;
}

std::vector<std::string> rotated_names(const std::string &dir, const std::string &base, bool packed)
{
    std::vector<std::string> out;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return out;
    std::vector<Found> all = rotated_members(d, base, packed);
    closedir(d);
    std::stable_sort(all.begin(), all.end(), [](const Found &a, const Found &b) { return older(a.m, b.m); });
    for (const Found &f : all)
        out.push_back(f.name);
    return out;
}

void put_in_history_order(std::vector<const char *> *files)
{
    std::vector<const char *> &f = *files;
    std::map<std::string, size_t> given;
    for (const char *name : f)
        given[name]++;
    std::vector<Member> m;
    std::vector<bool> in_set(f.size());
    for (size_t i = 0; i < f.size(); i++) {
        m.push_back(member_of(f[i]));
        in_set[i] = strcmp(f[i], "-") != 0 && given[f[i]] == 1;
    }
    std::vector<const char *> out;
    std::vector<bool> placed(f.size());
    for (size_t i = 0; i < f.size(); i++) {
        if (placed[i])
            continue;
        if (!in_set[i]) {
            out.push_back(f[i]);
            continue;
        }
        std::vector<size_t> set;
        for (size_t j = i; j < f.size(); j++)
            if (in_set[j] && !placed[j] && m[j].base == m[i].base)
                set.push_back(j);
        std::stable_sort(set.begin(), set.end(), [&m](size_t a, size_t b) { return older(m[a], m[b]); });
        for (size_t j : set) {
            out.push_back(f[j]);
            placed[j] = true;
        }
    }
    f = out;
}

} // namespace vyrbinlog
