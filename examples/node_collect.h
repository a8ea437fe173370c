/*
 * The node metrics both examples expose: load, memory, uptime, CPU time and
 * network counters, read from /proc, named as node_exporter names them.
 */
#ifndef NODE_COLLECT_H
#define NODE_COLLECT_H

#include <mexpo.h>
#include <mexpo_metrics.h>

#include <stdint.h>

#define NODE_COLLECT_BUCKETS 10

/* Milliseconds since the epoch, from CLOCK_REALTIME. */
int64_t node_collect_now_ms(void);

/* What node_collect keeps from one collection to the next: how long each
 * /proc source took to read and write, over every collection so far (the
 * node_collect_source_seconds histogram), and since when (set by the first
 * collection). Start from all zeros. */
struct node_collect_stats {
    uint64_t cumulative[NODE_COLLECT_BUCKETS];
    uint64_t count;
    double sum;
    int64_t started_ms;
};

/*
 * Appends one scrape's worth of node metrics to buffer, and adds this
 * collection's source durations to stats. A /proc file that cannot be read
 * is left out. Families measured in a unit get a UNIT line and the CPU and
 * network counters the boot time as their created time; both are written
 * in OpenMetrics buffers only. Returns 0, or -1 after printing the reason
 * on stderr; the buffer then holds an unfinished exposition, which must not
 * be served (reset it).
 */
int node_collect(mexpo_buffer_t *buffer, struct node_collect_stats *stats);

/*
 * The same node metrics as a collector of registry: at each scrape of the
 * registry they are read from /proc and written after the registry's own
 * families, and the time each source took is observed by the registry's
 * node_collect_source_seconds histogram (registered here, with created
 * times), which the next scrapes write. Returns 0, or -1 after printing
 * the reason on stderr.
 */
int node_collect_register(mexpo_registry_t *registry);

#endif
