// How the library reports a failure: every internal step gives back a
// Status, which is either ok or one of the fixed messages below; the C face
// turns it into the call's -1 and stores the message where callers read it
// (the process-wide slot, and the buffer's own slot when a buffer was given).
#ifndef MEXPO_SRC_CORE_ERROR_H
#define MEXPO_SRC_CORE_ERROR_H

#include "mexpo.h"

namespace mexpo {

// Every message the library can store, with the code that names it in
// mexpo.h: fixed texts, no variable parts. One line each, so that a code
// and its text cannot drift apart.
#define MEXPO_MESSAGE_LIST(X) \
    X(kAllocBufferStruct, MEXPO_ERROR_ALLOC_BUFFER_STRUCT, "failed to allocate mexpo_buffer_t struct") \
    X(kAllocBufferData, MEXPO_ERROR_ALLOC_BUFFER_DATA, "failed to allocate buffer data memory") \
    X(kExpandBuffer, MEXPO_ERROR_EXPAND_BUFFER, "failed to expand buffer: out of memory") \
    X(kEscapeDestTooSmall, MEXPO_ERROR_ESCAPE_DEST_TOO_SMALL, "destination buffer too small for escaped label value") \
    X(kEscapedValueTooLong, MEXPO_ERROR_ESCAPED_VALUE_TOO_LONG, "escaped label value too long") \
    X(kNullBuffer, MEXPO_ERROR_NULL_BUFFER, "null buffer pointer") \
    X(kInvalidNameHelp, MEXPO_ERROR_INVALID_NAME_FOR_HELP, "invalid metric name for HELP emission") \
    X(kInvalidNameType, MEXPO_ERROR_INVALID_NAME_FOR_TYPE, "invalid metric name for TYPE emission") \
    X(kInvalidName, MEXPO_ERROR_INVALID_NAME, "invalid metric name") \
    X(kParseLabels, MEXPO_ERROR_JSON_PARSE, "failed to parse labels JSON") \
    X(kLabelsNotObject, MEXPO_ERROR_JSON_NOT_OBJECT, "labels JSON must be an object") \
    X(kInvalidLabelName, MEXPO_ERROR_JSON_LABEL_NAME, "invalid label name in JSON") \
    X(kDuplicateLabelName, MEXPO_ERROR_JSON_DUPLICATE_LABEL, "duplicate label name in JSON") \
    X(kOomLabelPairs, MEXPO_ERROR_OOM_LABEL_PAIRS, "out of memory allocating label pairs") \
    X(kOomLabelValue, MEXPO_ERROR_OOM_LABEL_VALUE, "out of memory escaping label value") \
    X(kNullBufferOrName, MEXPO_ERROR_NULL_BUFFER_OR_NAME, "null buffer or metric name") \
    X(kNullLabelArray, MEXPO_ERROR_NULL_LABEL_ARRAY, "null label array") \
    X(kInvalidPairName, MEXPO_ERROR_LABEL_NAME, "invalid label name") \
    X(kDuplicatePairName, MEXPO_ERROR_DUPLICATE_LABEL, "duplicate label name") \
    X(kReservedLe, MEXPO_ERROR_RESERVED_LE, "label le is reserved for histogram buckets") \
    X(kReservedQuantile, MEXPO_ERROR_RESERVED_QUANTILE, "label quantile is reserved for summaries") \
    X(kNullHistogram, MEXPO_ERROR_NULL_HISTOGRAM, "null histogram data") \
    X(kNullSummary, MEXPO_ERROR_NULL_SUMMARY, "null summary data") \
    X(kInvalidBounds, MEXPO_ERROR_HISTOGRAM_BOUNDS, "invalid histogram bucket bounds") \
    X(kInvalidNativeHistogram, MEXPO_ERROR_NATIVE_HISTOGRAM, "invalid native histogram") \
    X(kCountsDecrease, MEXPO_ERROR_COUNTS_DECREASE, "histogram bucket counts decrease") \
    X(kInvalidQuantiles, MEXPO_ERROR_SUMMARY_QUANTILES, "invalid summary quantiles") \
    X(kInvalidFormat, MEXPO_ERROR_BUFFER_FORMAT, "invalid buffer format") \
    X(kFamilyAlreadyWritten, MEXPO_ERROR_FAMILY_WRITTEN, "metric family already written") \
    X(kMetadataOutOfPlace, MEXPO_ERROR_METADATA_OUT_OF_PLACE, "metric family metadata out of place") \
    X(kSeriesAlreadyWritten, MEXPO_ERROR_SERIES_WRITTEN, "series already written") \
    X(kSampleNotAllowed, MEXPO_ERROR_SAMPLE_NOT_ALLOWED, "sample not allowed in its family") \
    X(kBufferFinished, MEXPO_ERROR_BUFFER_FINISHED, "buffer already finished") \
    X(kInvalidUnit, MEXPO_ERROR_UNIT, "invalid metric unit") \
    X(kInvalidCounterValue, MEXPO_ERROR_COUNTER_VALUE, "invalid counter value") \
    X(kInvalidSummaryValue, MEXPO_ERROR_SUMMARY_VALUE, "invalid summary value") \
    X(kInvalidHistogramSum, MEXPO_ERROR_HISTOGRAM_SUM, "invalid histogram sum") \
    X(kInvalidExemplar, MEXPO_ERROR_EXEMPLAR, "invalid exemplar") \
    X(kHelpNotUtf8, MEXPO_ERROR_HELP_NOT_UTF8, "help text is not valid UTF-8") \
    X(kLabelValueNotUtf8, MEXPO_ERROR_LABEL_VALUE_NOT_UTF8, "label value is not valid UTF-8") \
    X(kTextfilePath, MEXPO_ERROR_TEXTFILE_PATH, "invalid textfile path") \
    X(kTextfileTimestamps, MEXPO_ERROR_TEXTFILE_TIMESTAMPS, "textfile text must not hold timestamps") \
    X(kTextfileFormat, MEXPO_ERROR_TEXTFILE_FORMAT, "textfile text must be in the text format") \
    X(kTextfileWrite, MEXPO_ERROR_TEXTFILE_WRITE, "failed to write textfile") \
    X(kOomSeries, MEXPO_ERROR_OOM_SERIES, "out of memory preparing series") \
    X(kNullSeries, MEXPO_ERROR_NULL_SERIES, "null series pointer") \
    X(kOomFamilies, MEXPO_ERROR_OOM_FAMILIES, "out of memory tracking metric families") \
    X(kOomExemplar, MEXPO_ERROR_OOM_EXEMPLAR, "out of memory rendering exemplars") \
    X(kOomNative, MEXPO_ERROR_OOM_NATIVE_HISTOGRAM, "out of memory converting native histogram") \
    X(kOomBounds, MEXPO_ERROR_OOM_BOUNDS, "out of memory preparing bounds") \
    X(kNullBounds, MEXPO_ERROR_NULL_BOUNDS, "null bounds pointer") \
    X(kInternal, MEXPO_ERROR_INTERNAL, "unexpected internal failure") \
    X(kPushTextFormat, MEXPO_ERROR_PUSH_TEXT_FORMAT, "push text must be in the text format") \
    X(kPushJob, MEXPO_ERROR_PUSH_JOB, "invalid push job") \
    X(kPushTimestamps, MEXPO_ERROR_PUSH_TIMESTAMPS, "push text must not hold timestamps") \
    X(kPushUnreachable, MEXPO_ERROR_PUSH_UNREACHABLE, "pushgateway unreachable") \
    X(kPushRefused, MEXPO_ERROR_PUSH_REFUSED, "pushgateway refused the push") \
    X(kInvalidNativeOptions, MEXPO_ERROR_NATIVE_OPTIONS, "invalid native histogram options") \
    X(kOomNativeState, MEXPO_ERROR_OOM_NATIVE_STATE, "out of memory for native histogram state") \
    X(kOomRegistry, MEXPO_ERROR_OOM_REGISTRY, "out of memory creating registry") \
    X(kNullRegistry, MEXPO_ERROR_NULL_REGISTRY, "null registry pointer") \
    X(kNullFamilyDesc, MEXPO_ERROR_NULL_FAMILY_DESC, "null metric family description") \
    X(kFamilyOptions, MEXPO_ERROR_FAMILY_OPTIONS, "invalid metric family options") \
    X(kFamilyConflict, MEXPO_ERROR_FAMILY_CONFLICT, "metric family registered with other metadata") \
    X(kNameCollision, MEXPO_ERROR_NAME_COLLISION, "metric name collides with a registered family") \
    X(kOomRegister, MEXPO_ERROR_OOM_REGISTER, "out of memory registering metric family") \
    X(kNullCollector, MEXPO_ERROR_NULL_COLLECTOR, "null collector function") \
    X(kCollectorFailed, MEXPO_ERROR_COLLECTOR_FAILED, "metric collector failed") \
    X(kNullFamily, MEXPO_ERROR_NULL_FAMILY, "null metric family pointer") \
    X(kFamilyKind, MEXPO_ERROR_FAMILY_KIND, "metric family of another type") \
    X(kFamilyCollected, MEXPO_ERROR_FAMILY_COLLECTED, "metric family is written by a collector") \
    X(kLabelValueCount, MEXPO_ERROR_LABEL_VALUE_COUNT, "wrong number of label values") \
    X(kChildLimit, MEXPO_ERROR_CHILD_LIMIT, "metric family child limit reached") \
    X(kOomChild, MEXPO_ERROR_OOM_CHILD, "out of memory creating metric child") \
    X(kNullMetric, MEXPO_ERROR_NULL_METRIC, "null metric pointer") \
    X(kCounterIncrement, MEXPO_ERROR_COUNTER_INCREMENT, "invalid counter increment") \
    X(kObservation, MEXPO_ERROR_OBSERVATION, "invalid observation") \
    X(kOomExemplarStore, MEXPO_ERROR_OOM_EXEMPLAR_STORE, "out of memory storing exemplar") \
    X(kOomScrape, MEXPO_ERROR_OOM_SCRAPE, "out of memory writing registry")

// One of the library's fixed texts with its code. A type of its own, so that
// no other text can be handed on as a failure by mistake.
struct Message {
    mexpo_error_t code;
    const char *text;
};

namespace msg {
#define MEXPO_DEFINE_MESSAGE(name, code, text) inline constexpr Message name{code, text};
MEXPO_MESSAGE_LIST(MEXPO_DEFINE_MESSAGE)
#undef MEXPO_DEFINE_MESSAGE
}  // namespace msg

// Codes run from MEXPO_OK (0) up to the last message's, with no gaps
// (error.cc checks it): one more than there are messages.
#define MEXPO_COUNT_MESSAGE(name, code, text) +1
inline constexpr unsigned kErrorCodeCount = 1 MEXPO_MESSAGE_LIST(MEXPO_COUNT_MESSAGE);
#undef MEXPO_COUNT_MESSAGE

// The text of a code; "" for MEXPO_OK and null for a value that names no
// message.
const char *message_text(mexpo_error_t code);

// The outcome of an internal step: ok, or the code of its failure. One small
// integer, returned in a register.
class [[nodiscard]] Status {
public:
    constexpr Status() noexcept = default;
    constexpr Status(Message message) noexcept : code_(message.code) {}  // NOLINT: implicit by design
    constexpr bool ok() const noexcept { return code_ == MEXPO_OK; }
    constexpr mexpo_error_t code() const noexcept { return code_; }
    const char *message() const noexcept { return ok() ? nullptr : message_text(code_); }

private:
    mexpo_error_t code_ = MEXPO_OK;
};

// Stores a failure's message as the text mexpo_last_error returns, and its
// code. Writers are serialised, so two failing threads never mix their
// texts; a reader racing a writer may still see a torn text, as documented.
void set_error(Status status);
// The same for any text (cut to 511 bytes) and code: for tests that put
// the slot in a known state.
void set_error(const char *text, mexpo_error_t code = MEXPO_OK);
const char *last_error();
mexpo_error_t last_error_code();

// Stores a failure: in the process-wide slot and, when the call was given a
// buffer, in that buffer's own slot. Returns -1, the C face's failure result.
int record_failure(mexpo_buffer_t *buffer, Status status);

// The C face's result for a step's outcome: 0, or -1 with the message stored.
inline int to_result(mexpo_buffer_t *buffer, Status status) {
    return status.ok() ? 0 : record_failure(buffer, status);
}

}  // namespace mexpo

#endif
