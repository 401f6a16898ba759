#include "inputs.h"

#include "status.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vyrtool {

int open_log(const char *path)
{
    return strcmp(path, "-") == 0 ? 0 : open(path, O_RDONLY | O_CLOEXEC);
}

int open_inputs(const std::vector<const char *> &paths, std::vector<Input> *inputs)
{
    int status = kOk;
    for (const char *p : paths) {
        Input in;
        in.path = p;
        in.fd = open_log(p);
        struct stat st = {};
        if (in.fd < 0)
            status = fail_file(p, errno);
        else
            in.seekable = fstat(in.fd, &st) == 0 && S_ISREG(st.st_mode);
        inputs->push_back(in);
    }
    return status;
}

void close_inputs(std::vector<Input> *inputs)
{
    for (Input &in : *inputs) {
        if (in.fd > 0)
            close(in.fd);
        in.fd = -1;
    }
}

bool seek_inputs(const std::vector<Input> &inputs, const std::vector<uint64_t> &from)
{
    for (size_t i = 0; i < inputs.size(); i++) {
        if (inputs[i].fd < 0 || from[i] == kSkip)
            continue;
        if (lseek(inputs[i].fd, static_cast<off_t>(from[i]), SEEK_SET) < 0) {
            fail_file(inputs[i].path, errno);
            return false;
        }
    }
    return true;
}

std::vector<int> input_fds(const std::vector<Input> &inputs)
{
    std::vector<int> fds;
    fds.reserve(inputs.size());
    for (const Input &in : inputs)
        fds.push_back(in.fd);
    return fds;
}

} // namespace vyrtool
