#include "input.h"

#include <cerrno>

#include <sys/stat.h>
#include <unistd.h>

namespace vyrbinlog {

namespace {

// The first bytes of fd, left in place on a file that can be read twice and
// read (from raw when given) on anything else, or -1 with errno.
ssize_t read_head(int fd, bool seekable, ByteSource *raw, uint8_t *head)
{
    size_t n = 0;
    while (n < kPackingHead) {
        ssize_t got = 0;
        if (seekable)
            got = pread(fd, head + n, kPackingHead - n, static_cast<off_t>(n));
        else
            got = raw != nullptr ? raw->read(head + n, kPackingHead - n) : read(fd, head + n, kPackingHead - n);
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

bool take_input(const char *path, int fd, Input *in, InputRefusal *why, ByteSource *raw)
{
    in->path = path;
    in->fd = fd;
    struct stat st = {};
    in->seekable = fstat(in->fd, &st) == 0 && S_ISREG(st.st_mode);
    uint8_t head[kPackingHead];
    ssize_t n = read_head(in->fd, in->seekable, raw, head);
    if (n < 0) {
        *why = InputRefusal{errno, Packing::plain};
        return false;
    }
    Packing p = packing_of(head, static_cast<size_t>(n));
    if (!packing_built(p)) {
        *why = InputRefusal{0, p};
        return false;
    }
    // A plain file that can be read twice is read straight from fd.
    if (p != Packing::plain || !in->seekable)
        in->unpacker =
            std::make_unique<Unpacker>(in->fd, p, head, in->seekable ? 0 : static_cast<size_t>(n), raw);
    return true;
}

std::string unbuilt_text(Packing p)
{
    std::string name = packing_name(p);
    if (!packing_known(p))
        return "compressed with " + name + ", which vyrbinlog does not read";
    return name + "-compressed, and this vyrbinlog was built without " + name + " support";
}

} // namespace vyrbinlog
