// libFuzzer target for the tool's compressed input: any bytes as a log file
// (gzip, zstd, pzstd, xz and bzip2 files of logs in the corpus, which the fuzzer cuts and
// damages), read by the tool's input reader. What it reports must tile the
// plain data from offset 0 with at most one region of a compressed kind,
// the last, exactly when decompression failed; and be the same read again
// after a seek to the start, read from the offset of any item it reported,
// and read from a pipe.
#include "binlog_reader.h"
#include "inputs.h"
#include "status.h"
#include "unpack.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <tuple>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

using vyrbinlog::DamageKind;
using vyrbinlog::Reader;
using vyrtool::Input;
using vyrtool::InputReader;

void check(bool ok, int line = __builtin_LINE())
{
    if (ok)
        return;
    (void)fprintf(stderr, "unpack_fuzz: check on line %d failed\n", line);
    __builtin_trap();
}

// An item in brief: record or damage kind, offset, length.
using Brief = std::tuple<int, uint64_t, uint64_t>;

bool compressed_kind(int k)
{
    return k == static_cast<int>(DamageKind::compressed_truncated) ||
           k == static_cast<int>(DamageKind::compressed_corrupt);
}

std::vector<Brief> read_all(const Input &in, uint64_t from)
{
    std::vector<Brief> items;
    InputReader reader(in, from);
    for (;;) {
        vyrbinlog::Record rec;
        vyrbinlog::Damage dmg;
        Reader::Item kind = reader.next(&rec, &dmg);
        check(kind != Reader::Item::error);
        if (kind == Reader::Item::end)
            return items;
        if (kind == Reader::Item::record)
            items.emplace_back(-1, rec.offset, rec.length);
        else
            items.emplace_back(static_cast<int>(dmg.kind), dmg.offset, dmg.length);
    }
}

int memfd_with(const uint8_t *data, size_t size)
{
    int fd = memfd_create("unpack_log", MFD_CLOEXEC);
    check(fd >= 0);
    for (size_t done = 0; done < size;) {
        ssize_t w = write(fd, data + done, size - done);
        check(w > 0);
        done += static_cast<size_t>(w);
    }
    return fd;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > (size_t{1} << 20))
        return 0;
    int fd = memfd_with(data, size);
    std::string path = "/proc/self/fd/" + std::to_string(fd);
    Input file;
    if (vyrtool::open_input(path.c_str(), &file) != vyrtool::kOk) {
        close(fd);
        return 0; // a packing this build cannot read
    }
    check(file.seekable);
    std::vector<Brief> all = read_all(file, 0);
    uint64_t end = 0;
    for (size_t i = 0; i < all.size(); i++) {
        check(std::get<1>(all[i]) == end);
        end += std::get<2>(all[i]);
        check(!compressed_kind(std::get<0>(all[i])) || i + 1 == all.size());
    }
    bool faulted = file.unpacker && file.unpacker->fault() != vyrbinlog::UnpackFault::none;
    check(faulted == (!all.empty() && compressed_kind(std::get<0>(all.back()))));
    if (!file.unpacker)
        check(end == size);

    // Again from the start, and from the offset of an item.
    std::vector<Input> one;
    one.push_back(std::move(file));
    check(vyrtool::seek_inputs(one, {0}));
    check(read_all(one[0], 0) == all);
    if (!all.empty()) {
        size_t k = size % all.size();
        uint64_t at = std::get<1>(all[k]);
        check(vyrtool::seek_inputs(one, {at}));
        check(read_all(one[0], at) == std::vector<Brief>(all.begin() + static_cast<long>(k), all.end()));
    }
    vyrtool::close_inputs(&one);

    // From a pipe, which the reader cannot seek.
    int p[2];
    check(pipe2(p, O_CLOEXEC) == 0);
    if (size > 65536)
        check(fcntl(p[1], F_SETPIPE_SZ, static_cast<int>(size)) >= 0);
    for (size_t done = 0; done < size;) {
        ssize_t w = write(p[1], data + done, size - done);
        check(w > 0);
        done += static_cast<size_t>(w);
    }
    close(p[1]);
    std::string pipe_path = "/proc/self/fd/" + std::to_string(p[0]);
    Input piped;
    check(vyrtool::open_input(pipe_path.c_str(), &piped) == vyrtool::kOk);
    check(!piped.seekable);
    check(read_all(piped, 0) == all);
    vyrtool::close_input(&piped);
    close(p[0]);
    close(fd);
    return 0;
}
