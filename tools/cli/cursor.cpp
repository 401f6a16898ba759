/*
 * Keeps a reader's place in a log as a small text file and works out whether an open log is still
 * the one that place was taken in. A run first has claim_cursor resolve the path and take the
 * lock, then gives the resolved path to load_cursor and later to save_cursor. What was loaded goes
 * to check_resume with the open log, and find_cursor_file applies the same test to the log's
 * neighbours. For recording, make_cursor builds the value from a descriptor and save_cursor
 * replaces the file. The parser accepts only the layout format_cursor writes, so the two must
 * change together.
 */
#include "cursor.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vyrtool {

namespace {

const char kMagicLine[] = "vyrbinlog-cursor 1";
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

// On false *cur may be partly filled, so it is to be used only after true.
bool parse_cursor(const std::string &text, Cursor *cur)
{
    size_t at = 0;
    std::string dev, ino, off, head;
    // sizeof counts the terminating NUL, so it equals the length of the line with its newline: 18
    // characters of text, the newline at index 18, the next line at 19.
    if (text.compare(0, sizeof kMagicLine - 1, kMagicLine) != 0 || text.size() < sizeof kMagicLine ||
        text[sizeof kMagicLine - 1] != '\n')
        return false;
    at = sizeof kMagicLine;
    if (!take_line(text, &at, "dev", &dev) || !take_line(text, &at, "ino", &ino) ||
        !take_line(text, &at, "offset", &off))
        return false;
    // The head of a cursor at offset 0 is empty: "head" alone on its line.
    if (text.compare(at, 5, "head\n") == 0) {
        at += 5;
    } else if (!take_line(text, &at, "head", &head) || !parse_hex(head, &cur->head)) {
        return false;
    }
    // Anything after the head line makes the file malformed.
    if (at != text.size() || !parse_dec(dev, &cur->dev) || !parse_dec(ino, &cur->ino) ||
        !parse_dec(off, &cur->offset))
        return false;
    // The head's length must agree with the offset: offset 10 needs 10 bytes (20 hex digits),
    // offset 4096 needs 32 (64 digits).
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
    std::string text = kMagicLine;
    text += "\ndev " + std::to_string(cur.dev) + "\nino " + std::to_string(cur.ino) + "\noffset " +
            std::to_string(cur.offset) + "\nhead";
    if (!cur.head.empty())
        text += ' ';
    for (char c : cur.head) {
        // A plain char may be negative, which would index before digits; as unsigned, byte 0xd3
        // gives "d3".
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

} // namespace

CursorLoad load_cursor(const std::string &path, Cursor *cur)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? CursorLoad::absent : CursorLoad::failed;
    std::string text;
    bool ok = read_text(fd, &text);
    // close may change errno, and the caller reports the read's error.
    int err = errno;
    close(fd);
    if (!ok) {
        errno = err;
        return CursorLoad::failed;
    }
    if (text.empty())
        return CursorLoad::empty;
    return parse_cursor(text, cur) ? CursorLoad::ok : CursorLoad::malformed;
}

CursorClaim claim_cursor(const std::string &path, std::string *resolved, int *lock_fd)
{
    *lock_fd = -1;
    *resolved = path;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
        if (errno != ENOENT)
            return CursorClaim::failed;
    } else {
        if (S_ISLNK(st.st_mode)) {
            char real[PATH_MAX];
            // A link whose target is missing counts as not_regular, unlike a missing path, which
            // is accepted as a first run.
            if (realpath(path.c_str(), real) == nullptr || stat(real, &st) != 0)
                return errno == ENOENT ? CursorClaim::not_regular : CursorClaim::failed;
            *resolved = real;
        }
        if (!S_ISREG(st.st_mode))
            return CursorClaim::not_regular;
    }
    // The lock has its own file because save_cursor renames a new inode over the cursor, which
    // would leave a lock on the cursor itself behind. Naming it after the resolved path makes runs
    // through a link and runs on the file contend for one lock.
    std::string lock = *resolved + ".lock";
    int fd = open(lock.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return CursorClaim::failed;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int err = errno;
        close(fd);
        errno = err;
        return err == EWOULDBLOCK ? CursorClaim::in_use : CursorClaim::failed;
    }
    *lock_fd = fd;
    return CursorClaim::ok;
}

bool make_cursor(int fd, uint64_t offset, Cursor *cur)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return false;
    cur->dev = st.st_dev;
    cur->ino = st.st_ino;
    cur->offset = offset;
    return read_head(fd, offset < kCursorHead ? static_cast<size_t>(offset) : kCursorHead, &cur->head);
}

bool save_cursor(const std::string &path, const Cursor &cur)
{
    // mkostemp creates the file with O_EXCL: a link planted at any name
    // makes it pick another, never write through the link.
    std::string tmp = path + ".tmpXXXXXX";
    int fd = mkostemp(&tmp[0], O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    // mkostemp creates the file readable by its owner only, so the mode is set explicitly: that of
    // the file being replaced, or 0644 less the umask (0640 for a umask of 027).
    mode_t mode = 0;
    if (stat(path.c_str(), &st) != 0) {
        // umask can only be read by setting it, hence the second call to put it back.
        mode_t mask = umask(0); // the tool has one thread
        umask(mask);
        mode = 0644 & ~mask;
    } else {
        mode = st.st_mode & 07777;
    }
    bool ok = fchmod(fd, mode) == 0 && write_all(fd, format_cursor(cur));
    int err = errno;
    // close can report a write error that came late, so it must succeed before the rename. An
    // earlier error is kept in preference to this one.
    if (close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok && rename(tmp.c_str(), path.c_str()) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        (void)unlink(tmp.c_str());
        errno = err;
    }
    return ok;
}

// Identity is tested first, then size, and the head is read only when both fit. At offset 0 the
// head is empty, so identity alone decides.
bool check_resume(int fd, const Cursor &cur, Resume *how)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return false;
    std::string head;
    if (static_cast<uint64_t>(st.st_dev) != cur.dev || static_cast<uint64_t>(st.st_ino) != cur.ino) {
        *how = Resume::other_file;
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
