/*
 * Turns paths or open descriptors into Input values, moves them to their starting offsets and
 * closes them, printing a message and giving a status when a step fails. open_inputs keeps one
 * entry per path, with fd -1 for a file that failed, so an index means the same file in the inputs
 * and in the offsets seek_inputs takes.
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

int take_input(const char *path, int fd, Input *in)
{
    vyrbinlog::InputRefusal why;
    if (vyrbinlog::take_input(path, fd, in, &why))
        return kOk;
    close_input(in);
    // A nonzero err is a system error; otherwise the file is in a packing this build cannot read.
    // Both were stored in why, so closing above cannot change the message.
    if (why.err != 0)
        return fail_file(path, why.err);
    (void)fprintf(stderr, "vyrbinlog: %s: %s\n", path, vyrbinlog::unbuilt_text(why.packing).c_str());
    return kFailed;
}

void close_input(Input *in)
{
    // The damage line says only "compressed_corrupt"; what more is known
    // (a limit this build has) goes to stderr.
    if (in->unpacker && !in->unpacker->fault_text().empty())
        (void)fprintf(stderr, "vyrbinlog: %s: %s\n", in->path, in->unpacker->fault_text().c_str());
    in->unpacker.reset();
    // Descriptor 0, standard input, is left open, and -1 has nothing to close.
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
        inputs->push_back(std::move(in));
    }
    return status;
}

void close_inputs(std::vector<Input> *inputs)
{
    for (Input &in : *inputs)
        close_input(&in);
}

bool seek_inputs(const std::vector<Input> &inputs, const std::vector<uint64_t> &from)
{
    for (size_t i = 0; i < inputs.size(); i++) {
        const Input &in = inputs[i];
        // from needs an entry for each input, including those that did not open.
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
