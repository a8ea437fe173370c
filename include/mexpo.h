/*
 * mexpo - write metrics in the Prometheus text exposition format.
 *
 * The caller owns a growable, always NUL-terminated text buffer, calls one
 * emit function per line (or per metric) and hands the buffer's text to
 * whatever serves the scrape. Every emit function either appends whole
 * lines or appends nothing at all of the line it was asked to write.
 *
 * Error convention
 *   Emit functions return 0 on success and -1 on failure; mexpo_buffer_create
 *   returns NULL on failure; mexpo_escape_label_value returns -1 on failure.
 *   Every failure stores a fixed English message that mexpo_last_error()
 *   returns. Successful calls never touch the message.
 *
 * Threads
 *   Buffers have no lock: use one buffer from one thread at a time. The last
 *   error message is one process-wide slot, so calls that can fail must be
 *   serialised by the caller, and a message must be read (or copied) before
 *   the next such call.
 */
#ifndef MEXPO_H
#define MEXPO_H

#include <stddef.h>
#include <stdint.h>

#define MEXPO_VERSION_MAJOR 1
#define MEXPO_VERSION_MINOR 0
#define MEXPO_VERSION_PATCH 0
#define MEXPO_VERSION_STRING "1.0.0"
/* One number that grows with every release: major * 10000 + minor * 100 + patch. */
#define MEXPO_VERSION_NUMBER \
    (MEXPO_VERSION_MAJOR * 10000 + MEXPO_VERSION_MINOR * 100 + MEXPO_VERSION_PATCH)

/* The Content-Type to serve the buffer's text with, e.g. as the header of an
 * HTTP answer to a scrape: the text exposition format, version 0.0.4, UTF-8. */
#define MEXPO_CONTENT_TYPE "text/plain; version=0.0.4; charset=utf-8"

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
 * buffer only through the functions below.
 *   data  heap storage of cap bytes: the text followed by a NUL; never NULL
 *   len   text length in bytes, without the terminating NUL (len < cap)
 *   cap   allocated size of data; at least 64; never shrinks
 */
typedef struct mexpo_buffer_t {
    char *data;
    size_t len;
    size_t cap;
} mexpo_buffer_t;

/* The metric type written by mexpo_emit_type. Any other value writes "untyped". */
typedef enum mexpo_metric_type_t {
    MEXPO_METRIC_UNTYPED = 0,
    MEXPO_METRIC_COUNTER = 1,
    MEXPO_METRIC_GAUGE = 2,
    MEXPO_METRIC_HISTOGRAM = 3,
    MEXPO_METRIC_SUMMARY = 4,
    /* Not types: they make the enumeration span every int value, so that
     * any int a caller passes is a valid value of this type, also in C++. */
    MEXPO_METRIC_TYPE_RESERVED_MIN = -2147483647 - 1,
    MEXPO_METRIC_TYPE_RESERVED_MAX = 2147483647
} mexpo_metric_type_t;

/* The library's version text, e.g. "1.0.0": the version of the code actually
 * loaded, which may differ from MEXPO_VERSION_STRING of the header. */
MEXPO_API const char *mexpo_version(void);

/*
 * The message of the most recent failure, or "" before any failure.
 * Never NULL; always the same pointer; the text changes in place when a
 * later call fails. Successful calls leave it as it is.
 */
MEXPO_API const char *mexpo_last_error(void);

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

/* Empties the text but keeps the storage, so refilling it allocates nothing.
 * NULL is accepted and does nothing. */
MEXPO_API void mexpo_buffer_reset(mexpo_buffer_t *buffer);

/*
 * The buffer's NUL-terminated text; "" for NULL. Never NULL. The pointer is
 * valid until the next call that appends to or frees this buffer (growth
 * may move the storage); a reset keeps it valid.
 */
MEXPO_API const char *mexpo_buffer_data(const mexpo_buffer_t *buffer);

/* The text length in bytes, without the NUL; 0 for NULL. */
MEXPO_API size_t mexpo_buffer_len(const mexpo_buffer_t *buffer);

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
 * "escaped label value too long", "failed to expand buffer: out of memory".
 * On failure the buffer is exactly as it was before the call.
 */
MEXPO_API int mexpo_emit_sample(mexpo_buffer_t *buffer, const char *name,
                                const char *labels_json, double value,
                                int64_t timestamp_ms);

/*
 * Appends "# HELP name help\n". In help, backslash is written as \\ and line
 * feed as \n; NULL means "". Returns 0, or -1 with "null buffer pointer",
 * "invalid metric name for HELP emission" or
 * "failed to expand buffer: out of memory"; the buffer is then unchanged.
 */
MEXPO_API int mexpo_emit_help(mexpo_buffer_t *buffer, const char *name,
                              const char *help);

/*
 * Appends "# TYPE name word\n" with the word for metric_type ("untyped" for
 * values outside the enumeration). Returns 0, or -1 with
 * "null buffer pointer", "invalid metric name for TYPE emission" or
 * "failed to expand buffer: out of memory"; the buffer is then unchanged.
 */
MEXPO_API int mexpo_emit_type(mexpo_buffer_t *buffer, const char *name,
                              mexpo_metric_type_t metric_type);

/*
 * Appends a whole gauge (or counter): a HELP line when help is neither NULL
 * nor empty, a TYPE line, and one sample line without timestamp.
 * Returns 0, or -1 with "null buffer or metric name" (nothing appended) or
 * the message of the step that failed. A failing sample step keeps the
 * HELP and TYPE lines already written; no half line is ever left.
 */
MEXPO_API int mexpo_emit_gauge(mexpo_buffer_t *buffer, const char *name,
                               const char *help, const char *labels_json,
                               double value);
MEXPO_API int mexpo_emit_counter(mexpo_buffer_t *buffer, const char *name,
                                 const char *help, const char *labels_json,
                                 double value);

/*
 * Escapes src for use as a label value (backslash, double quote and line
 * feed become \\, \" and \n) and returns the escaped length, without NUL.
 *   dest NULL or dest_size 0: only measures; nothing is written.
 *   otherwise: writes the escaped text and a NUL when dest_size is at least
 *   the escaped length + 1; else returns -1 with "destination buffer too
 *   small for escaped label value" and leaves dest untouched.
 * A NULL src counts as "" (and writes one NUL when dest is given).
 * A text whose escaped length does not fit in an int gives -1 with
 * "escaped label value too long".
 */
MEXPO_API int mexpo_escape_label_value(const char *src, char *dest,
                                       size_t dest_size);

#ifdef __cplusplus
}
#endif

#endif /* MEXPO_H */
