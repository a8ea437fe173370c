// The exported C interface: thin functions over the line writers and the
// buffer. Each runs one internal step and turns its Status into the C
// result, storing a failure's message in the process-wide slot and in the
// buffer's own. No C++ exception may leave them: the writers report
// allocation failures themselves, and anything else that slips through
// becomes a failure result.
#include <cerrno>
#include <cfloat>
#include <utility>

#include "api/negotiate.h"
#include "core/buffer.h"
#include "core/error.h"
#include "delivery/text_checks.h"
#include "delivery/textfile.h"
#include "formats/format.h"
#include "labels/label_set.h"
#include "labels/prepared_series.h"
#include "lines/lines.h"
#include "mexpo.h"
#include "native/buckets.h"
#include "text/bound_texts.h"
#include "text/escape.h"

namespace {

using mexpo::label_input_t;
using mexpo::Status;

// Stands in for a null pointer in mexpo_buffer_data and mexpo_series_text, so their result can be
// read as a C string without a check. It has static storage; a caller must not free it.
const char kEmptyText[] = "";

// Runs step(buffer, args...) and gives the C result of its Status.
template <typename Step, typename... Args>
int call(Step &&step, mexpo_buffer_t *buffer, Args &&...args) noexcept {
    // Declared outside the try so that the normal path and the catch both end in the single
    // to_result call below.
    Status status;
    try {
        // The buffer is handed on as it came, null included: nothing in call tests it, so a new
        // step has to deal with a null buffer itself.
        status = step(buffer, std::forward<Args>(args)...);
    } catch (...) {
        // Every step reports its own allocation failures; anything else
        // that escapes one is a fault of the library, said as such.
        status = mexpo::msg::kInternal;
    }
    // This runs after the try block and call is noexcept, so an exception thrown here would end
    // the process instead of reaching the C caller.
    return mexpo::to_result(buffer, status);
}

// json and pairs bring the two ways of giving labels to one type, which lets a single step serve
// both the JSON and the _labels functions. They are evaluated as arguments, before call or
// make_series enters its try block, so an exception from them would not be turned into a Status.
label_input_t json(const char *text) { return label_input_t::of_json(text); }
label_input_t pairs(const mexpo_label_t *labels, size_t count) {
    // The array and its count are passed on unchecked, a null array with a count above 0 included.
    return label_input_t::of_pairs(labels, count);
}

// A new series, or NULL with the message stored in the process-wide slot.
mexpo_series_t *make_series(const char *name, const label_input_t &labels) noexcept {
    // Filled in through the pointer given to series_create, and read only when no series came
    // back.
    Status failure;
    mexpo_series_t *series = nullptr;
    try {
        series = mexpo::series_create(name, labels, &failure);
    } catch (...) {
        // The throw came before the assignment, so series is still null and the test below takes
        // the failure path.
        failure = mexpo::msg::kInternal;
    }
    // The result of to_result is dropped because the null pointer already tells the caller of the
    // failure.
    if (series == nullptr) mexpo::to_result(nullptr, failure);
    return series;
}

// New bounds, or NULL likewise.
mexpo_bounds_t *make_bounds(const double *values, size_t count, bool quantiles) noexcept {
    Status failure;
    mexpo_bounds_t *bounds = nullptr;
    try {
        // The quantiles flag is the only thing that tells the two kinds of bounds apart here;
        // mexpo_bounds_create passes false and mexpo_quantiles_create true.
        bounds = mexpo::bounds_create(values, count, quantiles, &failure);
    } catch (...) {
        // As in make_series, bounds is still null after a throw, so this message is the one
        // stored.
        failure = mexpo::msg::kInternal;
    }
    if (bounds == nullptr) mexpo::to_result(nullptr, failure);
    return bounds;
}

}  // namespace

extern "C" {

// The version is a string literal, so the pointer stays good for the life of the program and must
// not be freed.
MEXPO_API const char *mexpo_version(void) { return MEXPO_VERSION_STRING; }

// Failures of mexpo_push and mexpo_push_delete do not show up here: those keep a slot of their own
// for each thread, read with mexpo_push_last_error.
MEXPO_API const char *mexpo_last_error(void) { return mexpo::last_error(); }

MEXPO_API const char *mexpo_buffer_last_error(const mexpo_buffer_t *buffer) {
    // A null buffer gives null, not the empty text that mexpo_buffer_data gives, so the result
    // needs a check before it is printed.
    return buffer != nullptr ? mexpo::buffer_state(buffer)->last_error : nullptr;
}

MEXPO_API mexpo_error_t mexpo_last_error_code(void) { return mexpo::last_error_code(); }

MEXPO_API mexpo_error_t mexpo_buffer_last_error_code(const mexpo_buffer_t *buffer) {
    // A null buffer also reads as MEXPO_OK, so that code alone does not prove that a call
    // succeeded.
    return buffer != nullptr ? mexpo::buffer_state(buffer)->last_error_code : MEXPO_OK;
}

MEXPO_API const char *mexpo_error_message(mexpo_error_t code) { return mexpo::message_text(code); }

MEXPO_API mexpo_buffer_t *mexpo_buffer_create(size_t initial_capacity) {
    Status failure;
    mexpo_buffer_t *buffer = mexpo::buffer_create(initial_capacity, nullptr, &failure);
    // There is no buffer to hold the message when creation fails, so null is passed and the reason
    // has to be read with mexpo_last_error or mexpo_last_error_code.
    if (buffer == nullptr) mexpo::to_result(nullptr, failure);
    return buffer;
}

MEXPO_API mexpo_buffer_t *mexpo_buffer_create_format(size_t initial_capacity, mexpo_format_t format,
                                                     unsigned flags) {
    Status failure;
    mexpo_buffer_t *buffer = mexpo::exposition_buffer_create(initial_capacity, format, flags, &failure);
    if (buffer == nullptr) mexpo::to_result(nullptr, failure);
    return buffer;
}

MEXPO_API mexpo_format_t mexpo_buffer_format(const mexpo_buffer_t *buffer) {
    return mexpo::buffer_format(buffer);
}

MEXPO_API int mexpo_finish(mexpo_buffer_t *buffer) {
    // The lambda gives finish_exposition the buffer alone; going through call gives it the same
    // exception handling and error storing as the line writers.
    return call([](mexpo_buffer_t *b) { return mexpo::finish_exposition(b); }, buffer);
}

MEXPO_API void mexpo_buffer_free(mexpo_buffer_t *buffer) { mexpo::buffer_free(buffer); }

MEXPO_API void mexpo_buffer_reset(mexpo_buffer_t *buffer) { mexpo::buffer_reset(buffer); }

MEXPO_API const char *mexpo_buffer_data(const mexpo_buffer_t *buffer) {
    // Covers both a null buffer and one that has no storage. Otherwise the pointer is the buffer's
    // own storage and not a copy, so the caller must neither free it nor use it after
    // mexpo_buffer_free.
    return buffer != nullptr && buffer->data != nullptr ? buffer->data : kEmptyText;
}

MEXPO_API size_t mexpo_buffer_len(const mexpo_buffer_t *buffer) {
    // Length 0 for a null buffer matches the empty text from mexpo_buffer_data, so the two can be
    // used together without a null check.
    return buffer != nullptr ? buffer->len : 0;
}

MEXPO_API int mexpo_emit_sample(mexpo_buffer_t *buffer, const char *name,
                                const char *labels_json, double value, int64_t timestamp_ms) {
    return call(mexpo::emit_sample, buffer, name, json(labels_json), value, timestamp_ms);
}

MEXPO_API int mexpo_emit_help(mexpo_buffer_t *buffer, const char *name, const char *help) {
    return call(mexpo::emit_help, buffer, name, help);
}

MEXPO_API int mexpo_emit_type(mexpo_buffer_t *buffer, const char *name,
                              mexpo_metric_type_t metric_type) {
    return call(mexpo::emit_type, buffer, name, metric_type);
}

MEXPO_API int mexpo_emit_gauge(mexpo_buffer_t *buffer, const char *name, const char *help,
                               const char *labels_json, double value) {
    // Gauges and counters share emit_metric and differ only in the type constant, so a change to
    // that step affects all four gauge and counter functions, JSON and _labels alike.
    return call(mexpo::emit_metric, buffer, name, help, json(labels_json), value,
                MEXPO_METRIC_GAUGE);
}

MEXPO_API int mexpo_emit_counter(mexpo_buffer_t *buffer, const char *name, const char *help,
                                 const char *labels_json, double value) {
    return call(mexpo::emit_metric, buffer, name, help, json(labels_json), value,
                MEXPO_METRIC_COUNTER);
}

MEXPO_API int mexpo_emit_sample_labels(mexpo_buffer_t *buffer, const char *name,
                                       const mexpo_label_t *labels, size_t label_count,
                                       double value, int64_t timestamp_ms) {
    return call(mexpo::emit_sample, buffer, name, pairs(labels, label_count), value, timestamp_ms);
}

MEXPO_API int mexpo_emit_gauge_labels(mexpo_buffer_t *buffer, const char *name, const char *help,
                                      const mexpo_label_t *labels, size_t label_count,
                                      double value) {
    return call(mexpo::emit_metric, buffer, name, help, pairs(labels, label_count), value,
                MEXPO_METRIC_GAUGE);
}

MEXPO_API int mexpo_emit_counter_labels(mexpo_buffer_t *buffer, const char *name,
                                        const char *help, const mexpo_label_t *labels,
                                        size_t label_count, double value) {
    return call(mexpo::emit_metric, buffer, name, help, pairs(labels, label_count), value,
                MEXPO_METRIC_COUNTER);
}

MEXPO_API int mexpo_emit_histogram(mexpo_buffer_t *buffer, const char *name,
                                   const char *labels_json, const mexpo_histogram_t *histogram) {
    // A plain histogram is the exemplar form with a created time of 0 and no exemplar array. call
    // deduces its argument types, so both are spelled out with the types that
    // mexpo_emit_histogram_exemplars passes in the same places.
    return call(mexpo::emit_histogram, buffer, name, json(labels_json), histogram, int64_t{0},
                static_cast<const mexpo_exemplar_t *const *>(nullptr));
}

MEXPO_API int mexpo_emit_histogram_labels(mexpo_buffer_t *buffer, const char *name,
                                          const mexpo_label_t *labels, size_t label_count,
                                          const mexpo_histogram_t *histogram) {
    return call(mexpo::emit_histogram, buffer, name, pairs(labels, label_count), histogram, int64_t{0},
                static_cast<const mexpo_exemplar_t *const *>(nullptr));
}

MEXPO_API int mexpo_emit_summary(mexpo_buffer_t *buffer, const char *name,
                                 const char *labels_json, const mexpo_summary_t *summary) {
    return call(mexpo::emit_summary, buffer, name, json(labels_json), summary);
}

MEXPO_API int mexpo_emit_summary_labels(mexpo_buffer_t *buffer, const char *name,
                                        const mexpo_label_t *labels, size_t label_count,
                                        const mexpo_summary_t *summary) {
    return call(mexpo::emit_summary, buffer, name, pairs(labels, label_count), summary);
}

MEXPO_API int mexpo_emit_unit(mexpo_buffer_t *buffer, const char *name, const char *unit) {
    return call(mexpo::emit_unit, buffer, name, unit);
}

MEXPO_API int mexpo_emit_counter_exemplar(mexpo_buffer_t *buffer, const char *name,
                                          const mexpo_label_t *labels, size_t label_count,
                                          double value, int64_t created_ms,
                                          const mexpo_exemplar_t *exemplar) {
    return call(mexpo::emit_counter_exemplar, buffer, name, pairs(labels, label_count), value,
                created_ms, exemplar);
}

MEXPO_API int mexpo_emit_histogram_exemplars(mexpo_buffer_t *buffer, const char *name,
                                             const mexpo_label_t *labels, size_t label_count,
                                             const mexpo_histogram_t *histogram,
                                             int64_t created_ms,
                                             const mexpo_exemplar_t *const *bucket_exemplars) {
    // The same step as the two plain histogram functions, here with the caller's created time and
    // exemplars in place of 0 and null.
    return call(mexpo::emit_histogram, buffer, name, pairs(labels, label_count), histogram, created_ms,
                bucket_exemplars);
}

MEXPO_API int mexpo_emit_native_histogram(mexpo_buffer_t *buffer, const char *name,
                                          const mexpo_label_t *labels, size_t label_count,
                                          const mexpo_native_histogram_t *histogram) {
    return call(mexpo::emit_native_histogram, buffer, name, pairs(labels, label_count), histogram);
}

MEXPO_API int mexpo_escape_label_value(const char *src, char *dest, size_t dest_size) {
    // Holds the result only for kDone; the failure cases below return what record_failure gives
    // instead.
    int escaped = -1;
    switch (mexpo::escape_label_value(src, dest, dest_size, &escaped)) {
        case mexpo::EscapeOutcome::kDone: return escaped;
        // This function has no buffer, so null is passed and the message is not kept beside one.
        case mexpo::EscapeOutcome::kTooLong: return mexpo::record_failure(nullptr, mexpo::msg::kEscapedValueTooLong);
        case mexpo::EscapeOutcome::kDestTooSmall:
            return mexpo::record_failure(nullptr, mexpo::msg::kEscapeDestTooSmall);
    }
    // Reached only if the outcome is none of the three above; it returns -1 without storing a
    // message. A new EscapeOutcome needs its own case to be reported with a reason.
    return -1;
}

MEXPO_API int mexpo_write_textfile(const mexpo_buffer_t *buffer, const char *path) {
    Status status;
    if (buffer == nullptr) {
        // Null is ruled out first because the format test in the next branch is given the buffer.
        status = mexpo::msg::kNullBuffer;
    } else if (!mexpo::buffer_is_text_format(buffer)) {
        status = mexpo::msg::kTextfileFormat;
    } else {
        // The only branch that touches the file system. After either rejection above, errno is
        // just what it was before the call and says nothing about the failure.
        status = mexpo::write_textfile(mexpo_buffer_data(buffer), mexpo_buffer_len(buffer), path);
    }
    const int saved = errno;  // the caller reads why the write failed
    // The buffer's text stays as it is; only the message beside it is stored.
    int result = mexpo::to_result(const_cast<mexpo_buffer_t *>(buffer), status);
    // Put back last, since storing the message in to_result may itself change errno.
    errno = saved;
    return result;
}

// Offers only text and OpenMetrics, so protobuf is never the answer, even when the header gives it
// the highest weight. A caller that can write protobuf has to use mexpo_negotiate_among.
MEXPO_API mexpo_format_t mexpo_negotiate(const char *accept) { return mexpo::negotiate(accept); }

MEXPO_API const char *mexpo_content_type(mexpo_format_t format) {
    const mexpo::Format *table = mexpo::format_table(format);
    // A format without a table gives null, so check the result before putting it in a response
    // header.
    return table != nullptr ? table->content_type : nullptr;
}

MEXPO_API mexpo_format_t mexpo_negotiate_among(const char *accept, unsigned formats) {
    // formats is a set of MEXPO_FORMAT_MASK bits, not a format value. With text and OpenMetrics
    // offered, "text/plain;q=0.5, application/openmetrics-text;q=0.5" gives both 500, and the tie
    // goes to OpenMetrics. Text is also the answer to a null or unreadable header, even when its
    // bit is not set.
    return mexpo::negotiate_among(accept, formats);
}

// ---- Native histograms -------------------------------------------------------

MEXPO_API int mexpo_native_bucket_index(double value, int32_t schema, int32_t *index) {
    // Positive and finite: NaN fails the first test, +Inf the second.
    if (!(value > 0) || value > DBL_MAX || schema < mexpo::kMinNativeSchema ||
        schema > mexpo::kMaxNativeSchema || index == nullptr) {
        // One message covers a bad value, a schema out of range and a null index. *index is left
        // as it was, since it is written only after all the tests have passed.
        return mexpo::to_result(nullptr, mexpo::msg::kInvalidNativeHistogram);
    }
    *index = mexpo::native_bucket_index(value, schema);
    // Success does not touch the stored message, so mexpo_last_error may still show an earlier
    // failure; go by the return value.
    return 0;
}

// ---- Prepared series ---------------------------------------------------------

MEXPO_API mexpo_series_t *mexpo_series_create(const char *name, const mexpo_label_t *labels,
                                              size_t label_count) {
    return make_series(name, pairs(labels, label_count));
}

MEXPO_API mexpo_series_t *mexpo_series_create_json(const char *name, const char *labels_json) {
    return make_series(name, json(labels_json));
}

MEXPO_API void mexpo_series_free(mexpo_series_t *series) { mexpo::series_free(series); }

MEXPO_API const char *mexpo_series_text(const mexpo_series_t *series) {
    // A null series reads as empty text, so a failed mexpo_series_create is not visible here.
    return series != nullptr ? mexpo::series_text(series) : kEmptyText;
}

MEXPO_API int mexpo_emit_series(mexpo_buffer_t *buffer, const mexpo_series_t *series,
                                double value, int64_t timestamp_ms) {
    return call(mexpo::emit_series, buffer, series, value, timestamp_ms);
}

MEXPO_API mexpo_bounds_t *mexpo_bounds_create(const double *upper_bounds, size_t count) {
    return make_bounds(upper_bounds, count, false);
}

MEXPO_API mexpo_bounds_t *mexpo_quantiles_create(const double *quantiles, size_t count) {
    // Quantiles and histogram bounds share the type mexpo_bounds_t, so the compiler will not
    // notice when one is passed where the other is meant.
    return make_bounds(quantiles, count, true);
}

MEXPO_API void mexpo_bounds_free(mexpo_bounds_t *bounds) { mexpo::bounds_free(bounds); }

MEXPO_API size_t mexpo_bounds_count(const mexpo_bounds_t *bounds) {
    // 0 stands for a null pointer as well as for an empty set.
    return bounds != nullptr ? bounds->values.size() : 0;
}

MEXPO_API int mexpo_emit_series_counter(mexpo_buffer_t *buffer, const mexpo_series_t *series, double value,
                                        int64_t created_ms, const mexpo_exemplar_t *exemplar) {
    return call(mexpo::emit_series_counter, buffer, series, value, created_ms, exemplar);
}

MEXPO_API int mexpo_emit_series_histogram(mexpo_buffer_t *buffer, const mexpo_series_t *series,
                                          const mexpo_bounds_t *bounds, const mexpo_histogram_t *histogram,
                                          int64_t created_ms, const mexpo_exemplar_t *const *bucket_exemplars) {
    // Neither series nor bounds is checked here; null goes on to the step as it is.
    return call(mexpo::emit_series_histogram, buffer, series, bounds, histogram, created_ms, bucket_exemplars);
}

MEXPO_API int mexpo_emit_series_summary(mexpo_buffer_t *buffer, const mexpo_series_t *series,
                                        const mexpo_bounds_t *quantiles, const mexpo_summary_t *summary) {
    return call(mexpo::emit_series_summary, buffer, series, quantiles, summary);
}

MEXPO_API int mexpo_emit_series_native_histogram(mexpo_buffer_t *buffer, const mexpo_series_t *series,
                                                 const mexpo_native_histogram_t *histogram,
                                                 const mexpo_bounds_t *classic_bounds,
                                                 const mexpo_histogram_t *classic) {
    // The native histogram comes before the classic bounds here, while mexpo_emit_series_histogram
    // takes its bounds first; keep the order in step with emit_series_native_histogram.
    return call(mexpo::emit_series_native_histogram, buffer, series, histogram, classic_bounds, classic);
}

}  // extern "C"
