#include "schema_file.h"

#include "status.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vyrtool {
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

bool load_schema_file(const char *path, std::shared_ptr<const vyrbinlog::Schema> *out, std::string *why)
{
    bool stdin_path = strcmp(path, "-") == 0;
    int fd = stdin_path ? 0 : open(path, O_RDONLY | O_CLOEXEC);
    std::string text;
    int err = fd < 0 ? errno : read_all(fd, &text);
    if (fd > 0)
        close(fd);
    if (err != 0) {
        *why = std::string(path) + ": " + strerror(err); // NOLINT(concurrency-mt-unsafe): one thread
        return false;
    }
    auto schema = std::make_shared<vyrbinlog::Schema>();
    vyrbinlog::SchemaError e;
    if (!vyrbinlog::parse_schema(text.data(), text.size(), schema.get(), &e)) {
        *why = std::string(path) + ":" + std::to_string(e.line) + ":" + std::to_string(e.column) + ": " + e.message;
        return false;
    }
    *out = std::move(schema);
    return true;
}

int fail_schema(const std::string &why)
{
    (void)fprintf(stderr, "vyrbinlog: %s\n", why.c_str());
    return kFailed;
}

} // namespace vyrtool
