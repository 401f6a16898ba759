/*
 * Reports failed files and failed output on stderr and turns them into exit statuses.
 */
#include "status.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace vyrtool {

int fail_file(const char *path, int err)
{
    // The tool has one thread.
    (void)fprintf(stderr, "vyrbinlog: %s: %s\n", path, strerror(err)); // NOLINT(concurrency-mt-unsafe)
    return kFailed;
}

int finish_output(Out &out, int status)
{
    // EPIPE is tested only after a failed flush; then the status is passed through.
    if (out.flush() || out.error() == EPIPE)
        return status;
    (void)fprintf(stderr, "vyrbinlog: write error: %s\n", strerror(out.error())); // NOLINT(concurrency-mt-unsafe)
    return kFailed;
}

} // namespace vyrtool
