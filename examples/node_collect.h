/*
 * The node metrics both examples expose: load, memory, uptime, CPU time and
 * network counters, read from /proc, named as node_exporter names them.
 */
#ifndef NODE_COLLECT_H
#define NODE_COLLECT_H

#include <mexpo.h>
#include <mexpo_metrics.h>

#include <stdint.h>

/* Milliseconds since the epoch, from CLOCK_REALTIME. */
int64_t node_collect_now_ms(void);

/* Told the seconds each whole collection took, after it was written. */
typedef void (*node_collected_fn)(double seconds, void *user_data);

/*
 * Adds the node metrics to registry as a collector: at each scrape of the
 * registry they are read from /proc and written after the registry's own
 * families (a /proc file that cannot be read is left out). Families
 * measured in a unit get a UNIT line and the CPU and network counters the
 * boot time as their created time, both written in OpenMetrics buffers
 * only. The time each source took is observed by the registry's
 * node_collect_source_seconds histogram (registered here, with created
 * times), which the next scrapes write; collected (may be NULL) is called
 * with user_data after each collection. Returns 0, or -1 after printing
 * the reason on stderr.
 */
int node_collect_register(mexpo_registry_t *registry, node_collected_fn collected, void *user_data);

#endif
