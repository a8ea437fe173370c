/*
 * node_metrics: prints this machine's load, memory, uptime, CPU and network
 * counters from /proc in the Prometheus text exposition format.
 *
 *   ./node_metrics            # one scrape to stdout
 *   ./node_metrics | promtool check metrics
 *
 * http_exporter serves the same metrics over HTTP.
 */
#include "node_collect.h"

#include <stdio.h>

int main(void) {
    mexpo_buffer_t *buf = mexpo_buffer_create(16384);
    struct node_collect_stats stats = {{0}, 0, 0, 0};
    int failed;
    if (buf == NULL) {
        fprintf(stderr, "node_metrics: %s\n", mexpo_last_error());
        return 1;
    }
    failed = node_collect(buf, &stats) != 0;
    if (!failed) fwrite(mexpo_buffer_data(buf), 1, mexpo_buffer_len(buf), stdout);
    mexpo_buffer_free(buf);
    return failed ? 1 : 0;
}
