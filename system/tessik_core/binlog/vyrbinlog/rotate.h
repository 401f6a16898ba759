/*
 * vyrbinlog/rotate.h: rotation of the log file by size, header-only, built
 * from the four functions of <vyrbinlog.h> (no export of its own, libc only,
 * no heap: names are formatted into PATH_MAX stack buffers, about 16.5 KiB
 * of stack as -fstack-usage counts it on x86_64).
 *
 *   int vyrbinlog_rotate(const char *path, unsigned keep);
 *   int vyrbinlog_rotate_over(const char *path, uint64_t max_bytes, unsigned keep);
 *   int vyrbinlog_rotate_flags(const char *path, unsigned keep, unsigned flags);
 *   int vyrbinlog_rotate_over_flags(const char *path, uint64_t max_bytes,
 *                                   unsigned keep, unsigned flags);
 *
 * The first two are the last two with flags 0.
 *
 * vyrbinlog_rotate renames path.(keep-1) to path.keep, ..., path.1 to path.2
 * and path to path.1 (each rename replaces the name it moves onto, so the old
 * path.keep is removed), then selects a new, empty file at path with
 * vyrbinlog_setfile. Missing names are skipped (a gap closes over later
 * rotations); names beyond path.keep are never touched. A name held by
 * something that is not a regular file (a directory, a link, a FIFO) is
 * left in place and stepped over, said once on stderr: the files move to
 * the next usable name up and the one at the highest usable name is
 * dropped, so the cap holds whatever sits at the names (with none usable,
 * the file at path is dropped). A rotation makes
 * keep rename calls, so keep is meant to be small. A symbolic link at
 * path is refused (ELOOP below) and nothing is touched: renaming through it
 * would move and create files wherever it leads. With the flag
 * VYRBINLOG_ROTATE_FOLLOW the file it leads to is rotated in its own
 * directory instead and the link is left as it is, still naming the new
 * file. Returns:
 *    0  rotated;
 *   -1  errno EINVAL (path NULL or empty, keep 0), ENAMETOOLONG (path.keep
 *       does not fit in PATH_MAX, or its last component in NAME_MAX:
 *       refused on every call, under the cap too), ELOOP (a symbolic link at path, or
 *       with VYRBINLOG_ROTATE_FOLLOW more than 40 links), ETIMEDOUT
 *       (another rotation held the lock below for longer than
 *       VYRBINLOG_ROTATE_LOCK_WAIT_MS, 2000 unless defined before the
 *       #include), or the error of opening or locking path's directory, of
 *       reading a link, or of a rename. Nothing was renamed, except after a failed rename: renames
 *       go from the oldest name to the newest, so when moving path.i to
 *       path.(i+1) fails, path.(i+1) ... path.keep have moved up already,
 *       path.(i+1) is missing, path.i ... path.1 and path are in place, the
 *       oldest file is gone and the file at path is still selected;
 *   -2  (or -1 with EDEADLK) what vyrbinlog_setfile returned, errno from
 *       its open: all renames were made but the new file was not selected;
 *       the old file, now path.1, is still selected and nothing exists at
 *       path until a later call makes it: vyrbinlog_rotate_over, once that
 *       file has reached max_bytes, selects path again without renaming
 *       (result 2); vyrbinlog_rotate rotates once more.
 * In no case is a record lost: until a new file is selected, pushes go on
 * to the file that is selected, whatever its name has become.
 *
 * vyrbinlog_rotate_over rotates when the selected file has reached
 * max_bytes, as vyrbinlog_getfile reports its size. Returns 0 when it was
 * under the cap (or another caller had rotated it already), 1 when this
 * call rotated, 2 when the selected file was no longer the file at path
 * (another process rotated it) and this call selected path again without
 * renaming anything, or the negative results above (and -1 with the errno
 * of vyrbinlog_getfile, ENOENT, when no file is selected). A call that does
 * not rotate costs one vyrbinlog_getfile and takes no lock (it waits, as
 * pushes do, while another thread's rotation pauses the log); a rotation
 * costs the library's 200 ms replacement pause, during which pushes wait. With
 * max_bytes and keep, the files take at most about (keep + 1) * max_bytes
 * on disk, plus what arrives between the check and the rename.
 *
 * Concurrent callers, threads or processes: each call that may rename takes
 * flock(LOCK_EX) on the directory holding the file, through a descriptor of
 * its own (so threads of one process exclude each other too), and
 * vyrbinlog_rotate_over checks the selected file again under the lock. One
 * crossing of max_bytes therefore rotates once: the other callers find the
 * new file at path under the cap (0), or, in another process still writing
 * to the rotated file, select path again (2). Such a process writes to its
 * file under the file's new name until its own next call (a file that
 * vyrbinlog_rotate moved under the cap: until a call finds it at the cap),
 * so every process that logs to path should call vyrbinlog_rotate_over
 * regularly: records written to a file after it was dropped beyond keep are
 * lost with it. The lock is advisory and needs a local file system (NFS
 * may refuse flock on a directory opened read-only). A rotation holds it
 * for about the library's 200 ms pause; a child forked meanwhile that does
 * not exec keeps holding it until the child exits (the descriptor is
 * close-on-exec), and rotations meanwhile fail with ETIMEDOUT after the
 * wait above, while the records go on to the selected file. Calling from a
 * signal handler is not supported. Neither function acts on a thread's
 * cancellation: a cancel pending or arriving meanwhile takes effect at the
 * thread's next cancellation point after the call. A thread that ends
 * inside a call (pthread_exit from a signal handler) leaves the lock free:
 * the lock's descriptor is registered with a thread-specific key (one per
 * translation unit) whose destructor closes it as the thread ends; the
 * library recovers its own mutex and completes the replacement.
 *
 * The functions need POSIX.1-2008 declarations: in strict ISO C modes
 * (-std=c99), define _POSIX_C_SOURCE 200809L (or _DEFAULT_SOURCE) before the
 * first #include. Names beginning with vyrbinlog_rot_ are internal.
 */
#ifndef VYRBINLOG_ROTATE_H
#define VYRBINLOG_ROTATE_H

#include <vyrbinlog.h>

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#if !defined(O_CLOEXEC) || !defined(O_DIRECTORY)
#error "vyrbinlog/rotate.h needs POSIX.1-2008: define _POSIX_C_SOURCE 200809L before the first #include"
#endif

/* A non-negative count as size_t, without an old-style cast in C++. */
#ifdef __cplusplus
#define VYRBINLOG_ROT_SIZE(x) static_cast<size_t>(x)
#else
#define VYRBINLOG_ROT_SIZE(x) ((size_t)(x))
#endif

#ifdef __cplusplus
#define VYRBINLOG_ROT_U64(x) static_cast<uint64_t>(x)
#define VYRBINLOG_ROT_UCHAR(x) static_cast<unsigned char>(x)
#else
#define VYRBINLOG_ROT_U64(x) ((uint64_t)(x))
#define VYRBINLOG_ROT_UCHAR(x) ((unsigned char)(x))
#endif

/* How long a rotation waits for another one to let go of the lock, in ms:
 * a rotation holds it for about the library's 200 ms pause. */
#ifndef VYRBINLOG_ROTATE_LOCK_WAIT_MS
#define VYRBINLOG_ROTATE_LOCK_WAIT_MS 2000
#endif
#define VYRBINLOG_ROT_STEP_MS 10

/* Flag of vyrbinlog_rotate_flags and vyrbinlog_rotate_over_flags: a
 * symbolic link at path is followed and the file it leads to rotated. */
#define VYRBINLOG_ROTATE_FOLLOW 1u

/* Links followed to the file, as the kernel's own limit. */
#define VYRBINLOG_ROT_MAXLINKS 40

/* The one place a failure of the helpers' own sets errno. */
static inline int vyrbinlog_rot_fail(int err)
{
    errno = err;
    return -1;
}

/* path.n into buf (PATH_MAX bytes); n 0 is path itself. The caller checked
 * the length of the longest name first, so this cannot be cut. */
static inline void vyrbinlog_rot_name(char *buf, const char *path, unsigned n)
{
    if (n == 0)
        (void)snprintf(buf, PATH_MAX, "%s", path);
    else
        (void)snprintf(buf, PATH_MAX, "%s.%u", path, n);
}

/* Length of path's directory part: 0 for a bare name, 1 for "/x". */
static inline size_t vyrbinlog_rot_dirlen(const char *path)
{
    const char *slash = strrchr(path, '/');
    if (slash == NULL)
        return 0;
    return slash == path ? 1 : VYRBINLOG_ROT_SIZE(slash - path);
}

/* The longest name a directory entry may have. */
#ifdef NAME_MAX
#define VYRBINLOG_ROT_NAME_MAX NAME_MAX
#else
#define VYRBINLOG_ROT_NAME_MAX 255
#endif

/* The arguments: a path, keep 1 or more, room for path.keep in PATH_MAX
 * and for its last component in NAME_MAX (a base name too long for its
 * suffixes is refused on every call, not when the first rotation comes to
 * the long names). */
static inline int vyrbinlog_rot_check(const char *path, unsigned keep)
{
    char digits[16];
    const char *slash;
    size_t suffix;

    if (path == NULL || path[0] == '\0' || keep == 0)
        return vyrbinlog_rot_fail(EINVAL);
    suffix = VYRBINLOG_ROT_SIZE(snprintf(digits, sizeof digits, ".%u", keep));
    if (strlen(path) + suffix >= PATH_MAX)
        return vyrbinlog_rot_fail(ENAMETOOLONG);
    slash = strrchr(path, '/');
    if (strlen(slash == NULL ? path : slash + 1) + suffix > VYRBINLOG_ROT_NAME_MAX)
        return vyrbinlog_rot_fail(ENAMETOOLONG);
    return 0;
}

/* The target of the link at buf replaces buf; a relative target is taken
 * from buf's directory, as the kernel takes it. Returns 0 or -1 with errno. */
static inline int vyrbinlog_rot_follow(char *buf)
{
    char target[PATH_MAX];
    ssize_t n = readlink(buf, target, sizeof target);
    const char *slash = strrchr(buf, '/');
    size_t at = slash == NULL ? 0 : VYRBINLOG_ROT_SIZE(slash - buf) + 1;
    size_t tlen;

    if (n < 0)
        return -1;
    tlen = VYRBINLOG_ROT_SIZE(n);
    if (tlen >= sizeof target)
        return vyrbinlog_rot_fail(ENAMETOOLONG);
    if (target[0] == '/')
        at = 0;
    if (at + tlen >= PATH_MAX)
        return vyrbinlog_rot_fail(ENAMETOOLONG);
    memcpy(buf + at, target, tlen);
    buf[at + tlen] = '\0';
    return 0;
}

/* The file path leads to, into buf (PATH_MAX bytes): links at the last
 * component are followed so that rotation happens where the file lives and
 * a link keeps naming the current file. path was checked; the file's
 * own name is checked again. */
static inline int vyrbinlog_rot_resolve(char *buf, const char *path, unsigned keep)
{
    struct stat st;
    int links;

    memcpy(buf, path, strlen(path) + 1);
    for (links = 0; lstat(buf, &st) == 0 && S_ISLNK(st.st_mode); links++) {
        if (links == VYRBINLOG_ROT_MAXLINKS)
            return vyrbinlog_rot_fail(ELOOP);
        if (vyrbinlog_rot_follow(buf) != 0)
            return -1;
    }
    return vyrbinlog_rot_check(buf, keep);
}

/* The file to rotate, into file (PATH_MAX bytes): path itself, refused
 * with ELOOP when it is a symbolic link, or with VYRBINLOG_ROTATE_FOLLOW the
 * file the links lead to. */
static inline int vyrbinlog_rot_target(char *file, const char *path, unsigned keep, unsigned flags)
{
    struct stat st;

    if ((flags & VYRBINLOG_ROTATE_FOLLOW) != 0)
        return vyrbinlog_rot_resolve(file, path, keep);
    if (lstat(path, &st) == 0 && S_ISLNK(st.st_mode))
        return vyrbinlog_rot_fail(ELOOP);
    memcpy(file, path, strlen(path) + 1);
    return 0;
}

/* A thread that ends while it holds the lock (pthread_exit from a signal
 * handler, say) must not keep it: the descriptor is registered with a
 * thread-specific key whose destructor, run as the thread ends, closes it.
 * The key is made once in each translation unit that uses this header. */
#ifdef __cplusplus
#define VYRBINLOG_ROT_FD_AS_PTR(fd) reinterpret_cast<void *>(static_cast<intptr_t>(fd) + 1)
#define VYRBINLOG_ROT_PTR_AS_FD(p) static_cast<int>(reinterpret_cast<intptr_t>(p) - 1)
#else
#define VYRBINLOG_ROT_FD_AS_PTR(fd) ((void *)((intptr_t)(fd) + 1))
#define VYRBINLOG_ROT_PTR_AS_FD(p) ((int)((intptr_t)(p)-1))
#endif

static inline void vyrbinlog_rot_thread_ends(void *held)
{
    (void)close(VYRBINLOG_ROT_PTR_AS_FD(held));
}

static inline pthread_key_t *vyrbinlog_rot_key(void)
{
    static pthread_key_t key;
    return &key;
}

static inline int *vyrbinlog_rot_key_ok(void)
{
    static int ok;
    return &ok;
}

static inline void vyrbinlog_rot_make_key(void)
{
    *vyrbinlog_rot_key_ok() = pthread_key_create(vyrbinlog_rot_key(), vyrbinlog_rot_thread_ends) == 0;
}

/* Registers fd as this thread's to close if it ends, or, with -1, nothing.
 * Without a key (PTHREAD_KEYS_MAX reached) nothing is registered: rotation
 * works, only a thread ended inside it then keeps the lock. */
static inline void vyrbinlog_rot_hold(int fd)
{
    static pthread_once_t once = PTHREAD_ONCE_INIT;
    (void)pthread_once(&once, vyrbinlog_rot_make_key);
    if (*vyrbinlog_rot_key_ok())
        (void)pthread_setspecific(*vyrbinlog_rot_key(), fd < 0 ? NULL : VYRBINLOG_ROT_FD_AS_PTR(fd));
}

/* An exclusive flock on the directory holding path: the descriptor, or -1
 * with errno. Each call opens its own descriptor, as flock excludes open
 * file descriptions, not processes; close-on-exec so that a program started
 * meanwhile does not keep the lock, and registered with the thread so that
 * a thread ending with it closes it. A child forked meanwhile that does not
 * exec does keep it, until it exits: hence a bounded wait, in steps, rather
 * than a blocking flock that would stop every later rotation for good. */
static inline int vyrbinlog_rot_lock(const char *path)
{
    char dir[PATH_MAX];
    size_t len = vyrbinlog_rot_dirlen(path);
    struct timespec step = {0, VYRBINLOG_ROT_STEP_MS * 1000000L};
    long waited;
    int fd;

    if (len == 0)
        memcpy(dir, ".", 2);
    else {
        memcpy(dir, path, len);
        dir[len] = '\0';
    }
    fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    vyrbinlog_rot_hold(fd);
    for (waited = 0; flock(fd, LOCK_EX | LOCK_NB) != 0; waited += VYRBINLOG_ROT_STEP_MS) {
        int err = errno;
        if (err == EWOULDBLOCK && waited >= VYRBINLOG_ROTATE_LOCK_WAIT_MS)
            err = ETIMEDOUT;
        if (err != EWOULDBLOCK && err != EINTR) {
            vyrbinlog_rot_hold(-1);
            close(fd);
            return vyrbinlog_rot_fail(err);
        }
        (void)nanosleep(&step, NULL);
    }
    return fd;
}

/* Releases the lock, then forgets and closes the descriptor (a thread that
 * ends in between leaves at most the descriptor open, never the lock
 * held, and never closes a number reused meanwhile); errno is kept for
 * the caller. */
static inline int vyrbinlog_rot_unlock(int fd, int rc)
{
    int err = errno;
    (void)flock(fd, LOCK_UN);
    vyrbinlog_rot_hold(-1);
    close(fd);
    errno = err;
    return rc;
}

/* Says once on stderr that what is at name (st) is not a regular file and
 * is stepped over. Once per object: the last eight reported are remembered
 * (per translation unit); the renames never move such an object, so the
 * same ones come back at every rotation. Control bytes are escaped. */
static inline void vyrbinlog_rot_report(const char *name, const struct stat *st)
{
    static uint64_t seen_dev[8];
    static uint64_t seen_ino[8];
    static uint64_t seen_ctime[8];
    static unsigned next;
    char line[2 * PATH_MAX];
    size_t at = 0;
    const char *p;
    unsigned i;
    uint64_t dev = VYRBINLOG_ROT_U64(st->st_dev);
    uint64_t ino = VYRBINLOG_ROT_U64(st->st_ino);
    /* With the change time, so that a new object given a removed one's
     * inode number is reported too. */
    uint64_t ctime = VYRBINLOG_ROT_U64(st->st_ctim.tv_sec) * 1000000000u + VYRBINLOG_ROT_U64(st->st_ctim.tv_nsec);

    /* Callers hold the directory's lock; the atomics only keep race
     * checkers, which do not know flock, informed. */
    for (i = 0; i < 8; i++)
        if (__atomic_load_n(&seen_dev[i], __ATOMIC_RELAXED) == dev &&
            __atomic_load_n(&seen_ino[i], __ATOMIC_RELAXED) == ino &&
            __atomic_load_n(&seen_ctime[i], __ATOMIC_RELAXED) == ctime)
            return;
    i = __atomic_fetch_add(&next, 1u, __ATOMIC_RELAXED) % 8;
    __atomic_store_n(&seen_dev[i], dev, __ATOMIC_RELAXED);
    __atomic_store_n(&seen_ino[i], ino, __ATOMIC_RELAXED);
    __atomic_store_n(&seen_ctime[i], ctime, __ATOMIC_RELAXED);
    for (p = name; *p != '\0' && at + 5 < sizeof line; p++) {
        unsigned char c = VYRBINLOG_ROT_UCHAR(*p);
        if (c < 0x20 || c == 0x7f || c == '\\')
            at += VYRBINLOG_ROT_SIZE(snprintf(line + at, sizeof line - at, "\\x%02x", c));
        else
            line[at++] = *p;
    }
    line[at] = '\0';
    (void)fprintf(stderr, "vyrbinlog rotation: '%s' is not a regular file: left in place and stepped over\n", line);
}

/* Whether rotated name n of file takes part in the renames: missing, or a
 * regular file. Anything else (a directory, a link, a FIFO...) stays where
 * it is: renaming onto it fails for good (a directory) or would move
 * something that is not the log's. */
static inline int vyrbinlog_rot_usable(const char *file, unsigned n)
{
    char name[PATH_MAX];
    struct stat st;

    vyrbinlog_rot_name(name, file, n);
    if (lstat(name, &st) != 0 || S_ISREG(st.st_mode))
        return 1;
    vyrbinlog_rot_report(name, &st);
    return 0;
}

/* The renames and the new file, under the lock; file is resolved. Renames
 * go oldest first so that every file keeps a name at every moment. Names
 * held by something that is not a regular file are stepped over: each file
 * moves to the next usable name up, the one at the highest usable name is
 * dropped, so the files never outnumber keep + 1 whatever sits among them
 * (with no usable name at all, the file at path is dropped). */
static inline int vyrbinlog_rot_shift(const char *file, unsigned keep)
{
    char from[PATH_MAX];
    char to[PATH_MAX];
    unsigned n;
    unsigned up;
    struct stat st;

    /* Checked before the lock too; a link put there since is refused. */
    if (lstat(file, &st) == 0 && S_ISLNK(st.st_mode))
        return vyrbinlog_rot_fail(ELOOP);
    for (up = keep; up > 0 && !vyrbinlog_rot_usable(file, up); up--) {
    }
    if (up == 0 && unlink(file) != 0 && errno != ENOENT)
        return -1;
    while (up > 0) {
        for (n = up - 1; n > 0 && !vyrbinlog_rot_usable(file, n); n--) {
        }
        vyrbinlog_rot_name(from, file, n);
        vyrbinlog_rot_name(to, file, up);
        if (rename(from, to) != 0 && errno != ENOENT)
            return -1;
        up = n;
    }
    return vyrbinlog_setfile(file);
}

/* Whether the selected file, named sel by the kernel, is the file at file
 * (same device and inode). A selected file that has no name any more, or no
 * file at path, is not the same. */
static inline int vyrbinlog_rot_same(const char *sel, const char *file)
{
    struct stat a;
    struct stat b;

    if (stat(sel, &a) != 0 || stat(file, &b) != 0)
        return 0;
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

/* The selected file's name (terminated) and size, or -1 with errno. */
static inline int vyrbinlog_rot_selected(char *sel, uint64_t *size)
{
    if (vyrbinlog_getfile(sel, PATH_MAX - 1, size) != 0)
        return -1;
    sel[PATH_MAX - 1] = '\0';
    return 0;
}

/* Under the lock: another caller may have rotated since the unlocked check
 * (this process's thread: path is new and under the cap; another process:
 * the selected file is no longer at path). */
static inline int vyrbinlog_rot_recheck(const char *file, uint64_t max_bytes, unsigned keep)
{
    char sel[PATH_MAX];
    uint64_t size = 0;
    int rc;

    if (vyrbinlog_rot_selected(sel, &size) != 0)
        return -1;
    if (!vyrbinlog_rot_same(sel, file)) {
        rc = vyrbinlog_setfile(file);
        return rc == 0 ? 2 : rc;
    }
    if (size < max_bytes)
        return 0;
    rc = vyrbinlog_rot_shift(file, keep);
    return rc == 0 ? 1 : rc;
}

/* The lock, then the renames (or, given max_bytes, the check again and the
 * renames), then the unlock, with cancellation off: opening the directory,
 * waiting for the lock and closing the descriptor are cancellation points,
 * and a thread cancelled there would keep the descriptor, and so the lock,
 * until the process ends. */
static inline int vyrbinlog_rot_locked(const char *file, unsigned keep, const uint64_t *max_bytes)
{
    int state;
    int unused;
    int fd;
    int rc = -1;

    (void)pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &state);
    fd = vyrbinlog_rot_lock(file);
    if (fd >= 0)
        rc = vyrbinlog_rot_unlock(fd, max_bytes == NULL ? vyrbinlog_rot_shift(file, keep)
                                                         : vyrbinlog_rot_recheck(file, *max_bytes, keep));
    (void)pthread_setcancelstate(state, &unused);
    return rc;
}

static inline int vyrbinlog_rotate_flags(const char *path, unsigned keep, unsigned flags)
{
    char file[PATH_MAX];

    if (vyrbinlog_rot_check(path, keep) != 0 || vyrbinlog_rot_target(file, path, keep, flags) != 0)
        return -1;
    return vyrbinlog_rot_locked(file, keep, NULL);
}

static inline int vyrbinlog_rotate_over_flags(const char *path, uint64_t max_bytes, unsigned keep, unsigned flags)
{
    char file[PATH_MAX];
    uint64_t size = 0;

    if (vyrbinlog_rot_check(path, keep) != 0)
        return -1;
    /* The common case, under the cap: one getfile, no lock. The name is
     * not needed here, so none is copied. */
    if (vyrbinlog_getfile(file, 0, &size) != 0)
        return -1;
    if (size < max_bytes)
        return 0;
    if (vyrbinlog_rot_target(file, path, keep, flags) != 0)
        return -1;
    return vyrbinlog_rot_locked(file, keep, &max_bytes);
}

static inline int vyrbinlog_rotate(const char *path, unsigned keep)
{
    return vyrbinlog_rotate_flags(path, keep, 0);
}

static inline int vyrbinlog_rotate_over(const char *path, uint64_t max_bytes, unsigned keep)
{
    return vyrbinlog_rotate_over_flags(path, max_bytes, keep, 0);
}

#endif
