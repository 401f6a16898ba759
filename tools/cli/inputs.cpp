/*
 * Opens log inputs, finds out from their first bytes how they are packed, and positions them for
 * reading. Both ways in end in take_input, which either leaves the Input ready or closes it and
 * returns a failure status. A regular file of plain data is read straight from its descriptor;
 * everything else goes through an Unpacker, and seek_inputs follows the same split. An fd of -1
 * marks an input that is not open, which seeking passes over and closing tolerates.
 */
#include "inputs.h"

#include "status.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vyrtool {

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
    // A pipe may deliver fewer bytes than asked, so reading goes on until the head is full or the
    // input ends; a shorter input gives a smaller count, 0 when empty.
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

// Takes over fd, even on failure. Bytes read from a pipe cannot be read again, so the Unpacker is
// given the head and its count; for a regular file the count is 0.
int take_input(const char *path, int fd, Input *in)
{
    in->path = path;
    in->fd = fd;
    struct stat st = {};
    in->seekable = fstat(in->fd, &st) == 0 && S_ISREG(st.st_mode);
    uint8_t head[kPackingHead];
    ssize_t n = read_head(in->fd, in->seekable, head);
    if (n < 0) {
        // Saved first, because close() may change errno.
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
    // Leaves standard input (0) open and skips -1, so a second call does no harm.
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
        // Failed inputs are kept too, so indexes still match paths.
        inputs->push_back(std::move(in));
    }
    return status;
}

void close_inputs(std::vector<Input> *inputs)
{
    for (Input &in : *inputs)
        close_input(&in);
}

// from needs an entry for each input; the first failure ends the loop, with later inputs not
// moved.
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

std::vector<vyrbinlog::StreamInput> stream_inputs(const std::vector<Input> &inputs)
{
    std::vector<vyrbinlog::StreamInput> out;
    out.reserve(inputs.size());
    for (const Input &in : inputs)
        out.push_back(stream_input(in));
    return out;
}

} // namespace vyrtool
