/*
 * http_exporter: serves this machine's node metrics (see node_collect.h) over
 * HTTP for Prometheus to scrape, with libmicrohttpd and zlib.
 *
 *   ./http_exporter                          # http://127.0.0.1:9100/metrics
 *   ./http_exporter --listen [::1]:9100
 *   ./http_exporter --listen 127.0.0.1:0     # any free port; the one chosen is printed
 *
 * GET /metrics answers in the format the request's Accept header asks for
 * (mexpo_negotiate_among the three: protobuf for a Prometheus that ingests
 * native histograms, OpenMetrics for other Prometheus servers, the text
 * format for curl and most others), or in the one "?format=text",
 * "?format=openmetrics" or "?format=protobuf" names (any other value: 400),
 * with that format's Content-Type. The duration of each collection is a
 * native histogram: in protobuf its exponential buckets, elsewhere the same
 * observations as classic buckets. One buffer per
 * format is refilled for every scrape and finished before it is served,
 * gzip-compressed when the scraper accepts gzip. In OpenMetrics the
 * families measured in a unit have UNIT lines, the CPU and network counters
 * their created time (the boot time), the histograms theirs (the start of
 * the exporter), and each bucket of the scrape-duration histogram an
 * exemplar: the trace id, duration and time of the latest scrape that fell
 * in it. HEAD /metrics gets the same headers without collecting anything,
 * so it is no scrape (and no Content-Length, which only a collection would
 * know). Other paths get 404, other methods 405; the path is judged from
 * the request as sent, before libmicrohttpd unescapes it (which would cut
 * "/metrics%00junk" to "/metrics"). If collecting fails, the scrape gets a
 * 500 with the reason, never part of an exposition. SIGINT or SIGTERM stops
 * the server and the program exits 0. With --log-scrapes, each answered
 * scrape is logged on stderr (see log_scrape).
 *
 * Slow clients: one address may hold at most MAX_PER_ADDRESS connections at
 * once, and connections beyond that are closed as soon as they are
 * accepted, so a client that trickles its request a byte at a time over
 * hundreds of connections locks out nobody but itself; scrapers from other
 * addresses still get answers. MAX_CONNECTIONS bounds the whole, and with
 * libmicrohttpd's fixed memory per connection, the exporter's memory too.
 *
 * All requests are handled by libmicrohttpd's one internal thread, so the
 * buffers and the scrape statistics are only ever used by that thread.
 */
#define _POSIX_C_SOURCE 200809L
#define ZLIB_CONST

#include "node_collect.h"

#include <microhttpd.h>
#include <zlib.h>

#include <ctype.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#define DEFAULT_LISTEN "127.0.0.1:9100"
#define TEXT_TYPE "text/plain; charset=utf-8"
/* The answer to GET /metrics depends on these request headers. */
#define VARY "Accept, Accept-Encoding"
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
/* Connections at once: from one address, and in all. Idle ones close after
 * CONNECTION_TIMEOUT seconds without a byte. */
#define MAX_PER_ADDRESS 8u
#define MAX_CONNECTIONS 256u
#define CONNECTION_TIMEOUT 10u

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
    mexpo_buffer_t *buffers[FORMATS]; /* by mexpo_format_t; emptied and refilled by every scrape */
    struct node_collect_stats collect_stats; /* kept across scrapes */
    z_stream gzip;          /* reset for every compressed answer */
    unsigned char *gzip_data;
    size_t gzip_cap;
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

/* The formats' names in ?format= and in the scrape log, by mexpo_format_t. */
static const char *const format_names[FORMATS] = {"text", "openmetrics", "protobuf"};

/* ---- Accept-Encoding --------------------------------------------------- */

static const char *skip_space(const char *p) {
    while (*p == ' ' || *p == '\t') ++p;
    return p;
}

/* Whether the weight at p ("0", "0.", "0.000") refuses the coding. Compared
 * as text: no locale-dependent number parsing. */
static int zero_weight(const char *p) {
    if (*p++ != '0') return 0;
    if (*p == '.')
        for (++p; *p == '0'; ++p) {
        }
    return *p == '\0' || *p == ',' || *p == ';' || *p == ' ' || *p == '\t';
}

/* Whether an Accept-Encoding header value allows gzip: "gzip" (or "x-gzip")
 * or "*" listed without q=0, where a listed gzip overrides "*". */
static int accepts_gzip(const char *header) {
    int gzip = -1, star = -1; /* not listed, refused (0), accepted (1) */
    const char *p = header;
    if (header == NULL) return 0;
    while (*p != '\0') {
        const char *name;
        size_t len;
        int accepted = 1;
        while (*p == ' ' || *p == '\t' || *p == ',') ++p;
        name = p;
        while (*p != '\0' && *p != ',' && *p != ';' && *p != ' ' && *p != '\t') ++p;
        len = (size_t)(p - name);
        while (*p != '\0' && *p != ',') { /* parameters: only q matters */
            if (*p++ != ';') continue;
            p = skip_space(p);
            if (*p == 'q' || *p == 'Q') {
                const char *eq = skip_space(p + 1);
                if (*eq == '=') {
                    p = skip_space(eq + 1);
                    accepted = !zero_weight(p);
                }
            }
        }
        if ((len == 4 && strncasecmp(name, "gzip", 4) == 0) ||
            (len == 6 && strncasecmp(name, "x-gzip", 6) == 0))
            gzip = accepted;
        else if (len == 1 && *name == '*')
            star = accepted;
    }
    return gzip >= 0 ? gzip : star > 0;
}

/* Compresses text into ex->gzip_data as one gzip member. Returns the
 * compressed size, or 0 on failure. */
static size_t gzip_text(struct exporter *ex, const char *text, size_t len) {
    uLong bound;
    if (len > UINT32_MAX / 2 || deflateReset(&ex->gzip) != Z_OK) return 0;
    bound = deflateBound(&ex->gzip, (uLong)len);
    if (bound > ex->gzip_cap) {
        unsigned char *grown = realloc(ex->gzip_data, bound);
        if (grown == NULL) return 0;
        ex->gzip_data = grown;
        ex->gzip_cap = bound;
    }
    ex->gzip.next_in = (const Bytef *)text;
    ex->gzip.avail_in = (uInt)len;
    ex->gzip.next_out = ex->gzip_data;
    ex->gzip.avail_out = (uInt)bound;
    if (deflate(&ex->gzip, Z_FINISH) != Z_STREAM_END) return 0;
    return (size_t)ex->gzip.total_out;
}

/* ---- Answers ------------------------------------------------------------- */

/* Queues an answer whose body MHD copies, so that the next scrape may reuse
 * the storage while this answer is still being sent. The header list is
 * name/value pairs ending with NULL. */
static enum MHD_Result answer(struct MHD_Connection *connection, unsigned int status,
                              const void *body, size_t len, const char *const *headers) {
    struct MHD_Response *response =
        MHD_create_response_from_buffer(len, (void *)(uintptr_t)body, MHD_RESPMEM_MUST_COPY);
    enum MHD_Result queued = MHD_NO;
    if (response == NULL) {
        fprintf(stderr, "http_exporter: out of memory creating an answer\n");
        return MHD_NO; /* closes the connection */
    }
    for (; headers[0] != NULL; headers += 2)
        if (MHD_add_response_header(response, headers[0], headers[1]) != MHD_YES) goto done;
    queued = MHD_queue_response(connection, status, response);
done:
    MHD_destroy_response(response);
    return queued;
}

static enum MHD_Result answer_text(struct MHD_Connection *connection, unsigned int status,
                                   const char *text, const char *allow) {
    const char *headers[] = {MHD_HTTP_HEADER_CONTENT_TYPE, TEXT_TYPE, allow ? "Allow" : NULL,
                             allow, NULL};
    return answer(connection, status, text, strlen(text), headers);
}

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
static void log_scrape(const struct exporter *ex, struct MHD_Connection *connection,
                       mexpo_format_t format, const char *encoding, size_t len, size_t bucket) {
    const struct latest_scrape *latest = &ex->latest[bucket];
    const char *agent = MHD_lookup_connection_value(connection, MHD_HEADER_KIND,
                                                    MHD_HTTP_HEADER_USER_AGENT);
    char scraper[48] = "-";
    size_t n = 0;
    for (; agent != NULL && agent[n] != '\0' && agent[n] != ' ' && n + 1 < sizeof scraper; ++n)
        scraper[n] = agent[n] > ' ' && agent[n] < 0x7f ? agent[n] : '?';
    if (n > 0) scraper[n] = '\0';
    fprintf(stderr,
            "http_exporter: scrape %llu %s %s %zu bytes by %s: %.17g s, trace_id %s at %lld ms, "
            "collection %llu of %.17g s\n",
            (unsigned long long)ex->scrapes, format_names[format],
            encoding != NULL ? encoding : "identity", len, scraper, latest->exemplar.value,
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

/* Fills the format's buffer afresh: the node metrics, then the exporter's
 * own (with this collection's duration), and ends the exposition. Returns
 * the buffer, or NULL with it emptied again. */
static mexpo_buffer_t *collect(struct exporter *ex, mexpo_format_t format) {
    mexpo_buffer_t *buffer = ex->buffers[format];
    struct timespec start;
    int collected;
    mexpo_buffer_reset(buffer);
    clock_gettime(CLOCK_MONOTONIC, &start);
    collected = node_collect(buffer, &ex->collect_stats) == 0;
    if (collected) observe_collection(ex, seconds_since(&start));
    if (collected && write_self(ex, buffer) == 0) {
        if (mexpo_finish(buffer) == 0) return buffer;
        fprintf(stderr, "http_exporter: finishing the exposition: %s\n", mexpo_last_error());
    }
    mexpo_buffer_reset(buffer);
    return NULL;
}

static enum MHD_Result scrape(struct exporter *ex, struct MHD_Connection *connection,
                               mexpo_format_t format) {
    const char *encoding;
    const void *body;
    size_t len;
    struct timespec start;
    mexpo_buffer_t *buffer;
    clock_gettime(CLOCK_MONOTONIC, &start);
    buffer = collect(ex, format);
    if (buffer == NULL) /* the reason went to stderr */
        return answer_text(connection, MHD_HTTP_INTERNAL_SERVER_ERROR,
                           "collecting the metrics failed; the exporter's log has the reason\n",
                           NULL);
    body = mexpo_buffer_data(buffer);
    len = mexpo_buffer_len(buffer);
    encoding = NULL;
    if (accepts_gzip(MHD_lookup_connection_value(connection, MHD_HEADER_KIND,
                                                 MHD_HTTP_HEADER_ACCEPT_ENCODING))) {
        size_t packed = gzip_text(ex, body, len);
        if (packed > 0) {
            body = ex->gzip_data;
            len = packed;
            encoding = "gzip";
        } else {
            /* The plain text is still a whole exposition. */
            fprintf(stderr, "http_exporter: gzip failed; answering uncompressed\n");
        }
    }
    {
        const char *headers[] = {MHD_HTTP_HEADER_CONTENT_TYPE, mexpo_content_type(format),
                                 MHD_HTTP_HEADER_VARY, VARY,
                                 encoding ? MHD_HTTP_HEADER_CONTENT_ENCODING : NULL, encoding,
                                 NULL};
        enum MHD_Result queued = answer(connection, MHD_HTTP_OK, body, len, headers);
        if (queued == MHD_YES) {
            size_t bucket = observe_scrape(ex, seconds_since(&start));
            if (ex->log_scrapes) log_scrape(ex, connection, format, encoding, len, bucket);
        }
        return queued;
    }
}

/* HEAD /metrics: the headers a scrape would get, with no body and without
 * collecting. The size is unknown, so no Content-Length is sent (as HTTP
 * allows for a header only the body would determine). */
static ssize_t no_body(void *cls, uint64_t pos, char *buf, size_t max) {
    (void)cls;
    (void)pos;
    (void)buf;
    (void)max;
    return MHD_CONTENT_READER_END_OF_STREAM;
}

static enum MHD_Result answer_head(struct MHD_Connection *connection, mexpo_format_t format) {
    struct MHD_Response *response =
        MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 1024, no_body, NULL, NULL);
    enum MHD_Result queued = MHD_NO;
    if (response == NULL) return MHD_NO;
    if (MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, mexpo_content_type(format)) ==
            MHD_YES &&
        MHD_add_response_header(response, MHD_HTTP_HEADER_VARY, VARY) == MHD_YES)
        queued = MHD_queue_response(connection, MHD_HTTP_OK, response);
    MHD_destroy_response(response);
    return queued;
}

/* What a request asks for, decided from its target as sent; the second of
 * each pair marks a request whose headers have been seen. The addresses
 * are the request state MHD hands back to handle_request. */
static const int for_metrics[2], for_other[2];

/* Whether the path of a request target as sent (before any '?') means
 * /metrics once its %XX escapes are decoded; "/metrics%00junk" does not. */
static int targets_metrics(const char *target) {
    static const char want[] = "/metrics";
    size_t got = 0;
    for (const char *p = target; *p != '\0' && *p != '?'; ++p) {
        int c = (unsigned char)*p;
        if (c == '%' && isxdigit((unsigned char)p[1]) && isxdigit((unsigned char)p[2])) {
            char hex[3] = {p[1], p[2], '\0'};
            c = (int)strtol(hex, NULL, 16);
            p += 2;
        }
        if (got >= sizeof want - 1 || c != (unsigned char)want[got]) return 0;
        ++got;
    }
    return got == sizeof want - 1;
}

/* Called by MHD with the request target as sent, before unescaping it. */
static void *classify_request(void *cls, const char *target, struct MHD_Connection *connection) {
    (void)cls;
    (void)connection;
    return (void *)(targets_metrics(target) ? &for_metrics[0] : &for_other[0]);
}

/* The format to answer in: the one ?format= names, else the one the Accept
 * header asks for. Returns 0, or -1 for a ?format= of another value. */
static int chosen_format(struct MHD_Connection *connection, mexpo_format_t *format) {
    const char *asked = MHD_lookup_connection_value(connection, MHD_GET_ARGUMENT_KIND, "format");
    if (asked == NULL) {
        *format = mexpo_negotiate_among(
            MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_ACCEPT),
            MEXPO_FORMAT_MASK(MEXPO_FORMAT_TEXT) | MEXPO_FORMAT_MASK(MEXPO_FORMAT_OPENMETRICS) |
                MEXPO_FORMAT_MASK(MEXPO_FORMAT_PROTOBUF));
        return 0;
    }
    for (int f = 0; f < FORMATS; ++f) {
        if (strcmp(asked, format_names[f]) == 0) {
            *format = (mexpo_format_t)f;
            return 0;
        }
    }
    return -1;
}

static enum MHD_Result handle_request(void *cls, struct MHD_Connection *connection,
                                      const char *url, const char *method, const char *version,
                                      const char *upload_data, size_t *upload_data_size,
                                      void **request_state) {
    int metrics;
    mexpo_format_t format;
    (void)url; /* unescaped already: classify_request judged the target as sent */
    (void)version;
    (void)upload_data;
    /* MHD calls once when the headers are in, then once per piece of the
     * body, then once more with none left. Answering only then, with any
     * body read (and ignored), keeps the connection open for the next
     * scrape. */
    if (*request_state == &for_metrics[0] || *request_state == &for_other[0]) {
        *request_state = (void *)(*request_state == &for_metrics[0] ? &for_metrics[1] : &for_other[1]);
        return MHD_YES;
    }
    if (*upload_data_size != 0) {
        *upload_data_size = 0;
        return MHD_YES;
    }
    metrics = *request_state == &for_metrics[1];
    if (!metrics)
        return answer_text(connection, MHD_HTTP_NOT_FOUND,
                           "not found: the metrics are at /metrics\n", NULL);
    if (strcmp(method, MHD_HTTP_METHOD_HEAD) != 0 && strcmp(method, MHD_HTTP_METHOD_GET) != 0)
        return answer_text(connection, MHD_HTTP_METHOD_NOT_ALLOWED,
                           "method not allowed: use GET\n", "GET, HEAD");
    if (chosen_format(connection, &format) != 0)
        return answer_text(connection, MHD_HTTP_BAD_REQUEST,
                           "bad request: format is text or openmetrics\n", NULL);
    if (strcmp(method, MHD_HTTP_METHOD_HEAD) == 0) return answer_head(connection, format);
    return scrape(cls, connection, format);
}

/* ---- Start-up ------------------------------------------------------------ */

/* Parses "ADDR:PORT" with a numeric IPv4 address or a bracketed IPv6 one
 * ("[::1]:9100"). Port 0 lets the system choose. Returns 0 or -1. */
static int parse_listen(const char *text, struct sockaddr_storage *address, socklen_t *size) {
    char host[64];
    const char *port, *colon;
    size_t host_len;
    struct addrinfo hints, *found = NULL;
    const char *host_start = text;
    if (text[0] == '[') {
        const char *close = strchr(text, ']');
        if (close == NULL || close[1] != ':') return -1;
        host_start = text + 1;
        host_len = (size_t)(close - host_start);
        port = close + 2;
    } else {
        colon = strrchr(text, ':'); /* one colon only: IPv6 needs the brackets */
        if (colon == NULL || memchr(text, ':', (size_t)(colon - text)) != NULL) return -1;
        host_len = (size_t)(colon - text);
        port = colon + 1;
    }
    if (host_len == 0 || host_len >= sizeof host) return -1;
    memcpy(host, host_start, host_len);
    host[host_len] = '\0';
    if (port[0] == '\0' || strspn(port, "0123456789") != strlen(port) || strlen(port) > 5 ||
        atoi(port) > 65535)
        return -1;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
    if (getaddrinfo(host, port, &hints, &found) != 0) return -1;
    memcpy(address, found->ai_addr, found->ai_addrlen);
    *size = found->ai_addrlen;
    freeaddrinfo(found);
    return 0;
}

/* The port the daemon listens on: the one asked for, or the one the system
 * chose for port 0. */
static unsigned bound_port(struct MHD_Daemon *daemon, const struct sockaddr_storage *address) {
    const union MHD_DaemonInfo *info = MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_BIND_PORT);
    if (info != NULL && info->port != 0) return info->port;
    if (address->ss_family == AF_INET6)
        return ntohs(((const struct sockaddr_in6 *)(const void *)address)->sin6_port);
    return ntohs(((const struct sockaddr_in *)(const void *)address)->sin_port);
}

static void free_buffers(struct exporter *ex) {
    for (int f = 0; f < FORMATS; ++f) mexpo_buffer_free(ex->buffers[f]);
}

static int usage(FILE *out) {
    fprintf(out,
            "usage: http_exporter [--listen ADDR:PORT] [--log-scrapes]\n"
            "  Serves this machine's metrics at http://ADDR:PORT/metrics\n"
            "  (default %s; IPv6 as [::1]:9100; port 0 picks a free port),\n"
            "  in the format the Accept header asks for, or the one ?format=text,\n"
            "  ?format=openmetrics or ?format=protobuf names. --log-scrapes: a line per answered scrape\n"
            "  on stderr, with its duration and the exemplar it left.\n",
            DEFAULT_LISTEN);
    return out == stdout ? 0 : 2;
}

int main(int argc, char **argv) {
    const char *listen_text = DEFAULT_LISTEN;
    int log_scrapes = 0;
    struct sockaddr_storage address;
    socklen_t address_size = 0;
    struct exporter ex;
    struct MHD_Daemon *server;
    sigset_t stop_signals;
    char host[64];
    int signal_number = 0, status = 0;

    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--listen") == 0 && i + 1 < argc)
            listen_text = argv[++i];
        else if (strncmp(argv[i], "--listen=", 9) == 0)
            listen_text = argv[i] + 9;
        else if (strcmp(argv[i], "--log-scrapes") == 0)
            log_scrapes = 1;
        else if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0)
            return usage(stdout);
        else
            return usage(stderr);
    }
    if (parse_listen(listen_text, &address, &address_size) != 0) {
        fprintf(stderr, "http_exporter: --listen wants ADDR:PORT with a numeric address, "
                        "e.g. 127.0.0.1:9100 or [::1]:9100; got \"%s\"\n", listen_text);
        return 2;
    }

    memset(&ex, 0, sizeof ex);
    ex.log_scrapes = log_scrapes;
    ex.started_ms = node_collect_now_ms();
    ex.trace_state = (uint64_t)ex.started_ms ^ ((uint64_t)getpid() << 32);
    for (int f = 0; f < FORMATS; ++f) {
        ex.buffers[f] = mexpo_buffer_create_format(65536, (mexpo_format_t)f, 0);
        if (ex.buffers[f] == NULL) {
            fprintf(stderr, "http_exporter: %s\n", mexpo_last_error());
            free_buffers(&ex);
            return 1;
        }
    }
    if (deflateInit2(&ex.gzip, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8,
                     Z_DEFAULT_STRATEGY) != Z_OK) {
        fprintf(stderr, "http_exporter: cannot set up gzip\n");
        free_buffers(&ex);
        return 1;
    }

    /* Blocked here, so also in the server thread started below: the signals
     * wait for sigwait in this thread, which then stops the server. */
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, NULL);

    server = MHD_start_daemon(
        MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_AUTO | MHD_USE_ERROR_LOG |
            (address.ss_family == AF_INET6 ? MHD_USE_IPv6 : 0),
        0, NULL, NULL, handle_request, &ex, MHD_OPTION_SOCK_ADDR, (struct sockaddr *)&address,
        MHD_OPTION_URI_LOG_CALLBACK, classify_request, NULL,
        MHD_OPTION_CONNECTION_LIMIT, MAX_CONNECTIONS,
        MHD_OPTION_PER_IP_CONNECTION_LIMIT, MAX_PER_ADDRESS,
        MHD_OPTION_CONNECTION_TIMEOUT, CONNECTION_TIMEOUT, MHD_OPTION_END);
    if (server == NULL) {
        fprintf(stderr, "http_exporter: cannot listen on %s (in use, or not an address of this "
                        "machine?)\n", listen_text);
        status = 1;
    } else {
        if (getnameinfo((struct sockaddr *)&address, address_size, host, sizeof host, NULL, 0,
                        NI_NUMERICHOST) != 0)
            snprintf(host, sizeof host, "?");
        fprintf(stderr, "http_exporter: listening on http://%s%s%s:%u/metrics\n",
                address.ss_family == AF_INET6 ? "[" : "", host,
                address.ss_family == AF_INET6 ? "]" : "", bound_port(server, &address));
        fflush(stderr);
        if (sigwait(&stop_signals, &signal_number) != 0) status = 1;
        fprintf(stderr, "http_exporter: %s, stopping\n",
                signal_number == SIGINT ? "SIGINT" : "SIGTERM");
        MHD_stop_daemon(server);
    }
    deflateEnd(&ex.gzip);
    free(ex.gzip_data);
    free_buffers(&ex);
    return status;
}
