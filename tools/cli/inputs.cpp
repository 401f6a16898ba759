#include "inputs.h"

#include "status.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vyrtool {

using vyrbinlog::Reader;

int open_log(const char *path)
{
    return strcmp(path, "-") == 0 ? 0 : open(path, O_RDONLY | O_CLOEXEC);
}

namespace {

// The first bytes of fd, left in place on a file that can be read twice and
// read on anything else, or -1 with errno.
ssize_t read_head(int fd, bool seekable, uint8_t *head)
{
    size_t n = 0;
    while (n < kPackingHead) {
        ssize_t got = seekable ? pread(fd, head + n, kPackingHead - n, static_cast<off_t>(n))
                               : read(fd, head + n, kPackingHead - n);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return -1;
        if (got == 0)
            break;
        n += static_cast<size_t>(got);
    }
    return static_cast<ssize_t>(n);
}

} // namespace

int open_input(const char *path, Input *in)
{
    int fd = open_log(path);
    if (fd < 0) {
        in->path = path;
        in->fd = -1;
        return fail_file(path, errno);
    }
    return take_input(path, fd, in);
}

int take_input(const char *path, int fd, Input *in)
{
    in->path = path;
    in->fd = fd;
    struct stat st = {};
    in->seekable = fstat(in->fd, &st) == 0 && S_ISREG(st.st_mode);
    uint8_t head[kPackingHead];
    ssize_t n = read_head(in->fd, in->seekable, head);
    if (n < 0) {
        int err = errno;
        close_input(in);
        return fail_file(path, err);
    }
    Packing p = packing_of(head, static_cast<size_t>(n));
    if (!packing_built(p)) {
        (void)fprintf(stderr, "vyrbinlog: %s: %s-compressed, and this vyrbinlog was built without %s support\n",
                      path, packing_name(p), packing_name(p));
        close_input(in);
        return kFailed;
    }
    // A plain file that can be read twice is read straight from fd.
    if (p != Packing::plain || !in->seekable)
        in->unpacker = std::make_unique<Unpacker>(in->fd, p, head, in->seekable ? 0 : static_cast<size_t>(n));
    return kOk;
}

void close_input(Input *in)
{
    in->unpacker.reset();
    if (in->fd > 0)
        close(in->fd);
    in->fd = -1;
}

int open_inputs(const std::vector<const char *> &paths, std::vector<Input> *inputs)
{
    int status = kOk;
    for (const char *p : paths) {
        Input in;
        status = worse(status, open_input(p, &in));
        inputs->push_back(std::move(in));
    }
    return status;
}

void close_inputs(std::vector<Input> *inputs)
{
    for (Input &in : *inputs)
        close_input(&in);
}

bool seek_inputs(const std::vector<Input> &inputs, const std::vector<uint64_t> &from)
{
    for (size_t i = 0; i < inputs.size(); i++) {
        const Input &in = inputs[i];
        if (in.fd < 0 || from[i] == kSkip)
            continue;
        bool ok = in.unpacker ? in.unpacker->seek(from[i]) : lseek(in.fd, static_cast<off_t>(from[i]), SEEK_SET) >= 0;
        if (!ok) {
            fail_file(in.path, errno);
            return false;
        }
    }
    return true;
}

namespace {

vyrbinlog::Reader reader_of(const Input &in, uint64_t start)
{
    if (in.unpacker)
        return Reader(*in.unpacker, false, start);
    return Reader(in.fd, false, start);
}

vyrbinlog::DamageKind fault_kind(UnpackFault f)
{
    return f == UnpackFault::cut ? vyrbinlog::DamageKind::compressed_truncated
                                 : vyrbinlog::DamageKind::compressed_corrupt;
}

} // namespace

InputReader::InputReader(const Input &in, uint64_t start) : reader_(reader_of(in, start)), unpacker_(in.unpacker.get())
{
}

Reader::Item InputReader::next(vyrbinlog::Record *rec, vyrbinlog::Damage *dmg)
{
    Reader::Item kind = reader_.next(rec, dmg);
    if (unpacker_ == nullptr || fault_told_ || unpacker_->fault() == UnpackFault::none)
        return kind;
    if (kind == Reader::Item::damage && dmg->offset + dmg->length == unpacker_->produced()) {
        dmg->kind = fault_kind(unpacker_->fault());
        fault_told_ = true;
    } else if (kind == Reader::Item::end) {
        *dmg = vyrbinlog::Damage{unpacker_->produced(), 0, fault_kind(unpacker_->fault())};
        fault_told_ = true;
        return Reader::Item::damage;
    }
    return kind;
}

ItemStream::ItemStream(const std::vector<Input> &inputs, bool merge, const std::vector<uint64_t> &from)
    : lanes_(inputs.size()), merge_(merge)
{
    for (size_t i = 0; i < inputs.size(); i++) {
        if (inputs[i].fd < 0 || from[i] == kSkip)
            lanes_[i].done = true;
        else
            lanes_[i].reader.emplace(inputs[i], from[i]);
    }
}

Reader::Item ItemStream::next(Item *item)
{
    return merge_ ? next_merged(item) : next_in_turn(item);
}

// The next item of input i into *item; at its end or on an error the input
// is done.
Reader::Item ItemStream::read_lane(size_t i, Item *item)
{
    Lane &l = lanes_[i];
    item->input = i;
    Reader::Item kind = l.reader->next(&item->rec, &item->dmg);
    if (kind == Reader::Item::end || kind == Reader::Item::error)
        l.done = true;
    if (kind == Reader::Item::error)
        error_ = l.reader->error();
    return kind;
}

Reader::Item ItemStream::emit(size_t i, Reader::Item kind, const Item &it, Item *item)
{
    *item = it;
    last_input_ = i;
    last_offset_ = kind == Reader::Item::record ? it.rec.offset : it.dmg.offset;
    return kind;
}

Reader::Item ItemStream::next_in_turn(Item *item)
{
    for (; turn_ < lanes_.size(); turn_++) {
        if (lanes_[turn_].done)
            continue;
        // Read straight into *item: no copy of the item per record.
        Reader::Item kind = read_lane(turn_, item);
        if (kind == Reader::Item::error)
            return kind;
        if (kind != Reader::Item::end) {
            last_input_ = turn_;
            last_offset_ = kind == Reader::Item::record ? item->rec.offset : item->dmg.offset;
            return kind;
        }
    }
    return Reader::Item::end;
}

Reader::Item ItemStream::next_merged(Item *item)
{
    for (size_t i = 0; i < lanes_.size(); i++) {
        Lane &l = lanes_[i];
        if (l.done || l.has_head)
            continue;
        l.kind = read_lane(i, &l.head);
        if (l.kind == Reader::Item::error) {
            *item = l.head;
            return l.kind;
        }
        l.has_head = l.kind != Reader::Item::end;
    }
    size_t pick = SIZE_MAX;
    for (size_t i = 0; i < lanes_.size() && pick == SIZE_MAX; i++)
        if (lanes_[i].has_head && lanes_[i].kind == Reader::Item::damage)
            pick = i;
    if (pick == SIZE_MAX) {
        for (size_t i = 0; i < lanes_.size(); i++)
            if (lanes_[i].has_head && (pick == SIZE_MAX || lanes_[i].head.rec.utc_ms < lanes_[pick].head.rec.utc_ms))
                pick = i;
    }
    if (pick == SIZE_MAX)
        return Reader::Item::end;
    lanes_[pick].has_head = false;
    return emit(pick, lanes_[pick].kind, lanes_[pick].head, item);
}

void ItemStream::resume_points(uint64_t *at) const
{
    for (size_t i = 0; i < lanes_.size(); i++) {
        const Lane &l = lanes_[i];
        if (i == last_input_)
            at[i] = last_offset_;
        else if (l.has_head)
            at[i] = l.kind == Reader::Item::record ? l.head.rec.offset : l.head.dmg.offset;
        else if (l.done)
            at[i] = kSkip;
        else
            at[i] = l.reader->position();
    }
}

} // namespace vyrtool
