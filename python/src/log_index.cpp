#include "log_index.h"

#include "input.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <functional>
#include <new>
#include <optional>
#include <queue>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vyrpy {

using vyrbinlog::Reader;

std::string file_error_text(const std::string &path, int err)
{
    char buf[256];
    // The GNU strerror_r (g++ and libstdc++ define _GNU_SOURCE): several
    // Python threads may read logs at once.
    return path + ": " + strerror_r(err, buf, sizeof buf);
}

Bytes::~Bytes()
{
    if (data_ != nullptr)
        munmap(data_, room_);
}

void Bytes::append(const uint8_t *p, size_t n)
{
    if (n == 0)
        return;
    if (size_ + n > room_) {
        size_t room = room_ == 0 ? size_t{1} << 20 : room_;
        while (room < size_ + n)
            room *= 2;
        // New pages, or the old ones moved: never copied.
        void *q = data_ == nullptr ? mmap(nullptr, room, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                                   : mremap(data_, room_, room, MREMAP_MAYMOVE);
        if (q == MAP_FAILED)
            throw std::bad_alloc();
        data_ = static_cast<uint8_t *>(q);
        room_ = room;
    }
    memcpy(data_ + size_, p, n);
    size_ += n;
}

void Bytes::shrink()
{
    auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    size_t room = (size_ + page - 1) / page * page;
    if (data_ == nullptr || room >= room_)
        return;
    if (room == 0) {
        munmap(data_, room_);
        data_ = nullptr;
    } else if (mremap(data_, room_, room, 0) == MAP_FAILED) {
        return; // the room stays: no harm
    }
    room_ = room;
}

// Asks Interrupts whether to stop when kEvery has passed since it last
// asked, so that a file is read at full speed between the questions.
class Pace {
public:
    explicit Pace(Interrupts *stop) : stop_(stop), last_(now()) {}

    bool stop()
    {
        return stopped_ || (now() - last_ >= kEvery && ask());
    }
    // Asks at once (after a wait, or when a signal broke off a call).
    bool ask()
    {
        last_ = now();
        stopped_ = stopped_ || (stop_ != nullptr && stop_->stop());
        return stopped_;
    }
    bool stopped() const { return stopped_; }

    // The longest wait for a pipe between two questions, ms.
    static constexpr int kWaitMs = 20;

private:
    static constexpr uint64_t kEvery = 20'000'000; // ns

    static uint64_t now()
    {
        struct timespec t = {};
        clock_gettime(CLOCK_MONOTONIC, &t);
        return static_cast<uint64_t>(t.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(t.tv_nsec);
    }

    Interrupts *stop_;
    uint64_t last_;
    bool stopped_ = false;
};

namespace {

// Closes a descriptor when it goes.
class Closer {
public:
    explicit Closer(int fd) : fd_(fd) {}
    Closer(const Closer &) = delete;
    Closer &operator=(const Closer &) = delete;
    ~Closer() { close(fd_); }

private:
    int fd_;
};

// The bytes of an open file as read(2) gives them, except that a stream
// (a pipe, a FIFO, a device) is waited for in short polls between which the
// pace is asked, and that a stop is a failed read (ECANCELED).
class FileSource final : public vyrbinlog::ByteSource {
public:
    FileSource(int fd, bool regular, Pace *pace) : fd_(fd), regular_(regular), pace_(pace) {}

    ssize_t read(void *buf, size_t n) override
    {
        for (;;) {
            if (pace_->stop() || (!regular_ && !wait())) {
                errno = ECANCELED;
                return -1;
            }
            ssize_t got = ::read(fd_, buf, n);
            if (got < 0 && errno == EINTR) {
                // A signal came: Python may have a handler to run.
                if (pace_->ask()) {
                    errno = ECANCELED;
                    return -1;
                }
                continue;
            }
            if (got > 0)
                total_ += static_cast<uint64_t>(got);
            return got;
        }
    }

    uint64_t total() const { return total_; }

private:
    // Until the stream can be read (or has ended, or failed): false when
    // the pace says to stop meanwhile.
    bool wait()
    {
        for (;;) {
            struct pollfd p = {fd_, POLLIN, 0};
            int r = poll(&p, 1, Pace::kWaitMs);
            if (r > 0 || (r < 0 && errno != EINTR))
                return true; // read() tells which
            if (pace_->ask())
                return false;
        }
    }

    int fd_;
    bool regular_;
    Pace *pace_;
    uint64_t total_ = 0;
};

// What shows whether a regular file changed while it was read: its first
// bytes, taken before it is read.
class FirstBytes {
public:
    explicit FirstBytes(int fd) : fd_(fd) { len_ = take(head_, kHead); }

    // Whether the file is still what was read: not shorter than the bytes
    // read (end), and its first bytes the same (those there were: a small
    // file may have grown since). Whoever cut it meanwhile (and maybe
    // wrote it again) made the bytes read from one offset on those of
    // another file.
    bool unchanged(uint64_t end) const
    {
        struct stat st = {};
        if (fstat(fd_, &st) != 0 || static_cast<uint64_t>(st.st_size) < end)
            return false;
        uint8_t again[kHead];
        return take(again, len_) == len_ && memcmp(again, head_, len_) == 0;
    }

private:
    static constexpr size_t kHead = 4096;

    size_t take(uint8_t *to, size_t len) const
    {
        size_t n = 0;
        while (n < len) {
            ssize_t got = pread(fd_, to + n, len - n, static_cast<off_t>(n));
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                break;
            n += static_cast<size_t>(got);
        }
        return n;
    }

    int fd_;
    uint8_t head_[kHead] = {};
    size_t len_ = 0;
};

// A source's bytes, with the pace asked before each read: a small
// compressed file can give a great many.
class PacedSource final : public vyrbinlog::ByteSource {
public:
    PacedSource(vyrbinlog::ByteSource *inner, Pace *pace) : inner_(inner), pace_(pace) {}

    ssize_t read(void *buf, size_t n) override
    {
        if (pace_->stop()) {
            errno = ECANCELED;
            return -1;
        }
        return inner_->read(buf, n);
    }
    bool failed(vyrbinlog::DamageKind *kind, uint64_t *at) const override { return inner_->failed(kind, at); }

private:
    vyrbinlog::ByteSource *inner_;
    Pace *pace_;
};

// Opens path for reading. Without waiting for a FIFO's writer (the open
// would wait and not be interrupted): a stream is waited for when read.
int open_file(const std::string &path, Pace *pace)
{
    for (;;) {
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
        if (fd < 0 && errno == EINTR) {
            if (pace->ask())
                throw Interrupted{};
            continue;
        }
        if (fd < 0) {
            int err = errno;
            throw FileError{err, file_error_text(path, err)};
        }
        int flags = fcntl(fd, F_GETFL);
        if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
            int err = errno;
            close(fd);
            throw FileError{err, file_error_text(path, err)};
        }
        return fd;
    }
}

template <class T> void permute(std::vector<T> *v, const std::vector<uint32_t> &order)
{
    if (v->empty())
        return;
    std::vector<T> out(order.size());
    for (size_t k = 0; k < order.size(); k++)
        out[k] = (*v)[order[k]];
    v->swap(out);
}

} // namespace

LogIndex::LogIndex(const std::vector<std::string> &paths, bool merge, std::shared_ptr<const vyrbinlog::Schema> schema,
                   Interrupts *stop, const std::vector<uint64_t> &starts)
    : files_(paths.size()), schema_(std::move(schema)), merged_(merge && paths.size() > 1)
{
    Pace pace(stop);
    heads_.resize(paths.size());
    ends_.resize(paths.size());
    packed_.resize(paths.size());
    // Per file its first record, and per damaged region the records before
    // it: what a merge needs.
    std::vector<size_t> first;
    std::vector<size_t> damage_before;
    for (size_t i = 0; i < paths.size(); i++) {
        first.push_back(size());
        read_file(static_cast<uint32_t>(i), paths[i], i < starts.size() ? starts[i] : 0, &pace, &damage_before);
    }
    first.push_back(size());
    if (merged_)
        merge_files(first, damage_before);
    // The columns grew by doubling: a quarter of them may be spare room.
    file_.shrink_to_fit();
    offset_.shrink_to_fit();
    mono_.shrink_to_fit();
    utc_.shrink_to_fit();
    type_.shrink_to_fit();
    at_.shrink_to_fit();
    desc_len_.shrink_to_fit();
    data_len_.shrink_to_fit();
    bytes_.shrink();
}

namespace {

HeadRecord head_of(const vyrbinlog::Record &r)
{
    HeadRecord h;
    h.valid = true;
    h.offset = r.offset;
    h.type = r.type;
    h.mono_ms = r.mono_ms;
    h.utc_ms = r.utc_ms;
    h.desc.assign(reinterpret_cast<const char *>(r.desc), r.desc_len);
    h.data.assign(reinterpret_cast<const char *>(r.data), r.data_len);
    return h;
}

// The first record of the plain file fd from its start, by a reader of its
// own; leaves fd where that reader stopped.
HeadRecord read_head(int fd, const std::string &path, Pace *pace)
{
    if (lseek(fd, 0, SEEK_SET) < 0) {
        int err = errno;
        throw FileError{err, file_error_text(path, err)};
    }
    vyrbinlog::InputReader reader(vyrbinlog::StreamInput{fd, nullptr}, 0);
    for (;;) {
        vyrbinlog::Record rec;
        vyrbinlog::Damage dmg;
        Reader::Item kind = pace->stop() ? Reader::Item::error : reader.next(&rec, &dmg);
        if (kind == Reader::Item::record)
            return head_of(rec);
        if (kind == Reader::Item::end)
            return HeadRecord{};
        if (kind == Reader::Item::error) {
            if (pace->stopped())
                throw Interrupted{};
            throw FileError{reader.error(), file_error_text(path, reader.error())};
        }
    }
}

} // namespace

void LogIndex::read_file(uint32_t input, const std::string &path, uint64_t start, Pace *pace,
                         std::vector<size_t> *damage_before)
{
    int fd = open_file(path, pace);
    Closer closer(fd);
    struct stat st = {};
    bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    std::optional<FirstBytes> first;
    if (regular)
        first.emplace(fd);
    FileSource raw(fd, regular, pace);
    vyrbinlog::Input in;
    vyrbinlog::InputRefusal why;
    if (!vyrbinlog::take_input(path.c_str(), fd, &in, &why, &raw)) {
        if (pace->stopped())
            throw Interrupted{};
        if (why.err != 0)
            throw FileError{why.err, file_error_text(path, why.err)};
        throw FileError{0, path + ": " + vyrbinlog::unbuilt_text(why.packing)};
    }
    HeadRecord &head = heads_[input];
    packed_[input] = in.unpacker != nullptr;
    // A plain regular file from an offset is read from there, its first
    // record apart; anything else is read from its start, and what lies
    // before `skip` is left out.
    uint64_t from = 0;
    uint64_t skip = start;
    if (start > 0 && !in.unpacker && regular) {
        head = read_head(fd, path, pace);
        if (start == kHeadOnly)
            return;
        if (lseek(fd, static_cast<off_t>(start), SEEK_SET) < 0) {
            int err = errno;
            throw FileError{err, file_error_text(path, err)};
        }
        from = start;
        skip = 0;
    }
    size_t before = size();
    // A plain regular file is read straight from fd, on a thread of its own
    // when it is large (read_ahead.h), and the pace is asked between its
    // records; the reader reads anything else through the pace.
    PacedSource unpacked(in.unpacker.get(), pace);
    vyrbinlog::InputReader reader(vyrbinlog::StreamInput{fd, in.unpacker ? &unpacked : nullptr}, from);
    if (start != kHeadOnly)
        reader.read_ahead();
    size_t count = 0;
    bool stop = false;
    bool done = false;
    auto take = [this, input, pace, skip, &head, &count, &stop, &done](const vyrbinlog::Record &r) {
        if (r.offset < skip) {
            if (!head.valid)
                head = head_of(r);
            done = skip == kHeadOnly;
            return !done;
        }
        add(r, input);
        stop = (++count & 0xfff) == 0 && pace->stop();
        return !stop;
    };
    while (!done) {
        reader.each_loaded(take);
        if (done)
            break;
        vyrbinlog::Record rec;
        vyrbinlog::Damage dmg;
        Reader::Item kind = stop || pace->stop() ? Reader::Item::error : reader.next(&rec, &dmg);
        if (kind == Reader::Item::record) {
            (void)take(rec);
        } else if (kind == Reader::Item::damage) {
            if (dmg.offset >= skip) {
                damage_.push_back(DamageAt{input, dmg});
                damage_before->push_back(size());
            }
        } else if (kind == Reader::Item::error) {
            if (pace->stopped())
                throw Interrupted{};
            throw FileError{reader.error(), file_error_text(path, reader.error())};
        } else {
            break;
        }
    }
    if (done)
        return;
    if (!head.valid && size() > before)
        head = head_of(record(before));
    ends_[input] = reader.position();
    if (first && !first->unchanged(in.unpacker ? raw.total() : reader.position()))
        throw FileError{0, path + ": the file changed while it was read (it was cut short or written again)"};
}

void LogIndex::add(const vyrbinlog::Record &r, uint32_t input)
{
    if (files_ > 1)
        file_.push_back(input);
    offset_.push_back(r.offset);
    mono_.push_back(r.mono_ms);
    utc_.push_back(r.utc_ms);
    type_.push_back(r.type);
    at_.push_back(bytes_.size());
    desc_len_.push_back(static_cast<uint8_t>(r.desc_len));
    data_len_.push_back(static_cast<uint16_t>(r.data_len));
    // The payload follows the description in the record.
    bytes_.append(r.desc, r.desc_len + r.data_len);
}

// Puts the records and damaged regions, read file after file, in the order
// of dump --merge: at each step a damaged region that is next in its file
// (the first such file's), else the record of the earliest wall-clock time
// among the files' next ones (on a tie, the file given first).
void LogIndex::merge_files(const std::vector<size_t> &first, const std::vector<size_t> &damage_before)
{
    size_t n = files_;
    std::vector<size_t> next(first.begin(), first.end() - 1);
    std::vector<size_t> next_damage(n + 1, damage_.size());
    for (size_t d = damage_.size(); d-- > 0;)
        next_damage[damage_[d].file] = d;
    for (size_t f = n; f-- > 0;)
        next_damage[f] = std::min(next_damage[f], next_damage[f + 1]);
    using Head = std::pair<uint64_t, size_t>; // utc, file
    std::priority_queue<Head, std::vector<Head>, std::greater<>> records;
    std::priority_queue<size_t, std::vector<size_t>, std::greater<>> damaged;
    auto look = [&](size_t f) {
        size_t d = next_damage[f];
        if (d < damage_.size() && damage_[d].file == f && damage_before[d] == next[f])
            damaged.push(f);
        else if (next[f] < first[f + 1])
            records.push(Head{utc_[next[f]], f});
    };
    for (size_t f = 0; f < n; f++)
        look(f);
    std::vector<uint32_t> order;
    order.reserve(size());
    std::vector<DamageAt> damage;
    damage.reserve(damage_.size());
    for (;;) {
        size_t f = 0;
        if (!damaged.empty()) {
            f = damaged.top();
            damaged.pop();
            damage.push_back(damage_[next_damage[f]++]);
        } else if (!records.empty()) {
            f = records.top().second;
            records.pop();
            order.push_back(static_cast<uint32_t>(next[f]++));
        } else {
            break;
        }
        look(f);
    }
    permute(&file_, order);
    permute(&offset_, order);
    permute(&mono_, order);
    permute(&utc_, order);
    permute(&type_, order);
    permute(&at_, order);
    permute(&desc_len_, order);
    permute(&data_len_, order);
    damage_.swap(damage);
}

vyrbinlog::Record LogIndex::record(size_t i) const
{
    vyrbinlog::Record r;
    r.offset = offset_[i];
    r.type = type_[i];
    r.mono_ms = mono_[i];
    r.utc_ms = utc_[i];
    r.desc_len = desc_len_[i];
    r.data_len = data_len_[i];
    r.length = (BLOG_HEAD_SIZE + r.desc_len + r.data_len + BLOG_ALIGN - 1) & ~(BLOG_ALIGN - 1);
    r.desc = bytes_.data() + at_[i];
    r.data = r.desc + r.desc_len;
    return r;
}

const std::vector<int32_t> &LogIndex::definitions()
{
    if (defs_done_)
        return defs_;
    defs_.assign(size(), -1);
    if (schema_ != nullptr && !schema_->types.empty()) {
        const vyrbinlog::TypeDef *first = schema_->types.data();
        for (size_t i = 0; i < size(); i++) {
            const vyrbinlog::TypeDef *def = schema_->find(type_[i], bytes_.data() + at_[i], desc_len_[i]);
            if (def != nullptr)
                defs_[i] = static_cast<int32_t>(def - first);
        }
    }
    defs_done_ = true;
    return defs_;
}

// Null means that the index order already is the history order.
const std::vector<uint32_t> *LogIndex::history_order()
{
    if (!merged_)
        return nullptr;
    if (!history_done_) {
        history_.resize(size());
        for (size_t i = 0; i < size(); i++)
            history_[i] = static_cast<uint32_t>(i);
        // Groups a merged index by file again. Being stable, it keeps each file's records in their
        // order: files 1, 0, 1, 0 give positions 1, 3, 0, 2.
        std::stable_sort(history_.begin(), history_.end(),
                         [this](uint32_t a, uint32_t b) { return file_[a] < file_[b]; });
        history_done_ = true;
    }
    return &history_;
}

namespace {

template <class T> size_t bytes_of(const std::vector<T> &v)
{
    // Capacity rather than size, to count spare room as well.
    return v.capacity() * sizeof(T);
}

} // namespace

size_t LogIndex::bytes() const
{
    return bytes_of(file_) + bytes_of(offset_) + bytes_of(mono_) + bytes_of(utc_) + bytes_of(type_) + bytes_of(at_) +
           bytes_of(desc_len_) + bytes_of(data_len_) + bytes_.capacity() + bytes_of(damage_) + bytes_of(defs_) +
           bytes_of(history_);
}

} // namespace vyrpy
