#include "follow_reader.h"

#include <cerrno>
#include <cstdlib>

#include <sys/stat.h>
#include <unistd.h>

namespace vyrtool {

using vyrbinlog::Damage;
using vyrbinlog::Reader;
using vyrbinlog::Record;

namespace {

// Far longer than the write of one record takes, short enough that a
// follower goes on soon after a crash.
constexpr uint64_t kSettleMs = 1000;

uint64_t file_size(int fd)
{
    struct stat st = {};
    return fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

} // namespace

uint64_t settle_ms_from_env()
{
    const char *v = getenv("VYRBINLOG_SETTLE_MS"); // NOLINT(concurrency-mt-unsafe): read before any thread
    if (v == nullptr || *v < '0' || *v > '9')
        return kSettleMs;
    char *end = nullptr;
    unsigned long long ms = strtoull(v, &end, 10);
    return *end == '\0' ? ms : kSettleMs;
}

FollowReader::FollowReader(int fd, bool follow, uint64_t start, uint64_t settle_ms)
    : fd_(fd), follow_(follow), settle_ms_(settle_ms)
{
    reader_.emplace(fd, follow, start);
}

Reader::Item FollowReader::next(Record *rec, Damage *dmg)
{
    if (error_ != 0)
        return Reader::Item::error;
    if (!plain_)
        return reader_->next(rec, dmg);
    Reader::Item item = plain_->next(rec, dmg);
    if (item == Reader::Item::error)
        return item;
    uint64_t end = item == Reader::Item::record ? rec->offset + rec->length : dmg->offset + dmg->length;
    // An item that reaches so near the end that more data could change it
    // is left to the follower.
    if (item != Reader::Item::end && end + vyrbinlog::detail::kMagicSpan <= plain_size_) {
        decided_ = end;
        return item;
    }
    if (!follow_from(decided_))
        return Reader::Item::error;
    return reader_->next(rec, dmg);
}

bool FollowReader::held(uint64_t now)
{
    uint64_t at = position();
    if (plain_ || file_size(fd_) <= at) {
        held_ = false;
        return false;
    }
    if (!held_ || at != held_at_) {
        held_ = true;
        held_at_ = at;
        held_since_ = now;
    }
    return true;
}

bool FollowReader::decide_if_held(uint64_t now)
{
    if (!follow_ || !held(now) || now - held_since_ < settle_ms_)
        return false;
    uint64_t from = reader_->position();
    plain_size_ = file_size(fd_);
    if (lseek(fd_, static_cast<off_t>(from), SEEK_SET) < 0) {
        error_ = errno;
        return true;
    }
    plain_.emplace(fd_, false, from);
    decided_ = from;
    // What stays held back at the end after this waits the settling time
    // again before it is looked at again.
    held_since_ = now;
    return true;
}

uint64_t FollowReader::settle_left(uint64_t now) const
{
    if (!follow_ || !held_)
        return UINT64_MAX;
    uint64_t waited = now - held_since_;
    return waited >= settle_ms_ ? 0 : settle_ms_ - waited;
}

void FollowReader::finish()
{
    if (plain_)
        (void)follow_from(decided_);
    reader_->finish();
    follow_ = false;
}

// Goes on following from offset, where the plain read stopped.
bool FollowReader::follow_from(uint64_t offset)
{
    plain_.reset();
    if (lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) {
        error_ = errno;
        return false;
    }
    reader_.emplace(fd_, follow_, offset);
    return true;
}

} // namespace vyrtool
