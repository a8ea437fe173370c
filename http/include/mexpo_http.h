/*
 * mexpo http - serves a scrape endpoint for Prometheus in one call. A
 * library of its own (libmexpo-http, on libmicrohttpd with GnuTLS, zlib,
 * libyaml and libcrypt), so that libmexpo needs no network code; link both
 * (CMake: mexpo::http; pkg-config: mexpo-http).
 *
 * A program with metric objects (mexpo_metrics.h) serves its registry:
 *   mexpo_http_options_t options = MEXPO_HTTP_OPTIONS_INIT;
 *   mexpo_http_handler_t handler = MEXPO_HTTP_HANDLER_INIT;
 *   options.listen = ":9100";
 *   handler.registry = registry;
 *   handler.self_metrics = 1;      // optional: the server's own, in registry
 *   mexpo_http_server_t *server = mexpo_http_server_start(&options, &handler);
 *
 * One without writes each scrape itself, with a fill:
 *   static int fill(mexpo_buffer_t *buffer, mexpo_format_t format, void *user_data,
 *                   mexpo_http_scrape_t *scrape) {
 *       return mexpo_emit_gauge(buffer, "queue_length", "Jobs waiting.", NULL, 3);
 *   }
 *   mexpo_http_options_t options = MEXPO_HTTP_OPTIONS_INIT;
 *   mexpo_http_handler_t handler = MEXPO_HTTP_HANDLER_INIT;
 *   options.listen = "127.0.0.1:9100";
 *   handler.fill = fill;
 *   mexpo_http_server_t *server = mexpo_http_server_start(&options, &handler);
 *   ...
 *   mexpo_http_server_stop(server);
 *
 * Every scrape (GET of the path) is answered in the format its Accept header
 * asks for among those the server offers (mexpo_negotiate_among), with that
 * format's Content-Type and "Vary: Accept, Accept-Encoding"; the server
 * empties that format's buffer, lets the handler fill it, finishes it
 * (mexpo_finish) and sends it, gzip-compressed (level 1) when the request's
 * Accept-Encoding allows gzip. Buffers are kept from one scrape to the next,
 * one per format and thread, so a scrape allocates nothing once they have
 * grown. HEAD of the path gets the same headers without a collection (and
 * without Content-Length, which only a collection would know). A collection
 * that fails is answered 500 with its reason as plain text, never with a
 * part of an exposition. Other paths get 404, other methods on the path 405.
 * The path is judged on the request target as sent, its %XX escapes decoded
 * but nothing cut: "/metrics%00junk" and "/x/../metrics" are not "/metrics";
 * "/%6detrics" is (the URI rules make the two the same).
 *
 * Limits: connections at once from one client address and in all, the size
 * of a request's header, and an idle timeout (renewed by every byte). A
 * client over its address's limit has its new connections closed at once,
 * so one that trickles requests over hundreds of connections locks out
 * nobody but itself; memory is bounded by the overall limit.
 *
 * TLS and basic auth come from a web configuration file in the format
 * Prometheus exporters share:
 *   tls_server_config:
 *     cert_file: server.crt        # PEM: the certificate, then its chain
 *     key_file: server.key         # PEM, unencrypted
 *     client_auth_type: RequireAndVerifyClientCert   # or NoClientCert (the
 *                                  # default), VerifyClientCertIfGiven
 *     client_ca_file: ca.crt       # PEM: the CAs client certificates must
 *                                  # chain to; needed by the verifying types
 *     min_version: TLS12           # or TLS13; TLS12 when absent
 *   basic_auth_users:
 *     alice: $2y$10$...            # bcrypt hashes ($2a$, $2b$, $2y$)
 * Relative file names are taken from the configuration file's directory.
 * The file, the certificate, the key and the CA file are read and checked
 * when the server starts, never later. With basic_auth_users every request
 * needs a listed user and its password (checked with crypt_r, compared in
 * constant time; a good pair is then remembered, as a keyed hash, so that
 * the next scrapes need no bcrypt round); others get 401 with
 * "WWW-Authenticate: Basic realm=\"metrics\", charset=\"UTF-8\"". bcrypt
 * rounds run on the serving thread, so a client address has a budget of
 * them (5 at once, then 2 a second): past it, a pair not remembered is
 * refused with 401 unchecked, and one client trying passwords slows down
 * nobody else. A client
 * certificate a verifying type refuses (or lacks, for
 * RequireAndVerifyClientCert) closes the connection before any answer.
 * No password, hash or key is ever written to the log or to a message.
 *
 * Error convention
 *   0 on success, -1 on failure (NULL for mexpo_http_server_start). Every
 *   failure stores a fixed English message that mexpo_http_last_error()
 *   returns in the same thread, and a detail text (which option, which line
 *   of the web configuration, the system's error) that
 *   mexpo_http_last_error_detail() returns.
 *
 * Threads
 *   With one thread (the default) the server answers every connection in a
 *   thread of its own, and calls the handler's functions from it, one call
 *   at a time. With threads above 1 they may run in several threads at
 *   once, each with buffers of its own. Start and stop may be called from
 *   any thread; the message slots are one per thread.
 */
#ifndef MEXPO_HTTP_H
#define MEXPO_HTTP_H

#include <stddef.h>
#include <stdint.h>

#include "mexpo.h"
#include "mexpo_metrics.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct mexpo_http_server_t mexpo_http_server_t;

/*
 * One scrape, as the handler sees it. The server owns it; it is valid during
 * the call it is given to. Fields may be added at the end in later versions.
 *   format           the format being answered (also the fill's argument)
 *   gzip             1 when the answer will be gzip-compressed
 *   timeout_seconds  X-Prometheus-Scrape-Timeout-Seconds of the request
 *                    (the scraper gives up after it), 0 when absent or not
 *                    a positive decimal number
 *   started_ns       when the request was in, on CLOCK_MONOTONIC, in ns
 *   user_agent       the request's User-Agent, "" when none
 *   server           the server answering, for mexpo_http_server_write_metrics
 *   reason           for fill: room for the reason of a failure, reason_size
 *                    bytes, "" on entry; the server NUL-terminates it
 *   status           for done: the status answered (200, 400, 401, 500)
 *   bytes            for done: the body's size as sent (compressed when gzip)
 *   seconds          for done: from started_ns to the answer queued
 */
typedef struct mexpo_http_scrape_t {
    mexpo_format_t format;
    int gzip;
    double timeout_seconds;
    int64_t started_ns;
    const char *user_agent;
    mexpo_http_server_t *server;
    char *reason;
    size_t reason_size;
    unsigned status;
    size_t bytes;
    double seconds;
} mexpo_http_scrape_t;

/*
 * Fills buffer (empty, an exposition buffer of format) with one scrape's
 * metrics. Returns 0, or -1 after writing the reason into scrape->reason;
 * the scrape is then answered 500 "collecting the metrics failed: <reason>"
 * ("collecting the metrics failed" with an empty reason). A call on the
 * buffer that failed during the fill fails the scrape too, with that call's
 * message (it may have left part of a family), as does mexpo_finish, which
 * the server calls after the fill (a fill that finished the buffer itself is
 * fine). A long collection can stop early with
 * mexpo_http_scrape_seconds_left.
 */
typedef int (*mexpo_http_fill_t)(mexpo_buffer_t *buffer, mexpo_format_t format, void *user_data,
                                 mexpo_http_scrape_t *scrape);

/* Called after every scrape of the path was answered (status 200 or not),
 * with status, bytes and seconds set. */
typedef void (*mexpo_http_done_t)(const mexpo_http_scrape_t *scrape, void *user_data);

/*
 * What answers the scrapes: exactly one of fill and registry.
 *   fill          writes each scrape (see mexpo_http_fill_t)
 *   user_data     passed to fill and done as it is
 *   done          NULL for none
 *   registry      each scrape is mexpo_registry_write of it (a failure is
 *                 answered 500 with that call's message); the registry must
 *                 outlive the server
 *   self_metrics  non-zero, with a registry only: the server registers its
 *                 own metrics in the registry when it starts (the families
 *                 of mexpo_http_server_write_metrics, with a series for
 *                 each of the four codes, and created times in OpenMetrics)
 *                 and counts every scrape answered into them. They stay in the registry after the server
 *                 stops; a server started again on the same registry
 *                 counts on in them.
 */
typedef struct mexpo_http_handler_t {
    mexpo_http_fill_t fill;
    void *user_data;
    mexpo_http_done_t done;
    mexpo_registry_t *registry;
    int self_metrics;
} mexpo_http_handler_t;

/* Log lines of the server (libmicrohttpd's errors, failed collections), one
 * call per line, without a line feed; from the server's threads, several at
 * once with threads above 1. */
typedef void (*mexpo_http_log_t)(const char *line, void *log_user_data);

/*
 * Server options; zero (MEXPO_HTTP_OPTIONS_INIT) is the default of each.
 *   listen          "ADDR:PORT" with a numeric address: "127.0.0.1:9100",
 *                   "[::1]:9100", ":9100" for every address (IPv6 and IPv4);
 *                   port 0 takes a free port (mexpo_http_server_port).
 *                   Required.
 *   path            the metrics path, NULL for "/metrics": '/' then
 *                   printable ASCII without '?', '#', '%' or spaces
 *   formats         MEXPO_FORMAT_MASK bits of the formats offered, 0 for all
 *                   three. One bit fixes the format. When the Accept header
 *                   matches none offered, OpenMetrics is answered if offered,
 *                   else text if offered, else protobuf.
 *   format_query    non-zero: "?format=text", "?format=openmetrics" or
 *                   "?format=protobuf" in the target as sent chooses the
 *                   format (the first format= of the query); any other value,
 *                   or a format not offered, is answered 400 naming the
 *                   formats offered
 *   web_config_file NULL or "" for plain HTTP without auth; see above
 *   max_connections             at once in all; 0: 256; at most 65536
 *   max_connections_per_address at once from one address; 0: 8; at most
 *                               max_connections
 *   idle_timeout_seconds        0: 10; at most 3600
 *   max_header_bytes            a request's line and header fields: 0: 16384,
 *                               4096 to 1048576. A larger request is
 *                               answered 431 or closed.
 *   threads         0 or 1: one; at most 64 (see Threads above)
 *   log, log_user_data          NULL: no log
 */
typedef struct mexpo_http_options_t {
    const char *listen;
    const char *path;
    unsigned formats;
    int format_query;
    const char *web_config_file;
    unsigned max_connections;
    unsigned max_connections_per_address;
    unsigned idle_timeout_seconds;
    size_t max_header_bytes;
    unsigned threads;
    mexpo_http_log_t log;
    void *log_user_data;
} mexpo_http_options_t;

#define MEXPO_HTTP_OPTIONS_INIT {NULL, NULL, 0, 0, NULL, 0, 0, 0, 0, 0, NULL, NULL}
#define MEXPO_HTTP_HANDLER_INIT {NULL, NULL, NULL, NULL, 0}

/*
 * Starts a server that answers scrapes with handler until
 * mexpo_http_server_stop. The options and the handler are copied (their
 * texts too). Checks run in this order, and nothing is started when one
 * fails:
 *   "null options pointer"          options or handler is NULL
 *   "invalid handler"               neither or both of fill and registry,
 *                                   or self_metrics without a registry
 *   "invalid listen address"        listen NULL or not of the forms above
 *   "invalid metrics path"          path not of the form above
 *   "invalid formats"               a bit outside the three formats
 *   "invalid limits"                a limit or threads out of range
 *   "invalid web configuration"     the file cannot be read, is not YAML of
 *                                   the form above (unknown keys too), or a
 *                                   file it names cannot be read or used
 *                                   (the detail says which, and the line)
 *   "TLS not available"             libmicrohttpd was built without TLS
 *   "cannot listen"                 the address cannot be bound (in use, not
 *                                   an address of this machine)
 *   "out of memory"
 *   "cannot register the server's metrics"
 *                                   self_metrics, and the registry refused
 *                                   a family (a family of that name with
 *                                   other metadata; the detail has the
 *                                   registry's message)
 *   "cannot start the server"       libmicrohttpd refused to start
 * Returns the server, or NULL with one of these messages. With
 * self_metrics, a start refused at "cannot register the server's metrics"
 * or "cannot start the server" may leave some of the server's families
 * registered in the registry, at zero.
 */
MEXPO_API mexpo_http_server_t *mexpo_http_server_start(const mexpo_http_options_t *options,
                                                       const mexpo_http_handler_t *handler);

/* Stops listening, closes every connection (waiting for a running handler
 * call to return) and frees the server. Not from a handler's own call (it
 * would wait for itself). NULL is accepted and does nothing. */
MEXPO_API void mexpo_http_server_stop(mexpo_http_server_t *server);

/* The port the server listens on (the one chosen for port 0); 0 for NULL. */
MEXPO_API unsigned mexpo_http_server_port(const mexpo_http_server_t *server);

/* The URL of the metrics: scheme (http, or https with TLS), the listen
 * address as given ("[::]" for ":PORT"), the port as chosen and the path,
 * e.g. "https://127.0.0.1:9100/metrics". Valid until the server is stopped;
 * "" for NULL. */
MEXPO_API const char *mexpo_http_server_url(const mexpo_http_server_t *server);

/*
 * Appends the server's own metrics, over the scrapes answered before this
 * one, to buffer (for a fill that wants them beside its own):
 *   mexpo_http_scrapes_total{code}        counter: scrapes by status code
 *                                         (200, 400, 401, 500)
 *   mexpo_http_scrape_duration_seconds    histogram of the 200 answers'
 *                                         seconds
 *   mexpo_http_response_bytes_total       counter: body bytes of the 200
 *                                         answers, as sent
 * Returns 0, or -1 with "null server or buffer pointer", or
 * "cannot write the server's metrics" with the buffer's own message in the
 * detail (and in mexpo_buffer_last_error).
 */
MEXPO_API int mexpo_http_server_write_metrics(mexpo_http_server_t *server, mexpo_buffer_t *buffer);

/* Seconds left before the scraper gives up (timeout_seconds after
 * started_ns), below 0 once it has; HUGE_VAL when the request gave no
 * timeout or scrape is NULL. */
MEXPO_API double mexpo_http_scrape_seconds_left(const mexpo_http_scrape_t *scrape);

/* The message of the calling thread's most recent failure, or "" before any.
 * Never NULL; one of the fixed texts above, valid for the life of the
 * process. */
MEXPO_API const char *mexpo_http_last_error(void);

/* The detail of that failure, "" when none. Never NULL; valid until the
 * thread's next call of this header. */
MEXPO_API const char *mexpo_http_last_error_detail(void);

#ifdef __cplusplus
}
#endif

#endif /* MEXPO_HTTP_H */
