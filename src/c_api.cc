// The exported C interface: thin functions over the writer and the buffer.
// No C++ exception may leave them; the writer reports allocation failures
// itself, and anything else that slips through becomes a failure result.
#include <cerrno>

#include "buffer.h"
#include "delivery/text_checks.h"
#include "delivery/textfile.h"
#include "error.h"
#include "mexpo.h"
#include "writer.h"

namespace {

// Static storage: the pointer mexpo_buffer_data returns when there is no buffer stays valid for
// the life of the process and must not be freed.
const char kEmptyText[] = "";

using mexpo::label_input_t;

// Passes the call's own result through; anything thrown, whatever its type, becomes -1 with the
// given fixed message stored. The call runs before guarded returns, which is why the lambdas below
// may capture their arguments by reference. Being noexcept, it ends the process if set_error
// itself throws, rather than let an exception cross into C.
template <typename Call>
int guarded(Call call, const char *message_if_thrown) noexcept {
    try {
        return call();
    } catch (...) {
        mexpo::set_error(message_if_thrown);
        return -1;
    }
}

}  // namespace

extern "C" {

MEXPO_API const char *mexpo_version(void) { return MEXPO_VERSION_STRING; }

MEXPO_API const char *mexpo_last_error(void) { return mexpo::last_error(); }

// On null, buffer_create has already stored the reason. The memory comes from the library's heap
// functions, so it must go back through mexpo_buffer_free, not the caller's own free.
MEXPO_API mexpo_buffer_t *mexpo_buffer_create(size_t initial_capacity) {
    return mexpo::buffer_create(initial_capacity);
}

MEXPO_API void mexpo_buffer_free(mexpo_buffer_t *buffer) { mexpo::buffer_free(buffer); }

// Keeps the storage and its capacity, so a buffer can be refilled without allocating until a text
// outgrows it.
MEXPO_API void mexpo_buffer_reset(mexpo_buffer_t *buffer) { mexpo::buffer_reset(buffer); }

// Points into the buffer's own storage, not at a copy: an emit that grows the buffer may move it,
// so fetch the pointer again after writing.
MEXPO_API const char *mexpo_buffer_data(const mexpo_buffer_t *buffer) {
    return buffer != nullptr && buffer->data != nullptr ? buffer->data : kEmptyText;
}

// Leaves out the terminating NUL. A null buffer gives 0, the same as an empty one.
MEXPO_API size_t mexpo_buffer_len(const mexpo_buffer_t *buffer) {
    return buffer != nullptr ? buffer->len : 0;
}

// Wraps the JSON text in a label_input_t and leaves the rest to the writer.
// mexpo_emit_sample_labels takes the same path with an array of pairs, so the two differ only in
// where the labels come from.
MEXPO_API int mexpo_emit_sample(mexpo_buffer_t *buffer, const char *name,
                                const char *labels_json, double value, int64_t timestamp_ms) {
    return guarded(
        [&] {
            return mexpo::emit_sample(buffer, name, label_input_t::of_json(labels_json), value,
                                      timestamp_ms);
        },
        mexpo::msg::kOomLabelPairs);
}

MEXPO_API int mexpo_emit_help(mexpo_buffer_t *buffer, const char *name, const char *help) {
    return mexpo::emit_help(buffer, name, help);
}

MEXPO_API int mexpo_emit_type(mexpo_buffer_t *buffer, const char *name,
                              mexpo_metric_type_t metric_type) {
    return mexpo::emit_type(buffer, name, metric_type);
}

// Goes through emit_metric, which takes a help text and a type but no timestamp.
// mexpo_emit_counter makes the same call with MEXPO_METRIC_COUNTER.
MEXPO_API int mexpo_emit_gauge(mexpo_buffer_t *buffer, const char *name, const char *help,
                               const char *labels_json, double value) {
    return guarded(
        [&] {
            return mexpo::emit_metric(buffer, name, help, label_input_t::of_json(labels_json), value,
                                      MEXPO_METRIC_GAUGE);
        },
        mexpo::msg::kOomLabelPairs);
}

MEXPO_API int mexpo_emit_counter(mexpo_buffer_t *buffer, const char *name, const char *help,
                                 const char *labels_json, double value) {
    return guarded(
        [&] {
            return mexpo::emit_metric(buffer, name, help, label_input_t::of_json(labels_json), value,
                                      MEXPO_METRIC_COUNTER);
        },
        mexpo::msg::kOomLabelPairs);
}

MEXPO_API int mexpo_emit_sample_labels(mexpo_buffer_t *buffer, const char *name,
                                       const mexpo_label_t *labels, size_t label_count,
                                       double value, int64_t timestamp_ms) {
    return guarded(
        [&] {
            return mexpo::emit_sample(buffer, name, label_input_t::of_pairs(labels, label_count),
                                      value, timestamp_ms);
        },
        mexpo::msg::kOomLabelPairs);
}

MEXPO_API int mexpo_emit_gauge_labels(mexpo_buffer_t *buffer, const char *name, const char *help,
                                      const mexpo_label_t *labels, size_t label_count,
                                      double value) {
    return guarded(
        [&] {
            return mexpo::emit_metric(buffer, name, help,
                                      label_input_t::of_pairs(labels, label_count), value,
                                      MEXPO_METRIC_GAUGE);
        },
        mexpo::msg::kOomLabelPairs);
}

MEXPO_API int mexpo_emit_counter_labels(mexpo_buffer_t *buffer, const char *name,
                                        const char *help, const mexpo_label_t *labels,
                                        size_t label_count, double value) {
    return guarded(
        [&] {
            return mexpo::emit_metric(buffer, name, help,
                                      label_input_t::of_pairs(labels, label_count), value,
                                      MEXPO_METRIC_COUNTER);
        },
        mexpo::msg::kOomLabelPairs);
}

// The histogram pointer is handed on as given, null included. Whatever is thrown is reported with
// the label-pair message, even if it arose elsewhere in the work, since guarded holds one text per
// call.
MEXPO_API int mexpo_emit_histogram(mexpo_buffer_t *buffer, const char *name,
                                   const char *labels_json, const mexpo_histogram_t *histogram) {
    return guarded(
        [&] {
            return mexpo::emit_histogram(buffer, name, label_input_t::of_json(labels_json),
                                         histogram);
        },
        mexpo::msg::kOomLabelPairs);
}

MEXPO_API int mexpo_emit_histogram_labels(mexpo_buffer_t *buffer, const char *name,
                                          const mexpo_label_t *labels, size_t label_count,
                                          const mexpo_histogram_t *histogram) {
    return guarded(
        [&] {
            return mexpo::emit_histogram(buffer, name,
                                         label_input_t::of_pairs(labels, label_count), histogram);
        },
        mexpo::msg::kOomLabelPairs);
}

MEXPO_API int mexpo_emit_summary(mexpo_buffer_t *buffer, const char *name,
                                 const char *labels_json, const mexpo_summary_t *summary) {
    return guarded(
        [&] {
            return mexpo::emit_summary(buffer, name, label_input_t::of_json(labels_json), summary);
        },
        mexpo::msg::kOomLabelPairs);
}

MEXPO_API int mexpo_emit_summary_labels(mexpo_buffer_t *buffer, const char *name,
                                        const mexpo_label_t *labels, size_t label_count,
                                        const mexpo_summary_t *summary) {
    return guarded(
        [&] {
            return mexpo::emit_summary(buffer, name, label_input_t::of_pairs(labels, label_count),
                                       summary);
        },
        mexpo::msg::kOomLabelPairs);
}

// Works on the caller's memory alone, with no mexpo_buffer_t involved, and returns the escaper's
// result unchanged instead of reducing it to 0 or -1.
MEXPO_API int mexpo_escape_label_value(const char *src, char *dest, size_t dest_size) {
    return mexpo::escape_label_value(src, dest, dest_size);
}

// The order matters: a null buffer is refused before its format is looked at, and the format
// before write_textfile is called. Each branch leaves a fixed message in failure, or null for
// success.
MEXPO_API int mexpo_write_textfile(const mexpo_buffer_t *buffer, const char *path) {
    const char *failure = nullptr;
    if (buffer == nullptr)
        failure = mexpo::msg::kNullBuffer;
    else if (!mexpo::buffer_is_text_format(buffer))
        failure = mexpo::msg::kTextfileFormat;
    else
        failure = mexpo::write_textfile(mexpo_buffer_data(buffer), mexpo_buffer_len(buffer), path);
    if (failure == nullptr) return 0;
    // Storing the message may itself change errno, so the value is put aside first and restored
    // last. The two refusals made before write_textfile set no errno here, so after them it does
    // not explain the failure.
    const int saved = errno;  // the caller reads why the write failed
    mexpo::set_error(failure);
    errno = saved;
    return -1;
}

}  // extern "C"
