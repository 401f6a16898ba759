#include "cursor.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vyrtool {

namespace {

const char kMagicLine[] = "vyrbinlog-cursor 1";
const char kMagicLine2[] = "vyrbinlog-cursor 2";
constexpr size_t kMaxCursorText = 512; // a valid cursor is under 200 bytes

// Takes digits only, with no sign or space. Twenty characters are enough for the largest 64-bit
// value; *v is set only on success.
bool parse_dec(const std::string &s, uint64_t *v)
{
    if (s.empty() || s.size() > 20)
        return false;
    uint64_t r = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return false;
        auto d = static_cast<uint64_t>(c - '0');
        // Tests before multiplying, so r cannot wrap. With r at 1844674407370955161 a next digit
        // of 5 gives exactly UINT64_MAX and passes, while 6 lowers the limit to ...160 and is
        // refused.
        if (r > (UINT64_MAX - d) / 10)
            return false;
        r = r * 10 + d;
    }
    *v = r;
    return true;
}

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// Only lower-case digits pass, as format_cursor writes them. The even-length test is what keeps
// s[i + 1] inside the string.
bool parse_hex(const std::string &s, std::string *out)
{
    if (s.size() % 2 != 0)
        return false;
    out->clear();
    for (size_t i = 0; i < s.size(); i += 2) {
        int hi = hex_value(s[i]);
        int lo = hex_value(s[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        out->push_back(static_cast<char>(hi << 4 | lo));
    }
    return true;
}

// The value of line "KEY VALUE" at text[*at], which must end in a newline.
bool take_line(const std::string &text, size_t *at, const char *key, std::string *value)
{
    size_t nl = text.find('\n', *at);
    if (nl == std::string::npos)
        return false;
    std::string line = text.substr(*at, nl - *at);
    *at = nl + 1;
    size_t klen = strlen(key);
    // The space after the key must be there: for key "dev", the line "device 1" fails at its
    // fourth character. "dev " passes with an empty value, which parse_dec then refuses.
    if (line.compare(0, klen, key) != 0 || line.size() < klen + 1 || line[klen] != ' ')
        return false;
    *value = line.substr(klen + 1);
    return true;
}

// born's value: SEC.NSEC (nine digits), or "-" when not known.
bool parse_born(const std::string &s, Cursor *cur)
{
    cur->born_known = s != "-";
    if (!cur->born_known)
        return true;
    size_t dot = s.find('.');
    uint64_t sec = 0;
    uint64_t nsec = 0;
    if (dot == std::string::npos || s.size() != dot + 10 || !parse_dec(s.substr(0, dot), &sec) ||
        !parse_dec(s.substr(dot + 1), &nsec) || sec > INT64_MAX)
        return false;
    cur->born_s = static_cast<int64_t>(sec);
    cur->born_ns = static_cast<uint32_t>(nsec);
    return true;
}

bool parse_cursor(const std::string &text, Cursor *cur)
{
    size_t at = 0;
    std::string dev, ino, off, head, born, size;
    bool v1 = text.compare(0, sizeof kMagicLine - 1, kMagicLine) == 0;
    bool v2 = text.compare(0, sizeof kMagicLine2 - 1, kMagicLine2) == 0;
    if ((!v1 && !v2) || text.size() < sizeof kMagicLine || text[sizeof kMagicLine - 1] != '\n')
        return false;
    cur->version = v1 ? 1 : 2;
    at = sizeof kMagicLine;
    if (!take_line(text, &at, "dev", &dev) || !take_line(text, &at, "ino", &ino))
        return false;
    if (v2 && (!take_line(text, &at, "born", &born) || !parse_born(born, cur) ||
               !take_line(text, &at, "size", &size) || !parse_dec(size, &cur->size)))
        return false;
    if (!take_line(text, &at, "offset", &off))
        return false;
    // The head of a cursor at offset 0 is empty: "head" alone on its line.
    if (text.compare(at, 5, "head\n") == 0) {
        at += 5;
    } else if (!take_line(text, &at, "head", &head) || !parse_hex(head, &cur->head)) {
        return false;
    }
    if (at != text.size() || !parse_dec(dev, &cur->dev) || !parse_dec(ino, &cur->ino) ||
        !parse_dec(off, &cur->offset))
        return false;
    if (v2)
        return cur->offset == 0 && cur->head.size() == (cur->size < kCursorHead ? cur->size : kCursorHead);
    uint64_t want = cur->offset < kCursorHead ? cur->offset : kCursorHead;
    return cur->head.size() == want;
}

bool read_text(int fd, std::string *text)
{
    // Reading stops at 513 bytes, so a huge file is never loaded whole. Text that long cannot
    // parse, since each value is bounded in length.
    char buf[kMaxCursorText + 1];
    size_t len = 0;
    while (len < sizeof buf) {
        ssize_t n = read(fd, buf + len, sizeof buf - len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            break;
        len += static_cast<size_t>(n);
    }
    text->assign(buf, len);
    return true;
}

bool write_all(int fd, const std::string &s)
{
    const char *p = s.data();
    size_t n = s.size();
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

std::string format_cursor(const Cursor &cur)
{
    static const char digits[] = "0123456789abcdef";
    std::string text = cur.version == 2 ? kMagicLine2 : kMagicLine;
    text += "\ndev " + std::to_string(cur.dev) + "\nino " + std::to_string(cur.ino);
    if (cur.version == 2) {
        char born[32] = "-";
        if (cur.born_known)
            (void)snprintf(born, sizeof born, "%lld.%09u", static_cast<long long>(cur.born_s), cur.born_ns);
        text += std::string("\nborn ") + born + "\nsize " + std::to_string(cur.size);
    }
    text += "\noffset " + std::to_string(cur.offset) + "\nhead";
    if (!cur.head.empty())
        text += ' ';
    for (char c : cur.head) {
        auto b = static_cast<unsigned char>(c);
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    text += '\n';
    return text;
}

// The first n bytes of fd into *out; short when the file is shorter.
bool read_head(int fd, size_t n, std::string *out)
{
    // n must not exceed kCursorHead: make_cursor caps it, and check_resume passes the length of a
    // head already held to that limit.
    char buf[kCursorHead];
    size_t len = 0;
    while (len < n) {
        // pread leaves the descriptor's position alone, so a log can be checked without disturbing
        // where it is read next.
        ssize_t got = pread(fd, buf + len, n - len, static_cast<off_t>(len));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return false;
        if (got == 0)
            break;
        len += static_cast<size_t>(got);
    }
    out->assign(buf, len);
    return true;
}

bool trusted_owner(uid_t uid)
{
    return uid == 0 || uid == geteuid();
}

// A directory whose entries only root and the tool's user can add, remove
// or rename: owned by one of them, and writable by no one else unless
// sticky (then others may add entries of their own, but not touch these).
bool safe_dir(const struct stat &st)
{
    return trusted_owner(st.st_uid) && ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (st.st_mode & S_ISVTX) != 0);
}

std::string unsafe_dir_text(const std::string &path, const std::string &dir, const struct stat &st)
{
    char mode[8];
    (void)snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return path + ": unsafe directory " + dir + " on the cursor's path (owner uid " + std::to_string(st.st_uid) +
           ", mode " + mode + "): only root and uid " + std::to_string(geteuid()) +
           " may own it, and no one else may write it unless it is sticky";
}

// *fd, a directory reached as shown, when it is safe; else why says so.
CursorClaim check_dir(int fd, const std::string &path, const std::string &shown, std::string *why)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return CursorClaim::failed;
    if (safe_dir(st))
        return CursorClaim::ok;
    *why = unsafe_dir_text(path, shown, st);
    return CursorClaim::refused;
}

struct Step {
    std::string name;
    bool given; // a component of the path as given, not of a link's target
};

// Puts the components of path on steps, a stack: the first at the back.
void push_steps(const std::string &path, bool given, std::vector<Step> *steps)
{
    std::vector<Step> add;
    for (size_t at = 0; at <= path.size();) {
        size_t end = path.find('/', at);
        if (end == std::string::npos)
            end = path.size();
        std::string c = path.substr(at, end - at);
        if (!c.empty() && c != ".")
            add.push_back({c, given});
        at = end + 1;
    }
    steps->insert(steps->end(), add.rbegin(), add.rend());
}

// The root directory, reached from the working directory by "..", and by
// its name only when that fails (a working directory removed or not
// searchable): qemu-user run with -L gives an absolute name that exists in
// its sysroot the sysroot's file, and "/" always does.
int open_root_dir()
{
    int fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    while (fd >= 0) {
        int up = openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        struct stat here, above;
        bool ok = up >= 0 && fstat(fd, &here) == 0 && fstat(up, &above) == 0;
        close(fd);
        if (ok && here.st_dev == above.st_dev && here.st_ino == above.st_ino)
            return up;
        if (!ok && up >= 0)
            close(up);
        fd = ok ? up : -1;
    }
    return open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

int open_root(bool absolute)
{
    return absolute ? open_root_dir() : open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// Opens the directory part of a cursor path one component at a time from /
// or the working directory, each checked to be safe before anything in it
// is trusted, so that the directory reached is the one its trusted owners
// made, whatever others do while it is looked up. A link on the way is
// followed when root or the tool's user owns it: it lies in a safe
// directory, where others cannot put one, but for their own in a sticky
// one. Every directory on the way is checked, not only the last: a name in
// a directory others may change can be given to another directory.
class SafeWalk {
public:
    SafeWalk(const std::string &path, std::string *why) : path_(path), why_(why) {}
    SafeWalk(const SafeWalk &) = delete;
    SafeWalk &operator=(const SafeWalk &) = delete;
    ~SafeWalk()
    {
        if (fd_ >= 0)
            close(fd_);
    }

    // The directory dir, opened into *out.
    CursorClaim open(const std::string &dir, int *out)
    {
        bool absolute = !dir.empty() && dir[0] == '/';
        shown_ = absolute ? "/" : ".";
        push_steps(dir, true, &steps_);
        CursorClaim c = move_to(open_root(absolute));
        while (c == CursorClaim::ok && !steps_.empty()) {
            Step s = steps_.back();
            steps_.pop_back();
            if (s.given)
                shown_ = shown_ == "." ? s.name : shown_ == "/" ? "/" + s.name : shown_ + "/" + s.name;
            c = step(s.name);
        }
        if (c == CursorClaim::ok) {
            *out = fd_;
            fd_ = -1;
        }
        return c;
    }

private:
    static constexpr int kMaxLinks = 40; // as the kernel's own lookup

    CursorClaim step(const std::string &name)
    {
        int next = openat(fd_, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        int err = errno;
        struct stat st;
        if (next < 0 && (err == ELOOP || err == ENOTDIR) && fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(st.st_mode))
            return enter_link(name, st);
        errno = err;
        return move_to(next);
    }

    // The link name (of status st) in the current directory: its target's
    // components come next, from / when it is absolute.
    CursorClaim enter_link(const std::string &name, const struct stat &st)
    {
        if (!trusted_owner(st.st_uid)) {
            *why_ = path_ + ": link " + shown_ + " on the cursor's path is owned by uid " + std::to_string(st.st_uid) +
                    ", not by root or uid " + std::to_string(geteuid()) + ", and is not followed";
            return CursorClaim::refused;
        }
        char target[PATH_MAX];
        ssize_t n = readlinkat(fd_, name.c_str(), target, sizeof target);
        if (n < 0)
            return CursorClaim::failed;
        if (n == 0 || static_cast<size_t>(n) == sizeof target || ++links_ > kMaxLinks) {
            errno = n == 0 ? ENOENT : links_ > kMaxLinks ? ELOOP : ENAMETOOLONG;
            return CursorClaim::failed;
        }
        push_steps(std::string(target, static_cast<size_t>(n)), false, &steps_);
        return target[0] == '/' ? move_to(open_root(true)) : CursorClaim::ok;
    }

    // Goes on from next, the directory just opened (-1 with errno when it
    // could not be), when it is safe.
    CursorClaim move_to(int next)
    {
        if (next < 0)
            return CursorClaim::failed;
        if (fd_ >= 0)
            close(fd_);
        fd_ = next;
        return check_dir(fd_, path_, shown_, why_);
    }

    const std::string &path_;
    std::string *why_;
    std::string shown_; // the directory reached, as the path names it
    std::vector<Step> steps_;
    int fd_ = -1;
    int links_ = 0;
};

// Opens the entry name of dir into *fd and its status into *st, without
// following a link and without opening what is refused below (opening a
// device may act on it, and the kernel may refuse root another user's file
// in a sticky directory); created when create is set. st->st_mode is 0
// when there is no such entry, S_IFLNK for a link. O_NONBLOCK: what is put
// at the name between the look and the open, a FIFO say, cannot hold the
// open up, and its status then refuses it. False with errno on failure.
bool open_entry(int dir, const std::string &name, bool create, int *fd, struct stat *st)
{
    bool exists = fstatat(dir, name.c_str(), st, AT_SYMLINK_NOFOLLOW) == 0;
    if (!exists && errno != ENOENT)
        return false;
    if (!exists)
        st->st_mode = 0;
    if (exists ? !S_ISREG(st->st_mode) || !trusted_owner(st->st_uid) : !create)
        return true; // refused, or none yet
    int flags = (create ? O_RDWR | O_CREAT : O_RDONLY) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    *fd = openat(dir, name.c_str(), flags, 0644);
    if (*fd >= 0)
        return fstat(*fd, st) == 0;
    if (errno == ENOENT && !create) {
        st->st_mode = 0; // gone since the look
        return true;
    }
    if (errno != ELOOP)
        return false;
    st->st_mode = S_IFLNK; // a link put there since the look
    return true;
}

// What is wrong with an entry of status st (shown as path) for its role
// what, or "" when nothing is (or there is none).
std::string refusal(const struct stat &st, const std::string &path, const char *what)
{
    if (st.st_mode == 0)
        return "";
    if (S_ISLNK(st.st_mode))
        return path + ": a symbolic link, which " + what + " must not be (it is not followed)";
    if (!S_ISREG(st.st_mode))
        return path + ": not a regular file, which " + what + " must be";
    if (!trusted_owner(st.st_uid))
        return path + ": owned by uid " + std::to_string(st.st_uid) + ", but " + what +
               " must be owned by root or uid " + std::to_string(geteuid());
    return "";
}

// A new file in dir under a unique name beginning with base, created with
// O_EXCL (so a link or anything else planted at a name makes it pick
// another), its name in *tmp; -1 with errno when none can be made.
int create_temporary(int dir, const std::string &base, std::string *tmp)
{
    static const char chars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    for (int tries = 0; tries < 100; tries++) {
        unsigned char r[6];
        if (getrandom(r, sizeof r, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof r)) {
            // Too early in boot for random bytes: a name from the clock and
            // pid is as safe (O_EXCL), only easier to guess.
            struct timespec ts = {};
            clock_gettime(CLOCK_MONOTONIC, &ts);
            uint64_t v = static_cast<uint64_t>(ts.tv_nsec) ^ (static_cast<uint64_t>(getpid()) << 32) ^
                         (static_cast<uint64_t>(tries) << 20);
            for (unsigned char &b : r) {
                b = static_cast<unsigned char>(v);
                v >>= 8;
            }
        }
        *tmp = base + ".tmp";
        for (unsigned char b : r)
            *tmp += chars[b % (sizeof chars - 1)];
        int fd = openat(dir, tmp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

} // namespace

CursorPlace::~CursorPlace()
{
    for (int fd : {dir, lock, file})
        if (fd >= 0)
            close(fd);
}

CursorLoad load_cursor(CursorPlace *place, Cursor *cur)
{
    if (place->file < 0)
        return CursorLoad::absent;
    std::string text;
    bool ok = read_text(place->file, &text);
    int err = errno;
    close(place->file);
    place->file = -1;
    if (!ok) {
        errno = err;
        return CursorLoad::failed;
    }
    if (text.empty())
        return CursorLoad::empty;
    return parse_cursor(text, cur) ? CursorLoad::ok : CursorLoad::malformed;
}

CursorClaim claim_cursor(const std::string &path, CursorPlace *place)
{
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    place->name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (place->name.empty() || place->name == "." || place->name == "..") {
        errno = EISDIR;
        return CursorClaim::failed;
    }
    CursorClaim c = SafeWalk(path, &place->why).open(dir, &place->dir);
    if (c != CursorClaim::ok)
        return c;
    struct stat st;
    if (!open_entry(place->dir, place->name, false, &place->file, &st))
        return CursorClaim::failed;
    place->why = refusal(st, path, "a cursor file");
    if (!place->why.empty())
        return CursorClaim::refused;
    if (!open_entry(place->dir, place->name + ".lock", true, &place->lock, &st))
        return CursorClaim::failed;
    place->why = refusal(st, path + ".lock", "the lock file of a cursor");
    if (!place->why.empty())
        return CursorClaim::refused;
    if (flock(place->lock, LOCK_EX | LOCK_NB) != 0)
        return errno == EWOULDBLOCK ? CursorClaim::in_use : CursorClaim::failed;
    return CursorClaim::ok;
}

namespace {

// The birth time of the open file fd, when its file system keeps one.
bool born_of(int fd, int64_t *sec, uint32_t *nsec)
{
    struct statx sx;
    if (statx(fd, "", AT_EMPTY_PATH, STATX_BTIME, &sx) != 0 || (sx.stx_mask & STATX_BTIME) == 0)
        return false;
    *sec = sx.stx_btime.tv_sec;
    *nsec = sx.stx_btime.tv_nsec;
    return true;
}

} // namespace

bool make_cursor(int fd, uint64_t offset, Cursor *cur)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return false;
    cur->dev = st.st_dev;
    cur->ino = st.st_ino;
    cur->offset = offset;
    cur->version = offset == 0 ? 2 : 1;
    if (offset > 0)
        return read_head(fd, offset < kCursorHead ? static_cast<size_t>(offset) : kCursorHead, &cur->head);
    // Nothing read yet: the file is told by its birth time, and by what
    // it holds now, which it will still begin with.
    cur->born_known = born_of(fd, &cur->born_s, &cur->born_ns);
    auto size = static_cast<uint64_t>(st.st_size);
    if (!read_head(fd, size < kCursorHead ? static_cast<size_t>(size) : kCursorHead, &cur->head))
        return false;
    // What was read is what is known to be there.
    cur->size = cur->head.size() < kCursorHead || size < kCursorHead ? cur->head.size() : size;
    return true;
}

bool save_cursor(const CursorPlace &place, const Cursor &cur)
{
    // The mode stays the cursor file's own, as it is in the held directory
    // now (an entry there that is not a regular file of a trusted owner
    // lends nothing).
    struct stat st;
    mode_t mode = 0;
    if (fstatat(place.dir, place.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
        trusted_owner(st.st_uid)) {
        mode = st.st_mode & 0666;
    } else {
        mode_t mask = umask(0); // the tool has one thread
        umask(mask);
        mode = 0644 & ~mask;
    }
    std::string tmp;
    int fd = create_temporary(place.dir, place.name, &tmp);
    if (fd < 0)
        return false;
    bool ok = fchmod(fd, mode) == 0 && write_all(fd, format_cursor(cur));
    int err = errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok && renameat(place.dir, tmp.c_str(), place.dir, place.name.c_str()) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        (void)unlinkat(place.dir, tmp.c_str(), 0);
        errno = err;
    }
    return ok;
}

bool check_resume(int fd, const Cursor &cur, Resume *how)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return false;
    std::string head;
    int64_t born_s = 0;
    uint32_t born_ns = 0;
    if (static_cast<uint64_t>(st.st_dev) != cur.dev || static_cast<uint64_t>(st.st_ino) != cur.ino) {
        *how = Resume::other_file;
    } else if (cur.version == 2 && cur.born_known && born_of(fd, &born_s, &born_ns)) {
        // The birth time tells: the same file, also when it was truncated
        // since (it is read from its start either way).
        *how = born_s == cur.born_s && born_ns == cur.born_ns ? Resume::at_offset : Resume::other_file;
    } else if (cur.version == 2) {
        if (!read_head(fd, cur.head.size(), &head))
            return false;
        bool same = static_cast<uint64_t>(st.st_size) >= cur.size && head == cur.head;
        *how = same ? Resume::at_offset : Resume::other_file;
    } else if (static_cast<uint64_t>(st.st_size) < cur.offset) {
        *how = Resume::shorter;
    } else {
        if (!read_head(fd, cur.head.size(), &head))
            return false;
        *how = head == cur.head ? Resume::at_offset : Resume::other_file;
    }
    return true;
}

int find_cursor_file(const std::string &log, const Cursor &cur)
{
    size_t slash = log.rfind('/');
    // "logs/a" gives "logs", "/a" gives "/", and a bare "a" gives ".".
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : log.substr(0, slash);
    std::string base = slash == std::string::npos ? log : log.substr(slash + 1);
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return -1;
    int found = -1;
    while (found < 0) {
        const struct dirent *e = readdir(d); // NOLINT(concurrency-mt-unsafe): one thread, one stream
        if (e == nullptr)
            break;
        if (strncmp(e->d_name, base.c_str(), base.size()) != 0)
            continue;
        // O_NONBLOCK keeps the open from hanging on a FIFO with a matching name; the flag is
        // cleared again once the file is accepted.
        int fd = openat(dirfd(d), e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        struct stat st;
        Resume how = Resume::other_file;
        if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && check_resume(fd, cur, &how) &&
            how == Resume::at_offset && fcntl(fd, F_SETFL, 0) == 0)
            found = fd;
        else if (fd >= 0)
            close(fd);
    }
    // This closes the directory's descriptor only; the one found stays open and belongs to the
    // caller.
    closedir(d);
    return found;
}

} // namespace vyrtool
