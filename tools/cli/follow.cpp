#include "follow.h"

#include "inputs.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace vyrtool {

namespace {

constexpr int kRecheckMs = 1000; // with inotify: look anyway after this long
constexpr int kPollMs = 200;     // without inotify
constexpr int kBusyMs = 5; // the least wait after a look that found data
// Shorter than kRecheckMs, so that a file that stays the same is found idle
// at the first re-check.
constexpr uint64_t kIdleMs = 500;
// The file's first bytes that tell a file written again from its start.
constexpr size_t kHeadBytes = 32;

// The output descriptor asks for no events: poll still reports an error or
// hang-up on it, which is how a pipe says its reader has gone.
bool output_gone(const struct pollfd &p)
{
    return (p.revents & (POLLERR | POLLHUP)) != 0;
}

bool same_file(const struct stat &st, dev_t dev, ino_t ino)
{
    return st.st_dev == dev && st.st_ino == ino;
}

// What a file that is not a regular one is, for the line that says it is
// passed over.
const char *kind_of(mode_t mode)
{
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISSOCK(mode))
        return "a socket";
    if (S_ISDIR(mode))
        return "a directory";
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return "a device";
    return "not a regular file";
}

// How long ago, by the wall clock, the file was last written; 0 when its
// time is ahead of the clock.
uint64_t unchanged_ms(const struct stat &st)
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    int64_t ms = (static_cast<int64_t>(now.tv_sec) - static_cast<int64_t>(st.st_mtim.tv_sec)) * 1000 +
                 (static_cast<int64_t>(now.tv_nsec) - static_cast<int64_t>(st.st_mtim.tv_nsec)) / 1000000;
    return ms > 0 ? static_cast<uint64_t>(ms) : 0;
}

// Opening by name never blocks: O_NONBLOCK, so that a FIFO put at the name
// does not wait for a writer (it makes no difference to a regular file),
// and O_NOCTTY, so that a terminal put there does not become the tool's.
constexpr int kOpenByName = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

} // namespace

void say_not_read(const std::string &name, int err)
{
    (void)fprintf(stderr, "vyrbinlog: %s: rotated file not read: %s (records in it may be missing)\n", name.c_str(),
                  strerror(err)); // NOLINT(concurrency-mt-unsafe): one thread
}

uint64_t now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec / 1000000);
}

LogSource::LogSource(const char *path, Follow mode, uint64_t settle_ms)
    : path_(path), mode_(mode), settle_ms_(settle_ms)
{
    if (path_ == "-")
        mode_ = Follow::none;
    size_t slash = path_.rfind('/');
    dir_ = slash == std::string::npos ? "." : slash == 0 ? "/" : path_.substr(0, slash);
    base_ = slash == std::string::npos ? path_ : path_.substr(slash + 1);
    if (mode_ == Follow::none)
        return;
    inotify_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotify_ >= 0 && mode_ == Follow::name)
        dir_wd_ = inotify_add_watch(inotify_, dir_.c_str(), IN_CREATE | IN_MOVED_TO | IN_ONLYDIR);
}

LogSource::~LogSource()
{
    if (fd_ > 0)
        close(fd_);
    if (next_fd_ >= 0)
        close(next_fd_);
    if (inotify_ >= 0)
        close(inotify_);
}

int LogSource::open()
{
    if (path_ == "-") {
        fd_ = 0;
        return 0;
    }
    if (mode_ == Follow::name) {
        // As when another file appears at the name: what is not a regular
        // file is passed over, and a regular file at the name awaited.
        // Taken first, so that a file made and rotated at once after the
        // look at the name is not among them.
        before_ = rotated_files(dir_, base_);
        struct stat st;
        if (stat(path_.c_str(), &st) != 0)
            return errno;
        if (!regular_at_name(st))
            return kNotRegular;
        fd_ = open_at_name();
        if (fd_ < 0)
            return errno != 0 ? errno : kNotRegular;
    } else {
        fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0)
            return errno;
    }
    adopt_file(true);
    return 0;
}

void LogSource::resume_in(int fd)
{
    if (fd_ > 0)
        close(fd_);
    fd_ = fd;
    look_at_name_ = true;
    arrivals_ = -1;
    adopt_file(false);
}

// A watch goes on the open file itself (through /proc), not on whatever is
// at the path by now.
int LogSource::watch(int fd, uint32_t mask)
{
    std::string self = "/proc/self/fd/" + std::to_string(fd);
    int wd = inotify_add_watch(inotify_, self.c_str(), mask);
    return wd >= 0 ? wd : inotify_add_watch(inotify_, path_.c_str(), mask);
}

void LogSource::watch_file()
{
    if (inotify_ < 0)
        return;
    if (file_wd_ >= 0)
        (void)inotify_rm_watch(inotify_, file_wd_);
    file_wd_ = watch(fd_, IN_MODIFY | IN_MOVE_SELF | IN_DELETE_SELF | IN_ATTRIB);
}

bool LogSource::watched() const
{
    return inotify_ >= 0 && (fd_ < 0 || file_wd_ >= 0) && (mode_ != Follow::name || dir_wd_ >= 0);
}

bool LogSource::wait(int out_fd, bool busy, uint64_t max_ms)
{
    struct pollfd out = {out_fd, 0, 0};
    if (busy && poll(&out, 1, kBusyMs) > 0 && output_gone(out))
        return false;
    int timeout = watched() ? kRecheckMs : kPollMs;
    uint64_t waited = next_fd_ >= 0 ? now_ms() - quiet_since_ : settle_ms_;
    if (waited < settle_ms_) {
        // Look again when the file read will have been quiet long enough.
        // After that, the next file getting records is an event of its own.
        uint64_t left = settle_ms_ - waited;
        timeout = static_cast<uint64_t>(timeout) < left ? timeout : static_cast<int>(left);
    }
    if (max_ms < static_cast<uint64_t>(timeout))
        timeout = static_cast<int>(max_ms);
    struct pollfd p[2] = {{inotify_, POLLIN, 0}, out};
    int n = poll(p, 2, timeout);
    if (n > 0 && output_gone(p[1]))
        return false;
    if (n > 0 && (p[0].revents & POLLIN) != 0)
        read_events();
    else if (n == 0)
        look_at_name_ = true;
    return true;
}

void LogSource::read_events()
{
    alignas(struct inotify_event) char buf[4096];
    for (;;) {
        ssize_t n = read(inotify_, buf, sizeof buf);
        if (n <= 0)
            return;
        for (ssize_t at = 0; at < n;) {
            struct inotify_event ev;
            memcpy(&ev, buf + at, sizeof ev);
            const char *name = buf + at + sizeof ev;
            bool self = ev.wd == file_wd_ && (ev.mask & (IN_MOVE_SELF | IN_DELETE_SELF | IN_ATTRIB)) != 0;
            bool in_dir = ev.wd == dir_wd_ && (ev.len == 0 || strcmp(name, base_.c_str()) == 0);
            if (self || in_dir || (ev.mask & IN_Q_OVERFLOW) != 0)
                look_at_name_ = true;
            if ((ev.mask & IN_Q_OVERFLOW) != 0)
                arrivals_ = -1; // events were lost: how many files came is not known
            else if (in_dir && ev.len != 0 && (ev.mask & (IN_CREATE | IN_MOVED_TO)) != 0 && arrivals_ >= 0)
                arrivals_++;
            at += static_cast<ssize_t>(sizeof ev + ev.len);
        }
        // A read that did not fill the buffer took all there was; events
        // that come later wake the next poll.
        if (static_cast<size_t>(n) + sizeof(struct inotify_event) + NAME_MAX + 1 <= sizeof buf)
            return;
    }
}

bool LogSource::shrunk(uint64_t offset)
{
    struct stat st;
    looked_ = false;
    if (fd_ < 0 || fstat(fd_, &st) != 0)
        return false;
    looked_ = true;
    looked_size_ = static_cast<uint64_t>(st.st_size);
    if (static_cast<uint64_t>(st.st_size) < offset || head_changed(offset)) {
        head_.clear();
        return true;
    }
    return false;
}

bool LogSource::rewritten(uint64_t offset)
{
    struct stat st;
    return fd_ >= 0 && fstat(fd_, &st) == 0 && (static_cast<uint64_t>(st.st_size) < offset || head_changed(offset));
}

// The file's first bytes, up to kHeadBytes, are kept from when it is opened
// (and completed at later looks while it is shorter) and compared at each
// look, as far as offset, what has been read. A file only ever appended to
// keeps them; one truncated and written again begins with another record
// (other time stamps), also when it has grown past offset again before this
// look.
bool LogSource::head_changed(uint64_t offset)
{
    size_t known = head_.size() < offset ? head_.size() : static_cast<size_t>(offset);
    char now[kHeadBytes];
    ssize_t got = pread(fd_, now, kHeadBytes, 0);
    if (got < 0)
        return false;
    if (static_cast<size_t>(got) < known || memcmp(now, head_.data(), known) != 0)
        return true;
    if (static_cast<size_t>(got) > head_.size())
        head_.assign(now, static_cast<size_t>(got));
    return false;
}

// A file of this size counts as changed just now.
void LogSource::idle_from(uint64_t size)
{
    idle_size_ = size;
    idle_since_ = now_ms();
    idle_told_ = false;
}

bool LogSource::became_idle()
{
    // The size shrunk() has just seen, at the same look, if it has.
    uint64_t size = looked_size_;
    struct stat st;
    if (!looked_ && (fd_ < 0 || fstat(fd_, &st) != 0))
        return false;
    if (!looked_)
        size = static_cast<uint64_t>(st.st_size);
    looked_ = false;
    if (size != idle_size_) {
        idle_from(size);
        return false;
    }
    if (idle_told_ || now_ms() - idle_since_ < kIdleMs)
        return false;
    idle_told_ = true;
    return true;
}

bool LogSource::replaced()
{
    if (mode_ != Follow::name)
        return false;
    if (next_fd_ < 0) {
        if (!look_at_name_)
            return false;
        look_at_name_ = false;
        if (!find_next())
            return false;
        if (inotify_ >= 0)
            next_wd_ = watch(next_fd_, IN_MODIFY);
        struct stat st;
        bool known = fd_ >= 0 && fstat(fd_, &st) == 0;
        quiet_size_ = known ? static_cast<uint64_t>(st.st_size) : 0;
        // A file last written long ago (a follower that fell behind) has been
        // quiet since then; one written just now, or stamped in the future,
        // from now.
        uint64_t age = known ? unchanged_ms(st) : 0;
        uint64_t now = now_ms();
        age = age < settle_ms_ ? age : settle_ms_;
        quiet_since_ = now > age ? now - age : 0;
    }
    return may_leave();
}

// Opens the file to be read after the one read now, when there is one: the
// rotated file written after it, else the file at the name.
bool LogSource::find_next()
{
    struct stat st;
    if (stat(path_.c_str(), &st) != 0 || (fd_ >= 0 && same_file(st, dev_, ino_)))
        return false;
    next_at_name_ = false;
    Younger y = fd_ >= 0 ? open_younger_plain(&next_fd_) : open_oldest_since(&next_fd_);
    switch (y) {
    case Younger::opened:
        next_arrivals_ = arrivals_ > 0 ? arrivals_ - 1 : -1;
        return true;
    case Younger::moving:
        look_at_name_ = true; // a rotation is renaming the files: look again
        return false;
    case Younger::none:
    case Younger::unreadable: // passed over already
        break;
    }
    if (fd_ >= 0) {
        next_arrivals_ = arrivals_ > 0 ? arrivals_ - 1 : -1;
        switch (open_unread(&next_fd_)) {
        case Younger::opened:
            return true;
        case Younger::moving:
            look_at_name_ = true;
            return false;
        case Younger::none:
        case Younger::unreadable:
            break;
        }
    }
    if (!regular_at_name(st))
        return false;
    next_fd_ = open_at_name();
    next_at_name_ = next_fd_ >= 0;
    return next_fd_ >= 0;
}

bool LogSource::same_known(const Known &a, const Known &b)
{
    bool born = (a.born_s == 0 && a.born_ns == 0) || (b.born_s == 0 && b.born_ns == 0) ||
                (a.born_s == b.born_s && a.born_ns == b.born_ns);
    return a.dev == b.dev && a.ino == b.ino && born;
}

// The identity of name in dirfd (flags as for statx; AT_EMPTY_PATH with ""
// for dirfd itself).
bool LogSource::known_of(int dirfd, const char *name, int flags, Known *k)
{
    struct statx sx;
    if (statx(dirfd, name, flags, STATX_INO | STATX_TYPE | STATX_BTIME, &sx) != 0 || !S_ISREG(sx.stx_mode))
        return false;
    k->dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    k->ino = static_cast<ino_t>(sx.stx_ino);
    bool born = (sx.stx_mask & STATX_BTIME) != 0;
    k->born_s = born ? sx.stx_btime.tv_sec : 0;
    k->born_ns = born ? sx.stx_btime.tv_nsec : 0;
    return true;
}

bool LogSource::passed(const Known &k) const
{
    for (const Known &p : passed_)
        if (same_known(p, k))
            return true;
    return false;
}

// Takes the rotated files up to the file read (at the name: all of them)
// as passed, or when it is at neither adds it to those passed before.
void LogSource::note_passed(bool at_name)
{
    Known self;
    if (mode_ != Follow::name || fd_ < 0 || !known_of(fd_, "", AT_EMPTY_PATH, &self))
        return;
    int d = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d < 0)
        return;
    std::vector<Known> ids;
    bool found = false;
    for (const std::string &name : rotated_names(dir_, base_, true)) {
        Known k;
        if (!known_of(d, name.c_str(), AT_SYMLINK_NOFOLLOW, &k))
            continue;
        ids.push_back(k);
        if (same_known(k, self)) {
            found = true;
            break;
        }
    }
    close(d);
    if (found || at_name) {
        passed_ = ids;
        passed_.push_back(self);
    } else if (!passed(self)) {
        passed_.push_back(self);
    }
}

// The file read has no name in the set left (removed beyond keep, say)
// and the file written after it was not found while it had one: the next
// is the oldest file of the set it has not passed, plain ones read, and
// compressed ones passed over with a line saying so. When more files came
// to the name since the file read was there than there are files after
// it, some were removed unread: a line says records may be missing.
Younger LogSource::open_unread(int *fd)
{
    Known self;
    if (!known_of(fd_, "", AT_EMPTY_PATH, &self))
        return Younger::none;
    int d = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d < 0)
        return Younger::none;
    if (inotify_ >= 0)
        read_events(); // every arrival up to now
    std::vector<std::pair<std::string, Known>> unread;
    for (const std::string &name : rotated_names(dir_, base_, true)) {
        Known k;
        if (!known_of(d, name.c_str(), AT_SYMLINK_NOFOLLOW, &k))
            continue;
        if (same_known(k, self)) {
            close(d); // it has a name in the set: not removed
            return Younger::none;
        }
        if (!passed(k))
            unread.emplace_back(name, k);
    }
    auto present = static_cast<long>(unread.size()) + 1; // and the file at the name
    if (arrivals_ < 0 || arrivals_ > present)
        (void)fprintf(stderr,
                      "vyrbinlog: %s: the file read was removed before the files written after it were found; "
                      "records in files removed meanwhile may be missing\n",
                      path_.c_str());
    arrivals_ = present; // said once
    Younger found = Younger::none;
    for (size_t i = 0; i < unread.size() && found == Younger::none; i++) {
        const std::string &name = unread[i].first;
        int f = openat(d, name.c_str(), kOpenByName | O_NOFOLLOW);
        Known k;
        if (f < 0 && errno != ENOENT && errno != ELOOP) {
            // Not to be read (its permissions, say): waiting would not help.
            passed_.push_back(unread[i].second);
            pass_unreadable(name, errno, FileId{unread[i].second.dev, unread[i].second.ino});
            continue;
        }
        if (f < 0 || !known_of(f, "", AT_EMPTY_PATH, &k) || !same_known(k, unread[i].second)) {
            if (f >= 0)
                close(f);
            found = Younger::moving;
            break;
        }
        uint8_t head[kPackingHead];
        ssize_t n = pread(f, head, sizeof head, 0);
        if (n >= 0 && packing_of(head, static_cast<size_t>(n)) == Packing::plain) {
            *fd = f;
            next_arrivals_ = present - static_cast<long>(i) - 1;
            found = Younger::opened;
            break;
        }
        close(f);
        passed_.push_back(k);
        (void)fprintf(stderr, "vyrbinlog: %s%s: compressed, which a follower does not read; passed over (records "
                              "in it may be missing)\n",
                      path_.substr(0, path_.size() - base_.size()).c_str(), name.c_str());
    }
    close(d);
    if (found == Younger::none)
        next_arrivals_ = 0;
    return found;
}

// Whether the file read may be left for the next one (see replaced()).
bool LogSource::may_leave()
{
    struct stat now;
    if (fd_ < 0 || fstat(fd_, &now) != 0 || now.st_nlink == 0)
        return true;
    if (static_cast<uint64_t>(now.st_size) != quiet_size_) {
        quiet_size_ = static_cast<uint64_t>(now.st_size);
        quiet_since_ = now_ms();
        return false;
    }
    if (now_ms() - quiet_since_ < settle_ms_)
        return false;
    struct stat next;
    struct stat at_name;
    if (fstat(next_fd_, &next) != 0 || next.st_size > 0)
        return true;
    return stat(path_.c_str(), &at_name) != 0 || !same_file(at_name, next.st_dev, next.st_ino);
}

// Whether st, what is at the name, is a regular file; if not, a line says
// it is passed over (once for each).
bool LogSource::regular_at_name(const struct stat &st)
{
    if (S_ISREG(st.st_mode))
        return true;
    if (!same_file(st, skipped_dev_, skipped_ino_))
        (void)fprintf(stderr, "vyrbinlog: %s: %s, not a regular file; passed over until one is at the name\n",
                      path_.c_str(), kind_of(st.st_mode));
    skipped_dev_ = st.st_dev;
    skipped_ino_ = st.st_ino;
    return false;
}

// The next rotated file, as open_younger_rotated finds it, that is not
// compressed: a follower reads plain files only, and passes over a
// compressed one with a line saying so (once for each file).
Younger LogSource::open_younger_plain(int *fd)
{
    dev_t dev = dev_;
    ino_t ino = ino_;
    for (;;) {
        std::string name;
        FileId id{};
        Younger y = open_younger_rotated(dir_, base_, dev, ino, true, fd, &name, &id);
        if (y == Younger::unreadable) {
            bool said = std::any_of(not_read_.begin(), not_read_.end(),
                                    [&id](const FileId &k) { return k.dev == id.dev && k.ino == id.ino; });
            if (!said && arrivals_ > 0)
                arrivals_--; // one of the files after the file read
            pass_unreadable(name, errno, id);
            dev = id.dev;
            ino = id.ino;
            continue;
        }
        uint8_t head[kPackingHead];
        ssize_t n = y == Younger::opened ? pread(*fd, head, sizeof head, 0) : 0;
        if (y != Younger::opened || n < 0 || packing_of(head, static_cast<size_t>(n)) == Packing::plain)
            return y;
        struct stat st;
        bool known = fstat(*fd, &st) == 0;
        close(*fd);
        *fd = -1;
        if (!known)
            return Younger::moving;
        if ((st.st_dev != packed_dev_ || st.st_ino != packed_ino_) && arrivals_ > 0)
            arrivals_--; // one of the files after the file read
        if (st.st_dev != packed_dev_ || st.st_ino != packed_ino_)
            (void)fprintf(stderr, "vyrbinlog: %s%s: compressed, which a follower does not read; passed over (records "
                                  "in it may be missing)\n",
                          path_.substr(0, path_.size() - base_.size()).c_str(), name.c_str());
        packed_dev_ = dev = st.st_dev;
        packed_ino_ = ino = st.st_ino;
    }
}

// The oldest rotated file made while the follower waited for the first
// file at the name, as open_oldest_rotated_since finds it, those that may
// not be read passed over with a line each.
Younger LogSource::open_oldest_since(int *fd)
{
    for (;;) {
        std::string name;
        FileId id{};
        Younger y = open_oldest_rotated_since(dir_, base_, before_, fd, &name, &id);
        if (y != Younger::unreadable)
            return y;
        pass_unreadable(name, errno, id);
        before_.push_back(id);
    }
}

// Passes over the rotated file name (in the log's directory), which could
// not be opened: said once for each file.
void LogSource::pass_unreadable(const std::string &name, int err, const FileId &id)
{
    for (const FileId &k : not_read_)
        if (k.dev == id.dev && k.ino == id.ino)
            return;
    not_read_.push_back(id);
    say_not_read(path_.substr(0, path_.size() - base_.size()) + name, err);
}

// The regular file at the name, when it is not the one read; -1 (errno 0
// when it is not regular, said on stderr) if not.
int LogSource::open_at_name()
{
    int fd = ::open(path_.c_str(), kOpenByName);
    if (fd < 0)
        return -1;
    struct stat st;
    bool ok = fstat(fd, &st) == 0 && (fd_ < 0 || !same_file(st, dev_, ino_));
    if (ok && regular_at_name(st))
        return fd;
    close(fd);
    errno = 0;
    return -1;
}

void LogSource::advance()
{
    if (fd_ > 0)
        close(fd_);
    fd_ = next_fd_;
    next_fd_ = -1;
    if (next_wd_ >= 0)
        (void)inotify_rm_watch(inotify_, next_wd_);
    next_wd_ = -1;
    look_at_name_ = true; // it may have been replaced again already
    arrivals_ = next_arrivals_;
    adopt_file(next_at_name_);
}

int LogSource::watch_left(int fd)
{
    return inotify_ >= 0 ? watch(fd, IN_MODIFY) : -1;
}

void LogSource::unwatch(int wd)
{
    if (inotify_ >= 0 && wd >= 0)
        (void)inotify_rm_watch(inotify_, wd);
}

// Takes fd_ as the file followed now: its identity, its size, its watch,
// and with -F the rotated files it comes after. at_name: it was found at
// the name, and the files coming there are counted from now.
void LogSource::adopt_file(bool at_name)
{
    struct stat here;
    struct stat named;
    // Found at the name, and still there: rotated since, it is taken as
    // one whose place in the set is not known.
    bool there = at_name && fstat(fd_, &here) == 0 && stat(path_.c_str(), &named) == 0 &&
                 same_file(named, here.st_dev, here.st_ino);
    if (at_name && !there)
        arrivals_ = -1;
    at_name = there;
    if (at_name && mode_ == Follow::name && inotify_ >= 0 && dir_wd_ >= 0) {
        read_events(); // its own arrival, and any before it
        arrivals_ = 0;
    } else if (at_name) {
        arrivals_ = -1;
    }
    note_passed(at_name);
    struct stat st;
    if (fstat(fd_, &st) == 0) {
        dev_ = st.st_dev;
        ino_ = st.st_ino;
        idle_from(static_cast<uint64_t>(st.st_size));
    }
    head_.clear();
    (void)head_changed(kHeadBytes);
    watch_file();
}

} // namespace vyrtool
