/*
 * Hands out the records and damaged regions of several inputs one at a time. Each input has a lane
 * with its own reader. In turn, a lane is read until it is done; merged, one item per lane is read
 * ahead and the best head is taken. Both ways note the input and offset of the item returned, from
 * which resume_points() works out where to restart.
 */
#include "item_stream.h"

namespace vyrbinlog {

ItemStream::ItemStream(const std::vector<int> &fds, bool merge, const std::vector<uint64_t> &from)
    : lanes_(fds.size()), merge_(merge)
{
    for (size_t i = 0; i < fds.size(); i++) {
        // A lane left out gets no reader, so done must be checked before its reader is used.
        if (fds[i] < 0 || from[i] == kSkip)
            lanes_[i].done = true;
        else
            lanes_[i].reader.emplace(fds[i], false, from[i]);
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
    // turn_ stays on an input while it yields items. After an error that lane is done, so the next
    // call moves on.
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
        // Heads already read stay in their lanes, so the next call loses nothing.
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
        // No head is damage here, so every utc_ms compared is a record's. With heads at 500, 300
        // and 300, the strict < picks input 1.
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
        // Tested first: this lane may be done or hold a newer head, yet its last item must come
        // again.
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

} // namespace vyrbinlog
