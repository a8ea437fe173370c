/*
 * mexpo metrics - metric objects that keep their own state: a registry of
 * families, counters, gauges, histograms and summaries per label-value
 * tuple, and collectors, written whole into any buffer of mexpo.h.
 *
 *   mexpo_registry_t *registry = mexpo_registry_create();
 *   const char *names[] = {"method", "code"};
 *   mexpo_family_desc_t desc = MEXPO_FAMILY_DESC_INIT;
 *   desc.name = "http_requests_total";
 *   desc.help = "Requests served.";
 *   desc.label_names = names;
 *   desc.label_count = 2;
 *   mexpo_family_t *requests = mexpo_register_counter(registry, &desc);
 *
 *   const char *values[] = {"get", "200"};
 *   mexpo_counter_t *ok = mexpo_counter_child(requests, values, 2);
 *   mexpo_counter_inc(ok);                 // from any thread, as often as needed
 *
 *   mexpo_buffer_t *b = mexpo_buffer_create_format(0, MEXPO_FORMAT_OPENMETRICS, 0);
 *   mexpo_registry_write(registry, b);     // at each scrape
 *   mexpo_finish(b);
 *   ...
 *   mexpo_counter_release(ok);
 *   mexpo_registry_free(registry);
 *
 * Error convention: as in mexpo.h. Functions returning int give 0 on
 * success and -1 on failure, those returning a pointer NULL on failure;
 * every failure stores one of the fixed messages listed next to the
 * function, and its code (mexpo_error_t), where mexpo_last_error() and
 * mexpo_last_error_code() read them (mexpo_registry_write also in its
 * buffer). Every check runs before the first effect: a refused call
 * changes nothing. The hot-path calls (inc, add_int, set, observe ...)
 * take a NULL handle and do nothing with it.
 *
 * Threads
 *   Every function may be called from any thread at any time, except
 *   mexpo_registry_free, which must come after every other call on the
 *   registry, its families and its children has returned. Updates (inc,
 *   add, set, observe) take no lock and never wait, not for each other
 *   and not for a scrape; looking up an existing child takes no lock
 *   either. A scrape (mexpo_registry_write) takes each family's lock only
 *   to copy its membership, and runs collectors and formats with no lock
 *   held, so any number of threads may scrape at once, each into its own
 *   buffer.
 *
 * Children and handles
 *   A family has one child per tuple of label values. mexpo_*_child finds
 *   the child (or makes it: its series is checked, sorted, escaped and
 *   prepared once) and returns a handle that holds a reference to it;
 *   release the handle with the kind's release function when done. A
 *   handle may be kept as long as the caller likes and used from any
 *   thread. Removing a child (mexpo_family_remove*, mexpo_family_clear,
 *   idle expiry) takes it out of the exposition at once; handles still
 *   held stay valid, and their updates go to the removed child, which
 *   nothing writes any more: look the values up again to count in the
 *   family. A removed child's memory is freed once no handle holds it and
 *   no scrape that began before the removal still runs.
 *
 * Output
 *   mexpo_registry_write writes every family whole (HELP, TYPE, UNIT, then
 *   its series), families in name order, each family's children in the
 *   order of their label values (compared as bytes, label by label in the
 *   order of the label names), then what each registry collector writes,
 *   in the order the collectors were added. A family with no child (and
 *   no collector) is left out. Created times are written in OpenMetrics
 *   buffers only (the text format has no place for them, the protobuf
 *   model of this library none either).
 *
 * Memory per child, at rest (glibc malloc, x86-64), besides its prepared
 * series (see mexpo.h: for 3 labels and a 72-byte text, 176 bytes) and
 * about 11 to 21 bytes of the family's lookup table and 8 of its scrape
 * order:
 *   counter, gauge   48 bytes
 *   histogram        56 + 8 per bucket (+Inf included), plus malloc's 8,
 *                    rounded up to 16: 160 bytes for 11 bounds
 *   summary          80 bytes
 *   native histogram the histogram's, plus its native state (at least 416
 *                    bytes, see native_state.h; 6 KB for 134 buckets)
 * Measured for 100000 children of 3 labels (bench/metrics_bench.cc): a
 * counter child takes 253 bytes in all, 77 of them beside its series.
 * A child grows when it is used so: an extension of 80 bytes for a
 * counter (at the first collision of two threads' updates, the first
 * fractional increment or the first exemplar, plus the exemplar's labels),
 * 288 for a histogram of 11 bounds (at the first update from a second
 * thread or the first exemplar), 48 for a gauge; every kind's for created
 * times and idle expiry, and at the first collision of two threads'
 * lookups of the child; and once threads keep colliding
 * on it, one cache line per thread slot (twice the CPUs, as a power of two
 * from 16 to 128: 32 on 15 CPUs, 2 KB), for its updates (a histogram's
 * slot is 16 + 8 per bucket, rounded up to 64) and, apart, for its
 * lookups' references.
 */
#ifndef MEXPO_METRICS_H
#define MEXPO_METRICS_H

#include <stddef.h>
#include <stdint.h>

#include "mexpo.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct mexpo_registry_t mexpo_registry_t;
typedef struct mexpo_family_t mexpo_family_t;
/* A counter child. */
typedef struct mexpo_counter_t mexpo_counter_t;
/* A gauge child. */
typedef struct mexpo_gauge_t mexpo_gauge_t;
/* A histogram child (classic, native or both) or a summary child: each
 * takes observations. */
typedef struct mexpo_observer_t mexpo_observer_t;

/* ---- Registry ----------------------------------------------------------- */

/* An empty registry. Returns NULL with "out of memory creating registry". */
MEXPO_API mexpo_registry_t *mexpo_registry_create(void);

/*
 * Frees the registry with its families, children, collectors (calling
 * each collector's destroy hook) and everything else it holds. Handles
 * still held are released by it and must not be used afterwards. NULL is
 * accepted and does nothing.
 */
MEXPO_API void mexpo_registry_free(mexpo_registry_t *registry);

/*
 * Writes the registry into buffer (see Output above): any buffer of
 * mexpo.h, of any format; an exposition buffer keeps its own rules, so a
 * family the buffer already holds, or one a collector writes twice, is
 * refused. It does not finish the buffer: call mexpo_finish after it (and
 * after anything else the scrape writes).
 * Before it writes the families, the scrape removes the children of
 * families with idle expiry that have been idle long enough (see
 * mexpo_family_desc_t).
 * Returns 0, or -1 with "null registry pointer", "null buffer pointer",
 * "out of memory writing registry", the message of the first emit call
 * that failed (a collector's included: a buffer that refuses a line),
 * or "metric collector failed" (a collector that returned -1 with no
 * failed call on the buffer). On failure a buffer that was empty before
 * the call is reset (emptied, its family state forgotten); a buffer that
 * held text keeps whole lines of the families written before the failure,
 * and must be reset, not served. The registry's state is never changed
 * by a failed scrape.
 */
MEXPO_API int mexpo_registry_write(mexpo_registry_t *registry, mexpo_buffer_t *buffer);

/* ---- Families -------------------------------------------------------------
 *
 * A family is registered once with its metadata, then lives as long as the
 * registry. Registering a name again with exactly the same metadata (kind,
 * help, unit, label names, constant labels, bounds and options) returns the
 * family already registered; with any other metadata it is refused.
 */

/* Flags of mexpo_family_desc_t. */
/* Counters and classic histograms write each child's created time (when
 * it was made, or the family registered for a family without labels) as
 * name_created in OpenMetrics buffers. Summaries and native histograms
 * take the flag and write none: their emit calls have no created time. */
#define MEXPO_FAMILY_CREATED 1u

/*
 * What every family is registered with. Texts are copied.
 *   name            [a-zA-Z_:][a-zA-Z0-9_:]*; a counter's name may end in
 *                   _total (OpenMetrics names its family without it)
 *   help            the HELP text; NULL or "" for no HELP line
 *   unit            the UNIT (OpenMetrics): NULL for none, else [a-zA-Z0-9_:]+
 *                   and the name (a counter's without _total) ending in
 *                   "_<unit>"
 *   label_names     label_count names of the variable labels, in the order
 *                   mexpo_*_child takes their values; [a-zA-Z_][a-zA-Z0-9_]*,
 *                   not __name__, each once; histograms refuse "le",
 *                   summaries "quantile"
 *   const_labels    const_label_count labels written on every child, with
 *                   names of their own (none among label_names)
 *   max_children    at most this many children at once; 0: no limit
 *   idle_expiry_ms  above 0: a child whose value has not changed for at
 *                   least this long when a scrape begins, and that no
 *                   handle holds, is removed by that scrape (a family
 *                   without labels keeps its one child; a child that many
 *                   threads looked up at once keeps per-thread reference
 *                   counts, and no longer expires)
 *   flags           0 or MEXPO_FAMILY_CREATED
 * Initialise with MEXPO_FAMILY_DESC_INIT, then set the fields needed.
 */
typedef struct mexpo_family_desc_t {
    const char *name;
    const char *help;
    const char *unit;
    const char *const *label_names;
    size_t label_count;
    const mexpo_label_t *const_labels;
    size_t const_label_count;
    size_t max_children;
    int64_t idle_expiry_ms;
    unsigned flags;
} mexpo_family_desc_t;

#define MEXPO_FAMILY_DESC_INIT {NULL, NULL, NULL, NULL, 0, NULL, 0, 0, 0, 0u}

/*
 * Registers a counter, gauge or summary family. A family without label
 * names has its one child from the start (value 0), so it is written at
 * once. A summary is a count and a sum of observations: this library
 * computes no quantiles.
 * Checks, in order: "null registry pointer"; "null metric family description";
 * "invalid metric name"; "help text is not valid UTF-8"; "invalid metric
 * unit"; "null label array" (label_names or const_labels NULL with a count
 * above 0), "invalid label name", "label value is not valid UTF-8" (a
 * constant label's), "duplicate label name", "label le is reserved for
 * histogram buckets" / "label quantile is reserved for summaries"; "invalid
 * metric family options" (flags, negative idle_expiry_ms); then "metric
 * family registered with other metadata" (the name registered otherwise)
 * or "metric name collides with a registered family" (the name or one of
 * its lines' names, e.g. x_total or x_bucket, is another family's); and
 * "out of memory registering metric family". Returns the family (owned by
 * the registry), or NULL.
 */
MEXPO_API mexpo_family_t *mexpo_register_counter(mexpo_registry_t *registry,
                                                 const mexpo_family_desc_t *desc);
MEXPO_API mexpo_family_t *mexpo_register_gauge(mexpo_registry_t *registry,
                                               const mexpo_family_desc_t *desc);
MEXPO_API mexpo_family_t *mexpo_register_summary(mexpo_registry_t *registry,
                                                 const mexpo_family_desc_t *desc);

/*
 * Registers a classic histogram family with count bucket bounds (finite,
 * strictly increasing; count may be 0: only +Inf), copied. The library
 * keeps each bucket's own count and writes them cumulative. A histogram
 * whose first bound is not negative takes no negative observation
 * (OpenMetrics gives such a histogram a _sum, which must not fall).
 * The checks of mexpo_register_counter, with "null histogram data"
 * (bounds NULL with count above 0) and "invalid histogram bucket bounds"
 * (as mexpo_emit_histogram refuses them in any format) after the labels.
 */
MEXPO_API mexpo_family_t *mexpo_register_histogram(mexpo_registry_t *registry,
                                                   const mexpo_family_desc_t *desc,
                                                   const double *bounds, size_t count);

/* The bounds many clients default to, for durations in seconds: .005, .01,
 * .025, .05, .1, .25, .5, 1, 2.5, 5, 10. Stores their number (11) in
 * *count when count is not NULL; the array is static. */
MEXPO_API const double *mexpo_default_buckets(size_t *count);

/* count bounds start, start + width, ... into out. Returns 0, or -1 with
 * "invalid histogram bucket bounds" (out NULL, count 0, start or width
 * not finite, width not above 0, a bound not finite). */
MEXPO_API int mexpo_linear_buckets(double start, double width, size_t count, double *out);

/* count bounds start, start * factor, ... into out. Returns 0, or -1 with
 * "invalid histogram bucket bounds" (out NULL, count 0, start not above 0,
 * factor not above 1, a value not finite). */
MEXPO_API int mexpo_exponential_buckets(double start, double factor, size_t count, double *out);

/*
 * How a native (sparse, exponential) histogram keeps its buckets.
 *   bucket_factor      above 1 (+Inf allowed): the schema is the lowest one
 *                      (the widest buckets) whose growth factor from one
 *                      bucket's bound to the next, 2^(2^-schema), is at most
 *                      it (1.1 gives schema 3, factor 1.09); schema 8 when
 *                      even 8's factor is above it
 *   zero_threshold     observations with |v| at most it count in the zero
 *                      bucket; 0 means 2^-128; not negative, finite
 *   max_buckets        populated buckets allowed (both sides, the zero
 *                      bucket aside); 0: no limit. When an observation goes
 *                      past it: the histogram is reset (emptied but for that
 *                      observation, back to its first schema and zero
 *                      threshold) when its last reset (or its making) is at
 *                      least min_reset_ms old; otherwise its zero bucket
 *                      widens to take the lowest populated bucket while the
 *                      threshold stays at most max_zero_threshold; otherwise
 *                      its schema is lowered by one (pairs of buckets
 *                      merged, never below -4), repeatedly until it fits
 *   min_reset_ms       see max_buckets; 0: never reset for the limit
 *   max_zero_threshold see max_buckets; 0: never widen; not negative
 *   reset_interval_ms  above 0: a scrape finding the schema or the zero
 *                      threshold changed by the limit, and the last reset at
 *                      least this old, resets the histogram, which brings
 *                      back the first schema and threshold; 0: never
 * Only the observation that meets the limit reads a clock (monotonic), and
 * scrapes; other observations never do.
 */
typedef struct mexpo_native_options_t {
    double bucket_factor;
    double zero_threshold;
    uint32_t max_buckets;
    int64_t min_reset_ms;
    double max_zero_threshold;
    int64_t reset_interval_ms;
} mexpo_native_options_t;

/* Schema 3 (factor 1.09), the default zero threshold, 160 buckets at most,
 * a reset at the limit when the last is an hour old (else the schema is
 * lowered), no scheduled reset. */
#define MEXPO_NATIVE_OPTIONS_INIT {1.1, 0.0, 160u, 3600000, 0.0, 0}

/*
 * Registers a native histogram family. With classic_count above 0 each child
 * also keeps classic buckets over classic_bounds (as
 * mexpo_register_histogram, negative observations too only with a negative
 * first bound), and both forms of the same observations are written:
 * protobuf buffers get one metric holding both (with one count: the
 * classic buckets', which may be ahead of the native buckets by the
 * observations of the moment), text and OpenMetrics buffers the classic
 * buckets, with their exemplars and created times. Without, any value but
 * NaN is taken, and text and OpenMetrics buffers get the native buckets'
 * classic form (see mexpo_emit_native_histogram). Native buckets are
 * written in protobuf buffers only (Prometheus reads them from protobuf
 * scrapes with --enable-feature=native-histograms); they keep no exemplars
 * (mexpo_observe_exemplar refuses a native histogram without classic
 * buckets).
 * The checks of mexpo_register_histogram, with "invalid native histogram
 * options" (options NULL, or a field outside the ranges above) after the
 * labels.
 */
MEXPO_API mexpo_family_t *mexpo_register_native_histogram(mexpo_registry_t *registry,
                                                          const mexpo_family_desc_t *desc,
                                                          const mexpo_native_options_t *options,
                                                          const double *classic_bounds,
                                                          size_t classic_count);

/*
 * A collector: called at each scrape, with no lock held, to write series
 * read at that moment, with the emit calls of mexpo.h, into the scrape's
 * buffer. It returns 0, or -1 to fail the scrape (with the message of its
 * failed emit call, or "metric collector failed"). It may call any
 * function of this header but mexpo_registry_free, may run in several
 * scrapes at once (one per scraping thread), and must not finish the
 * buffer.
 */
typedef int (*mexpo_collect_fn)(mexpo_buffer_t *buffer, void *user_data);

/*
 * Registers a family whose series a collector writes: at each scrape the
 * registry writes the family's HELP, TYPE and UNIT lines in its place in
 * name order, then calls collect, which writes its series (the family's
 * name with the suffixes its type allows, the constant labels its own to
 * add). The family has no children (mexpo_*_child refuses it with "metric
 * family is written by a collector"). destroy (may be NULL) is called with
 * user_data when the registry is freed, and also when the registration is
 * refused. type: counter, gauge, histogram, summary, or untyped (for
 * others, "invalid metric family options").
 * The checks of mexpo_register_counter, with "null collector function"
 * after the description. A name registered again gives the family already
 * registered only with the same metadata and the same collect and
 * user_data.
 */
MEXPO_API mexpo_family_t *mexpo_register_collected(mexpo_registry_t *registry,
                                                   const mexpo_family_desc_t *desc,
                                                   mexpo_metric_type_t type,
                                                   mexpo_collect_fn collect, void *user_data,
                                                   void (*destroy)(void *user_data));

/*
 * Adds a registry collector: at each scrape, after every family, collect
 * writes whole families of its own (HELP, TYPE and series), in the way of
 * node_exporter's collectors: files read at each scrape. destroy as for
 * mexpo_register_collected. Returns 0, or -1 with "null registry pointer",
 * "null collector function" or "out of memory registering metric family"
 * (destroy is then called).
 */
MEXPO_API int mexpo_registry_add_collector(mexpo_registry_t *registry, mexpo_collect_fn collect,
                                           void *user_data, void (*destroy)(void *user_data));

/*
 * Registers this process's metrics, with the names other clients give
 * them, read from /proc at each scrape: process_cpu_seconds_total (user
 * and system CPU time), process_resident_memory_bytes,
 * process_virtual_memory_bytes, process_open_fds, process_max_fds (the
 * soft limit), process_start_time_seconds (since the epoch). A value
 * /proc cannot give is left out. Returns 0, or -1 with the messages of
 * mexpo_register_collected (a second call: nothing new, 0).
 */
MEXPO_API int mexpo_register_process_metrics(mexpo_registry_t *registry);

/* The family's number of children (removed ones not counted); 0 for NULL. */
MEXPO_API size_t mexpo_family_child_count(const mexpo_family_t *family);

/* ---- Children ---------------------------------------------------------------
 *
 * values holds one value per label name of the family, in the order of
 * desc.label_names (NULL values mean ""); count must be the family's
 * label_count (0 for a family without labels, values then not read). The
 * values' texts are copied.
 * Returns the child's handle, or NULL with "null metric family pointer",
 * "metric family of another type" (a counter handle asked of a gauge
 * family...), "metric family is written by a collector", "wrong number of
 * label values", "null label array", "label value is not valid UTF-8",
 * "escaped label value too long", "metric family child limit reached"
 * (a new child beyond max_children) or "out of memory creating metric
 * child". Looking up an existing child takes no lock and allocates
 * nothing, but when lookups from several threads collide on it (see Memory
 * per child above).
 */
MEXPO_API mexpo_counter_t *mexpo_counter_child(mexpo_family_t *family, const char *const *values,
                                               size_t count);
MEXPO_API mexpo_gauge_t *mexpo_gauge_child(mexpo_family_t *family, const char *const *values,
                                           size_t count);
/* For histogram (classic or native) and summary families. */
MEXPO_API mexpo_observer_t *mexpo_observer_child(mexpo_family_t *family, const char *const *values,
                                                 size_t count);

/* Releases a handle's reference (see Children and handles); NULL is
 * accepted. The handle must not be used afterwards. */
MEXPO_API void mexpo_counter_release(mexpo_counter_t *counter);
MEXPO_API void mexpo_gauge_release(mexpo_gauge_t *gauge);
MEXPO_API void mexpo_observer_release(mexpo_observer_t *observer);

/*
 * Removes the child of exactly these values (checked as for mexpo_*_child:
 * "null metric family pointer", "wrong number of label values", "null
 * label array"). Returns 1 when a child was removed, 0 when there was
 * none, -1 on failure.
 */
MEXPO_API long mexpo_family_remove(mexpo_family_t *family, const char *const *values, size_t count);

/*
 * Removes every child whose labels include all of match (match_count
 * pairs, names among the family's label names). A name the family does
 * not have matches no child. Returns the number removed, or -1 with "null
 * metric family pointer", "null label array" or "invalid label name" (a
 * NULL name or one that breaks the rule).
 */
MEXPO_API long mexpo_family_remove_matching(mexpo_family_t *family, const mexpo_label_t *match,
                                            size_t match_count);

/* Removes every child (a family without labels keeps none either, until its
 * child is looked up again). Returns the number removed, or -1 with "null
 * metric family pointer". */
MEXPO_API long mexpo_family_clear(mexpo_family_t *family);

/* ---- Counters ----------------------------------------------------------------
 *
 * A counter's value is an integer part, which inc and add_int add to
 * exactly (up to 2^64), plus a floating part for fractional amounts; it is
 * written as their sum. The thread that first updates a child writes it
 * with a plain store; others with an atomic operation; once threads
 * collide on a child it gets one slot per thread.
 */

/* Adds 1. */
MEXPO_API void mexpo_counter_inc(mexpo_counter_t *counter);

/* Adds an integer amount. */
MEXPO_API void mexpo_counter_add_int(mexpo_counter_t *counter, uint64_t amount);

/*
 * Adds amount (integral amounts below 2^53 take the integer path).
 * Returns 0, or -1 with "null metric pointer", "invalid counter increment"
 * (negative or NaN) or "out of memory creating metric child" (the first
 * fractional amount gives the child its floating part); nothing is added
 * then.
 */
MEXPO_API int mexpo_counter_add(mexpo_counter_t *counter, double amount);

/*
 * Adds amount, as mexpo_counter_add, and keeps exemplar as the counter's
 * latest (written by OpenMetrics and protobuf buffers; its value is the
 * exemplar's own, its timestamp written when above 0). exemplar NULL:
 * only the addition. Also "invalid label name", "label value is not valid
 * UTF-8", "duplicate label name", "null label array" (of the exemplar's
 * labels), "invalid exemplar" (more than 128 code points of names and
 * values, or a '}' in a value, which OpenMetrics readers take for the
 * labels' end) and "out of memory storing exemplar"; nothing is added or
 * kept then.
 */
MEXPO_API int mexpo_counter_add_exemplar(mexpo_counter_t *counter, double amount,
                                         const mexpo_exemplar_t *exemplar);

/* The counter's value now; 0 for NULL. */
MEXPO_API double mexpo_counter_value(const mexpo_counter_t *counter);

/* ---- Gauges --------------------------------------------------------------------
 * A gauge is one double, updated with atomic operations. */

MEXPO_API void mexpo_gauge_set(mexpo_gauge_t *gauge, double value);
MEXPO_API void mexpo_gauge_add(mexpo_gauge_t *gauge, double amount);
MEXPO_API void mexpo_gauge_inc(mexpo_gauge_t *gauge);
MEXPO_API void mexpo_gauge_dec(mexpo_gauge_t *gauge);
/* Sets the gauge to the time now (CLOCK_REALTIME), in seconds since the epoch. */
MEXPO_API void mexpo_gauge_set_to_current_time(mexpo_gauge_t *gauge);
/* The gauge's value now; 0 for NULL. */
MEXPO_API double mexpo_gauge_value(const mexpo_gauge_t *gauge);

/* ---- Histograms and summaries -----------------------------------------------
 *
 * Each scrape sees every child consistent: its count is the sum of its
 * buckets, and never falls from one scrape to the next.
 */

/*
 * Takes one observation: a histogram's bucket (the first bound not below
 * value, else +Inf) and sum, a native histogram's bucket, a summary's count
 * and sum. Returns 0, or -1 with "null metric pointer", "invalid
 * observation" (NaN; below 0 for a summary and for a classic histogram
 * whose first bound is not negative, see mexpo_register_histogram) or "out
 * of memory creating metric child" (the first observation from a second
 * thread gives the child its shared cells); nothing is observed then.
 */
MEXPO_API int mexpo_observe(mexpo_observer_t *observer, double value);

/*
 * Takes one observation and keeps exemplar as the latest of the classic
 * bucket it falls in (its value is the exemplar's own, at most the
 * bucket's bound). The messages of mexpo_observe and of
 * mexpo_counter_add_exemplar's exemplar; "invalid exemplar" also for a
 * summary and a native histogram without classic buckets, which have no
 * place for one. Nothing is observed or kept on failure.
 */
MEXPO_API int mexpo_observe_exemplar(mexpo_observer_t *observer, double value,
                                     const mexpo_exemplar_t *exemplar);

/* The number and the sum of the observations so far; returns 0, or -1 with
 * "null metric pointer" (or a NULL count or sum) or, for a histogram of
 * more than 63 bounds, whose counts are added up in heap room, "out of
 * memory writing registry". */
MEXPO_API int mexpo_observer_read(const mexpo_observer_t *observer, uint64_t *count, double *sum);

#ifdef __cplusplus
}
#endif

#endif /* MEXPO_METRICS_H */
