/*
 * node_collect: reads this machine's load, memory, uptime, CPU and network
 * counters from /proc and writes them, as a collector of a registry.
 */
#define _POSIX_C_SOURCE 200809L
#include "node_collect.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#define CHECK(call)                                                          \
    do {                                                                     \
        if ((call) != 0) {                                                   \
            fprintf(stderr, "node_collect: %s: %s\n", #call, mexpo_last_error()); \
            return -1;                                                       \
        }                                                                    \
    } while (0)

/* The boot time, which the CPU and network counters count from: their
 * created time. Read by node_collect before its sources (0: unknown, and no
 * created time is written). */
static int64_t boot_ms;

int64_t node_collect_now_ms(void) {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return (int64_t)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

/* The "btime" line of /proc/stat, in milliseconds; 0 when there is none. */
static int64_t read_boot_ms(void) {
    char line[512];
    long long seconds = 0;
    FILE *f = fopen("/proc/stat", "r");
    if (f == NULL) return 0;
    while (fgets(line, sizeof line, f) != NULL)
        if (sscanf(line, "btime %lld", &seconds) == 1) break;
    fclose(f);
    return seconds > 0 ? (int64_t)seconds * 1000 : 0;
}

/* Writes the HELP, TYPE and (unit not NULL) UNIT lines of a family. */
static int family(mexpo_buffer_t *buf, const char *name, const char *help, mexpo_metric_type_t type,
                  const char *unit) {
    if (mexpo_emit_help(buf, name, help) != 0 || mexpo_emit_type(buf, name, type) != 0 ||
        (unit != NULL && mexpo_emit_unit(buf, name, unit) != 0)) {
        fprintf(stderr, "node_collect: %s: %s\n", name, mexpo_last_error());
        return -1;
    }
    return 0;
}

/* A whole gauge measured in unit: HELP, TYPE, UNIT, one sample. */
static int gauge_in(mexpo_buffer_t *buf, const char *name, const char *help, const char *unit,
                    double value) {
    if (family(buf, name, help, MEXPO_METRIC_GAUGE, unit) != 0) return -1;
    CHECK(mexpo_emit_sample_labels(buf, name, NULL, 0, value, 0));
    return 0;
}

static int write_load(mexpo_buffer_t *buf) {
    double load[3];
    FILE *f = fopen("/proc/loadavg", "r");
    if (f == NULL) return 0;
    int got = fscanf(f, "%lf %lf %lf", &load[0], &load[1], &load[2]);
    fclose(f);
    if (got != 3) return 0;
    CHECK(mexpo_emit_gauge(buf, "node_load1", "1m load average.", NULL, load[0]));
    CHECK(mexpo_emit_gauge(buf, "node_load5", "5m load average.", NULL, load[1]));
    CHECK(mexpo_emit_gauge(buf, "node_load15", "15m load average.", NULL, load[2]));
    return 0;
}

static int write_uptime(mexpo_buffer_t *buf) {
    double up;
    FILE *f = fopen("/proc/uptime", "r");
    if (f == NULL) return 0;
    int got = fscanf(f, "%lf", &up);
    fclose(f);
    if (got != 1) return 0;
    return gauge_in(buf, "node_uptime_seconds", "Seconds since the system booted.", "seconds", up);
}

/* Every /proc/meminfo field as a gauge of its own, named as node_exporter
 * names it: node_memory_<field>, "(x)" written "_x", and fields given in kB
 * converted to bytes and named _bytes. Fields without a unit (the HugePages
 * counts) are counts, and keep their names and values. */
static int write_memory(mexpo_buffer_t *buf) {
    char line[256];
    FILE *f = fopen("/proc/meminfo", "r");
    if (f == NULL) return 0;
    while (fgets(line, sizeof line, f) != NULL) {
        char field[64], unit[16] = "", name[128], help[160];
        char *open;
        double value;
        int in_bytes = 0;
        if (sscanf(line, "%63[^:]: %lf %15s", field, &value, unit) < 2) continue;
        open = strchr(field, '(');
        if (open != NULL) { /* Active(anon) -> Active_anon */
            char *close = strchr(open, ')');
            if (close != NULL) memmove(close, close + 1, strlen(close + 1) + 1);
            *open = '_';
        }
        if (strcmp(unit, "kB") == 0) {
            value *= 1024;
            strcat(field, "_bytes");
            in_bytes = 1;
        }
        snprintf(name, sizeof name, "node_memory_%s", field);
        snprintf(help, sizeof help, "Memory information field %s.", field);
        if (in_bytes ? gauge_in(buf, name, help, "bytes", value) != 0
                     : mexpo_emit_gauge(buf, name, help, NULL, value) != 0) {
            fclose(f);
            fprintf(stderr, "node_collect: memory: %s: %s\n", name, mexpo_last_error());
            return -1;
        }
    }
    fclose(f);
    return 0;
}

/* Seconds each CPU spent in each mode, from the cpuN lines of /proc/stat
 * (the "cpu  ..." line of all CPUs together is left out: it has no number).
 * The values are clock ticks, sysconf(_SC_CLK_TCK) per second. */
static int write_cpu(mexpo_buffer_t *buf) {
    static const char *const modes[] = {"user", "nice", "system", "idle", "iowait",
                                        "irq", "softirq", "steal"};
    char line[512];
    int line_start = 1; /* fgets may split a long line (intr): only whole-line starts count */
    long ticks_per_second = sysconf(_SC_CLK_TCK);
    FILE *f;
    if (ticks_per_second <= 0) {
        fprintf(stderr, "node_collect: cpu: sysconf(_SC_CLK_TCK) failed\n");
        return -1;
    }
    f = fopen("/proc/stat", "r");
    if (f == NULL) return 0;
    if (family(buf, "node_cpu_seconds_total", "Seconds the CPUs spent in each mode.",
               MEXPO_METRIC_COUNTER, "seconds") != 0) {
        fclose(f);
        return -1;
    }
    while (fgets(line, sizeof line, f) != NULL) {
        unsigned long long ticks[8];
        char cpu[24], *p, *end;
        int count = 0, was_line_start = line_start;
        line_start = strchr(line, '\n') != NULL;
        if (!was_line_start || strncmp(line, "cpu", 3) != 0 ||
            !isdigit((unsigned char)line[3]))
            continue;
        snprintf(cpu, sizeof cpu, "%lu", strtoul(line + 3, &end, 10));
        for (p = end; count < 8; ++count, p = end) {
            ticks[count] = strtoull(p, &end, 10);
            if (end == p) break;
        }
        for (int m = 0; m < count; ++m) {
            mexpo_label_t labels[2] = {{"cpu", cpu}, {"mode", modes[m]}};
            if (mexpo_emit_counter_exemplar(buf, "node_cpu_seconds_total", labels, 2,
                                            (double)ticks[m] / (double)ticks_per_second, boot_ms,
                                            NULL) != 0) {
                fclose(f);
                fprintf(stderr, "node_collect: cpu: %s\n", mexpo_last_error());
                return -1;
            }
        }
    }
    fclose(f);
    return 0;
}

/* Bytes and packets per network interface, from /proc/net/dev. */
static int write_network(mexpo_buffer_t *buf) {
    static const char *const names[4] = {
        "node_network_receive_bytes_total", "node_network_receive_packets_total",
        "node_network_transmit_bytes_total", "node_network_transmit_packets_total"};
    static const char *const helps[4] = {
        "Bytes received per interface.", "Packets received per interface.",
        "Bytes sent per interface.", "Packets sent per interface."};
    static const char *const units[4] = {"bytes", NULL, "bytes", NULL};
    struct { char device[64]; unsigned long long v[4]; } dev[64];
    int count = 0;
    char line[512];
    FILE *f = fopen("/proc/net/dev", "r");
    if (f == NULL) return 0;
    while (count < 64 && fgets(line, sizeof line, f) != NULL) {
        char *colon = strchr(line, ':');
        unsigned long long rb, rp, tb, tp, skip;
        if (colon == NULL) continue; /* the two header lines */
        *colon = '\0';
        if (sscanf(colon + 1, "%llu %llu %llu %llu %llu %llu %llu %llu %llu %llu", &rb, &rp,
                   &skip, &skip, &skip, &skip, &skip, &skip, &tb, &tp) != 10)
            continue;
        sscanf(line, " %63s", dev[count].device);
        dev[count].v[0] = rb;
        dev[count].v[1] = rp;
        dev[count].v[2] = tb;
        dev[count].v[3] = tp;
        ++count;
    }
    fclose(f);
    for (int k = 0; k < 4; ++k) {
        if (family(buf, names[k], helps[k], MEXPO_METRIC_COUNTER, units[k]) != 0) return -1;
        for (int i = 0; i < count; ++i) {
            mexpo_label_t label = {"device", dev[i].device};
            CHECK(mexpo_emit_counter_exemplar(buf, names[k], &label, 1, (double)dev[i].v[k], boot_ms,
                                              NULL));
        }
    }
    return 0;
}

/* Bucket bounds for how long one /proc source takes to read and write, in seconds. */
#define NODE_COLLECT_BUCKETS 10
static const double read_bounds[NODE_COLLECT_BUCKETS] = {0.00001, 0.000025, 0.00005, 0.0001, 0.00025,
                                                         0.0005,  0.001,    0.0025,  0.005,  0.01};

static double seconds_since(const struct timespec *start) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)(now.tv_sec - start->tv_sec) + (double)(now.tv_nsec - start->tv_nsec) / 1e9;
}

/* ---- As a registry collector -------------------------------------------- */

struct node_collector {
    mexpo_observer_t *durations; /* node_collect_source_seconds */
    node_collected_fn collected;
    void *user_data;
};

static int collect_node(mexpo_buffer_t *buffer, void *user_data) {
    static int (*const sources[])(mexpo_buffer_t *) = {write_load, write_uptime, write_memory,
                                                       write_cpu, write_network};
    struct node_collector *c = user_data;
    struct timespec whole;
    clock_gettime(CLOCK_MONOTONIC, &whole);
    boot_ms = read_boot_ms();
    for (size_t i = 0; i < sizeof sources / sizeof sources[0]; ++i) {
        struct timespec start;
        clock_gettime(CLOCK_MONOTONIC, &start);
        if (sources[i](buffer) != 0) return -1;
        mexpo_observe(c->durations, seconds_since(&start));
    }
    if (c->collected != NULL) c->collected(seconds_since(&whole), c->user_data);
    return 0;
}

static void free_node_collector(void *user_data) {
    struct node_collector *c = user_data;
    mexpo_observer_release(c->durations);
    free(c);
}

int node_collect_register(mexpo_registry_t *registry, node_collected_fn collected, void *user_data) {
    mexpo_family_desc_t desc = MEXPO_FAMILY_DESC_INIT;
    mexpo_family_t *family;
    struct node_collector *c;
    desc.name = "node_collect_source_seconds";
    desc.help = "Time taken to read and write each /proc source, over all collections.";
    desc.unit = "seconds";
    desc.flags = MEXPO_FAMILY_CREATED;
    family = mexpo_register_histogram(registry, &desc, read_bounds, NODE_COLLECT_BUCKETS);
    c = malloc(sizeof *c);
    if (family == NULL || c == NULL || (c->durations = mexpo_observer_child(family, NULL, 0)) == NULL) {
        fprintf(stderr, "node_collect: %s\n", c == NULL ? "out of memory" : mexpo_last_error());
        free(c);
        return -1;
    }
    c->collected = collected;
    c->user_data = user_data;
    /* On failure the registry calls free_node_collector itself. */
    if (mexpo_registry_add_collector(registry, collect_node, c, free_node_collector) != 0) {
        fprintf(stderr, "node_collect: %s\n", mexpo_last_error());
        return -1;
    }
    return 0;
}
