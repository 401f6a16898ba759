/*
 * sensor_log: writes a few typed records through the header that
 * "vyrbinlog schema --c-header sensors.schema" makes, so that the program
 * and the reader share one definition of each record.
 *
 *   $ sensor_log sensors.vbl
 *   $ vyrbinlog dump --schema sensors.schema sensors.vbl
 *
 * Usage: sensor_log FILE   (FILE is replaced)
 */
#include "sensors.h"

#include <stdio.h>

static const float celsius[] = {21.5f, 21.75f, 22.0f, 35.25f};
static const float humidity[] = {40.0f, 41.5f, 41.0f, 38.5f};

int main(int argc, char **argv)
{
    int failed = 0;
    /* An option such as --help is not taken for the file to replace. */
    if (argc != 2 || argv[1][0] == '-') {
        (void)fputs("usage: sensor_log FILE   (FILE is replaced; ./-NAME for a name starting with -)\n", stderr);
        return 2;
    }
    (void)remove(argv[1]);
    if (vyrbinlog_setfile(argv[1]) != 0)
        return 1;

    failed |= log_start(3, "greenhouse") < 0;
    for (unsigned i = 0; i < sizeof celsius / sizeof celsius[0]; i++) {
        uint8_t sensor = (uint8_t)(1 + i % 2);
        failed |= log_reading(sensor, celsius[i], humidity[i]) < 0;
        if (celsius[i] > 30.0f)
            failed |= log_alarm(sensor, 2, "too warm: vents opened") < 0;
    }
    failed |= log_stop() < 0;

    if (failed) {
        perror("sensor_log: vyrbinlog_push");
        return 1;
    }
    (void)printf("sensor_log: records written to %s\n", argv[1]);
    return 0;
}
