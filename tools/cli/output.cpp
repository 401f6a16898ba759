#include "output.h"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace vyrtool {

void Out::num(uint64_t v)
{
    char tmp[20];
    int i = sizeof tmp;
    do {
        tmp[--i] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    put(tmp + i, sizeof tmp - static_cast<size_t>(i));
}

void Out::hex(const uint8_t *p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < n; i++) {
        if (len_ + 2 > sizeof buf_)
            flush();
        buf_[len_++] = digits[p[i] >> 4];
        buf_[len_++] = digits[p[i] & 15];
    }
}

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
