/*
 * The node metrics both examples expose: load, memory, uptime, CPU time and
 * network counters, read from /proc.
 */
#ifndef NODE_COLLECT_H
#define NODE_COLLECT_H

#include <mexpo.h>

/*
 * Appends one scrape's worth of node metrics to buffer. A /proc file that
 * cannot be read is left out. Returns 0, or -1 after printing the reason on
 * stderr; the buffer then holds an unfinished exposition, which must not be
 * served (reset it).
 */
int node_collect(mexpo_buffer_t *buffer);

#endif
