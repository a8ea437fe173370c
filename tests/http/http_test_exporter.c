/*
 * A test exporter on libmexpo-http with fixed content, for the real
 * Prometheus run, the hostile-request run and the load run:
 *   test_requests_total{code,method}   counter 1027 (get, 200) and 3 (post, 500)
 *   test_temperature_celsius{room}     gauge -3.25 (kitchen)
 *   test_latency_seconds               histogram: le 0.1: 2, 0.5: 5, 1: 7, +Inf 8, sum 4.5
 *   test_sizes_bytes                   native histogram, schema 0: buckets 1, 2, 4
 *                                      (upper edges 2, 4, 16) of 3, 1, 2; sum 27.5
 *                                      (classic buckets outside protobuf)
 *   test_scrape_timeout_seconds        the scrape's timeout_seconds
 * and the server's own metrics (mexpo_http_server_write_metrics).
 *
 *   http_test_exporter --listen ADDR:PORT [--web-config FILE] [--url-file FILE]
 *                      [--threads N] [--lifetime SECONDS]
 * Writes the server's URL to the url file (when given) once it listens, and
 * to stderr. Exits 0 on SIGTERM or SIGINT, or by itself after the lifetime
 * (default 300 s), so a run that loses track of it still ends.
 */
#define _POSIX_C_SOURCE 200809L

#include <mexpo_http.h>

#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static int fill(mexpo_buffer_t *buffer, mexpo_format_t format, void *user_data, mexpo_http_scrape_t *scrape) {
    static const double bounds[] = {0.1, 0.5, 1};
    static const uint64_t counts[] = {2, 5, 7};
    static const int32_t index[] = {1, 2, 4};
    static const uint64_t native_counts[] = {3, 1, 2};
    const mexpo_histogram_t latency = {bounds, counts, 3, 8, 4.5};
    const mexpo_label_t get[] = {{"code", "200"}, {"method", "get"}};
    const mexpo_label_t post[] = {{"code", "500"}, {"method", "post"}};
    const mexpo_label_t room[] = {{"room", "kitchen"}};
    mexpo_native_histogram_t sizes;
    (void)format;
    (void)user_data;
    memset(&sizes, 0, sizeof sizes);
    sizes.schema = 0;
    sizes.count = 6;
    sizes.sum = 27.5;
    sizes.positive_index = index;
    sizes.positive_count = native_counts;
    sizes.positive_n = 3;
    if (mexpo_emit_help(buffer, "test_requests_total", "Requests handled.") != 0 ||
        mexpo_emit_type(buffer, "test_requests_total", MEXPO_METRIC_COUNTER) != 0 ||
        mexpo_emit_sample_labels(buffer, "test_requests_total", get, 2, 1027, 0) != 0 ||
        mexpo_emit_sample_labels(buffer, "test_requests_total", post, 2, 3, 0) != 0 ||
        mexpo_emit_gauge_labels(buffer, "test_temperature_celsius", "Temperature.", room, 1, -3.25) != 0 ||
        mexpo_emit_help(buffer, "test_latency_seconds", "Latency.") != 0 ||
        mexpo_emit_type(buffer, "test_latency_seconds", MEXPO_METRIC_HISTOGRAM) != 0 ||
        mexpo_emit_histogram_labels(buffer, "test_latency_seconds", NULL, 0, &latency) != 0 ||
        mexpo_emit_help(buffer, "test_sizes_bytes", "Sizes.") != 0 ||
        mexpo_emit_type(buffer, "test_sizes_bytes", MEXPO_METRIC_HISTOGRAM) != 0 ||
        mexpo_emit_native_histogram(buffer, "test_sizes_bytes", NULL, 0, &sizes) != 0 ||
        mexpo_emit_gauge(buffer, "test_scrape_timeout_seconds", "The scrape's timeout.", NULL,
                         scrape->timeout_seconds) != 0) {
        snprintf(scrape->reason, scrape->reason_size, "%s", mexpo_buffer_last_error(buffer));
        return -1;
    }
    if (mexpo_http_server_write_metrics(scrape->server, buffer) != 0) {
        snprintf(scrape->reason, scrape->reason_size, "%s: %s", mexpo_http_last_error(),
                 mexpo_http_last_error_detail());
        return -1;
    }
    return 0;
}

static void log_line(const char *line, void *user_data) {
    (void)user_data;
    fprintf(stderr, "http_test_exporter: %s\n", line);
}

int main(int argc, char **argv) {
    mexpo_http_options_t options = MEXPO_HTTP_OPTIONS_INIT;
    mexpo_http_handler_t handler = MEXPO_HTTP_HANDLER_INIT;
    const char *url_file = NULL;
    long lifetime = 300;
    sigset_t stop;
    struct timespec limit;
    mexpo_http_server_t *server;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--listen") == 0)
            options.listen = argv[i + 1];
        else if (strcmp(argv[i], "--web-config") == 0)
            options.web_config_file = argv[i + 1];
        else if (strcmp(argv[i], "--url-file") == 0)
            url_file = argv[i + 1];
        else if (strcmp(argv[i], "--threads") == 0)
            options.threads = (unsigned)atoi(argv[i + 1]);
        else if (strcmp(argv[i], "--lifetime") == 0)
            lifetime = atol(argv[i + 1]);
        else {
            fprintf(stderr, "http_test_exporter: unknown option %s\n", argv[i]);
            return 2;
        }
    }
    options.format_query = 1;
    options.log = log_line;
    handler.fill = fill;

    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, NULL);
    server = mexpo_http_server_start(&options, &handler);
    if (server == NULL) {
        fprintf(stderr, "http_test_exporter: %s: %s\n", mexpo_http_last_error(), mexpo_http_last_error_detail());
        return 1;
    }
    fprintf(stderr, "http_test_exporter: listening on %s\n", mexpo_http_server_url(server));
    if (url_file != NULL) {
        char temp[4096];
        FILE *f;
        snprintf(temp, sizeof temp, "%s.tmp", url_file);
        f = fopen(temp, "w");
        if (f == NULL || fprintf(f, "%s\n", mexpo_http_server_url(server)) < 0 || fclose(f) != 0 ||
            rename(temp, url_file) != 0) {
            fprintf(stderr, "http_test_exporter: cannot write %s\n", url_file);
            mexpo_http_server_stop(server);
            return 1;
        }
    }
    limit.tv_sec = lifetime;
    limit.tv_nsec = 0;
    sigtimedwait(&stop, NULL, &limit);
    mexpo_http_server_stop(server);
    return 0;
}
