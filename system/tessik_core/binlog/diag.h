// One-line diagnostics on standard error.
//
// Lines are formatted here and handed to the kernel with the write system
// call, not stdio: a lock failure is reported from whatever context the
// caller is in, a signal handler included. The plain system call, not libc's
// write(), which is a cancellation point: a push that reports a nested lock
// must not end its thread there. A line longer than the buffer goes out in
// several writes but stays one line.
#ifndef VYRBINLOG_DIAG_H
#define VYRBINLOG_DIAG_H

#include "nocancel.h"

#include <cerrno>
#include <cstddef>

#include <unistd.h>

namespace binlog {

class diag_line {
public:
    diag_line &add(char c)
    {
        if (len_ == sizeof buf_)
            flush();
        buf_[len_++] = c;
        return *this;
    }
    diag_line &add(const char *s)
    {
        while (*s != '\0')
            add(*s++);
        return *this;
    }
    diag_line &add_int(int v)
    {
        char digits[12];
        size_t n = 0;
        unsigned int u = v < 0 ? 0u - static_cast<unsigned int>(v) : static_cast<unsigned int>(v);
        do {
            digits[n++] = static_cast<char>('0' + u % 10);
            u /= 10;
        } while (u != 0);
        if (v < 0)
            add('-');
        while (n > 0)
            add(digits[--n]);
        return *this;
    }
    // Control characters are escaped so that a path cannot break the line.
    diag_line &add_escaped(const char *s)
    {
        static const char hex[] = "0123456789abcdef";
        for (; *s != '\0'; s++) {
            auto c = static_cast<unsigned char>(*s);
            if (c == '\n')
                add('\\').add('n');
            else if (c == '\t')
                add('\\').add('t');
            else if (c < 0x20 || c == 0x7f)
                add('\\').add('x').add(hex[c >> 4]).add(hex[c & 15]);
            else
                add(*s);
        }
        return *this;
    }
    // Ends the line and writes it, leaving errno as it was.
    void report()
    {
        int err = errno;
        add('\n').flush();
        errno = err;
    }

private:
    void flush()
    {
        const char *p = buf_;
        while (len_ > 0) {
            ssize_t n = write_nocancel(STDERR_FILENO, p, len_);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            p += n;
            len_ -= static_cast<size_t>(n);
        }
        len_ = 0;
    }

    char buf_[256];
    size_t len_ = 0;
};

} // namespace binlog

#endif
