/*
 * vyrbinlog/rotate.h: rotation of the log file by size, header-only, built
 * from the four functions of <vyrbinlog.h> (no export of its own, libc only,
 * no heap: names are formatted into PATH_MAX stack buffers, about 21 KiB
 * of stack at -O2 as -fstack-usage counts it on x86_64).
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
 *   -2  (or -1 with EDEADLK) the new file could not be made (errno from
 *       its open) or selected (what vyrbinlog_setfile returned): all renames
 *       were made but the new file was not selected; the old file, now
 *       path.1, is still selected and path is missing (or empty) until a
 *       later call makes it: vyrbinlog_rotate_over, once that file has
 *       reached max_bytes, selects path again without renaming (result 2);
 *       vyrbinlog_rotate rotates once more.
 * In no case is a record lost: until a new file is selected, pushes go on
 * to the file that is selected, whatever its name has become.
 *
 * vyrbinlog_rotate_over rotates when the selected file has reached
 * max_bytes. Returns 0 when it was under the cap (or another thread of the
 * process had rotated it already), 1 when this call rotated, 2 when the
 * selected file was no longer the file at path (another process rotated
 * it) and this call selected path again without renaming anything, or the
 * negative results above (and -1 with ENOENT when no file is selected).
 *
 * The size: a call that does not rotate costs one fstat and takes no lock.
 * Each calling thread keeps a descriptor of its own of the selected file
 * (its mark, below), opened by the name vyrbinlog_getfile gives (or, where
 * there is no /proc for it to name the file by, path, when the process
 * holds a descriptor of that file open for appending) and checked by
 * device and inode; later calls fstat it, and look again (a getfile and a
 * stat of path) once it is at the cap, once this translation unit has
 * selected a file since, when the path is another one, and at least every
 * VYRBINLOG_ROTATE_LOOK_MS (1000 unless defined before the #include): a
 * file that the application selects itself for the same path, or that
 * these functions included in another translation unit select, is seen
 * within that time. A rotation costs the library's 200 ms replacement
 * pause, during which pushes wait. With max_bytes and keep, the files take
 * at most about (keep + 1) * max_bytes on disk, plus what arrives between
 * the check and the rename.
 *
 * Concurrent callers, threads or processes: each call that may rename takes
 * flock(LOCK_EX) on the directory holding the file, through a descriptor of
 * its own (so threads of one process exclude each other too), and
 * vyrbinlog_rotate_over looks at the selected file again under the lock.
 * The lock covers the renames and the new file's creation only: the new
 * file is selected, with its 200 ms pause, after the lock is let go, and a
 * process that finds the selected file moved away selects path again
 * without taking the lock at all, so no call waits for another's pause.
 * One crossing of max_bytes therefore rotates once: the other callers find
 * the new file at path under the cap, or its selection under way in this
 * process (0), or, in another process still writing to the rotated file,
 * select path again (2). Such a process writes to its file under the
 * file's new name until its own next call (a file that vyrbinlog_rotate
 * moved under the cap: until a call finds it at the cap). Each thread
 * that calls vyrbinlog_rotate_over holds a shared flock on its mark, its
 * own descriptor of the selected file (taken when a call looks at it;
 * moved when a call finds another file selected, which getfile names only
 * once the library has closed the old one; gone when the thread or the
 * process ends), and vyrbinlog_rotate_over puts off a rotation that would
 * drop a file still held (result 0; a later call rotates once the holders
 * have moved on, about the 200 ms pause after they saw the rotation),
 * unless nothing was written to that file for
 * VYRBINLOG_ROTATE_LOCK_WAIT_MS: so no record goes into a file after it
 * was dropped beyond keep, and a file that fills faster than that goes
 * over the cap by what arrives meanwhile. vyrbinlog_rotate does not wait.
 * A process that logs to path without calling vyrbinlog_rotate_over holds
 * nothing: every process that logs to path should call it after its
 * pushes. The lock is advisory and needs a local file system (NFS may refuse
 * flock on a directory opened read-only). A child forked while a rotation
 * holds it that does not exec keeps holding it until the child exits (the
 * descriptor is close-on-exec), and rotations meanwhile fail with ETIMEDOUT
 * after the wait above, while the records go on to the selected file.
 * Calling from a signal handler is not supported. Neither function acts on
 * a thread's cancellation: a cancel pending or arriving meanwhile takes
 * effect at the thread's next cancellation point after the call. A thread
 * that ends inside a call (pthread_exit from a signal handler) leaves the
 * lock free: the lock's descriptor and the mark are registered with a
 * thread-specific key (one per translation unit) whose destructor closes
 * them as the thread ends; the library recovers its own mutex and
 * completes the replacement.
 *
 * The marks are each thread's own: no thread locks, closes or keeps a
 * descriptor number another thread may be closing or reusing, so a lock
 * cannot land on an unrelated file and a number cannot be taken for the
 * library's (without /proc, a look fstats each number to tell whether the
 * process holds the file at path for appending, and keeps nothing of what
 * it saw). What holds a mark longer than its file is selected: a thread
 * that stops calling vyrbinlog_rotate_over keeps its mark on the file it
 * last saw until it calls again or ends; a child forked meanwhile keeps
 * the marks of every thread of its parent (they are close-on-exec) until
 * it exits; a thread ended without its destructors (a raw exit system
 * call, or no key left: PTHREAD_KEYS_MAX) keeps its mark until the
 * process ends. A rotation that would drop such a file waits only until
 * nothing was written to it for VYRBINLOG_ROTATE_LOCK_WAIT_MS, as above.
 * A signal's handler that ends the thread between the open of a new mark
 * and the store of its number leaves that one descriptor open.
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
#define VYRBINLOG_ROT_LL(x) static_cast<long long>(x)
#else
#define VYRBINLOG_ROT_U64(x) ((uint64_t)(x))
#define VYRBINLOG_ROT_UCHAR(x) ((unsigned char)(x))
#define VYRBINLOG_ROT_LL(x) ((long long)(x))
#endif

/* How long a rotation waits for another one to let go of the lock, in ms:
 * a rotation holds it only for its renames and the new file's creation
 * (the new file is selected after the lock is released), so a wait this
 * long means a holder that is stuck or a forked child that kept it. */
#ifndef VYRBINLOG_ROTATE_LOCK_WAIT_MS
#define VYRBINLOG_ROTATE_LOCK_WAIT_MS 2000
#endif
#define VYRBINLOG_ROT_STEP_MS 1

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

/* What each thread holds: the directory's descriptor while its rotation
 * holds the lock, and its own descriptor of the selected file as it last
 * saw it (the mark, below), with what it knew then. Each thread's are its
 * own: no other thread ever uses, closes or replaces them, so a number is
 * never looked at while another thread may be closing it or reusing it
 * for another file. A thread that ends (pthread_exit from a signal handler,
 * say) must not keep them: the state is registered with a thread-specific
 * key whose destructor, run as the thread ends, closes them. The key is
 * made once in each translation unit that uses this header. */
struct vyrbinlog_rot_thread {
    int lock_fd;         /* the directory's, while this thread holds the lock */
    int mark_fd;         /* the selected file's, with a shared flock on it */
    int spare_fd;        /* a mark being taken */
    int registered;      /* the key's value is set */
    unsigned gen;        /* the selections counted when the mark was taken */
    uint64_t look_ms;    /* CLOCK_MONOTONIC ms: when a call looks further anyway */
    uint64_t path_id;    /* the path the last look found the mark's file at */
};

#ifdef __cplusplus
#define VYRBINLOG_ROT_AS_THREAD(p) static_cast<struct vyrbinlog_rot_thread *>(p)
#else
#define VYRBINLOG_ROT_AS_THREAD(p) ((struct vyrbinlog_rot_thread *)(p))
#endif

static inline struct vyrbinlog_rot_thread *vyrbinlog_rot_self(void)
{
    static __thread struct vyrbinlog_rot_thread self = {-1, -1, -1, 0, 0, 0, 0};
    return &self;
}

static inline void vyrbinlog_rot_thread_ends(void *state)
{
    struct vyrbinlog_rot_thread *t = VYRBINLOG_ROT_AS_THREAD(state);
    if (t->lock_fd >= 0)
        (void)close(t->lock_fd);
    if (t->mark_fd >= 0)
        (void)close(t->mark_fd);
    if (t->spare_fd >= 0 && t->spare_fd != t->mark_fd)
        (void)close(t->spare_fd);
    t->lock_fd = t->mark_fd = t->spare_fd = -1;
    t->registered = 0;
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

/* Registers this thread's state to be closed if the thread ends. Without a
 * key (PTHREAD_KEYS_MAX reached) nothing is registered: rotation works,
 * only a thread that ends keeps its descriptors (and inside a rotation the
 * lock) until the process ends. */
static inline void vyrbinlog_rot_register(struct vyrbinlog_rot_thread *t)
{
    static pthread_once_t once = PTHREAD_ONCE_INIT;
    if (t->registered)
        return;
    (void)pthread_once(&once, vyrbinlog_rot_make_key);
    if (*vyrbinlog_rot_key_ok() && pthread_setspecific(*vyrbinlog_rot_key(), t) == 0)
        t->registered = 1;
}

/* Sets fd as the lock this thread holds (-1: none). */
static inline void vyrbinlog_rot_hold(int fd)
{
    struct vyrbinlog_rot_thread *t = vyrbinlog_rot_self();
    t->lock_fd = fd;
    if (fd >= 0)
        vyrbinlog_rot_register(t);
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
    char line[PATH_MAX];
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

/* Results of the locked part beyond those of the calls. */
#define VYRBINLOG_ROT_MOVED 3    /* the selected file is no longer at file */
#define VYRBINLOG_ROT_DEFERRED 4 /* the file to drop is still selected somewhere */

/* Whether some process still has the file at name selected: each process
 * that calls vyrbinlog_rotate_over holds a shared flock on the library's
 * descriptor of its selected file (taken when it looks, released by the
 * library's close when it selects another file, or when it ends), so an
 * exclusive one cannot be had. A file not written to for
 * VYRBINLOG_ROTATE_LOCK_WAIT_MS does not count: its holder is idle (or
 * stopped) and would keep the log over its cap for good. */
static inline int vyrbinlog_rot_in_use(const char *name)
{
    struct stat st;
    struct timespec now;
    int fd = open(name, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    int busy;

    if (fd < 0)
        return 0;
    busy = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    if (busy && fstat(fd, &st) == 0 && clock_gettime(CLOCK_REALTIME, &now) == 0) {
        long long idle_ms = VYRBINLOG_ROT_LL(now.tv_sec - st.st_mtim.tv_sec) * 1000 +
                            VYRBINLOG_ROT_LL(now.tv_nsec - st.st_mtim.tv_nsec) / 1000000;
        busy = idle_ms < VYRBINLOG_ROTATE_LOCK_WAIT_MS;
    }
    (void)close(fd);
    return busy;
}

/* The renames and the new file, under the lock; file is resolved. Renames
 * go oldest first so that every file keeps a name at every moment. Names
 * held by something that is not a regular file are stepped over: each file
 * moves to the next usable name up, the one at the highest usable name is
 * dropped, so the files never outnumber keep + 1 whatever sits among them
 * (with no usable name at all, the file at path is dropped). */
static inline int vyrbinlog_rot_shift(const char *file, unsigned keep, int may_defer)
{
    char from[PATH_MAX];
    char to[PATH_MAX];
    unsigned n;
    unsigned up;
    int fd;
    struct stat st;

    /* Checked before the lock too; a link put there since is refused. */
    if (lstat(file, &st) == 0 && S_ISLNK(st.st_mode))
        return vyrbinlog_rot_fail(ELOOP);
    for (up = keep; up > 0 && !vyrbinlog_rot_usable(file, up); up--) {
    }
    /* The file about to be dropped may still take records from a process
     * that has not seen the rotations since it selected it: those would be
     * lost with it, so the rotation waits for a later call. */
    if (up > 0 && may_defer) {
        vyrbinlog_rot_name(to, file, up);
        if (vyrbinlog_rot_in_use(to))
            return VYRBINLOG_ROT_DEFERRED;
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
    /* The new file is made here, under the lock, so that path is missing
     * only between the last rename and this open; it is selected once the
     * lock is let go. Its mode is the library's, 0644 less the umask. */
    fd = open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NONBLOCK, 0644);
    if (fd < 0)
        return -2;
    (void)close(fd);
    return 0;
}

/* Selections this translation unit made: a thread whose mark was taken at
 * another count looks further at its next call. */
static inline unsigned *vyrbinlog_rot_gen(void)
{
    static unsigned gen;
    return &gen;
}

static inline void vyrbinlog_rot_selected(void)
{
    (void)__atomic_fetch_add(vyrbinlog_rot_gen(), 1u, __ATOMIC_RELAXED);
}

static inline uint64_t vyrbinlog_rot_now_ms(void)
{
    struct timespec ts;
    (void)clock_gettime(CLOCK_MONOTONIC, &ts);
    return VYRBINLOG_ROT_U64(ts.tv_sec) * 1000u + VYRBINLOG_ROT_U64(ts.tv_nsec) / 1000000u;
}

/* The clock of the marks' expiry: coarse where there is one (a few ms
 * steps, a fraction of the cost). */
static inline uint64_t vyrbinlog_rot_mark_ms(void)
{
#ifdef CLOCK_MONOTONIC_COARSE
    struct timespec ts;
    (void)clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return VYRBINLOG_ROT_U64(ts.tv_sec) * 1000u + VYRBINLOG_ROT_U64(ts.tv_nsec) / 1000000u;
#else
    return vyrbinlog_rot_now_ms();
#endif
}

/* How long a thread's mark is trusted without looking further, in ms: a
 * file selected outside this translation unit's calls (vyrbinlog_setfile
 * called by the application, or these functions included in another
 * translation unit) is seen within this time. */
#ifndef VYRBINLOG_ROTATE_LOOK_MS
#define VYRBINLOG_ROTATE_LOOK_MS 1000
#endif

static inline int vyrbinlog_rot_same(const struct stat *a, const struct stat *b)
{
    return a->st_dev == b->st_dev && a->st_ino == b->st_ino;
}

/* The mark: this thread's own descriptor of the selected file, found by
 * name and checked by device and inode, with a shared flock on it that
 * says to rotations in every process that the file is still written to
 * (vyrbinlog_rot_in_use). A flock belongs to the open file description,
 * which no one else has: it stays on that file whatever happens to
 * descriptor numbers meanwhile, and goes when this thread moves its mark
 * to the next file it finds selected (by vyrbinlog_getfile, which names
 * the next file only once the library has closed the old one), when the
 * thread ends, or when the process ends. The file at name must be want
 * (found by a stat just before): 1 marked (or marked already), 0 the name
 * holds another file now, -1 it could not be opened (nothing marked; the
 * mark held before stays). Regular files only: a FIFO opened for reading
 * would take the log's bytes. Cancellation is off meanwhile: a thread
 * cancelled in the open or the close would leak a descriptor. */
static inline int vyrbinlog_rot_mark(const char *name, const struct stat *want, unsigned gen)
{
    struct vyrbinlog_rot_thread *t = vyrbinlog_rot_self();
    struct stat st;
    int state;
    int unused;
    int tries;
    int rc = -1;

    if (!S_ISREG(want->st_mode))
        return -1;
    if (t->mark_fd >= 0 && fstat(t->mark_fd, &st) == 0 && vyrbinlog_rot_same(&st, want)) {
        t->gen = gen;
        t->look_ms = vyrbinlog_rot_mark_ms() + VYRBINLOG_ROTATE_LOOK_MS;
        return 1;
    }
    (void)pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &state);
    vyrbinlog_rot_register(t);
    t->spare_fd = open(name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (t->spare_fd < 0 && errno == EACCES) /* a log its writer may not read */
        t->spare_fd = open(name, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (t->spare_fd >= 0) {
        rc = fstat(t->spare_fd, &st) == 0 && vyrbinlog_rot_same(&st, want);
        /* A rotation's probe holds an exclusive lock for an instant. */
        for (tries = 0; rc == 1 && flock(t->spare_fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK && tries < 10;
             tries++) {
            struct timespec step = {0, 100000L};
            (void)nanosleep(&step, NULL);
        }
        if (rc == 1) {
            int old = t->mark_fd;
            t->mark_fd = t->spare_fd;
            t->spare_fd = -1;
            t->gen = gen;
            t->look_ms = vyrbinlog_rot_mark_ms() + VYRBINLOG_ROTATE_LOOK_MS;
            if (old >= 0)
                (void)close(old);
        } else {
            int spare = t->spare_fd;
            t->spare_fd = -1;
            (void)close(spare);
        }
    }
    (void)pthread_setcancelstate(state, &unused);
    return rc;
}

/* A path as a number (FNV-1a), never 0: a call for another path than the
 * last look's (the application selected another file itself) looks
 * further. */
static inline uint64_t vyrbinlog_rot_path_id(const char *path)
{
    uint64_t h = 14695981039346656037u;
    for (; *path != '\0'; path++)
        h = (h ^ VYRBINLOG_ROT_UCHAR(*path)) * 1099511628211u;
    return h | 1u;
}

/* 1 when the selected file is known to be under max_bytes, 0 when the
 * call must look further: this thread's mark, found at this path, taken
 * since the last selection this translation unit made and not longer ago
 * than VYRBINLOG_ROTATE_LOOK_MS, and one fstat of it. */
static inline int vyrbinlog_rot_quick(uint64_t max_bytes, uint64_t path_id)
{
    const struct vyrbinlog_rot_thread *t = vyrbinlog_rot_self();
    struct stat st;

    if (t->mark_fd < 0 || t->path_id != path_id || t->gen != __atomic_load_n(vyrbinlog_rot_gen(), __ATOMIC_RELAXED) ||
        vyrbinlog_rot_mark_ms() >= t->look_ms || fstat(t->mark_fd, &st) != 0)
        return 0;
    return VYRBINLOG_ROT_U64(st.st_size) < max_bytes;
}

/* Whether the process holds a descriptor of the file want open for
 * appending, write only, as the library opens it: where there is no /proc
 * for vyrbinlog_getfile to name the selected file by, the one way left to
 * tell that the file at path is selected. It looks at each number (the
 * library keeps its own at 512 or below) and only looks: a number found
 * may be closed or reused by another thread the next moment, so nothing is
 * kept of it and nothing is done with it. */
static inline int vyrbinlog_rot_holds_appending(const struct stat *want)
{
    struct stat st;
    int fd;
    int fl;

    for (fd = 1023; fd >= 0; fd--) {
        if (fstat(fd, &st) != 0 || !vyrbinlog_rot_same(&st, want))
            continue;
        fl = fcntl(fd, F_GETFL);
        if (fl >= 0 && (fl & O_APPEND) != 0 && (fl & O_ACCMODE) == O_WRONLY)
            return 1;
    }
    return 0;
}

/* Whether the selected file is the file at file, as far as the four
 * functions tell: 1 it is (its size in *size, and this thread's mark on
 * it for the quick check), 0 it is another file or no file is at file, -1
 * with ENOENT no file is selected. vyrbinlog_getfile names the selected
 * file through /proc; without /proc it still gives the size, and the file
 * at file is the selected one when the process holds a descriptor of it
 * open for appending. */
static inline int vyrbinlog_rot_look(const char *file, uint64_t *size)
{
    const struct vyrbinlog_rot_thread *t = vyrbinlog_rot_self();
    unsigned gen = __atomic_load_n(vyrbinlog_rot_gen(), __ATOMIC_RELAXED);
    char sel[PATH_MAX];
    struct stat at;
    struct stat st;
    int named;

    *size = 0;
    /* The mark, still trusted, and still the file at path. */
    if (t->mark_fd >= 0 && t->gen == gen && vyrbinlog_rot_mark_ms() < t->look_ms && fstat(t->mark_fd, &st) == 0 &&
        stat(file, &at) == 0 && vyrbinlog_rot_same(&st, &at)) {
        *size = VYRBINLOG_ROT_U64(st.st_size);
        return 1;
    }
    named = vyrbinlog_getfile(sel, PATH_MAX - 1, size) == 0;
    if (stat(file, &at) != 0) {
        if (named || *size > 0)
            return 0;
        return vyrbinlog_rot_fail(ENOENT);
    }
    if (named) {
        sel[PATH_MAX - 1] = '\0';
        if (stat(sel, &st) != 0)
            return 0;
        if (!vyrbinlog_rot_same(&st, &at)) {
            /* Moved away, but still written to until it is selected
             * again: marked, so that no rotation drops it meanwhile. */
            (void)vyrbinlog_rot_mark(sel, &st, gen);
            return 0;
        }
        /* The file at path, unless it was replaced since the stat. */
        return vyrbinlog_rot_mark(file, &at, gen) == 0 ? 0 : 1;
    }
    if (vyrbinlog_rot_holds_appending(&at)) {
        if (vyrbinlog_rot_mark(file, &at, gen) == 0)
            return 0;
        *size = VYRBINLOG_ROT_U64(at.st_size);
        return 1;
    }
    if (*size > 0)
        return 0;
    return vyrbinlog_rot_fail(ENOENT);
}

/* A rotation or selection of this translation unit's under way: until when
 * (CLOCK_MONOTONIC ms) it counts, 0 for none. It is set under the lock
 * before the renames, so a thread that then finds the selected file moved
 * away leaves the selection to the rotating thread instead of pausing the
 * log a second time; a thread that selects path again after another
 * process's rotation claims it the same way. A thread that ended before
 * selecting leaves it to others once the time is up. */
static inline uint64_t *vyrbinlog_rot_pending(void)
{
    static uint64_t until;
    return &until;
}


static inline void vyrbinlog_rot_set_pending(int on)
{
    __atomic_store_n(vyrbinlog_rot_pending(), on ? vyrbinlog_rot_now_ms() + 1000u : 0, __ATOMIC_RELAXED);
}

static inline int vyrbinlog_rot_is_pending(void)
{
    return __atomic_load_n(vyrbinlog_rot_pending(), __ATOMIC_RELAXED) > vyrbinlog_rot_now_ms();
}

/* Claims the selection for this thread: 1 claimed, 0 another thread of
 * this translation unit is rotating or selecting. */
static inline int vyrbinlog_rot_claim(void)
{
    uint64_t now = vyrbinlog_rot_now_ms();
    uint64_t until = __atomic_load_n(vyrbinlog_rot_pending(), __ATOMIC_RELAXED);

    return until <= now && __atomic_compare_exchange_n(vyrbinlog_rot_pending(), &until, now + 1000u, 0,
                                                       __ATOMIC_RELAXED, __ATOMIC_RELAXED);
}

/* Selects file again: another process rotated it. Result 2, or 0 when
 * this process's own rotation, or another thread, is selecting it or has
 * selected it since: one replacement pause per crossing, not one per
 * thread that noticed. */
static inline int vyrbinlog_rot_reselect(const char *file)
{
    uint64_t size;
    int rc;

    if (!vyrbinlog_rot_claim())
        return 0;
    if (vyrbinlog_rot_look(file, &size) == 1) {
        vyrbinlog_rot_set_pending(0);
        return 0;
    }
    rc = vyrbinlog_setfile(file);
    if (rc == 0) {
        vyrbinlog_rot_selected();
        (void)vyrbinlog_rot_look(file, &size);
    }
    vyrbinlog_rot_set_pending(0);
    return rc == 0 ? 2 : rc;
}

/* Under the lock: another caller may have rotated since the unlocked look
 * (this process's thread: the file at path is new and under the cap;
 * another process: the selected file is no longer at path). The look
 * uses only this thread's mark, taken by the look before the lock: a
 * vyrbinlog_getfile here would wait for a replacement pause of this
 * process's with the lock held, and every other process's rotation with
 * it. */
static inline int vyrbinlog_rot_recheck(const char *file, uint64_t max_bytes, unsigned keep)
{
    const struct vyrbinlog_rot_thread *t = vyrbinlog_rot_self();
    struct stat sel;
    struct stat at;
    uint64_t size = 0;
    int rc;

    if (t->mark_fd < 0) {
        /* No mark could be taken (a file that is not regular): look
         * through vyrbinlog_getfile after all. */
        rc = vyrbinlog_rot_look(file, &size);
        if (rc <= 0)
            return rc < 0 ? -1 : VYRBINLOG_ROT_MOVED;
        if (size < max_bytes)
            return 0;
        vyrbinlog_rot_set_pending(1);
        rc = vyrbinlog_rot_shift(file, keep, 1);
        return rc == 0 ? 1 : rc;
    }
    if (t->gen != __atomic_load_n(vyrbinlog_rot_gen(), __ATOMIC_RELAXED) || fstat(t->mark_fd, &sel) != 0)
        return VYRBINLOG_ROT_MOVED; /* selected again meanwhile: look without the lock */
    if (stat(file, &at) != 0 || !vyrbinlog_rot_same(&at, &sel))
        return VYRBINLOG_ROT_MOVED;
    if (VYRBINLOG_ROT_U64(sel.st_size) < max_bytes)
        return 0;
    vyrbinlog_rot_set_pending(1);
    rc = vyrbinlog_rot_shift(file, keep, 1);
    return rc == 0 ? 1 : rc;
}

/* The lock, the renames and the new file (or, given max_bytes, the look
 * again first), the unlock, then the new file's selection, which pauses
 * the log for 200 ms, without the lock. Cancellation is off: opening the
 * directory, waiting for the lock and closing descriptors are cancellation
 * points, and a thread cancelled there would keep the lock. Returns 0 (or
 * with max_bytes 1) when it rotated. */
static inline int vyrbinlog_rot_locked(const char *file, unsigned keep, const uint64_t *max_bytes)
{
    int state;
    int unused;
    int fd;
    int rc = -1;
    int rotated = 0;
    uint64_t size;

    (void)pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &state);
    fd = vyrbinlog_rot_lock(file);
    if (fd >= 0) {
        if (max_bytes == NULL)
            vyrbinlog_rot_set_pending(1);
        rc = max_bytes == NULL ? vyrbinlog_rot_shift(file, keep, 0) : vyrbinlog_rot_recheck(file, *max_bytes, keep);
        rotated = max_bytes == NULL ? rc == 0 : rc == 1;
        if (!rotated && rc != 0 && rc != VYRBINLOG_ROT_MOVED)
            vyrbinlog_rot_set_pending(0); /* a shift that did not happen */
        rc = vyrbinlog_rot_unlock(fd, rc);
    }
    if (rc == VYRBINLOG_ROT_MOVED) {
        rc = vyrbinlog_rot_reselect(file);
    } else if (rc == VYRBINLOG_ROT_DEFERRED) {
        rc = 0;
    } else if (rotated) {
        int sel = vyrbinlog_setfile(file);
        int err = errno;
        if (sel == 0) {
            vyrbinlog_rot_selected();
            (void)vyrbinlog_rot_look(file, &size);
        }
        vyrbinlog_rot_set_pending(0);
        if (sel != 0) {
            rc = sel;
            errno = err;
        }
    }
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
    uint64_t id;
    int at;

    if (vyrbinlog_rot_check(path, keep) != 0)
        return -1;
    /* The common case, under the cap: one fstat, no lock, no name. */
    id = vyrbinlog_rot_path_id(path);
    if (vyrbinlog_rot_quick(max_bytes, id))
        return 0;
    if (vyrbinlog_rot_target(file, path, keep, flags) != 0)
        return -1;
    at = vyrbinlog_rot_look(file, &size);
    if (at < 0)
        return -1;
    if (at == 1)
        vyrbinlog_rot_self()->path_id = id;
    if (at == 0)
        return vyrbinlog_rot_reselect(file);
    if (size < max_bytes)
        return 0;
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
