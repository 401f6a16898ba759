/*
 * device_day: writes the log of a small greenhouse controller over one
 * simulated day, 2025-06-14 UTC: a reading of its sensor every 20 s, the
 * vents, the pump and the door, a few faults, a watchdog reset at 09:41 and
 * a power cut at 17:20 that tears the record being written. The device has
 * no battery-backed clock: after a cold start its wall clock begins at 1970
 * until the network sets it; a watchdog reset keeps the time.
 *
 * The records go through the library, by the typed writers that
 * "vyrbinlog schema --c-header device_day.schema" makes. The library stamps
 * each record with this machine's clocks, and a day cannot be waited for:
 * after each push the program sets the record's two times to the simulated
 * device's clocks with the format's own header encoder (binlog_format.h).
 * Every run writes the same file.
 *
 *   $ device_day device_day.vbl
 *   $ vyrbinlog boots device_day.vbl
 *   $ python3 -m vyrbinlog timeline --schema device_day.schema device_day.vbl -o day.png
 *
 * Usage: device_day FILE   (FILE is replaced)
 */
#include "device_day.h"

#include "binlog_format.h"

#include <fcntl.h>
#include <math.h>
#include <stdio.h>
#include <unistd.h>

#define DAY_START_MS 1749859200000ULL /* 2025-06-14T00:00:00.000Z */
#define MINUTE_MS 60000ULL
#define HOUR_MS (60 * MINUTE_MS)
#define TICK_MS 20000ULL           /* one reading every 20 s */
#define PROGRAM_START_MS 3100ULL   /* monotonic time when the program logs its start */
#define TORN_BYTES 14              /* what the power cut leaves of the last record */

enum boot_reason { POWER_ON = 1, WATCHDOG = 2, POWER_RESTORED = 3 };
enum boot_end { END_OF_DAY, END_WATCHDOG, END_POWER_CUT };
enum event_code { EV_CLOCK_SET = 1, EV_VENT_OPEN = 10, EV_VENT_CLOSE = 11, EV_PUMP_ON = 20, EV_PUMP_OFF = 21,
                  EV_DOOR_OPEN = 30, EV_DOOR_CLOSE = 31 };
enum fault_code { FAULT_SENSOR = 101, FAULT_WATCHDOG = 201, FAULT_SUPPLY = 301 };

struct boot_plan {
    uint64_t power_on;     /* true wall-clock time at monotonic 0 */
    uint64_t end;          /* true wall-clock time when the boot ends */
    uint64_t clock_set_ms; /* monotonic time at which the network sets the clock; 0: it kept time */
    uint8_t reason;
    enum boot_end how;
};

static const struct boot_plan plan[] = {
    {DAY_START_MS - PROGRAM_START_MS, DAY_START_MS + 9 * HOUR_MS + 41 * MINUTE_MS + 7000, 95000, POWER_ON,
     END_WATCHDOG},
    {DAY_START_MS + 9 * HOUR_MS + 41 * MINUTE_MS + 31000, DAY_START_MS + 17 * HOUR_MS + 20 * MINUTE_MS + 33000, 0,
     WATCHDOG, END_POWER_CUT},
    {DAY_START_MS + 17 * HOUR_MS + 52 * MINUTE_MS, DAY_START_MS + 24 * HOUR_MS, 71000, POWER_RESTORED, END_OF_DAY},
};

/* The file as the program writes it, and the times of the next record. */
struct writer {
    int fd;       /* the log file opened again, to set the times */
    uint64_t end; /* bytes in the file */
    uint64_t mono;
    uint64_t utc;
    unsigned records;
    int failed;
};

/* What the controller knows between readings. */
struct device {
    uint32_t noise; /* xorshift state: the same day on every run */
    int vent_open;
    int pump_on;
    int door_open;
};

static void at(struct writer *w, const struct boot_plan *b, uint64_t mono)
{
    w->mono = mono;
    /* Before the network sets it, the clock counts from 1970 at power-on. */
    w->utc = (b->clock_set_ms != 0 && mono < b->clock_set_ms) ? mono : b->power_on + mono;
}

/* After a push of len bytes: the record at the end of the file gets the
   simulated times. */
static void stamp(struct writer *w, int len)
{
    blog_head h;
    off_t at_off = (off_t)w->end;
    if (len < 0 || pread(w->fd, &h, sizeof h, at_off) != (ssize_t)sizeof h) {
        w->failed = 1;
        return;
    }
    blog_head_fill(&h, blog_head_log_type(&h), h.desc_len, blog_head_data_len(&h), w->mono, w->utc);
    if (pwrite(w->fd, &h, sizeof h, at_off) != (ssize_t)sizeof h)
        w->failed = 1;
    w->end += (uint64_t)len;
    w->records++;
}

static uint32_t next_noise(struct device *d)
{
    uint32_t x = d->noise;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    d->noise = x;
    return x;
}

/* Uniform in [-1, 1). */
static double jitter(struct device *d)
{
    return (double)next_noise(d) / 2147483648.0 - 1.0;
}

/* One in n. */
static int chance(struct device *d, uint32_t n)
{
    return next_noise(d) % n == 0;
}

/* The greenhouse: coolest at 03:00, warmest at 15:00; open vents cool it. */
static double air_celsius(struct device *d, uint64_t true_utc)
{
    const double pi = 3.14159265358979323846;
    double hour = (double)(true_utc - DAY_START_MS) / (double)HOUR_MS;
    double c = 22.0 + 8.0 * sin(2.0 * pi * (hour - 9.0) / 24.0) + 0.3 * jitter(d);
    return d->vent_open != 0 ? c - 1.5 : c;
}

static void event(struct writer *w, const struct boot_plan *b, uint64_t mono, uint16_t code, const char *text)
{
    at(w, b, mono);
    stamp(w, log_event(code, text));
}

static void fault(struct writer *w, const struct boot_plan *b, uint64_t mono, uint32_t code, const char *where,
                  const char *details)
{
    at(w, b, mono);
    stamp(w, log_fault(code, where, details));
}

/* The pump waters for 10 minutes every 3 hours. */
static void pump(struct writer *w, const struct boot_plan *b, struct device *d, uint64_t mono)
{
    uint64_t in_cycle = (b->power_on + mono - DAY_START_MS) % (3 * HOUR_MS);
    int want = in_cycle < 10 * MINUTE_MS;
    if (want != d->pump_on) {
        d->pump_on = want;
        event(w, b, mono + 40, want != 0 ? EV_PUMP_ON : EV_PUMP_OFF, want != 0 ? "pump on" : "pump off");
    }
}

/* People come in during the day and close the door after a minute. */
static void door(struct writer *w, const struct boot_plan *b, struct device *d, uint64_t mono)
{
    uint64_t hour = (b->power_on + mono - DAY_START_MS) / HOUR_MS;
    if (d->door_open != 0) {
        if (chance(d, 3) != 0) {
            d->door_open = 0;
            event(w, b, mono + 60, EV_DOOR_CLOSE, "door closed");
        }
    } else if (hour >= 7 && hour < 19 && chance(d, 150) != 0) {
        d->door_open = 1;
        event(w, b, mono + 60, EV_DOOR_OPEN, "door opened");
    }
}

/* One step of the control loop: the reading (or a sensor fault), the vents
   by the temperature, the pump by the time of day, the door. */
static void tick(struct writer *w, const struct boot_plan *b, struct device *d, uint64_t mono)
{
    double c = air_celsius(d, b->power_on + mono);
    at(w, b, mono);
    if (chance(d, 700) != 0) {
        stamp(w, log_fault(FAULT_SENSOR, "sensor 1", "no reply within 500 ms"));
    } else {
        double humidity = 62.0 - 1.5 * (c - 22.0) + jitter(d);
        stamp(w, log_reading((float)c, (float)humidity));
    }
    if (d->vent_open == 0 && c > 28.0) {
        d->vent_open = 1;
        event(w, b, mono + 20, EV_VENT_OPEN, "vents opened");
    } else if (d->vent_open != 0 && c < 26.0) {
        d->vent_open = 0;
        event(w, b, mono + 20, EV_VENT_CLOSE, "vents closed");
    }
    pump(w, b, d, mono);
    door(w, b, d, mono);
}

/* The power goes while a reading is written: only its first bytes reach
   the file. The next boot's records follow them. */
static void torn_reading(struct writer *w, const struct boot_plan *b, uint64_t mono)
{
    uint64_t start = w->end;
    at(w, b, mono);
    stamp(w, log_reading(24.5f, 55.0f));
    w->records--;
    if (ftruncate(w->fd, (off_t)(start + TORN_BYTES)) != 0)
        w->failed = 1;
    w->end = start + TORN_BYTES;
}

static void run_boot(struct writer *w, const struct boot_plan *b, struct device *d)
{
    uint64_t mono = PROGRAM_START_MS;
    uint64_t last = b->end - b->power_on;

    at(w, b, mono);
    stamp(w, log_boot(b->reason, "fw 2.4.1"));
    d->vent_open = 0;
    d->pump_on = 0;
    d->door_open = 0;
    for (mono += TICK_MS / 2; mono + TICK_MS < last; mono += TICK_MS) {
        if (b->clock_set_ms != 0 && mono - TICK_MS < b->clock_set_ms && mono >= b->clock_set_ms)
            event(w, b, b->clock_set_ms, EV_CLOCK_SET, "clock set by the network");
        tick(w, b, d, mono);
    }
    switch (b->how) {
    case END_WATCHDOG:
        fault(w, b, last - 8000, FAULT_WATCHDOG, "control loop", "no heartbeat for 8 s: resetting");
        break;
    case END_POWER_CUT:
        fault(w, b, last - 900, FAULT_SUPPLY, "supply", "input below 10.5 V");
        torn_reading(w, b, last);
        break;
    case END_OF_DAY:
        break;
    }
}

int main(int argc, char **argv)
{
    struct writer w = {-1, 0, 0, 0, 0, 0};
    struct device d = {2463534242u, 0, 0, 0};

    /* An option such as --help is not taken for the file to replace. */
    if (argc != 2 || argv[1][0] == '-') {
        (void)fputs("usage: device_day FILE   (FILE is replaced; ./-NAME for a name starting with -)\n", stderr);
        return 2;
    }
    (void)remove(argv[1]);
    if (vyrbinlog_setfile(argv[1]) != 0)
        return 1;
    w.fd = open(argv[1], O_RDWR | O_CLOEXEC);
    if (w.fd < 0) {
        perror(argv[1]);
        return 1;
    }
    for (unsigned i = 0; i < sizeof plan / sizeof plan[0] && w.failed == 0; i++)
        run_boot(&w, &plan[i], &d);
    if (close(w.fd) != 0 || w.failed != 0) {
        perror("device_day");
        return 1;
    }
    (void)printf("device_day: %u records written to %s\n", w.records, argv[1]);
    return 0;
}
