/*
 * mexpo push - sends a mexpo buffer's text to a Prometheus Pushgateway, for
 * batch jobs that may end before any scrape reaches them. A library of its
 * own (libmexpo-push, on libcurl), so that libmexpo needs no network code;
 * link both (CMake: mexpo::push; pkg-config: mexpo-push).
 *
 * The gateway keeps what was pushed in groups, one per URL
 *   <gateway_url>/metrics/job/<job>{/<label name>/<label value>}
 * and serves it to Prometheus, which must scrape it with honor_labels: true
 * to keep the pushed job and grouping labels. A job or grouping value that
 * is empty, holds '/' or any byte outside [A-Za-z0-9._~-] (or is "." or
 * "..") goes into the URL in the gateway's base64 form, name@base64/<text>,
 * so that every value arrives exactly as given. The gateway stores UTF-8
 * values only: it refuses others (and then refuses every later push until
 * that group is deleted). The job and grouping labels replace any label of
 * the same name in the pushed lines; the gateway does that without a word.
 *
 * Error convention
 *   0 on success, -1 on failure. Every failure stores a fixed English
 *   message that mexpo_push_last_error() returns in the same thread, and
 *   its code, which mexpo_push_last_error_code() returns.
 *   detail, when not NULL and detail_size is above 0, receives a
 *   NUL-terminated text cut to fit detail_size bytes: "" on success, the
 *   gateway's answer for "pushgateway refused the push" ("HTTP <status>: "
 *   and the start of the answer's body), the transport's error text for
 *   "pushgateway unreachable", the message itself for the other failures.
 *
 * Threads
 *   Every function may be called from several threads at once; each call
 *   makes its own connection, and the message slot is one per thread.
 *   libcurl is set up once for the process by the first call (its global
 *   set-up is done under a once-only guard) and never torn down.
 */
#ifndef MEXPO_PUSH_H
#define MEXPO_PUSH_H

#include <stddef.h>

#include "mexpo.h"

#ifdef __cplusplus
extern "C" {
#endif

/* How a push treats the group's earlier metrics. */
typedef enum { MEXPO_PUSH_REPLACE = 0 /* PUT */, MEXPO_PUSH_ADD = 1 /* POST */ } mexpo_push_method_t;

/*
 * Pushes the buffer's text to the group of job and grouping at gateway_url
 * (e.g. "http://127.0.0.1:9091"; slashes at its end are dropped), with
 * Content-Type MEXPO_CONTENT_TYPE:
 *   MEXPO_PUSH_REPLACE  PUT: the group afterwards holds exactly the pushed
 *                       families; an empty buffer deletes the group
 *   MEXPO_PUSH_ADD      POST: the pushed families replace those of the
 *                       same names in the group; the others stay
 * grouping is grouping_count label pairs added to job in the group's key
 * (NULL values mean ""); grouping_count 0 means none, and grouping is then
 * not read. timeout_ms limits the whole exchange, connecting included
 * (0 or below: no limit). Redirects are not followed. The buffer is not
 * changed.
 *
 * Checks run in this order, before anything is sent:
 *   "null buffer pointer"                   buffer is NULL
 *   "push text must be in the text format"  an OpenMetrics or protobuf
 *                                           buffer: the gateway reads text
 *                                           only
 *   "invalid push job"                      job NULL or empty
 *   "invalid label name"                    grouping is NULL with
 *                                           grouping_count above 0, or a
 *                                           grouping name is NULL, breaks
 *                                           [a-zA-Z_][a-zA-Z0-9_]*, is
 *                                           "__name__" or "job", or is
 *                                           given twice
 *   "push text must not hold timestamps"    a sample line has one: the
 *                                           gateway refuses those
 * Then the exchange:
 *   "pushgateway unreachable"      no answer: gateway_url NULL, empty or not
 *                                  an http or https URL, connection
 *                                  refused, timeout, or the request could
 *                                  not be made at all (out of memory)
 *   "pushgateway refused the push" an answer whose status is not 2xx
 * Returns 0 on a 2xx answer, else -1 with one of these messages.
 */
MEXPO_API int mexpo_push(const mexpo_buffer_t *buffer, const char *gateway_url, const char *job,
                         const mexpo_label_t *grouping, size_t grouping_count,
                         mexpo_push_method_t method, long timeout_ms, char *detail,
                         size_t detail_size);

/*
 * Deletes the group of job and grouping at gateway_url (DELETE); the
 * gateway answers at once and applies it shortly after. Arguments, checks
 * and results as for mexpo_push, without a buffer: "invalid push job",
 * "invalid label name", then "pushgateway unreachable" or
 * "pushgateway refused the push".
 */
MEXPO_API int mexpo_push_delete(const char *gateway_url, const char *job,
                                const mexpo_label_t *grouping, size_t grouping_count,
                                long timeout_ms, char *detail, size_t detail_size);

/*
 * The message of the calling thread's most recent failed mexpo_push or
 * mexpo_push_delete, or "" before any. Never NULL; one of the fixed texts
 * above, valid for the life of the process.
 */
MEXPO_API const char *mexpo_push_last_error(void);

/* The code of that message (mexpo_error_t of mexpo.h: MEXPO_ERROR_PUSH_*,
 * MEXPO_ERROR_NULL_BUFFER, MEXPO_ERROR_LABEL_NAME), or MEXPO_OK before any
 * failure in the calling thread. */
MEXPO_API mexpo_error_t mexpo_push_last_error_code(void);

#ifdef __cplusplus
}
#endif

#endif /* MEXPO_PUSH_H */
