#include "output.h"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace vyrtool {

void Out::write_all(const char *p, size_t n)
{
    while (n > 0 && err_ == 0) {
        ssize_t w = write(fd_, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w < 0)
            err_ = errno;
        else if (w == 0)
            err_ = EIO;
        else {
            p += w;
            n -= static_cast<size_t>(w);
        }
    }
}

bool output_open(int fd)
{
    return fcntl(fd, F_GETFD) != -1 || errno != EBADF;
}

} // namespace vyrtool
