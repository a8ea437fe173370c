// How the library reports a failure: every internal step gives back a
// Status, which is either ok or one of the fixed messages below; the C face
// turns it into the call's -1 and stores the message where callers read it
// (the process-wide slot, and the buffer's own slot when a buffer was given).
#ifndef MEXPO_SRC_CORE_ERROR_H
#define MEXPO_SRC_CORE_ERROR_H

#include "mexpo.h"

namespace mexpo {

// One of the library's fixed texts. A type of its own, so that no other
// text can be handed on as a failure by mistake.
struct Message {
    const char *text;
};

// The outcome of an internal step: ok, or the message of its failure.
class [[nodiscard]] Status {
public:
    constexpr Status() noexcept = default;
    constexpr Status(Message message) noexcept : message_(message.text) {}  // NOLINT: implicit by design
    constexpr bool ok() const noexcept { return message_ == nullptr; }
    constexpr const char *message() const noexcept { return message_; }

private:
    const char *message_ = nullptr;
};

// Every message the library can store. Fixed texts, no variable parts.
namespace msg {
inline constexpr Message kAllocBufferStruct{"failed to allocate mexpo_buffer_t struct"};
inline constexpr Message kAllocBufferData{"failed to allocate buffer data memory"};
inline constexpr Message kExpandBuffer{"failed to expand buffer: out of memory"};
inline constexpr Message kEscapeDestTooSmall{"destination buffer too small for escaped label value"};
inline constexpr Message kEscapedValueTooLong{"escaped label value too long"};
inline constexpr Message kNullBuffer{"null buffer pointer"};
inline constexpr Message kInvalidNameHelp{"invalid metric name for HELP emission"};
inline constexpr Message kInvalidNameType{"invalid metric name for TYPE emission"};
inline constexpr Message kInvalidName{"invalid metric name"};
inline constexpr Message kParseLabels{"failed to parse labels JSON"};
inline constexpr Message kLabelsNotObject{"labels JSON must be an object"};
inline constexpr Message kInvalidLabelName{"invalid label name in JSON"};
inline constexpr Message kDuplicateLabelName{"duplicate label name in JSON"};
inline constexpr Message kOomLabelPairs{"out of memory allocating label pairs"};
inline constexpr Message kOomLabelValue{"out of memory escaping label value"};
inline constexpr Message kNullBufferOrName{"null buffer or metric name"};
// Labels given as pairs of C strings.
inline constexpr Message kNullLabelArray{"null label array"};
inline constexpr Message kInvalidPairName{"invalid label name"};
inline constexpr Message kDuplicatePairName{"duplicate label name"};
// Histograms and summaries.
inline constexpr Message kReservedLe{"label le is reserved for histogram buckets"};
inline constexpr Message kReservedQuantile{"label quantile is reserved for summaries"};
inline constexpr Message kNullHistogram{"null histogram data"};
inline constexpr Message kNullSummary{"null summary data"};
inline constexpr Message kInvalidBounds{"invalid histogram bucket bounds"};
inline constexpr Message kCountsDecrease{"histogram bucket counts decrease"};
inline constexpr Message kInvalidQuantiles{"invalid summary quantiles"};
inline constexpr Message kInvalidNativeHistogram{"invalid native histogram"};
// Exposition buffers and OpenMetrics.
inline constexpr Message kInvalidFormat{"invalid buffer format"};
inline constexpr Message kFamilyAlreadyWritten{"metric family already written"};
inline constexpr Message kMetadataOutOfPlace{"metric family metadata out of place"};
inline constexpr Message kSeriesAlreadyWritten{"series already written"};
inline constexpr Message kSampleNotAllowed{"sample not allowed in its family"};
inline constexpr Message kBufferFinished{"buffer already finished"};
inline constexpr Message kInvalidUnit{"invalid metric unit"};
inline constexpr Message kInvalidCounterValue{"invalid counter value"};
inline constexpr Message kInvalidSummaryValue{"invalid summary value"};
inline constexpr Message kInvalidHistogramSum{"invalid histogram sum"};
inline constexpr Message kInvalidExemplar{"invalid exemplar"};
inline constexpr Message kHelpNotUtf8{"help text is not valid UTF-8"};
inline constexpr Message kLabelValueNotUtf8{"label value is not valid UTF-8"};
// Textfiles for node_exporter's textfile collector.
inline constexpr Message kTextfilePath{"invalid textfile path"};
inline constexpr Message kTextfileTimestamps{"textfile text must not hold timestamps"};
inline constexpr Message kTextfileFormat{"textfile text must be in the text format"};
inline constexpr Message kTextfileWrite{"failed to write textfile"};
// Prepared series.
inline constexpr Message kOomSeries{"out of memory preparing series"};
inline constexpr Message kNullSeries{"null series pointer"};
}  // namespace msg

// Stores `message` (cut to 511 bytes) as the text mexpo_last_error returns.
// Writers are serialised, so two failing threads never mix their texts;
// a reader racing a writer may still see a torn text, as documented.
void set_error(const char *message);
const char *last_error();

// Stores a failure: in the process-wide slot and, when the call was given a
// buffer, in that buffer's own slot. Returns -1, the C face's failure result.
int record_failure(mexpo_buffer_t *buffer, Status status);

// The C face's result for a step's outcome: 0, or -1 with the message stored.
inline int to_result(mexpo_buffer_t *buffer, Status status) {
    return status.ok() ? 0 : record_failure(buffer, status);
}

}  // namespace mexpo

#endif
