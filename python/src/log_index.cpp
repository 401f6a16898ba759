#include "log_index.h"

#include "item_stream.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include <fcntl.h>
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

namespace {

bool write_all(int fd, const char *p, size_t n)
{
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w < 0)
            return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Copies what can be read from fd, to its end, into a new memory file,
// whose descriptor it returns; -1 with errno on failure.
int copy_to_memory(int fd)
{
    int mem = memfd_create("vyrbinlog", MFD_CLOEXEC);
    if (mem < 0)
        return -1;
    std::vector<char> buf(1 << 16);
    for (;;) {
        ssize_t n = read(fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0 && lseek(mem, 0, SEEK_SET) == 0)
            return mem;
        if (n <= 0 || !write_all(mem, buf.data(), static_cast<size_t>(n))) {
            int err = errno;
            close(mem);
            errno = err;
            return -1;
        }
    }
}

} // namespace

LogFile::LogFile(std::string path) : path_(std::move(path))
{
    fd_ = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0)
        throw FileError{errno, file_error_text(path_, errno)};
    // A pipe or other stream (such as <(zcat app.vbl.gz)) cannot be
    // mapped: its data is read to its end into memory first.
    struct stat st {};
    if (fstat(fd_, &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
        int mem = copy_to_memory(fd_);
        int err = errno;
        close(fd_);
        fd_ = mem;
        if (fd_ < 0)
            throw FileError{err, file_error_text(path_, err)};
    }
}

LogFile::~LogFile()
{
    if (map_ != nullptr)
        munmap(const_cast<uint8_t *>(map_), size_);
    if (fd_ >= 0)
        close(fd_);
}

void LogFile::map(uint64_t size)
{
    if (size == 0)
        return;
    check_size(size);
    void *p = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd_, 0);
    if (p == MAP_FAILED)
        throw FileError{errno, file_error_text(path_, errno)};
    map_ = static_cast<const uint8_t *>(p);
    size_ = size;
}

void LogFile::check() const
{
    if (size_ != 0)
        check_size(size_);
}

void LogFile::check_size(uint64_t size) const
{
    struct stat st {};
    if (fstat(fd_, &st) != 0)
        throw FileError{errno, file_error_text(path_, errno)};
    if (static_cast<uint64_t>(st.st_size) < size)
        throw FileError{0, path_ + ": the file was cut short after it was read"};
}

LogIndex::LogIndex(const std::vector<std::string> &paths, bool merge, std::shared_ptr<const vyrbinlog::Schema> schema)
    : schema_(std::move(schema)), merged_(merge && paths.size() > 1)
{
    std::vector<vyrbinlog::StreamInput> inputs;
    for (const std::string &p : paths) {
        files_.push_back(std::make_unique<LogFile>(p));
        inputs.push_back(vyrbinlog::StreamInput{files_.back()->fd(), nullptr});
    }
    vyrbinlog::ItemStream items(inputs, merge, std::vector<uint64_t>(inputs.size(), 0));
    reserve();
    std::vector<uint64_t> extent(inputs.size(), 0);
    auto take = [this, &extent](const vyrbinlog::Record &r, size_t input) {
        add(r, input);
        extent[input] = r.offset + r.length;
        return true;
    };
    for (;;) {
        items.each_loaded(take);
        vyrbinlog::Item it;
        Reader::Item kind = items.next(&it);
        if (kind == Reader::Item::record)
            take(it.rec, it.input);
        else if (kind == Reader::Item::damage)
            damage_.push_back(DamageAt{static_cast<uint32_t>(it.input), it.dmg});
        else if (kind == Reader::Item::error)
            throw FileError{items.error(), file_error_text(paths[it.input], items.error())};
        else
            break;
    }
    for (size_t i = 0; i < files_.size(); i++)
        files_[i]->map(extent[i]);
}

// Room for as many records as the files can hold (each takes at least a
// header): the columns never move as they grow, and the pages of the room
// that the records do not fill are never touched, so take no memory.
void LogIndex::reserve()
{
    uint64_t most = 0;
    for (const std::unique_ptr<LogFile> &f : files_) {
        struct stat st {};
        if (fstat(f->fd(), &st) != 0 || !S_ISREG(st.st_mode))
            return;
        most += static_cast<uint64_t>(st.st_size) / BLOG_HEAD_SIZE;
    }
    try {
        if (files_.size() > 1)
            file_.reserve(most);
        offset_.reserve(most);
        mono_.reserve(most);
        utc_.reserve(most);
        type_.reserve(most);
    } catch (const std::bad_alloc &) {
        // More room than the system lends: the columns grow as they go.
    }
}

void LogIndex::add(const vyrbinlog::Record &r, size_t input)
{
    if (files_.size() > 1)
        file_.push_back(static_cast<uint32_t>(input));
    offset_.push_back(r.offset);
    mono_.push_back(r.mono_ms);
    utc_.push_back(r.utc_ms);
    type_.push_back(r.type);
}

vyrbinlog::Record LogIndex::record(size_t i) const
{
    vyrbinlog::Record r;
    const uint8_t *p = files_[file_of(i)]->at(offset_[i]);
    vyrbinlog::detail::decode_head(p, &r);
    r.offset = offset_[i];
    r.desc = p + BLOG_HEAD_SIZE;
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
            const uint8_t *p = files_[file_of(i)]->at(offset_[i]);
            const vyrbinlog::TypeDef *def = schema_->find(type_[i], p + BLOG_HEAD_SIZE, p[1]);
            if (def != nullptr)
                defs_[i] = static_cast<int32_t>(def - first);
        }
    }
    defs_done_ = true;
    return defs_;
}

const std::vector<uint32_t> *LogIndex::history_order()
{
    if (!merged_)
        return nullptr;
    if (!history_done_) {
        history_.resize(size());
        for (size_t i = 0; i < size(); i++)
            history_[i] = static_cast<uint32_t>(i);
        std::stable_sort(history_.begin(), history_.end(),
                         [this](uint32_t a, uint32_t b) { return file_[a] < file_[b]; });
        history_done_ = true;
    }
    return &history_;
}

namespace {

// The room reserved past the records is never touched: it takes no memory.
template <class T> size_t bytes_of(const std::vector<T> &v)
{
    return v.size() * sizeof(T);
}

} // namespace

size_t LogIndex::bytes() const
{
    return bytes_of(file_) + bytes_of(offset_) + bytes_of(mono_) + bytes_of(utc_) + bytes_of(type_) + bytes_of(damage_) +
           bytes_of(defs_) + bytes_of(history_);
}

void LogIndex::check() const
{
    for (const std::unique_ptr<LogFile> &f : files_)
        f->check();
}

} // namespace vyrpy
