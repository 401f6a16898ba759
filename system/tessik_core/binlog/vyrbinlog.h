/*
 * vyrbinlog: a process-wide, append-only binary log.
 *
 * Any thread may call any of these functions at any time. Each record is
 * stamped with the monotonic and the wall-clock time in milliseconds and
 * handed to the kernel with one gather write before vyrbinlog_push returns.
 * The file format is described in binlog_format.h.
 */
#ifndef VYRBINLOG_H
#define VYRBINLOG_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define VYRBINLOG_API __attribute__((visibility("default")))
#else
#define VYRBINLOG_API
#endif

/* A record type, owned by the caller and read only during vyrbinlog_push. */
typedef struct binlog_type {
    uint16_t log_type;     /* type number written into every record */
    const char *desc_data; /* description bytes written into every record; may be null */
    uint8_t desc_len;      /* number of description bytes (ignored when desc_data is null) */
} binlog_type;

/*
 * Select the log file, creating it (mode 0644 less the umask) if it does not
 * exist; new records are appended after its present content. Replacing an
 * already selected file pauses the log for 200 ms so that writes in flight
 * on the old file finish, then closes the old file.
 * Returns 0; -1 when logfile is null (errno untouched); -2 when the file
 * cannot be opened (errno from open, a diagnostic on stderr, the previous
 * file stays selected).
 */
VYRBINLOG_API int vyrbinlog_setfile(const char *logfile);

/*
 * Append one record: type bltype, payload logdat of loglen bytes (no payload
 * when logdat is null). The whole record is written before the call returns.
 * Returns the record's length in bytes with errno 0; -1 with errno EINVAL
 * (bltype null, or loglen over 65535 with a payload), EBADF (no file
 * selected), EOWNERDEAD (the thread writing the record ended; it is in the
 * file once or not at all), ECANCELED (in a child forked from a signal
 * handler while the push was in flight; the parent writes the record) or the
 * error of the failed write.
 */
VYRBINLOG_API int vyrbinlog_push(const binlog_type *bltype, const char *logdat, unsigned int loglen);

/*
 * Force the log file to storage (fsync). When cursize is not null, also store
 * the file's size in bytes there.
 * Returns 0; -1 with errno EBADF (no file selected), or with the error of the
 * failed fsync or status query. The size is stored whenever the status query
 * succeeds, also when the fsync failed.
 */
VYRBINLOG_API int vyrbinlog_flush(uint64_t *cursize);

/*
 * Report the path of the current log file as the kernel names it (absolute,
 * following renames) into fpath, a buffer of flen bytes, with strncpy rules:
 * a path of flen bytes or more is cut to flen bytes without a terminator.
 * When cursize is not null, store the file's size there (0 with no file).
 * Returns 0; -1 when no file is selected or the path cannot be read (fpath is
 * then left untouched).
 */
VYRBINLOG_API int vyrbinlog_getfile(char *fpath, unsigned int flen, uint64_t *cursize);

#ifdef __cplusplus
}
#endif

#endif
