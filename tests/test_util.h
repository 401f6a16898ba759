// Small helpers shared by the tests: scratch directories, whole-file reads,
// a strict record walker, stderr capture and descriptor inspection.
#pragma once

#include "binlog_format.h"
#include "vyrbinlog.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vyrtest {

using Bytes = std::vector<uint8_t>;

// A directory of its own for each test, removed with everything in it.
class TempDir {
public:
    TempDir()
    {
        const char *base = getenv("TMPDIR");
        path_ = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/vyrbinlog-XXXXXX";
        if (mkdtemp(&path_[0]) == nullptr)
            ADD_FAILURE() << "mkdtemp: " << strerror(errno);
    }
    ~TempDir()
    {
        nftw(path_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    static int remove_entry(const char *p, const struct stat *, int, struct FTW *)
    {
        remove(p);
        return 0;
    }
    std::string path_;
};

inline Bytes read_file(const std::string &path)
{
    Bytes out;
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr) {
        ADD_FAILURE() << "open " << path << ": " << strerror(errno);
        return out;
    }
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out.insert(out.end(), buf, buf + n);
    fclose(f);
    return out;
}

inline void write_file(const std::string &path, const Bytes &data, mode_t mode = 0644)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    ASSERT_GE(fd, 0) << path << ": " << strerror(errno);
    ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    close(fd);
}

// Joins th if it ends within ms milliseconds (whole seconds); false if
// it did not, and it is left running.
inline bool join_within(pthread_t th, int ms)
{
    struct timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += ms / 1000;
    return pthread_timedjoin_np(th, nullptr, &until) == 0;
}

inline uint64_t now_ms(clockid_t clk)
{
    struct timespec ts;
    clock_gettime(clk, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec / 1000000);
}

struct Record {
    size_t offset;
    unsigned type;
    uint64_t mono_ms;
    uint64_t utc_ms;
    Bytes desc;
    Bytes data;
};

// Walks records from the start of buf and stops at the first byte that does
// not begin a well-formed record (bad magic, cut short, non-zero pad).
// Returns the offset where it stopped: buf.size() for a clean log.
inline size_t walk_records(const uint8_t *buf, size_t len, std::vector<Record> *out)
{
    size_t off = 0;
    while (len - off >= BLOG_HEAD_SIZE) {
        blog_head h;
        memcpy(&h, buf + off, sizeof h);
        if (!blog_head_magic_ok(&h))
            break;
        uint32_t dlen = h.desc_len;
        uint32_t plen = blog_head_data_len(&h);
        uint32_t rlen = blog_record_len(dlen, plen);
        if (len - off < rlen)
            break;
        const uint8_t *p = buf + off + BLOG_HEAD_SIZE;
        bool pad_ok = true;
        for (uint32_t i = dlen + plen; i < rlen - BLOG_HEAD_SIZE; i++)
            pad_ok = pad_ok && p[i] == 0;
        if (!pad_ok)
            break;
        out->push_back(Record{off, blog_head_log_type(&h), blog_head_upmsec(&h), blog_head_utcmsec(&h),
                              Bytes(p, p + dlen), Bytes(p + dlen, p + dlen + plen)});
        off += rlen;
    }
    return off;
}

// Every byte of the file must belong to a well-formed record.
inline std::vector<Record> parse_log(const Bytes &buf)
{
    std::vector<Record> recs;
    size_t end = walk_records(buf.data(), buf.size(), &recs);
    EXPECT_EQ(end, buf.size()) << "log is damaged at offset " << end;
    return recs;
}

// Sends standard error to a file until text() is called.
class StderrCapture {
public:
    StderrCapture()
    {
        fflush(stderr);
        char name[] = "/tmp/vyrbinlog-stderr-XXXXXX";
        fd_ = mkstemp(name);
        unlink(name);
        saved_ = dup(2);
        dup2(fd_, 2);
    }
    ~StderrCapture() { restore(); }
    StderrCapture(const StderrCapture &) = delete;
    StderrCapture &operator=(const StderrCapture &) = delete;

    std::string text()
    {
        restore();
        std::string out;
        char buf[4096];
        ssize_t n;
        lseek(fd_, 0, SEEK_SET);
        while ((n = read(fd_, buf, sizeof buf)) > 0)
            out.append(buf, static_cast<size_t>(n));
        return out;
    }

private:
    void restore()
    {
        if (saved_ >= 0) {
            fflush(stderr);
            dup2(saved_, 2);
            close(saved_);
            saved_ = -1;
        }
    }
    int fd_ = -1;
    int saved_ = -1;
};

// The library's state belongs to the process, so each test that depends on
// "no file selected yet" must run in a process of its own (ctest does that).
inline bool no_file_selected()
{
    char path[16];
    return vyrbinlog_getfile(path, sizeof path, nullptr) == -1;
}
#define ASSERT_FRESH_PROCESS()                                                                   \
    ASSERT_TRUE(::vyrtest::no_file_selected())                                                   \
        << "this test needs a process of its own: run it through ctest or with --gtest_filter"

// The descriptors of this process that refer to the file at path.
inline std::vector<int> fds_on(const std::string &path)
{
    std::vector<int> fds;
    struct stat want;
    if (stat(path.c_str(), &want) != 0)
        return fds;
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr)
        return fds;
    int dfd = dirfd(d);
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        int fd = atoi(e->d_name);
        struct stat st;
        if (fd != dfd && fstat(fd, &st) == 0 && st.st_dev == want.st_dev && st.st_ino == want.st_ino)
            fds.push_back(fd);
    }
    closedir(d);
    return fds;
}

inline int count_open_fds()
{
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    while (struct dirent *e = readdir(d))
        n += e->d_name[0] != '.';
    closedir(d);
    return n - 1; // the directory's own descriptor
}

// Lowers a soft resource limit until restore() or the end of the scope.
class SoftLimit {
public:
    SoftLimit(int resource, rlim_t value) : resource_(resource)
    {
        ok_ = getrlimit(resource, &saved_) == 0;
        struct rlimit rl = saved_;
        rl.rlim_cur = value;
        ok_ = ok_ && setrlimit(resource, &rl) == 0;
        if (!ok_)
            ADD_FAILURE() << "setrlimit: " << strerror(errno);
    }
    ~SoftLimit() { restore(); }
    SoftLimit(const SoftLimit &) = delete;
    SoftLimit &operator=(const SoftLimit &) = delete;
    void restore()
    {
        if (ok_)
            setrlimit(resource_, &saved_);
        ok_ = false;
    }

private:
    int resource_;
    struct rlimit saved_;
    bool ok_ = false;
};

// Forks `procs` processes that each select `path` and push from `threads`
// threads at once, `per_thread` records each: push(who, seq) makes one push
// and returns its result, who being process * 100 + thread. A process
// exits with 0 when every push succeeded. Returns their ids.
template <typename PushFn>
std::vector<pid_t> fork_pushers(const std::string &path, int procs, int threads, int per_thread, PushFn push)
{
    std::vector<pid_t> kids;
    for (int p = 0; p < procs; p++) {
        pid_t pid = fork();
        if (pid < 0) {
            ADD_FAILURE() << "fork: " << strerror(errno);
            break;
        }
        if (pid == 0) {
            if (vyrbinlog_setfile(path.c_str()) != 0)
                _exit(3);
            std::vector<std::thread> ts;
            std::atomic<int> bad{0};
            for (int t = 0; t < threads; t++)
                ts.emplace_back([&, t] {
                    auto who = static_cast<uint32_t>(p * 100 + t);
                    for (int i = 0; i < per_thread; i++)
                        if (push(who, static_cast<uint32_t>(i)) < 0)
                            bad++;
                });
            for (auto &th : ts)
                th.join();
            _exit(bad == 0 ? 0 : 4);
        }
        kids.push_back(pid);
    }
    return kids;
}

// Waits until thread tid sleeps in the kernel (blocked in a write, say).
inline bool wait_blocked(pid_t tid)
{
    std::string stat_path = "/proc/self/task/" + std::to_string(tid) + "/stat";
    for (int i = 0; i < 500; i++) {
        FILE *f = fopen(stat_path.c_str(), "r");
        if (f != nullptr) {
            char line[512] = {0};
            size_t n = fread(line, 1, sizeof line - 1, f);
            fclose(f);
            line[n] = '\0';
            const char *p = strrchr(line, ')');
            if (p != nullptr && (p[2] == 'S' || p[2] == 'D'))
                return true;
        }
        usleep(2000);
    }
    return false;
}

inline const binlog_type kExampleType = {7, "AB", 2};

inline void install_handler(int sig, void (*fn)(int), int flags = 0)
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = fn;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = flags;
    ASSERT_EQ(sigaction(sig, &sa, nullptr), 0);
}

struct CancelledCall {
    void (*body)(void *);
    void *arg;
};

// Runs body(arg) on a thread of its own with a deferred cancellation
// pending, then gives the cancellation a point to act at. Returns the
// thread's exit value: PTHREAD_CANCELED when the cancel acted there (or
// inside body, which the caller tells by what body recorded).
inline void *run_with_cancel_pending(void (*body)(void *), void *arg)
{
    CancelledCall call{body, arg};
    pthread_t th;
    if (pthread_create(
            &th, nullptr,
            [](void *p) -> void * {
                auto *c = static_cast<CancelledCall *>(p);
                (void)pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, nullptr);
                pthread_cancel(pthread_self());
                c->body(c->arg);
                pthread_testcancel();
                return nullptr;
            },
            &call) != 0)
        return nullptr;
    void *ret = nullptr;
    (void)pthread_join(th, &ret);
    return ret;
}

// Waits up to timeout_ms for child pid to end and returns its wait status;
// a child still running then is killed and -1 returned.
inline int wait_exit(pid_t pid, int timeout_ms)
{
    int status = 0;
    for (int waited = 0; waited < timeout_ms; waited++) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid)
            return status;
        if (r < 0)
            return -1;
        usleep(1000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
}

inline bool emulated()
{
    return getenv("VYRBINLOG_TEST_EMULATED") != nullptr;
}

} // namespace vyrtest

namespace vyrtest {

// A FIFO with its read end held open, so the library can open it for writing.
class Fifo {
public:
    explicit Fifo(const std::string &path) : path_(path)
    {
        if (mkfifo(path.c_str(), 0644) != 0)
            ADD_FAILURE() << "mkfifo: " << strerror(errno);
        rd_ = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (rd_ < 0)
            ADD_FAILURE() << "open fifo: " << strerror(errno);
    }
    ~Fifo()
    {
        if (rd_ >= 0)
            close(rd_);
    }
    Fifo(const Fifo &) = delete;
    Fifo &operator=(const Fifo &) = delete;

    const std::string &path() const { return path_; }
    int read_fd() const { return rd_; }

    // Fills the pipe so that the next write blocks; returns the bytes put in.
    size_t fill()
    {
        int w = open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (w < 0) {
            ADD_FAILURE() << "open fifo for writing: " << strerror(errno);
            return 0;
        }
        static const char junk[4096] = {0};
        size_t total = 0;
        ssize_t n;
        for (size_t chunk : {size_t{4096}, size_t{256}, size_t{16}, size_t{1}})
            while ((n = write(w, junk, chunk)) > 0)
                total += static_cast<size_t>(n);
        close(w);
        return total;
    }

    // Reads pieces of at most `piece` bytes, pausing `pause_us` after each
    // (100 µs when the pipe was empty), until every process of `writers`
    // has exited, each with status 0; then what is left.
    Bytes read_until_exited(std::vector<pid_t> writers, size_t piece, useconds_t pause_us)
    {
        Bytes out;
        std::vector<uint8_t> buf(piece);
        for (size_t running = writers.size(); running > 0;) {
            ssize_t n = read(rd_, buf.data(), buf.size());
            if (n > 0)
                out.insert(out.end(), buf.begin(), buf.begin() + n);
            if (n <= 0 || pause_us > 0)
                usleep(n <= 0 ? 100 : pause_us);
            for (pid_t &k : writers) {
                int st = 0;
                if (k > 0 && waitpid(k, &st, WNOHANG) == k) {
                    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "writer status " << st;
                    k = -1;
                    running--;
                }
            }
        }
        Bytes rest = drain();
        out.insert(out.end(), rest.begin(), rest.end());
        return out;
    }

    // Reads whatever the pipe holds now.
    Bytes drain()
    {
        Bytes out;
        uint8_t buf[65536];
        ssize_t n;
        while ((n = read(rd_, buf, sizeof buf)) > 0)
            out.insert(out.end(), buf, buf + n);
        return out;
    }

    // Discards exactly n bytes, waiting for them as needed.
    void discard(size_t n)
    {
        uint8_t buf[4096];
        while (n > 0) {
            ssize_t got = read(rd_, buf, n < sizeof buf ? n : sizeof buf);
            if (got > 0)
                n -= static_cast<size_t>(got);
            else
                usleep(1000);
        }
    }

private:
    std::string path_;
    int rd_ = -1;
};

} // namespace vyrtest
