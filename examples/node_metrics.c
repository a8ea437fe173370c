/*
 * node_metrics: prints this machine's load, memory, uptime, CPU and network
 * counters from /proc, and this process's own metrics, in the Prometheus
 * text exposition format (or OpenMetrics): a registry whose node metrics
 * are a collector, read at each scrape. It scrapes twice and prints the
 * second, whose node_collect_source_seconds holds the first's times.
 *
 *   ./node_metrics               # one scrape to stdout
 *   ./node_metrics openmetrics   # the same in OpenMetrics
 *   ./node_metrics | promtool check metrics
 *
 * http_exporter serves the same node metrics over HTTP.
 */
#include "node_collect.h"

#include <stdio.h>
#include <string.h>

int main(int argc, char **argv) {
    mexpo_format_t format =
        argc > 1 && strcmp(argv[1], "openmetrics") == 0 ? MEXPO_FORMAT_OPENMETRICS : MEXPO_FORMAT_TEXT;
    mexpo_registry_t *registry = mexpo_registry_create();
    mexpo_buffer_t *buf = mexpo_buffer_create_format(16384, format, 0);
    int failed = registry == NULL || buf == NULL || node_collect_register(registry, NULL, NULL) != 0 ||
                 mexpo_register_process_metrics(registry) != 0;
    if (!failed && (mexpo_registry_write(registry, buf) != 0 || (mexpo_buffer_reset(buf), 0) ||
                    mexpo_registry_write(registry, buf) != 0 || mexpo_finish(buf) != 0)) {
        fprintf(stderr, "node_metrics: %s\n", mexpo_buffer_last_error(buf));
        failed = 1;
    } else if (failed) {
        fprintf(stderr, "node_metrics: %s\n", mexpo_last_error());
    }
    if (!failed) fwrite(mexpo_buffer_data(buf), 1, mexpo_buffer_len(buf), stdout);
    mexpo_buffer_free(buf);
    mexpo_registry_free(registry);
    return failed ? 1 : 0;
}
