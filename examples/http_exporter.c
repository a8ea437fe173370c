/*
 * http_exporter: serves this machine's node metrics (see node_collect.h)
 * for Prometheus to scrape, on libmexpo-http (mexpo_http.h).
 *
 *   ./http_exporter                          # http://127.0.0.1:9100/metrics
 *   ./http_exporter --listen [::1]:9100
 *   ./http_exporter --listen 127.0.0.1:0     # any free port; the one chosen is printed
 *   ./http_exporter --web-config web.yml     # TLS and basic auth from a web configuration file
 *
 * Everything it serves lives in one registry (mexpo_metrics.h), which is
 * the server's handler: the node metrics are a collector read at each
 * scrape, the exporter's own metrics are metric objects, and the server
 * counts its scrapes into families of its own (self_metrics).
 *
 * The library answers the scrapes: the format the Accept header asks for
 * among text, OpenMetrics and protobuf, or the one "?format=text",
 * "?format=openmetrics" or "?format=protobuf" names (any other value: 400),
 * gzip when the scraper accepts it, HEAD without a collection, 404 and 405,
 * the path judged as sent ("/metrics%00junk" is a 404), a failed collection
 * answered 500 with its reason, and the limits against slow clients (one
 * address holds at most 8 connections, all of them 256; idle ones close
 * after 10 s). This program only observes each collection's duration and
 * each answered scrape's (done).
 *
 * Both durations are native histograms (schema 3), written with their
 * exponential buckets in protobuf. The collection durations have no other
 * buckets: text and OpenMetrics get their classic form. The scrape
 * durations keep classic buckets too, which text and OpenMetrics get, each
 * with an exemplar: the trace id, duration and time of the latest scrape
 * that fell in it. Both count what happened before the scrape that shows
 * them. In OpenMetrics the
 * families measured in a unit have UNIT lines, the CPU and network counters
 * their created time (the boot time), the histograms theirs (the start of
 * the exporter). SIGINT or SIGTERM stops the server and the program exits
 * 0. With --log-scrapes, each answered scrape is logged on stderr (see
 * log_scrape).
 *
 * The server answers with one thread, so collections and done are only
 * ever one at a time, and the exporter's fields below need no lock.
 */
#define _POSIX_C_SOURCE 200809L

#include "node_collect.h"

#include <mexpo_http.h>
#include <mexpo_metrics.h>

#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#define DEFAULT_LISTEN "127.0.0.1:9100"
#define FORMATS 3 /* text, OpenMetrics, protobuf: mexpo_format_t's values */

/* Bucket bounds of the scrape duration histogram, in seconds. */
static const double scrape_bounds[] = {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005,
                                       0.01,   0.025,   0.05,   0.1,   0.25,   1};
#define SCRAPE_BUCKETS (sizeof scrape_bounds / sizeof scrape_bounds[0])

/* What the exporter keeps from one scrape to the next. */
struct exporter {
    mexpo_observer_t *scrape_seconds;   /* http_exporter_scrape_duration_seconds */
    mexpo_observer_t *collect_seconds;  /* http_exporter_collect_duration_seconds */
    uint64_t scrapes, collections;      /* answered scrapes, collections so far */
    double latest_collect;              /* the latest collection's seconds */
    uint64_t trace_state;               /* the trace id generator's state */
    int log_scrapes;                    /* --log-scrapes */
};

/* The formats' names in the scrape log, by mexpo_format_t. */
static const char *const format_names[FORMATS] = {"text", "openmetrics", "protobuf"};

/* A 64-bit step of splitmix64: trace ids that differ from scrape to scrape. */
static uint64_t next_random(uint64_t *state) {
    uint64_t z = (*state += 0x9e3779b97f4a7c15u);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
    return z ^ (z >> 31);
}

/* ---- Collections ---------------------------------------------------------- */

/* Called after each collection of the node metrics with its duration. */
static void collected(double seconds, void *user_data) {
    struct exporter *ex = user_data;
    ++ex->collections;
    ex->latest_collect = seconds;
    mexpo_observe(ex->collect_seconds, seconds);
}

/* An info family: a gauge of 1 in the text format. */
static int write_build_info(mexpo_buffer_t *buffer, void *user_data) {
    const mexpo_label_t version = {"version", mexpo_version()};
    (void)user_data;
    if (mexpo_emit_help(buffer, "http_exporter_build_info", "The mexpo library the exporter runs with.") != 0 ||
        mexpo_emit_type(buffer, "http_exporter_build_info", MEXPO_METRIC_INFO) != 0 ||
        mexpo_emit_sample_labels(buffer, "http_exporter_build_info", &version, 1, 1, 0) != 0)
        return -1;
    return 0;
}

/* ---- Scrapes ---------------------------------------------------------------- */

/* --log-scrapes: one line per answered scrape on stderr, with the exemplar
 * it left on its bucket (which the scrapes after it show) and the latest
 * collection (its own), e.g.
 *   http_exporter: scrape 17 openmetrics gzip 6120 bytes by Prometheus/2.42.0: 0.0019294790000000001 s,
 *   trace_id 8171944a04220c18954c36c0e32fd711 at 1798131907732 ms, collection 17 of 0.00060931 s
 * (one line). The scraper is the first word of its User-Agent, in
 * printable ASCII. */
static void log_scrape(const struct exporter *ex, const mexpo_http_scrape_t *scrape,
                       const mexpo_exemplar_t *exemplar, const char *trace_id) {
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
            scrape->gzip ? "gzip" : "identity", scrape->bytes, scraper, exemplar->value, trace_id,
            (long long)exemplar->timestamp_ms, (unsigned long long)ex->collections, ex->latest_collect);
}

/* Observes each scrape answered with metrics, with a trace id as the
 * exemplar of its bucket. */
static void done(const mexpo_http_scrape_t *scrape, void *user_data) {
    struct exporter *ex = user_data;
    char trace_id[33]; /* 32 hex digits, as a W3C trace id */
    mexpo_label_t label = {"trace_id", trace_id};
    mexpo_exemplar_t exemplar;
    if (scrape->status != 200) return;
    snprintf(trace_id, sizeof trace_id, "%016llx%016llx", (unsigned long long)next_random(&ex->trace_state),
             (unsigned long long)next_random(&ex->trace_state));
    exemplar.labels = &label;
    exemplar.label_count = 1;
    exemplar.value = scrape->seconds;
    exemplar.timestamp_ms = node_collect_now_ms();
    ++ex->scrapes;
    if (mexpo_observe_exemplar(ex->scrape_seconds, scrape->seconds, &exemplar) != 0)
        fprintf(stderr, "http_exporter: observing a scrape: %s\n", mexpo_last_error());
    if (ex->log_scrapes) log_scrape(ex, scrape, &exemplar, trace_id);
}

/* ---- The registry -------------------------------------------------------------- */

/* Registers the exporter's metrics in registry; 0, or -1 after printing why. */
static int register_metrics(mexpo_registry_t *registry, struct exporter *ex) {
    mexpo_family_desc_t desc = MEXPO_FAMILY_DESC_INIT;
    mexpo_native_options_t native = MEXPO_NATIVE_OPTIONS_INIT; /* schema 3: buckets about 9% wide */
    mexpo_family_t *family;
    desc.name = "http_exporter_scrape_duration_seconds";
    desc.help = "Time taken to collect, compress and queue each answered scrape.";
    desc.unit = "seconds";
    desc.flags = MEXPO_FAMILY_CREATED;
    family = mexpo_register_native_histogram(registry, &desc, &native, scrape_bounds, SCRAPE_BUCKETS);
    if (family == NULL || (ex->scrape_seconds = mexpo_observer_child(family, NULL, 0)) == NULL) goto failed;
    desc.name = "http_exporter_collect_duration_seconds";
    desc.help = "Time taken to collect the node metrics of each scrape.";
    desc.flags = 0;
    family = mexpo_register_native_histogram(registry, &desc, &native, NULL, 0);
    if (family == NULL || (ex->collect_seconds = mexpo_observer_child(family, NULL, 0)) == NULL) goto failed;
    if (node_collect_register(registry, collected, ex) != 0 ||
        mexpo_registry_add_collector(registry, write_build_info, NULL, NULL) != 0)
        goto failed;
    return 0;
failed:
    fprintf(stderr, "http_exporter: registering the metrics: %s\n", mexpo_last_error());
    return -1;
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
    mexpo_registry_t *registry;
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
    ex.trace_state = (uint64_t)node_collect_now_ms() ^ ((uint64_t)getpid() << 32);
    registry = mexpo_registry_create();
    if (registry == NULL || register_metrics(registry, &ex) != 0) {
        mexpo_registry_free(registry);
        return 1;
    }
    options.format_query = 1;
    options.log = log_line;
    handler.registry = registry;
    handler.self_metrics = 1;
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
        mexpo_registry_free(registry);
        return strcmp(mexpo_http_last_error(), "invalid listen address") == 0 ? 2 : 1;
    }
    fprintf(stderr, "http_exporter: listening on %s\n", mexpo_http_server_url(server));
    fflush(stderr);
    if (sigwait(&stop_signals, &signal_number) != 0) status = 1;
    fprintf(stderr, "http_exporter: %s, stopping\n", signal_number == SIGINT ? "SIGINT" : "SIGTERM");
    mexpo_http_server_stop(server);
    mexpo_registry_free(registry); /* releases the exporter's handles too */
    return status;
}
