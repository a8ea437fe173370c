/*
 * mexpo - write metrics in the Prometheus exposition formats: the text
 * format, OpenMetrics and protobuf.
 *
 * The caller owns a growable, always NUL-terminated text buffer, calls one
 * emit function per line (or per metric) and hands the buffer's text to
 * whatever serves the scrape. Every emit function either appends whole
 * lines or appends nothing at all of the line it was asked to write.
 *
 * Error convention
 *   Emit functions return 0 on success and -1 on failure; mexpo_buffer_create,
 *   mexpo_series_create and mexpo_series_create_json return NULL on failure;
 *   mexpo_escape_label_value returns -1 on failure.
 *   Every failure stores a fixed English message that mexpo_last_error()
 *   returns, and its code (mexpo_error_t, one per message) that
 *   mexpo_last_error_code() returns; a failed call that was given a buffer
 *   also stores both in that buffer, where mexpo_buffer_last_error() and
 *   mexpo_buffer_last_error_code() read them. Successful calls never touch
 *   either. Programs compare codes; the texts are for people.
 *
 * Threads
 *   Buffers have no lock: use one buffer from one thread at a time. Threads
 *   that each use their own buffers read their failures with
 *   mexpo_buffer_last_error() and need nothing more. mexpo_last_error() is
 *   one process-wide slot: a thread reading it may see another thread's
 *   message, or a text being replaced, unless the caller serialises the calls
 *   that can fail and reads (or copies) the message before the next one.
 *   A prepared series never changes once made: any number of threads may
 *   write it at once, each into its own buffer.
 */
#ifndef MEXPO_H
#define MEXPO_H

#include <stddef.h>
#include <stdint.h>

#define MEXPO_VERSION_MAJOR 1
#define MEXPO_VERSION_MINOR 3
#define MEXPO_VERSION_PATCH 0
#define MEXPO_VERSION_STRING "1.3.0"
/* One number that grows with every release: major * 10000 + minor * 100 + patch. */
#define MEXPO_VERSION_NUMBER \
    (MEXPO_VERSION_MAJOR * 10000 + MEXPO_VERSION_MINOR * 100 + MEXPO_VERSION_PATCH)

/* The Content-Type to serve the buffer's text with, e.g. as the header of an
 * HTTP answer to a scrape: the text exposition format, version 0.0.4, UTF-8. */
#define MEXPO_CONTENT_TYPE "text/plain; version=0.0.4; charset=utf-8"
/* The Content-Type of an OpenMetrics buffer's text (mexpo_content_type). */
#define MEXPO_CONTENT_TYPE_OPENMETRICS "application/openmetrics-text; version=1.0.0; charset=utf-8"
/* The Content-Type of a protobuf buffer's bytes (mexpo_content_type). */
#define MEXPO_CONTENT_TYPE_PROTOBUF \
    "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=delimited"

#if defined(MEXPO_BUILDING_LIBRARY) && (defined(__GNUC__) || defined(__clang__))
#define MEXPO_API __attribute__((visibility("default")))
#else
#define MEXPO_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/*
 * The output buffer. The fields are visible so that callers can hand
 * data/len straight to a writer; treat them as read-only and change the
 * buffer only through the functions below. Buffers come from
 * mexpo_buffer_create only: the library keeps more state beside these
 * fields, so a mexpo_buffer_t made by the caller cannot be used.
 *   data  heap storage of cap bytes: the text followed by a NUL; never NULL
 *   len   text length in bytes, without the terminating NUL (len < cap)
 *   cap   allocated size of data; at least 64; never shrinks
 */
typedef struct mexpo_buffer_t {
    char *data;
    size_t len;
    size_t cap;
} mexpo_buffer_t;

/*
 * The metric type written by mexpo_emit_type. Any other value writes
 * "untyped" ("unknown" in OpenMetrics). Info, stateset and gaugehistogram
 * are OpenMetrics types, known to exposition buffers only: a text
 * exposition buffer writes them as the text format's nearest type (info and
 * stateset as "gauge", gaugehistogram as "histogram"), a buffer of
 * mexpo_buffer_create as any other value, "untyped".
 */
typedef enum mexpo_metric_type_t {
    MEXPO_METRIC_UNTYPED = 0,
    MEXPO_METRIC_COUNTER = 1,
    MEXPO_METRIC_GAUGE = 2,
    MEXPO_METRIC_HISTOGRAM = 3,
    MEXPO_METRIC_SUMMARY = 4,
    MEXPO_METRIC_INFO = 5,
    MEXPO_METRIC_STATESET = 6,
    MEXPO_METRIC_GAUGEHISTOGRAM = 7,
    /* Not types: they make the enumeration span every int value, so that
     * any int a caller passes is a valid value of this type, also in C++. */
    MEXPO_METRIC_TYPE_RESERVED_MIN = -2147483647 - 1,
    MEXPO_METRIC_TYPE_RESERVED_MAX = 2147483647
} mexpo_metric_type_t;

/*
 * One label given as C strings, for the *_labels functions. Both texts are
 * the caller's, read only during the call and never kept or copied.
 *   name   a label name, [a-zA-Z_][a-zA-Z0-9_]*, not "__name__"
 *   value  any NUL-terminated bytes; NULL means ""
 */
typedef struct mexpo_label_t {
    const char *name;
    const char *value;
} mexpo_label_t;

/*
 * One histogram series, as mexpo_emit_histogram writes it.
 *   upper_bounds       bucket_count finite bounds, strictly increasing
 *   cumulative_counts  bucket_count counts of observations <= each bound,
 *                      never decreasing
 *   bucket_count       may be 0: then only the +Inf bucket is written
 *   count              all observations (the +Inf bucket); at least the
 *                      last cumulative count
 *   sum                the sum of all observations
 */
typedef struct mexpo_histogram_t {
    const double *upper_bounds;
    const uint64_t *cumulative_counts;
    size_t bucket_count;
    uint64_t count;
    double sum;
} mexpo_histogram_t;

/*
 * One summary series, as mexpo_emit_summary writes it.
 *   quantiles       quantile_count ranks in [0, 1], strictly increasing
 *   values          the value at each rank (any double, NaN included)
 *   quantile_count  may be 0: then only _sum and _count are written
 *   count, sum      the number and the sum of all observations
 */
typedef struct mexpo_summary_t {
    const double *quantiles;
    const double *values;
    size_t quantile_count;
    uint64_t count;
    double sum;
} mexpo_summary_t;

/*
 * The code of each fixed message, for programs that act on a failure's
 * kind: one code per message, the message's text beside it. Codes keep
 * their numbers from release to release; new ones are added at the end.
 */
typedef enum mexpo_error_t {
    MEXPO_OK = 0, /* no failure: "" */
    MEXPO_ERROR_ALLOC_BUFFER_STRUCT = 1, /* "failed to allocate mexpo_buffer_t struct" */
    MEXPO_ERROR_ALLOC_BUFFER_DATA = 2, /* "failed to allocate buffer data memory" */
    MEXPO_ERROR_EXPAND_BUFFER = 3, /* "failed to expand buffer: out of memory" */
    MEXPO_ERROR_ESCAPE_DEST_TOO_SMALL = 4, /* "destination buffer too small for escaped label value" */
    MEXPO_ERROR_ESCAPED_VALUE_TOO_LONG = 5, /* "escaped label value too long" */
    MEXPO_ERROR_NULL_BUFFER = 6, /* "null buffer pointer" */
    MEXPO_ERROR_INVALID_NAME_FOR_HELP = 7, /* "invalid metric name for HELP emission" */
    MEXPO_ERROR_INVALID_NAME_FOR_TYPE = 8, /* "invalid metric name for TYPE emission" */
    MEXPO_ERROR_INVALID_NAME = 9, /* "invalid metric name" */
    MEXPO_ERROR_JSON_PARSE = 10, /* "failed to parse labels JSON" */
    MEXPO_ERROR_JSON_NOT_OBJECT = 11, /* "labels JSON must be an object" */
    MEXPO_ERROR_JSON_LABEL_NAME = 12, /* "invalid label name in JSON" */
    MEXPO_ERROR_JSON_DUPLICATE_LABEL = 13, /* "duplicate label name in JSON" */
    MEXPO_ERROR_OOM_LABEL_PAIRS = 14, /* "out of memory allocating label pairs" */
    MEXPO_ERROR_OOM_LABEL_VALUE = 15, /* "out of memory escaping label value" */
    MEXPO_ERROR_NULL_BUFFER_OR_NAME = 16, /* "null buffer or metric name" */
    MEXPO_ERROR_NULL_LABEL_ARRAY = 17, /* "null label array" */
    MEXPO_ERROR_LABEL_NAME = 18, /* "invalid label name" */
    MEXPO_ERROR_DUPLICATE_LABEL = 19, /* "duplicate label name" */
    MEXPO_ERROR_RESERVED_LE = 20, /* "label le is reserved for histogram buckets" */
    MEXPO_ERROR_RESERVED_QUANTILE = 21, /* "label quantile is reserved for summaries" */
    MEXPO_ERROR_NULL_HISTOGRAM = 22, /* "null histogram data" */
    MEXPO_ERROR_NULL_SUMMARY = 23, /* "null summary data" */
    MEXPO_ERROR_HISTOGRAM_BOUNDS = 24, /* "invalid histogram bucket bounds" */
    MEXPO_ERROR_NATIVE_HISTOGRAM = 25, /* "invalid native histogram" */
    MEXPO_ERROR_COUNTS_DECREASE = 26, /* "histogram bucket counts decrease" */
    MEXPO_ERROR_SUMMARY_QUANTILES = 27, /* "invalid summary quantiles" */
    MEXPO_ERROR_BUFFER_FORMAT = 28, /* "invalid buffer format" */
    MEXPO_ERROR_FAMILY_WRITTEN = 29, /* "metric family already written" */
    MEXPO_ERROR_METADATA_OUT_OF_PLACE = 30, /* "metric family metadata out of place" */
    MEXPO_ERROR_SERIES_WRITTEN = 31, /* "series already written" */
    MEXPO_ERROR_SAMPLE_NOT_ALLOWED = 32, /* "sample not allowed in its family" */
    MEXPO_ERROR_BUFFER_FINISHED = 33, /* "buffer already finished" */
    MEXPO_ERROR_UNIT = 34, /* "invalid metric unit" */
    MEXPO_ERROR_COUNTER_VALUE = 35, /* "invalid counter value" */
    MEXPO_ERROR_SUMMARY_VALUE = 36, /* "invalid summary value" */
    MEXPO_ERROR_HISTOGRAM_SUM = 37, /* "invalid histogram sum" */
    MEXPO_ERROR_EXEMPLAR = 38, /* "invalid exemplar" */
    MEXPO_ERROR_HELP_NOT_UTF8 = 39, /* "help text is not valid UTF-8" */
    MEXPO_ERROR_LABEL_VALUE_NOT_UTF8 = 40, /* "label value is not valid UTF-8" */
    MEXPO_ERROR_TEXTFILE_PATH = 41, /* "invalid textfile path" */
    MEXPO_ERROR_TEXTFILE_TIMESTAMPS = 42, /* "textfile text must not hold timestamps" */
    MEXPO_ERROR_TEXTFILE_FORMAT = 43, /* "textfile text must be in the text format" */
    MEXPO_ERROR_TEXTFILE_WRITE = 44, /* "failed to write textfile" */
    MEXPO_ERROR_OOM_SERIES = 45, /* "out of memory preparing series" */
    MEXPO_ERROR_NULL_SERIES = 46, /* "null series pointer" */
    MEXPO_ERROR_OOM_FAMILIES = 47, /* "out of memory tracking metric families" */
    MEXPO_ERROR_OOM_EXEMPLAR = 48, /* "out of memory rendering exemplars" */
    MEXPO_ERROR_OOM_NATIVE_HISTOGRAM = 49, /* "out of memory converting native histogram" */
    MEXPO_ERROR_OOM_BOUNDS = 50, /* "out of memory preparing bounds" */
    MEXPO_ERROR_NULL_BOUNDS = 51, /* "null bounds pointer" */
    MEXPO_ERROR_INTERNAL = 52, /* "unexpected internal failure" */
    /* The push library's own (mexpo_push.h). */
    MEXPO_ERROR_PUSH_TEXT_FORMAT = 53, /* "push text must be in the text format" */
    MEXPO_ERROR_PUSH_JOB = 54, /* "invalid push job" */
    MEXPO_ERROR_PUSH_TIMESTAMPS = 55, /* "push text must not hold timestamps" */
    MEXPO_ERROR_PUSH_UNREACHABLE = 56, /* "pushgateway unreachable" */
    MEXPO_ERROR_PUSH_REFUSED = 57, /* "pushgateway refused the push" */
    /* Metric objects. */
    MEXPO_ERROR_NATIVE_OPTIONS = 58, /* "invalid native histogram options" */
    MEXPO_ERROR_OOM_NATIVE_STATE = 59, /* "out of memory for native histogram state" */
    /* The metric objects' own (mexpo_metrics.h). */
    MEXPO_ERROR_OOM_REGISTRY = 60, /* "out of memory creating registry" */
    MEXPO_ERROR_NULL_REGISTRY = 61, /* "null registry pointer" */
    MEXPO_ERROR_NULL_FAMILY_DESC = 62, /* "null metric family description" */
    MEXPO_ERROR_FAMILY_OPTIONS = 63, /* "invalid metric family options" */
    MEXPO_ERROR_FAMILY_CONFLICT = 64, /* "metric family registered with other metadata" */
    MEXPO_ERROR_NAME_COLLISION = 65, /* "metric name collides with a registered family" */
    MEXPO_ERROR_OOM_REGISTER = 66, /* "out of memory registering metric family" */
    MEXPO_ERROR_NULL_COLLECTOR = 67, /* "null collector function" */
    MEXPO_ERROR_COLLECTOR_FAILED = 68, /* "metric collector failed" */
    MEXPO_ERROR_NULL_FAMILY = 69, /* "null metric family pointer" */
    MEXPO_ERROR_FAMILY_KIND = 70, /* "metric family of another type" */
    MEXPO_ERROR_FAMILY_COLLECTED = 71, /* "metric family is written by a collector" */
    MEXPO_ERROR_LABEL_VALUE_COUNT = 72, /* "wrong number of label values" */
    MEXPO_ERROR_CHILD_LIMIT = 73, /* "metric family child limit reached" */
    MEXPO_ERROR_OOM_CHILD = 74, /* "out of memory creating metric child" */
    MEXPO_ERROR_NULL_METRIC = 75, /* "null metric pointer" */
    MEXPO_ERROR_COUNTER_INCREMENT = 76, /* "invalid counter increment" */
    MEXPO_ERROR_OBSERVATION = 77, /* "invalid observation" */
    MEXPO_ERROR_OOM_EXEMPLAR_STORE = 78, /* "out of memory storing exemplar" */
    MEXPO_ERROR_OOM_SCRAPE = 79, /* "out of memory writing registry" */
    /* Not codes: as for mexpo_metric_type_t, they make any int a valid
     * value of this type. */
    MEXPO_ERROR_RESERVED_MIN = -2147483647 - 1,
    MEXPO_ERROR_RESERVED_MAX = 2147483647
} mexpo_error_t;

/* The library's version text, e.g. "1.2.0": the version of the code actually
 * loaded, which may differ from MEXPO_VERSION_STRING of the header. */
MEXPO_API const char *mexpo_version(void);

/*
 * The message of the most recent failure, or "" before any failure.
 * Never NULL; always the same pointer; the text changes in place when a
 * later call fails. Successful calls leave it as it is.
 */
MEXPO_API const char *mexpo_last_error(void);

/*
 * The message of the most recent failed call made with this buffer (any
 * function of this header that was given it), or NULL when no call with it
 * has failed since it was created or last reset; NULL for a NULL buffer.
 * The text is one of the fixed messages listed here, and stays valid at
 * least until the next call with this buffer. Unlike mexpo_last_error(),
 * it is never touched by calls on other buffers, so threads that each use
 * their own buffers read exactly their own failures.
 */
MEXPO_API const char *mexpo_buffer_last_error(const mexpo_buffer_t *buffer);

/* The code of the most recent failure (see mexpo_last_error), or MEXPO_OK
 * before any failure; one process-wide slot, written with the message. */
MEXPO_API mexpo_error_t mexpo_last_error_code(void);

/* The code of the most recent failed call made with this buffer (see
 * mexpo_buffer_last_error), or MEXPO_OK when none has failed since it was
 * created or last reset; MEXPO_OK for a NULL buffer. */
MEXPO_API mexpo_error_t mexpo_buffer_last_error_code(const mexpo_buffer_t *buffer);

/* The fixed message of a code: "" for MEXPO_OK, NULL for a value that names
 * no message. */
MEXPO_API const char *mexpo_error_message(mexpo_error_t code);

/* ---- Buffer ------------------------------------------------------------ */

/*
 * Creates an empty buffer with room for initial_capacity bytes (values below
 * 64, 0 included, mean 64). Free it with mexpo_buffer_free.
 * Returns NULL on failure with "failed to allocate mexpo_buffer_t struct" or
 * "failed to allocate buffer data memory".
 */
MEXPO_API mexpo_buffer_t *mexpo_buffer_create(size_t initial_capacity);

/* Releases the buffer and its storage. NULL is accepted and does nothing. */
MEXPO_API void mexpo_buffer_free(mexpo_buffer_t *buffer);

/* Empties the text but keeps the storage, so refilling it allocates nothing,
 * and forgets the buffer's last failure (mexpo_buffer_last_error() gives
 * NULL again). NULL is accepted and does nothing. */
MEXPO_API void mexpo_buffer_reset(mexpo_buffer_t *buffer);

/*
 * The buffer's NUL-terminated text; "" for NULL. Never NULL. The pointer is
 * valid until the next call that appends to or frees this buffer (growth
 * may move the storage); a reset keeps it valid. A protobuf buffer's bytes
 * are binary and may hold NUL: take mexpo_buffer_len bytes.
 */
MEXPO_API const char *mexpo_buffer_data(const mexpo_buffer_t *buffer);

/* The text length in bytes, without the NUL; 0 for NULL. */
MEXPO_API size_t mexpo_buffer_len(const mexpo_buffer_t *buffer);

/* ---- Expositions ---------------------------------------------------------
 *
 * A buffer from mexpo_buffer_create writes lines exactly as asked: it knows
 * no families (a TEXT line buffer). A buffer from mexpo_buffer_create_format
 * keeps the whole exposition valid, in the text format, in OpenMetrics 1.0
 * or in the protobuf format, until it is reset:
 *
 * - It knows the open family: the name of the last HELP, TYPE or UNIT line,
 *   or of a sample that opened a family of its own, and its type. A sample
 *   belongs to the open family when its name is the family's name, or the
 *   family's name with a suffix its type allows (text: histogram _bucket
 *   _sum _count, summary _sum _count; OpenMetrics: counter _total _created,
 *   histogram _bucket _sum _count _created, summary _sum _count _created,
 *   gaugehistogram _bucket _gsum _gcount, info _info). Any other sample
 *   opens a new family, of type untyped.
 * - Refused, the buffer unchanged:
 *     "metric family already written"        any line of a family that an
 *                                            earlier family closed
 *     "metric family metadata out of place"  a second HELP, TYPE or UNIT of
 *                                            the open family, or one after
 *                                            its samples
 *     "series already written"               the same series (name and
 *                                            label set) twice in a family
 *     "sample not allowed in its family"     a sample written by hand in a
 *                                            histogram, summary or gauge
 *                                            histogram family (their
 *                                            _bucket, _sum, _count lines
 *                                            come whole from the series
 *                                            calls), a sample of a family
 *                                            of another type given to a
 *                                            series call, and what
 *                                            OpenMetrics refuses below
 *     "buffer already finished"              any line after mexpo_finish
 * - mexpo_emit_gauge* and mexpo_emit_counter* on the open family of the same
 *   type write only the sample line, so a loop over series gives one family;
 *   mexpo_emit_histogram*, mexpo_emit_summary* and the exemplar functions on
 *   a family that is not open write its TYPE line first.
 *
 * OpenMetrics buffers differ from the text format where the format does:
 * - Counter metadata names the family without "_total", whichever order
 *   HELP and TYPE come in, and its samples end in "_total" (a sample named
 *   as the bare family gets it); likewise info families and "_info".
 *   A counter named just "_total" (an info named "_info") would leave its
 *   family no name: its TYPE, typed HELP and series calls refuse it as an
 *   invalid metric name.
 *   HELP texts escape '"' too; "untyped" is written "unknown".
 * - Timestamps are written in seconds: 1700000000123 ms as 1700000000.123.
 * - le and quantile take OpenMetrics' canonical form (1.0, 0.25, 100000.0,
 *   1e+06, +Inf).
 * - Refused: a NaN or negative counter value ("invalid counter value"), a
 *   negative summary quantile value or a NaN or negative summary sum
 *   ("invalid summary value"), a histogram's NaN sum, or a negative one
 *   without a negative bucket ("invalid histogram sum"; a gauge histogram's
 *   sum may be negative only with a negative bucket too), a counter sample
 *   named with "_created" and info or stateset samples of other values
 *   than 1 (0 or 1), with a timestamp, or a stateset sample without its
 *   state label ("sample not allowed in its family"). A histogram with a
 *   negative bound is written without _sum and _count.
 * - mexpo_finish writes the closing "# EOF" line.
 *
 * Protobuf buffers hold varint-length-delimited MetricFamily messages of
 * the io.prometheus.client model (Content-Type MEXPO_CONTENT_TYPE_PROTOBUF),
 * with the text format's family rules, names and suffixes:
 * - HELP and TYPE give the family's help (as given, unescaped) and type
 *   (info and stateset are gauges, gaugehistogram is GAUGE_HISTOGRAM); a
 *   family that HELP opens is untyped until its TYPE or its first series
 *   call. A family with metadata and no sample is still written.
 * - Each sample, counter, histogram (its buckets, +Inf included) and
 *   summary is one Metric; counters keep the name given (with "_total").
 *   Timestamps above 0 are timestamp_ms; exemplars go on counters and
 *   buckets (their timestamps above 0 as seconds and nanoseconds). Created
 *   times and UNIT lines have no field in this model: they are left out.
 * - After every call the buffer holds whole messages: the open family's
 *   message grows in place, its length prefix rewritten. mexpo_finish
 *   writes nothing. Textfiles and pushes refuse protobuf buffers.
 *
 * In every buffer, label values and HELP texts must be well-formed UTF-8
 * ("label value is not valid UTF-8", "help text is not valid UTF-8"), and
 * histogram bounds or summary ranks that would be written with the same
 * text (0.1+0.2 and 0.3 under 14 digits) are refused as "invalid histogram
 * bucket bounds" / "invalid summary quantiles".
 */

typedef enum mexpo_format_t {
    MEXPO_FORMAT_TEXT = 0,
    MEXPO_FORMAT_OPENMETRICS = 1,
    MEXPO_FORMAT_PROTOBUF = 2,
    /* Not formats: as for mexpo_metric_type_t, they make any int a valid
     * value of this type, so that an unknown one can be refused. */
    MEXPO_FORMAT_RESERVED_MIN = -2147483647 - 1,
    MEXPO_FORMAT_RESERVED_MAX = 2147483647
} mexpo_format_t;

/* Flag of mexpo_buffer_create_format: sample values, sums, summary values
 * and exemplar values are written as the shortest text that reads back as
 * the same double (C++17 std::to_chars), instead of with 14 significant
 * digits: a counter of 123456789012345 then stays exact. Label texts, le and
 * quantile do not change. */
#define MEXPO_EXACT_VALUES 1u

/*
 * Creates an empty exposition buffer (see above) of the given format, with
 * room for initial_capacity bytes (at least 64). flags: 0 or
 * MEXPO_EXACT_VALUES. Free it with mexpo_buffer_free.
 * Returns NULL on failure with "invalid buffer format" (a format outside
 * mexpo_format_t or an unknown flag), "failed to allocate mexpo_buffer_t
 * struct" or "failed to allocate buffer data memory".
 */
MEXPO_API mexpo_buffer_t *mexpo_buffer_create_format(size_t initial_capacity,
                                                     mexpo_format_t format, unsigned flags);

/* The buffer's format: MEXPO_FORMAT_TEXT for buffers of mexpo_buffer_create
 * and for NULL. */
MEXPO_API mexpo_format_t mexpo_buffer_format(const mexpo_buffer_t *buffer);

/* The Content-Type to serve a buffer of this format with:
 * MEXPO_CONTENT_TYPE, MEXPO_CONTENT_TYPE_OPENMETRICS or
 * MEXPO_CONTENT_TYPE_PROTOBUF; NULL for a value outside mexpo_format_t. */
MEXPO_API const char *mexpo_content_type(mexpo_format_t format);

/*
 * The format to answer a scrape with, from its Accept header: OpenMetrics
 * when the header offers application/openmetrics-text (version 1.0.0,
 * 0.0.1 or none) with a q above 0 and not below the q of any range the text
 * format matches (text/plain with version 0.0.4 or none, and the wildcard
 * ranges of all text types and of all types); otherwise TEXT. NULL, empty or unreadable headers give TEXT. Prometheus'
 * own default header gives OpenMetrics.
 */
MEXPO_API mexpo_format_t mexpo_negotiate(const char *accept);

/* Mask bits of mexpo_negotiate_among: 1u << the format. */
#define MEXPO_FORMAT_MASK(format) (1u << (format))

/*
 * The format to answer a scrape with, among those in `formats`, a mask of
 * MEXPO_FORMAT_MASK(MEXPO_FORMAT_*) bits: the offered format with the
 * highest q among those in the mask (ties: protobuf, then OpenMetrics, then
 * text), TEXT when nothing in the mask matches. Protobuf matches only
 * application/vnd.google.protobuf with the parameters
 * proto=io.prometheus.client.MetricFamily and encoding=delimited (no
 * wildcard range: a client must ask for it by name); OpenMetrics and text
 * match as for mexpo_negotiate. NULL, empty or unreadable headers give TEXT.
 * mexpo_negotiate(accept) is mexpo_negotiate_among(accept, text | OpenMetrics).
 */
MEXPO_API mexpo_format_t mexpo_negotiate_among(const char *accept, unsigned formats);

/*
 * Ends the exposition: an OpenMetrics buffer gets its "# EOF" line; in an
 * exposition buffer every later emit is then refused with "buffer already
 * finished" until mexpo_buffer_reset. A text buffer gets nothing, and a
 * buffer of mexpo_buffer_create stays as it was in every way. Returns 0, or
 * -1 with "null buffer pointer", "buffer already finished" (a second call)
 * or "failed to expand buffer: out of memory".
 */
MEXPO_API int mexpo_finish(mexpo_buffer_t *buffer);

/* ---- Lines --------------------------------------------------------------- */

/*
 * Appends one sample line:  name{labels} value[ timestamp_ms]\n
 *
 * name         metric name: [a-zA-Z_:][a-zA-Z0-9_:]*
 * labels_json  NULL, blank, or the text of one JSON object whose member
 *              names are label names ([a-zA-Z_][a-zA-Z0-9_]*, not
 *              "__name__", each at most once) and whose member values become
 *              the label values: strings as they are, integers in decimal,
 *              other numbers with 14 significant digits, true/false as
 *              words, null/arrays/objects as "". Labels are written sorted
 *              by name and escaped as the format requires.
 * value        written with 14 significant digits, or NaN, +Inf, -Inf
 * timestamp_ms written only when greater than 0
 *
 * Returns 0, or -1 with one of: "null buffer pointer", "invalid metric name",
 * "failed to parse labels JSON", "labels JSON must be an object",
 * "invalid label name in JSON", "duplicate label name in JSON",
 * "out of memory allocating label pairs", "out of memory escaping label value",
 * "escaped label value too long", "failed to expand buffer: out of memory",
 * and in exposition buffers their messages (see Expositions; "invalid
 * counter value" for a counter's sample in OpenMetrics).
 * On failure the buffer is exactly as it was before the call.
 */
MEXPO_API int mexpo_emit_sample(mexpo_buffer_t *buffer, const char *name,
                                const char *labels_json, double value,
                                int64_t timestamp_ms);

/*
 * Appends "# HELP name help\n". In help, backslash is written as \\ and line
 * feed as \n (and '"' as \" in OpenMetrics); NULL means "". Returns 0,
 * or -1 with "null buffer pointer", "invalid metric name for HELP emission",
 * "help text is not valid UTF-8", the family messages of exposition buffers
 * or "failed to expand buffer: out of memory"; the buffer is then unchanged.
 */
MEXPO_API int mexpo_emit_help(mexpo_buffer_t *buffer, const char *name,
                              const char *help);

/*
 * Appends "# TYPE name word\n" with the word for metric_type ("untyped" for
 * values outside the enumeration). Returns 0, or -1 with
 * "null buffer pointer", "invalid metric name for TYPE emission", the
 * family messages of exposition buffers or "failed to expand buffer: out of
 * memory"; the buffer is then unchanged.
 */
MEXPO_API int mexpo_emit_type(mexpo_buffer_t *buffer, const char *name,
                              mexpo_metric_type_t metric_type);

/*
 * Appends a whole gauge (or counter): a HELP line when help is neither NULL
 * nor empty, a TYPE line, and one sample line without timestamp.
 * Returns 0, or -1 with "null buffer or metric name" (nothing appended) or
 * the message of the step that failed. In a buffer of mexpo_buffer_create
 * a failing later step keeps the HELP and TYPE lines already written; no
 * half line is ever left. An exposition buffer writes the three lines or
 * none: a refused step leaves the buffer and its families as they were.
 */
MEXPO_API int mexpo_emit_gauge(mexpo_buffer_t *buffer, const char *name,
                               const char *help, const char *labels_json,
                               double value);
MEXPO_API int mexpo_emit_counter(mexpo_buffer_t *buffer, const char *name,
                                 const char *help, const char *labels_json,
                                 double value);

/* ---- Labels as C string pairs ---------------------------------------------
 *
 * The same lines as the JSON functions above, with the labels given as an
 * array of name/value pairs: no JSON to build, and a value's bytes are taken
 * exactly as they are (nothing in a value is read as JSON). The rules are
 * those of the JSON path: the label-name rule, "__name__" refused, each name
 * at most once, labels written sorted by name, values escaped for the line
 * (\\ \" \n; every other byte as it is). label_count 0 means no labels,
 * and labels is then not read.
 *
 * Values must be well-formed UTF-8 (RFC 3629: no overlong forms, no
 * surrogates, nothing above U+10FFFF), as the format's text is; ASCII
 * values always are.
 *
 * Checks run in this order, before anything is appended: the buffer, the
 * metric name, then each pair in array order (name rule, UTF-8 of the
 * value, value size), then duplicate names. Messages of the pairs:
 *   "null label array"                labels is NULL and label_count > 0
 *   "invalid label name"              a name breaks the rule, or is NULL
 *   "label value is not valid UTF-8"  a value is not well-formed UTF-8
 *   "duplicate label name"            a name given twice
 *   "escaped label value too long", "out of memory allocating label pairs"
 */

/*
 * Appends one sample line, as mexpo_emit_sample does. Returns 0, or -1 with
 * "null buffer pointer", "invalid metric name", one of the pair messages
 * above, or "failed to expand buffer: out of memory". On failure the buffer
 * is exactly as it was before the call.
 */
MEXPO_API int mexpo_emit_sample_labels(mexpo_buffer_t *buffer, const char *name,
                                       const mexpo_label_t *labels, size_t label_count,
                                       double value, int64_t timestamp_ms);

/*
 * A whole gauge (or counter), as mexpo_emit_gauge does: a HELP line when
 * help is neither NULL nor empty, a TYPE line, one sample line. Returns 0,
 * or -1 with "null buffer or metric name" (nothing appended) or the message
 * of the step that failed; in a buffer of mexpo_buffer_create a failing
 * later step keeps the whole HELP and TYPE lines already written, an
 * exposition buffer writes all three lines or none.
 */
MEXPO_API int mexpo_emit_gauge_labels(mexpo_buffer_t *buffer, const char *name,
                                      const char *help, const mexpo_label_t *labels,
                                      size_t label_count, double value);
MEXPO_API int mexpo_emit_counter_labels(mexpo_buffer_t *buffer, const char *name,
                                        const char *help, const mexpo_label_t *labels,
                                        size_t label_count, double value);

/* ---- Histograms and summaries -----------------------------------------------
 *
 * Each call writes one whole series, or nothing of it. HELP and TYPE
 * (MEXPO_METRIC_HISTOGRAM, MEXPO_METRIC_SUMMARY) are written once per family
 * with mexpo_emit_help and mexpo_emit_type. The caller's labels are checked
 * and sorted as for samples; le and quantile come last:
 *
 *   name_bucket{code="200",le="0.1"} 3      one line per bound, in order
 *   name_bucket{code="200",le="+Inf"} 7     always; its value is count
 *   name_sum{code="200"} 4.25
 *   name_count{code="200"} 7
 *   name{code="200",quantile="0.99"} 0.3    summaries: one line per rank,
 *                                           then _sum and _count
 *
 * Bounds and ranks are written with 14 significant digits (0.1, 1, 2.5e-05;
 * OpenMetrics buffers use the format's canonical form instead), so equal
 * numbers always give the same text (0 and -0 both give "0"), and numbers
 * that would give one text are refused;
 * counts as exact decimals; sums and summary values as sample values
 * (14 digits, NaN, +Inf, -Inf).
 *
 * Checks run in this order, before anything is appended: the buffer
 * ("null buffer pointer"), the metric name ("invalid metric name"), the
 * labels (the JSON or the pair messages), then:
 *   "label le is reserved for histogram buckets"  a caller label named le
 *   "label quantile is reserved for summaries"    a caller label named quantile
 *   "null histogram data" / "null summary data"   NULL struct, or a NULL array
 *                                                 with a count above 0
 *   "invalid histogram bucket bounds"   a bound NaN or infinite, or not
 *                                       above the one before, or written
 *                                       with the text of the one before
 *   "histogram bucket counts decrease"  a cumulative count below the one
 *                                       before, or count below the last
 *   "invalid summary quantiles"         a rank NaN, outside [0, 1], or not
 *                                       above the one before, or written
 *                                       with the text of the one before
 * A series that does not fit gives "failed to expand buffer: out of memory";
 * exposition buffers add their family messages ("sample not allowed in its
 * family" for a histogram in a family of another type, and so on), and
 * OpenMetrics buffers "invalid summary value" (a negative quantile value, a
 * NaN or negative sum) and "invalid histogram sum" (see Expositions).
 * On every failure the buffer is exactly as it was before the call.
 */
MEXPO_API int mexpo_emit_histogram(mexpo_buffer_t *buffer, const char *name,
                                   const char *labels_json,
                                   const mexpo_histogram_t *histogram);
MEXPO_API int mexpo_emit_histogram_labels(mexpo_buffer_t *buffer, const char *name,
                                          const mexpo_label_t *labels, size_t label_count,
                                          const mexpo_histogram_t *histogram);
MEXPO_API int mexpo_emit_summary(mexpo_buffer_t *buffer, const char *name,
                                 const char *labels_json, const mexpo_summary_t *summary);
MEXPO_API int mexpo_emit_summary_labels(mexpo_buffer_t *buffer, const char *name,
                                        const mexpo_label_t *labels, size_t label_count,
                                        const mexpo_summary_t *summary);

/* ---- Units, exemplars and created times (OpenMetrics) -----------------------
 */

/*
 * "# UNIT name unit" in an OpenMetrics buffer; in a text buffer the same
 * checks, and nothing is written. Returns 0, or -1 with "null buffer
 * pointer", "invalid metric name", "invalid metric unit" (unit NULL, empty
 * or not made of [a-zA-Z0-9_:]; the family's name not ending in
 * "_<unit>": in OpenMetrics the name its lines are written under, the open
 * counter's without "_total", so a counter named with it takes UNIT after
 * TYPE; in the text format a counter's "_total" is left aside; the open
 * family an info or stateset), the family
 * messages of exposition buffers, or "failed to expand buffer: out of
 * memory".
 */
MEXPO_API int mexpo_emit_unit(mexpo_buffer_t *buffer, const char *name, const char *unit);

/*
 * An exemplar: a sample of the event behind a counter's increase or a
 * bucket's count, usually a trace id.
 *   labels, label_count  as the *_labels functions take them (checked,
 *                        sorted and escaped the same way, same messages);
 *                        names and values together at most 128 code points
 *   value                the observed value; for a bucket at most its bound
 *   timestamp_ms         written (in seconds) when greater than 0
 */
typedef struct mexpo_exemplar_t {
    const mexpo_label_t *labels;
    size_t label_count;
    double value;
    int64_t timestamp_ms;
} mexpo_exemplar_t;

/*
 * One counter series with an exemplar and a created time: in an OpenMetrics
 * buffer the family's TYPE line when the family is not open, then
 * name_total{labels} value [# {exemplar labels} value [timestamp]], then
 * name_created{labels} <created, seconds> when created_ms > 0. exemplar NULL
 * means none. In a text buffer: what mexpo_emit_sample_labels writes for the
 * same name, labels and value (with the TYPE line first in a text exposition
 * buffer when the family is not open), no more.
 * Returns 0, or -1 with the messages of mexpo_emit_sample_labels and of
 * exposition buffers, "invalid counter value", or "invalid exemplar" (more
 * than 128 code points of exemplar label names and values); nothing is
 * written then.
 */
MEXPO_API int mexpo_emit_counter_exemplar(mexpo_buffer_t *buffer, const char *name,
                                          const mexpo_label_t *labels, size_t label_count,
                                          double value, int64_t created_ms,
                                          const mexpo_exemplar_t *exemplar);

/*
 * One histogram series, as mexpo_emit_histogram_labels writes it, with a
 * created time (created_ms > 0: name_created, in seconds, after _count) and
 * exemplars on its buckets: bucket_exemplars is NULL, or holds bucket_count
 * + 1 entries (the last for +Inf), each NULL or one exemplar, whose value
 * must not lie above its bucket's bound ("invalid exemplar"). Text buffers
 * write what mexpo_emit_histogram_labels writes (with the TYPE line first in
 * a text exposition buffer when the family is not open), no more.
 */
MEXPO_API int mexpo_emit_histogram_exemplars(mexpo_buffer_t *buffer, const char *name,
                                             const mexpo_label_t *labels, size_t label_count,
                                             const mexpo_histogram_t *histogram,
                                             int64_t created_ms,
                                             const mexpo_exemplar_t *const *bucket_exemplars);

/* ---- Native histograms -------------------------------------------------------
 *
 * A native (sparse, exponential) histogram: bucket i of schema s covers
 * (base^(i-1), base^i] with base = 2^(2^-s), so a schema fixes every bucket
 * boundary and only the populated buckets are written. Prometheus (2.40 and
 * later, with --enable-feature=native-histograms) takes them from the
 * protobuf format.
 *   schema          -4 .. 8
 *   zero_threshold  observations with |v| <= it are counted in the zero
 *                   bucket; 0 means 2^-128
 *   zero_count      observations in the zero bucket
 *   count, sum      all observations (NaN ones included) and their sum
 *   positive_*      positive_n populated buckets of positive observations:
 *                   their indexes, strictly rising, and each bucket's own
 *                   count (not cumulative); the arrays are not read when
 *                   positive_n is 0
 *   negative_*      the same for negative observations, by |v|: bucket i
 *                   holds v with |v| in (base^(i-1), base^i]
 */
typedef struct mexpo_native_histogram_t {
    int32_t schema;
    double zero_threshold;
    uint64_t zero_count, count;
    double sum;
    const int32_t *positive_index;
    const uint64_t *positive_count;
    size_t positive_n;
    const int32_t *negative_index;
    const uint64_t *negative_count;
    size_t negative_n;
} mexpo_native_histogram_t;

/*
 * The index of the bucket of schema `schema` that a positive finite value
 * falls in, computed from the value's binary exponent and mantissa against
 * the boundaries as the ecosystem takes them, the doubles nearest to
 * 2^(i/2^s) (which the classic form of a native histogram writes as le): a
 * value equal to a bucket's upper boundary is in that bucket, never in the
 * next, as the Go client counts it. For callers that count their own observations (a negative one goes
 * to the bucket of its absolute value). Returns 0 and stores the index, or
 * -1 with "invalid native histogram" (value zero, negative, NaN or
 * infinite, schema outside -4 .. 8, index NULL).
 */
MEXPO_API int mexpo_native_bucket_index(double value, int32_t schema, int32_t *index);

/*
 * One native histogram series. In a protobuf buffer: one metric of the
 * family's histogram, its zero bucket and its buckets as spans and deltas
 * (the family's TYPE histogram when it is not open). In a text or
 * OpenMetrics buffer, the same observations as a classic histogram series
 * (see mexpo_emit_histogram_labels): one bucket per populated bucket, with
 * its upper boundary as le, in rising order of le (negative buckets, the
 * zero bucket when zero_count is above 0, then positive ones), cumulative,
 * then +Inf, _sum and _count as the format allows; the bucket of the
 * largest doubles, whose upper boundary 2^1024 is no double, counts in +Inf
 * only.
 * Checks run as for mexpo_emit_histogram_labels (buffer, name, labels, the
 * reserved le, then "null histogram data" for a NULL struct or a NULL array
 * of a side whose _n is above 0), then "invalid native histogram": a
 * schema out of range, indexes not strictly rising, an index no finite
 * value falls in, a zero threshold negative, NaN or infinite, a populated
 * positive bucket whose upper boundary is not above the zero threshold, or
 * bucket and zero counts adding up to more than count. In a text or OpenMetrics buffer the
 * classic form is then held to mexpo_emit_histogram_labels' own checks: two
 * of its bounds (a zero threshold and an edge, or two edges near 2^-1074)
 * that the format writes with one text are refused as "invalid histogram
 * bucket bounds". Returns 0, or -1 with these messages, those of
 * exposition buffers or "failed to expand buffer: out of memory"; nothing
 * is written then.
 */
MEXPO_API int mexpo_emit_native_histogram(mexpo_buffer_t *buffer, const char *name,
                                          const mexpo_label_t *labels, size_t label_count,
                                          const mexpo_native_histogram_t *histogram);

/*
 * Escapes src for use as a label value (backslash, double quote and line
 * feed become \\, \" and \n) and returns the escaped length, without NUL.
 *   dest NULL or dest_size 0: only measures; nothing is written.
 *   otherwise: writes the escaped text and a NUL when dest_size is at least
 *   the escaped length + 1; else returns -1 with "destination buffer too
 *   small for escaped label value" and leaves dest untouched.
 * A NULL src counts as "" (and writes one NUL when dest is given).
 * A text whose escaped length and NUL together do not fit in an int (an
 * escaped length above INT_MAX - 1) gives -1 with "escaped label value too
 * long"; the emit functions refuse such a label value with the same
 * message.
 */
MEXPO_API int mexpo_escape_label_value(const char *src, char *dest,
                                       size_t dest_size);

/* ---- Textfiles -------------------------------------------------------------
 *
 * For programs that do not answer scrapes themselves (cron jobs, scripts):
 * node_exporter's textfile collector serves the text of every file named
 * *.prom in its directory (--collector.textfile.directory) at each of its
 * scrapes. Give the file a name ending in ".prom", in that directory.
 */

/*
 * Writes the buffer's text to path so that a reader sees the old file or the
 * new one, never a part of either: the text goes to a temporary file in the
 * same directory (a hidden name that does not end in ".prom"), is written
 * whole, synced to disk, given mode 0644 less the umask (so that an exporter
 * running as another user can read it), renamed over path, and the directory
 * is synced. The buffer is not changed.
 *
 * Checks run in this order, before anything is written:
 *   "null buffer pointer"                       buffer is NULL
 *   "textfile text must be in the text format"  an OpenMetrics or protobuf
 *                                               buffer: the collector reads
 *                                               text only
 *   "invalid textfile path"                     path NULL, empty, ending in
 *                                               '/', or an existing directory
 *   "textfile text must not hold timestamps"    a sample line has one: the
 *                                               collector would skip the
 *                                               whole file
 * Then "failed to write textfile" when a step of the write fails (a missing
 * directory included), with errno as the failing call left it (the checks
 * above leave errno as the caller had it); the
 * temporary file is then removed and the old file at path stays as it was.
 * One case differs: when only the final sync of the directory fails, the
 * new file is already in place.
 * Returns 0, or -1 with one of these messages.
 */
MEXPO_API int mexpo_write_textfile(const mexpo_buffer_t *buffer, const char *path);

/* ---- Prepared series ---------------------------------------------------------
 *
 * An exporter writes most of its series on every scrape: the same name and
 * the same labels, only the value changes. A prepared series has its name
 * and labels checked, sorted and escaped once, when it is made; writing a
 * sample of it then only copies its text and formats the value.
 *
 * When to prepare: for every series written on every scrape (or nearly),
 * made when the series first appears and freed when it goes away.
 * Exporters of tens of thousands of series gain the most. Series whose
 * labels change from scrape to scrape are better written with the
 * functions above, which keep nothing.
 *
 * Memory: a series is one block of memory holding its text (see
 * mexpo_series_text) with its NUL, its labels as protobuf buffers write
 * them (2 + 4 bytes per label beside its name and value, the same again
 * for long ones) and 32 bytes more; with what malloc adds to every block
 * (glibc: 8 bytes, and the rounding up to 16), at most the text's length
 * and the protobuf labels' plus 64 bytes.
 *
 * Threads: a series never changes once made. Any number of threads may
 * write one series at the same time, each into its own buffer; free it
 * only when no thread uses it any more.
 */
typedef struct mexpo_series_t mexpo_series_t;

/*
 * Makes a series of the metric name and the labels given as pairs, with
 * exactly the rules, the order of checks and the messages of
 * mexpo_emit_sample_labels for the same name and labels: "invalid metric
 * name", then the pair messages above. The texts are copied; the caller's
 * may change or go once the call returns. Returns NULL on failure, with the
 * message in mexpo_last_error(); running out of memory gives "out of memory
 * preparing series". Free the series with mexpo_series_free.
 */
MEXPO_API mexpo_series_t *mexpo_series_create(const char *name, const mexpo_label_t *labels,
                                              size_t label_count);

/*
 * The same with the labels as the text of a JSON object (NULL or blank: no
 * labels), with the rules, order of checks and messages of
 * mexpo_emit_sample: "invalid metric name", "failed to parse labels JSON",
 * "labels JSON must be an object", "invalid label name in JSON",
 * "duplicate label name in JSON", "escaped label value too long", or
 * "out of memory preparing series".
 */
MEXPO_API mexpo_series_t *mexpo_series_create_json(const char *name, const char *labels_json);

/* Releases a series. NULL is accepted and does nothing. */
MEXPO_API void mexpo_series_free(mexpo_series_t *series);

/*
 * The series' text as its sample lines start: the name and its labels,
 * sorted and escaped, e.g. node_cpu_seconds_total{cpu="0",mode="idle"},
 * or the name alone without labels; "" for NULL. Valid until the series is
 * freed.
 */
MEXPO_API const char *mexpo_series_text(const mexpo_series_t *series);

/*
 * Appends one sample line of the series, byte for byte the line that
 * mexpo_emit_sample_labels (or mexpo_emit_sample) writes for the same name,
 * labels, value and timestamp: the series' text, the value as there, the
 * timestamp when greater than 0. In an exposition buffer the series is a
 * sample of its name as for mexpo_emit_sample_labels: the family rules, the
 * buffer's number forms and OpenMetrics' names (a counter's "_total") and
 * refusals apply alike; an OpenMetrics stateset family takes no prepared
 * series ("sample not allowed in its family": its samples' state labels are
 * read from label sets). Returns 0, or -1 with "null buffer pointer", "null
 * series pointer", the messages of exposition buffers, or "failed to expand
 * buffer: out of memory"; the buffer is then exactly as it was before the
 * call.
 */
MEXPO_API int mexpo_emit_series(mexpo_buffer_t *buffer, const mexpo_series_t *series,
                                double value, int64_t timestamp_ms);

/* ---- Prepared series of every kind ------------------------------------------
 *
 * A prepared series is written as any kind of series: the calls below write
 * what the unprepared calls write for the series' name and labels, byte for
 * byte, with the same checks in the same order and the same messages, the
 * series taking the place of the name and the labels ("null series pointer"
 * instead of their messages). Histogram bounds and summary ranks are
 * prepared once too, their le and quantile texts made in every format's
 * spelling, and shared by every series of a family.
 */
typedef struct mexpo_bounds_t mexpo_bounds_t;

/*
 * Prepares a histogram's bucket bounds: count finite bounds, strictly
 * increasing (count may be 0: only the +Inf bucket). The values are copied.
 * Returns NULL with "null histogram data" (upper_bounds NULL and count
 * above 0), "invalid histogram bucket bounds" or "out of memory preparing
 * bounds". Bounds that one format writes with the same text (0.1+0.2 and
 * 0.3 under 14 digits) are taken here and refused by buffers of that format,
 * as mexpo_emit_histogram refuses them.
 */
MEXPO_API mexpo_bounds_t *mexpo_bounds_create(const double *upper_bounds, size_t count);

/* The same for a summary's ranks: count ranks in [0, 1], strictly
 * increasing; "null summary data", "invalid summary quantiles" or "out of
 * memory preparing bounds". */
MEXPO_API mexpo_bounds_t *mexpo_quantiles_create(const double *quantiles, size_t count);

/* Releases bounds; NULL is accepted. Free them only after every series
 * written with them is written. */
MEXPO_API void mexpo_bounds_free(mexpo_bounds_t *bounds);

/* The number of bounds (or ranks); 0 for NULL. */
MEXPO_API size_t mexpo_bounds_count(const mexpo_bounds_t *bounds);

/*
 * A counter series with a created time and an exemplar, as
 * mexpo_emit_counter_exemplar writes it for the series' name and labels.
 */
MEXPO_API int mexpo_emit_series_counter(mexpo_buffer_t *buffer, const mexpo_series_t *series,
                                        double value, int64_t created_ms,
                                        const mexpo_exemplar_t *exemplar);

/*
 * A histogram series over prepared bounds, as mexpo_emit_histogram_exemplars
 * writes it (created_ms 0 and bucket_exemplars NULL: as
 * mexpo_emit_histogram_labels). histogram->upper_bounds is not read; its
 * bucket_count must be the bounds' count ("invalid histogram bucket
 * bounds"); NULL bounds give "null bounds pointer", bounds made for
 * quantiles "invalid histogram bucket bounds".
 */
MEXPO_API int mexpo_emit_series_histogram(mexpo_buffer_t *buffer, const mexpo_series_t *series,
                                          const mexpo_bounds_t *bounds,
                                          const mexpo_histogram_t *histogram, int64_t created_ms,
                                          const mexpo_exemplar_t *const *bucket_exemplars);

/* A summary series over prepared ranks, as mexpo_emit_summary_labels writes
 * it; summary->quantiles is not read, its quantile_count must be the
 * ranks' count ("invalid summary quantiles"). */
MEXPO_API int mexpo_emit_series_summary(mexpo_buffer_t *buffer, const mexpo_series_t *series,
                                        const mexpo_bounds_t *quantiles,
                                        const mexpo_summary_t *summary);

/*
 * A native histogram series, as mexpo_emit_native_histogram writes it when
 * classic is NULL. With classic (and its classic_bounds) given, the series
 * has both forms of the same observations: a protobuf buffer writes one
 * Metric holding the classic buckets and the native ones, a text or
 * OpenMetrics buffer the classic histogram as mexpo_emit_series_histogram
 * writes it (not the native buckets' classic form).
 */
MEXPO_API int mexpo_emit_series_native_histogram(mexpo_buffer_t *buffer, const mexpo_series_t *series,
                                                 const mexpo_native_histogram_t *histogram,
                                                 const mexpo_bounds_t *classic_bounds,
                                                 const mexpo_histogram_t *classic);

#ifdef __cplusplus
}
#endif

#endif /* MEXPO_H */
