// The selected log file: choosing it, replacing it, flushing it and naming it.
#ifndef VYRBINLOG_LOG_FILE_H
#define VYRBINLOG_LOG_FILE_H

#include <cstdint>

namespace binlog {

// The log descriptor (-1: no file) and whether it is a pipe, FIFO, socket or
// device rather than a regular file (such writes may stop part-way and may
// raise SIGPIPE). Both are read and written under the mutex.
extern int vyrbinlog_fd; // NOLINT(bugprone-dynamic-static-initializers): zero-initialised, set up by the constructor
extern bool log_is_stream; // NOLINT(bugprone-dynamic-static-initializers): zero-initialised, set up by the constructor

// Readers and writers in flight on the old file get this long to finish
// before it is closed.
constexpr long kSwapPauseNs = 200000000L;

int setfile(const char *logfile);
int flush(uint64_t *cursize);
int getfile(char *fpath, unsigned int flen, uint64_t *cursize);

// Moves fd to the highest free number from 512 down to 4 and returns the
// number it has now.
int move_fd_high(int fd);

// In a child forked while another thread held the mutex in the middle of a
// replacement: installs the new file, as the replacement would have.
void file_after_fork();

} // namespace binlog

#endif
