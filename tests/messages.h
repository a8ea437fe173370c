// Every message the library can give, as mexpo.h lists them: the one place
// the tests take the texts from.
#ifndef MEXPO_TESTS_MESSAGES_H
#define MEXPO_TESTS_MESSAGES_H

namespace messages {
// Each text is an inline constexpr array, so every test file that includes the header shares one
// definition. The tests compare them by content with EXPECT_STREQ against mexpo_last_error(), so
// one changed character here fails every test that expects that refusal.
inline constexpr char kAllocBufferStruct[] = "failed to allocate mexpo_buffer_t struct";
inline constexpr char kAllocBufferData[] = "failed to allocate buffer data memory";
inline constexpr char kExpandBuffer[] = "failed to expand buffer: out of memory";
inline constexpr char kEscapeDestTooSmall[] = "destination buffer too small for escaped label value";
// Expected for a value of INT_MAX plain bytes. That pair stands before one with a bad name, and
// the value's size is the fault reported, since pairs are checked one after another.
inline constexpr char kEscapedValueTooLong[] = "escaped label value too long";
// Comes before any check of the name: a null buffer together with the name "9" gives this text
// from the HELP and TYPE emitters. The gauge and counter calls give kNullBufferOrName instead.
inline constexpr char kNullBuffer[] = "null buffer pointer";
// A one-call gauge or counter gives this only when its help is non-empty. With null or empty help
// the same bad name is reported through kInvalidNameType.
inline constexpr char kInvalidNameHelp[] = "invalid metric name for HELP emission";
inline constexpr char kInvalidNameType[] = "invalid metric name for TYPE emission";
// The sample emitter's own name refusal. It comes before the label array is looked at, so a bad
// name with a null array and a count of 3 gives this text, not kNullLabelArray.
inline constexpr char kInvalidName[] = "invalid metric name";
// Covers numbers as well as syntax: a value that is not a finite double, such as 1e999 inside a
// nested array, is refused with this text.
inline constexpr char kParseLabels[] = "failed to parse labels JSON";
// Needs text that parses first. A bare 1.5 gives this message, while a bare 8.3e328 overflows and
// gives kParseLabels.
inline constexpr char kLabelsNotObject[] = "labels JSON must be an object";
inline constexpr char kInvalidLabelName[] = "invalid label name in JSON";
inline constexpr char kDuplicateLabelName[] = "duplicate label name in JSON";
inline constexpr char kOomLabelPairs[] = "out of memory allocating label pairs";
inline constexpr char kOomLabelValue[] = "out of memory escaping label value";
// One text for two faults, so a caller of the gauge or counter emitters cannot tell from it which
// pointer was null.
inline constexpr char kNullBufferOrName[] = "null buffer or metric name";
// Depends on the count: a null array with a count of 3 is refused, while a null array with a count
// of 0 writes a sample without labels.
inline constexpr char kNullLabelArray[] = "null label array";
// For labels given as pairs; the JSON path has its own text, kInvalidLabelName. A null name, an
// empty one and "__name__" all end here.
inline constexpr char kInvalidPairName[] = "invalid label name";
// Reported after every pair has passed its own checks, so a bad name or a malformed value in a
// later pair wins over an earlier duplicate.
inline constexpr char kDuplicatePairName[] = "duplicate label name";
// Plain samples accept both le and quantile as label names, so this refusal and the next do not
// apply to them.
inline constexpr char kReservedLe[] = "label le is reserved for histogram buckets";
inline constexpr char kReservedQuantile[] = "label quantile is reserved for summaries";
inline constexpr char kNullHistogram[] = "null histogram data";
inline constexpr char kNullSummary[] = "null summary data";
inline constexpr char kInvalidBounds[] = "invalid histogram bucket bounds";
inline constexpr char kInvalidNativeHistogram[] = "invalid native histogram";
inline constexpr char kCountsDecrease[] = "histogram bucket counts decrease";
inline constexpr char kInvalidQuantiles[] = "invalid summary quantiles";
// Textfiles for node_exporter's textfile collector.
inline constexpr char kTextfilePath[] = "invalid textfile path";
inline constexpr char kTextfileTimestamps[] = "textfile text must not hold timestamps";
inline constexpr char kTextfileFormat[] = "textfile text must be in the text format";
inline constexpr char kTextfileWrite[] = "failed to write textfile";
// Exposition buffers and OpenMetrics.
inline constexpr char kInvalidFormat[] = "invalid buffer format";
inline constexpr char kFamilyAlreadyWritten[] = "metric family already written";
// Plain buffers do not enforce this: the metadata tests write TYPE after a sample, and HELP after
// TYPE, without a refusal.
inline constexpr char kMetadataOutOfPlace[] = "metric family metadata out of place";
inline constexpr char kSeriesAlreadyWritten[] = "series already written";
inline constexpr char kSampleNotAllowed[] = "sample not allowed in its family";
inline constexpr char kBufferFinished[] = "buffer already finished";
inline constexpr char kInvalidUnit[] = "invalid metric unit";
// Not given by a plain buffer, where the counter emitter takes -3 and NaN.
inline constexpr char kInvalidCounterValue[] = "invalid counter value";
inline constexpr char kInvalidSummaryValue[] = "invalid summary value";
inline constexpr char kInvalidHistogramSum[] = "invalid histogram sum";
inline constexpr char kInvalidExemplar[] = "invalid exemplar";
inline constexpr char kHelpNotUtf8[] = "help text is not valid UTF-8";
// Within a pair the name is checked first, so "bad-name" with a malformed value gives
// kInvalidPairName. Across pairs the earlier one decides.
inline constexpr char kLabelValueNotUtf8[] = "label value is not valid UTF-8";
inline constexpr char kOomSeries[] = "out of memory preparing series";
inline constexpr char kNullSeries[] = "null series pointer";
inline constexpr char kOomFamilies[] = "out of memory tracking metric families";
inline constexpr char kOomExemplar[] = "out of memory rendering exemplars";
inline constexpr char kOomNativeHistogram[] = "out of memory converting native histogram";
inline constexpr char kOomBounds[] = "out of memory preparing bounds";
inline constexpr char kNullBounds[] = "null bounds pointer";
inline constexpr char kInternal[] = "unexpected internal failure";
inline constexpr char kInvalidNativeOptions[] = "invalid native histogram options";
inline constexpr char kOomNativeState[] = "out of memory for native histogram state";
// The metric objects (mexpo_metrics.h).
inline constexpr char kOomRegistry[] = "out of memory creating registry";
inline constexpr char kNullRegistry[] = "null registry pointer";
inline constexpr char kNullFamilyDesc[] = "null metric family description";
inline constexpr char kFamilyOptions[] = "invalid metric family options";
inline constexpr char kFamilyConflict[] = "metric family registered with other metadata";
inline constexpr char kNameCollision[] = "metric name collides with a registered family";
inline constexpr char kOomRegister[] = "out of memory registering metric family";
inline constexpr char kNullCollector[] = "null collector function";
inline constexpr char kCollectorFailed[] = "metric collector failed";
inline constexpr char kNullFamily[] = "null metric family pointer";
inline constexpr char kFamilyKind[] = "metric family of another type";
inline constexpr char kFamilyCollected[] = "metric family is written by a collector";
inline constexpr char kLabelValueCount[] = "wrong number of label values";
inline constexpr char kChildLimit[] = "metric family child limit reached";
inline constexpr char kOomChild[] = "out of memory creating metric child";
inline constexpr char kNullMetric[] = "null metric pointer";
inline constexpr char kCounterIncrement[] = "invalid counter increment";
inline constexpr char kObservation[] = "invalid observation";
inline constexpr char kOomExemplarStore[] = "out of memory storing exemplar";
inline constexpr char kOomScrape[] = "out of memory writing registry";
}  // namespace messages

#endif
