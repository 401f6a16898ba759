// A schema read from its file.
#include "schema.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vyrbinlog {
namespace {

// A schema is a text file that people write; anything larger is a mistake
// (such as a log given as the schema).
constexpr size_t kMaxSchema = 16u << 20;

int read_all(int fd, std::string *text)
{
    // A regular file's size, known, takes one allocation; a pipe grows it.
    struct stat st {};
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        text->reserve(std::min(static_cast<size_t>(st.st_size), kMaxSchema) + 1);
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        if (n == 0)
            return 0;
        if (text->size() + static_cast<size_t>(n) > kMaxSchema)
            return EFBIG;
        text->append(buf, static_cast<size_t>(n));
    }
}

} // namespace

bool load_schema(const char *path, Schema *out, std::string *why, SchemaError *err)
{
    bool stdin_path = strcmp(path, "-") == 0;
    int fd = stdin_path ? 0 : open(path, O_RDONLY | O_CLOEXEC);
    std::string text;
    int read_err = fd < 0 ? errno : read_all(fd, &text);
    if (fd > 0)
        close(fd);
    if (read_err != 0) {
        char msg[256];
        // The GNU strerror_r (g++ and libstdc++ define _GNU_SOURCE): the
        // Python module calls this from any thread.
        *why = std::string(path) + ": " + strerror_r(read_err, msg, sizeof msg);
        if (err != nullptr)
            err->error = read_err;
        return false;
    }
    SchemaError e;
    if (!parse_schema(text.data(), text.size(), out, &e)) {
        *why = std::string(path) + ":" + std::to_string(e.line) + ":" + std::to_string(e.column) + ": " + e.message;
        if (err != nullptr)
            *err = e;
        return false;
    }
    return true;
}

} // namespace vyrbinlog
