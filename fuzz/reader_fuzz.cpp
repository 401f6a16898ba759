// libFuzzer target for the log reader: any bytes must be read without a
// crash, and records and damaged regions must cover the input exactly.
#include "binlog_format.h"
#include "binlog_reader.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <cstdlib>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

namespace {

void check(bool ok)
{
    if (!ok)
        abort();
}

int memfd_with(const uint8_t *data, size_t size)
{
    int fd = memfd_create("fuzz", MFD_CLOEXEC);
    check(fd >= 0);
    for (size_t done = 0; done < size;) {
        ssize_t n = write(fd, data + done, size - done);
        check(n > 0);
        done += static_cast<size_t>(n);
    }
    check(lseek(fd, 0, SEEK_SET) == 0);
    return fd;
}

void read_back(const uint8_t *data, size_t size, bool follow)
{
    int fd = memfd_with(data, size);
    vyrbinlog::Reader reader(fd, follow);
    uint64_t at = 0;
    for (;;) {
        vyrbinlog::Record rec;
        vyrbinlog::Damage dmg;
        vyrbinlog::Reader::Item item = reader.next(&rec, &dmg);
        if (item == vyrbinlog::Reader::Item::record) {
            check(rec.offset == at);
            check(rec.length == blog_record_len(rec.desc_len, rec.data_len));
            check(rec.offset + rec.length <= size);
            check(data[rec.offset] == BLOG_MAGIC0);
            check(rec.desc == rec.data - rec.desc_len);
            at += rec.length;
        } else if (item == vyrbinlog::Reader::Item::damage) {
            check(dmg.offset == at && dmg.length > 0);
            if (dmg.kind == vyrbinlog::DamageKind::truncated)
                check(data[dmg.offset] == BLOG_MAGIC0 && dmg.offset + dmg.length == size);
            at += dmg.length;
        } else {
            check(item == vyrbinlog::Reader::Item::end);
            break;
        }
    }
    // Following holds back only what may still be completed at the end.
    check(follow ? at <= size : at == size);
    close(fd);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    read_back(data, size, false);
    read_back(data, size, true);
    // Repeated past the reader's buffer, the same bytes cross its refills.
    if (size > 0 && size < 4096 && (data[0] & 0x0F) == 0x0F) {
        std::vector<uint8_t> big(size_t{200} << 10);
        memcpy(big.data(), data, size);
        for (size_t filled = size; filled < big.size(); filled *= 2)
            memcpy(big.data() + filled, big.data(), std::min(filled, big.size() - filled));
        read_back(big.data(), big.size(), false);
    }
    return 0;
}
