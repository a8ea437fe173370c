/*
 * http_exporter: serves this machine's node metrics (see node_collect.h)
 * for Prometheus to scrape, on libmexpo-http (mexpo_http.h).
 *
 *   ./http_exporter                          # http://127.0.0.1:9100/metrics
 *   ./http_exporter --listen [::1]:9100
 *   ./http_exporter --listen 127.0.0.1:0     # any free port; the one chosen is printed
 *   ./http_exporter --web-config web.yml     # TLS and basic auth from a web configuration file
 *
 * The library answers the scrapes: the format the Accept header asks for
 * among text, OpenMetrics and protobuf, or the one "?format=text",
 * "?format=openmetrics" or "?format=protobuf" names (any other value: 400),
 * gzip when the scraper accepts it, HEAD without a collection, 404 and 405,
 * the path judged as sent ("/metrics%00junk" is a 404), a failed collection
 * answered 500 with its reason, and the limits against slow clients (one
 * address holds at most 8 connections, all of them 256; idle ones close
 * after 10 s). This program only fills the buffer of each scrape (fill) and
 * counts the scrapes answered (done).
 *
 * The duration of each collection is a native histogram: in protobuf its
 * exponential buckets, elsewhere the same observations as classic buckets.
 * In OpenMetrics the families measured in a unit have UNIT lines, the CPU
 * and network counters their created time (the boot time), the histograms
 * theirs (the start of the exporter), and each bucket of the scrape-duration
 * histogram an exemplar: the trace id, duration and time of the latest
 * scrape that fell in it. SIGINT or SIGTERM stops the server and the
 * program exits 0. With --log-scrapes, each answered scrape is logged on
 * stderr (see log_scrape).
 *
 * The server answers with one thread, so fill and done are only ever called
 * one at a time, and the statistics below need no lock.
 */
#define _POSIX_C_SOURCE 200809L

#include "node_collect.h"

#include <mexpo_http.h>

#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#define DEFAULT_LISTEN "127.0.0.1:9100"
#define SCRAPE_HISTOGRAM "http_exporter_scrape_duration_seconds"
#define BUILD_INFO "http_exporter_build_info"
#define COLLECT_HISTOGRAM "http_exporter_collect_duration_seconds"
/* The collection-duration histogram: schema 3 (eight buckets per doubling,
 * each about 9% wide), counted over the buckets of 2^-30 s (about 1 ns) to
 * 2^8 s. A duration outside them counts in the histogram's count and sum
 * only. */
#define COLLECT_SCHEMA 3
#define COLLECT_MIN_INDEX (-240)
#define COLLECT_MAX_INDEX 64
#define COLLECT_BUCKETS (COLLECT_MAX_INDEX - COLLECT_MIN_INDEX + 1)
#define FORMATS 3 /* text, OpenMetrics, protobuf: mexpo_format_t's values */

/* Bucket bounds of the scrape duration histogram, in seconds. */
static const double scrape_bounds[] = {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005,
                                       0.01,   0.025,   0.05,   0.1,   0.25,   1};
#define SCRAPE_BUCKETS (sizeof scrape_bounds / sizeof scrape_bounds[0])

/* The latest scrape that fell in a bucket, as its exemplar shows it. */
struct latest_scrape {
    char trace_id[33]; /* 32 hex digits, as a W3C trace id */
    mexpo_label_t label;
    mexpo_exemplar_t exemplar;
};

/* What the serving thread keeps from one scrape to the next. */
struct exporter {
    struct node_collect_stats collect_stats; /* kept across scrapes */
    /* Answered scrapes: how many fell in each bucket (not cumulative; the
     * last slot is above the last bound), their total time, and the latest
     * in each bucket (NULL until one fell there). */
    uint64_t scrape_hits[SCRAPE_BUCKETS + 1];
    uint64_t scrapes;
    double scrape_seconds;
    struct latest_scrape latest[SCRAPE_BUCKETS + 1];
    const mexpo_exemplar_t *exemplars[SCRAPE_BUCKETS + 1];
    /* Collections: how many fell in each native bucket (index
     * COLLECT_MIN_INDEX + i), their number and total time, and the latest. */
    uint64_t collect_hits[COLLECT_BUCKETS];
    uint64_t collections;
    double collect_seconds, latest_collect;
    int64_t started_ms;
    uint64_t trace_state; /* the trace id generator's state */
    int log_scrapes;      /* --log-scrapes */
};

/* The formats' names in the scrape log, by mexpo_format_t. */
static const char *const format_names[FORMATS] = {"text", "openmetrics", "protobuf"};

/* ---- Scrapes ----------------------------------------------------------- */

static double seconds_since(const struct timespec *start) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)(now.tv_sec - start->tv_sec) + (double)(now.tv_nsec - start->tv_nsec) / 1e9;
}

/* A 64-bit step of splitmix64: trace ids that differ from scrape to scrape. */
static uint64_t next_random(uint64_t *state) {
    uint64_t z = (*state += 0x9e3779b97f4a7c15u);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
    return z ^ (z >> 31);
}

/* Counts an answered scrape; returns its bucket. */
static size_t observe_scrape(struct exporter *ex, double seconds) {
    size_t bucket = 0;
    struct latest_scrape *latest;
    while (bucket < SCRAPE_BUCKETS && seconds > scrape_bounds[bucket]) ++bucket;
    ++ex->scrape_hits[bucket];
    ++ex->scrapes;
    ex->scrape_seconds += seconds;
    latest = &ex->latest[bucket];
    snprintf(latest->trace_id, sizeof latest->trace_id, "%016llx%016llx",
             (unsigned long long)next_random(&ex->trace_state),
             (unsigned long long)next_random(&ex->trace_state));
    latest->label.name = "trace_id";
    latest->label.value = latest->trace_id;
    latest->exemplar.labels = &latest->label;
    latest->exemplar.label_count = 1;
    latest->exemplar.value = seconds;
    latest->exemplar.timestamp_ms = node_collect_now_ms();
    ex->exemplars[bucket] = &latest->exemplar;
    return bucket;
}

/* --log-scrapes: one line per answered scrape on stderr, with the exemplar
 * it left on its bucket (which the scrapes after it show) and the duration
 * of its collection (which it shows itself), e.g.
 *   http_exporter: scrape 17 openmetrics gzip 6120 bytes by Prometheus/2.42.0: 0.0019294790000000001 s,
 *   trace_id 8171944a04220c18954c36c0e32fd711 at 1798131907732 ms, collection 1 of 0.00060931 s
 * (one line). The scraper is the first word of its User-Agent, in
 * printable ASCII. */
static void log_scrape(const struct exporter *ex, const mexpo_http_scrape_t *scrape, size_t bucket) {
    const struct latest_scrape *latest = &ex->latest[bucket];
    const char *agent = scrape->user_agent;
    char scraper[48] = "-";
    size_t n = 0;
    for (; agent[n] != '\0' && agent[n] != ' ' && n + 1 < sizeof scraper; ++n)
        scraper[n] = agent[n] > ' ' && agent[n] < 0x7f ? agent[n] : '?';
    if (n > 0) scraper[n] = '\0';
    fprintf(stderr,
            "http_exporter: scrape %llu %s %s %zu bytes by %s: %.17g s, trace_id %s at %lld ms, "
            "collection %llu of %.17g s\n",
            (unsigned long long)ex->scrapes, format_names[scrape->format],
            scrape->gzip ? "gzip" : "identity", scrape->bytes, scraper, latest->exemplar.value,
            latest->trace_id, (long long)latest->exemplar.timestamp_ms,
            (unsigned long long)ex->collections, ex->latest_collect);
}

/* Counts a collection in its native bucket. */
static void observe_collection(struct exporter *ex, double seconds) {
    int32_t index;
    ++ex->collections;
    ex->collect_seconds += seconds;
    ex->latest_collect = seconds;
    if (seconds > 0 && mexpo_native_bucket_index(seconds, COLLECT_SCHEMA, &index) == 0 &&
        index >= COLLECT_MIN_INDEX && index <= COLLECT_MAX_INDEX)
        ++ex->collect_hits[index - COLLECT_MIN_INDEX];
}

/* The collections so far as a native histogram: the populated buckets. */
static int write_collections(const struct exporter *ex, mexpo_buffer_t *buffer) {
    int32_t index[COLLECT_BUCKETS];
    uint64_t count[COLLECT_BUCKETS];
    mexpo_native_histogram_t histogram;
    size_t n = 0;
    for (int32_t i = 0; i < COLLECT_BUCKETS; ++i) {
        if (ex->collect_hits[i] == 0) continue;
        index[n] = COLLECT_MIN_INDEX + i;
        count[n++] = ex->collect_hits[i];
    }
    memset(&histogram, 0, sizeof histogram);
    histogram.schema = COLLECT_SCHEMA;
    histogram.count = ex->collections;
    histogram.sum = ex->collect_seconds;
    histogram.positive_index = index;
    histogram.positive_count = count;
    histogram.positive_n = n;
    if (mexpo_emit_help(buffer, COLLECT_HISTOGRAM,
                        "Time taken to collect the node metrics of each scrape.") != 0 ||
        mexpo_emit_type(buffer, COLLECT_HISTOGRAM, MEXPO_METRIC_HISTOGRAM) != 0 ||
        mexpo_emit_unit(buffer, COLLECT_HISTOGRAM, "seconds") != 0 ||
        mexpo_emit_native_histogram(buffer, COLLECT_HISTOGRAM, NULL, 0, &histogram) != 0) {
        fprintf(stderr, "http_exporter: %s: %s\n", COLLECT_HISTOGRAM, mexpo_last_error());
        return -1;
    }
    return 0;
}

/* The exporter's own metrics: the durations of the scrapes answered so
 * far and of the collections, and which library it is built with. */
static int write_self(struct exporter *ex, mexpo_buffer_t *buffer) {
    uint64_t cumulative[SCRAPE_BUCKETS], below = 0;
    mexpo_histogram_t histogram;
    const mexpo_label_t version = {"version", mexpo_version()};
    for (size_t i = 0; i < SCRAPE_BUCKETS; ++i) cumulative[i] = below += ex->scrape_hits[i];
    histogram.upper_bounds = scrape_bounds;
    histogram.cumulative_counts = cumulative;
    histogram.bucket_count = SCRAPE_BUCKETS;
    histogram.count = ex->scrapes;
    histogram.sum = ex->scrape_seconds;
    if (mexpo_emit_help(buffer, SCRAPE_HISTOGRAM,
                        "Time taken to collect, compress and queue each answered scrape.") != 0 ||
        mexpo_emit_type(buffer, SCRAPE_HISTOGRAM, MEXPO_METRIC_HISTOGRAM) != 0 ||
        mexpo_emit_unit(buffer, SCRAPE_HISTOGRAM, "seconds") != 0 ||
        mexpo_emit_histogram_exemplars(buffer, SCRAPE_HISTOGRAM, NULL, 0, &histogram, ex->started_ms,
                                       ex->exemplars) != 0) {
        fprintf(stderr, "http_exporter: %s: %s\n", SCRAPE_HISTOGRAM, mexpo_last_error());
        return -1;
    }
    if (write_collections(ex, buffer) != 0) return -1;
    /* An info family: a gauge of 1 in the text format. */
    if (mexpo_emit_help(buffer, BUILD_INFO, "The mexpo library the exporter runs with.") != 0 ||
        mexpo_emit_type(buffer, BUILD_INFO, MEXPO_METRIC_INFO) != 0 ||
        mexpo_emit_sample_labels(buffer, BUILD_INFO, &version, 1, 1, 0) != 0) {
        fprintf(stderr, "http_exporter: %s: %s\n", BUILD_INFO, mexpo_last_error());
        return -1;
    }
    return 0;
}

/* Fills a scrape's buffer: the node metrics, then the exporter's own (with
 * this collection's duration). The library finishes the exposition. */
static int fill(mexpo_buffer_t *buffer, mexpo_format_t format, void *user_data,
                mexpo_http_scrape_t *scrape) {
    struct exporter *ex = user_data;
    struct timespec start;
    (void)format;
    clock_gettime(CLOCK_MONOTONIC, &start);
    if (node_collect(buffer, &ex->collect_stats) != 0) {
        snprintf(scrape->reason, scrape->reason_size,
                 "reading the node metrics failed (the exporter's log has the reason)");
        return -1;
    }
    observe_collection(ex, seconds_since(&start));
    if (write_self(ex, buffer) != 0) {
        snprintf(scrape->reason, scrape->reason_size, "writing the exporter's own metrics failed: %s",
                 mexpo_last_error());
        return -1;
    }
    return 0;
}

/* Counts each scrape answered with metrics in the scrape histogram. */
static void done(const mexpo_http_scrape_t *scrape, void *user_data) {
    struct exporter *ex = user_data;
    size_t bucket;
    if (scrape->status != 200) return;
    bucket = observe_scrape(ex, scrape->seconds);
    if (ex->log_scrapes) log_scrape(ex, scrape, bucket);
}

/* The library's log lines (libmicrohttpd's errors, failed scrapes). */
static void log_line(const char *line, void *user_data) {
    (void)user_data;
    fprintf(stderr, "http_exporter: %s\n", line);
}

static int usage(FILE *out) {
    fprintf(out,
            "usage: http_exporter [--listen ADDR:PORT] [--web-config FILE] [--log-scrapes]\n"
            "  Serves this machine's metrics at http://ADDR:PORT/metrics\n"
            "  (default %s; IPv6 as [::1]:9100; :9100 for every address; port 0 picks a\n"
            "  free port), in the format the Accept header asks for, or the one ?format=text,\n"
            "  ?format=openmetrics or ?format=protobuf names. --web-config: TLS and basic auth\n"
            "  (tls_server_config, basic_auth_users). --log-scrapes: a line per answered scrape\n"
            "  on stderr, with its duration and the exemplar it left.\n",
            DEFAULT_LISTEN);
    return out == stdout ? 0 : 2;
}

int main(int argc, char **argv) {
    mexpo_http_options_t options = MEXPO_HTTP_OPTIONS_INIT;
    mexpo_http_handler_t handler = MEXPO_HTTP_HANDLER_INIT;
    struct exporter ex;
    mexpo_http_server_t *server;
    sigset_t stop_signals;
    int signal_number = 0, status = 0;

    memset(&ex, 0, sizeof ex);
    options.listen = DEFAULT_LISTEN;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--listen") == 0 && i + 1 < argc)
            options.listen = argv[++i];
        else if (strncmp(argv[i], "--listen=", 9) == 0)
            options.listen = argv[i] + 9;
        else if (strcmp(argv[i], "--web-config") == 0 && i + 1 < argc)
            options.web_config_file = argv[++i];
        else if (strncmp(argv[i], "--web-config=", 13) == 0)
            options.web_config_file = argv[i] + 13;
        else if (strcmp(argv[i], "--log-scrapes") == 0)
            ex.log_scrapes = 1;
        else if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0)
            return usage(stdout);
        else
            return usage(stderr);
    }
    ex.started_ms = node_collect_now_ms();
    ex.trace_state = (uint64_t)ex.started_ms ^ ((uint64_t)getpid() << 32);
    options.format_query = 1;
    options.log = log_line;
    handler.fill = fill;
    handler.done = done;
    handler.user_data = &ex;

    /* Blocked here, so also in the server's thread started below: the
     * signals wait for sigwait in this thread, which then stops the server. */
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, NULL);

    server = mexpo_http_server_start(&options, &handler);
    if (server == NULL) {
        fprintf(stderr, "http_exporter: %s: %s\n", mexpo_http_last_error(), mexpo_http_last_error_detail());
        return strcmp(mexpo_http_last_error(), "invalid listen address") == 0 ? 2 : 1;
    }
    fprintf(stderr, "http_exporter: listening on %s\n", mexpo_http_server_url(server));
    fflush(stderr);
    if (sigwait(&stop_signals, &signal_number) != 0) status = 1;
    fprintf(stderr, "http_exporter: %s, stopping\n", signal_number == SIGINT ? "SIGINT" : "SIGTERM");
    mexpo_http_server_stop(server);
    return status;
}
