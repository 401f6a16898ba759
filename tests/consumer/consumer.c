/* A program built against an installed vyrbinlog: logs one record, checks it. */
#include <vyrbinlog.h>
#include <vyrbinlog/binlog_format.h>

#include <stdio.h>
#include <string.h>

int main(int argc, char **argv)
{
    static const binlog_type t = {7, "AB", 2};
    char path[4096] = {0};
    uint64_t size = 0;

    if (argc != 2 || vyrbinlog_setfile(argv[1]) != 0)
        return 1;
    if (vyrbinlog_push(&t, "\x01\x02\x03", 3) != (int)blog_record_len(2, 3))
        return 2;
    /* The file must hold only this 28-byte record, so argv[1] has to name a new or empty file;
       older content gives exit code 3. */
    if (vyrbinlog_flush(&size) != 0 || size != 28)
        return 3;
    /* The spare zero byte keeps path terminated for strstr and printf. */
    if (vyrbinlog_getfile(path, sizeof path - 1, NULL) != 0 || strstr(path, "consumer") == NULL)
        return 4;
    printf("consumer: %s, %llu bytes\n", path, (unsigned long long)size);
    return 0;
}
