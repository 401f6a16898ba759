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

// A replacement whose thread will not finish it (that thread ended holding
// the mutex, or does not exist in a forked child): installs the new file
// and closes the old one, as the replacement would have. Called holding the
// mutex; does nothing when no replacement is in progress.
void finish_replacement();

// In a forked child: finishes a replacement of another thread's. One of the
// forking thread's own (a signal handler forked in its pause) goes on in the
// child and finishes itself.
void file_after_fork(bool own_replacement);

} // namespace binlog

#endif
