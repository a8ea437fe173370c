// Every fixed message has its own code, and a failure stores the two
// together, in the process-wide slot and in the buffer's own.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "mexpo.h"
#include "messages.h"
#include "support.h"

namespace {

// One row of the table below: a code and the text the library must return for it. The texts are
// compared by content, so the library's own string may live at another address.
struct CodeText {
    mexpo_error_t code;
    const char *text;
};

// The header's table, from the tests' own copy of the texts.
const CodeText kCodes[] = {
    {MEXPO_ERROR_ALLOC_BUFFER_STRUCT, messages::kAllocBufferStruct},
    {MEXPO_ERROR_ALLOC_BUFFER_DATA, messages::kAllocBufferData},
    {MEXPO_ERROR_EXPAND_BUFFER, messages::kExpandBuffer},
    {MEXPO_ERROR_ESCAPE_DEST_TOO_SMALL, messages::kEscapeDestTooSmall},
    {MEXPO_ERROR_ESCAPED_VALUE_TOO_LONG, messages::kEscapedValueTooLong},
    {MEXPO_ERROR_NULL_BUFFER, messages::kNullBuffer},
    {MEXPO_ERROR_INVALID_NAME_FOR_HELP, messages::kInvalidNameHelp},
    {MEXPO_ERROR_INVALID_NAME_FOR_TYPE, messages::kInvalidNameType},
    {MEXPO_ERROR_INVALID_NAME, messages::kInvalidName},
    {MEXPO_ERROR_JSON_PARSE, messages::kParseLabels},
    {MEXPO_ERROR_JSON_NOT_OBJECT, messages::kLabelsNotObject},
    {MEXPO_ERROR_JSON_LABEL_NAME, messages::kInvalidLabelName},
    {MEXPO_ERROR_JSON_DUPLICATE_LABEL, messages::kDuplicateLabelName},
    {MEXPO_ERROR_OOM_LABEL_PAIRS, messages::kOomLabelPairs},
    {MEXPO_ERROR_OOM_LABEL_VALUE, messages::kOomLabelValue},
    {MEXPO_ERROR_NULL_BUFFER_OR_NAME, messages::kNullBufferOrName},
    {MEXPO_ERROR_NULL_LABEL_ARRAY, messages::kNullLabelArray},
    {MEXPO_ERROR_LABEL_NAME, messages::kInvalidPairName},
    {MEXPO_ERROR_DUPLICATE_LABEL, messages::kDuplicatePairName},
    {MEXPO_ERROR_RESERVED_LE, messages::kReservedLe},
    {MEXPO_ERROR_RESERVED_QUANTILE, messages::kReservedQuantile},
    {MEXPO_ERROR_NULL_HISTOGRAM, messages::kNullHistogram},
    {MEXPO_ERROR_NULL_SUMMARY, messages::kNullSummary},
    {MEXPO_ERROR_HISTOGRAM_BOUNDS, messages::kInvalidBounds},
    {MEXPO_ERROR_NATIVE_HISTOGRAM, messages::kInvalidNativeHistogram},
    {MEXPO_ERROR_COUNTS_DECREASE, messages::kCountsDecrease},
    {MEXPO_ERROR_SUMMARY_QUANTILES, messages::kInvalidQuantiles},
    {MEXPO_ERROR_BUFFER_FORMAT, messages::kInvalidFormat},
    {MEXPO_ERROR_FAMILY_WRITTEN, messages::kFamilyAlreadyWritten},
    {MEXPO_ERROR_METADATA_OUT_OF_PLACE, messages::kMetadataOutOfPlace},
    {MEXPO_ERROR_SERIES_WRITTEN, messages::kSeriesAlreadyWritten},
    {MEXPO_ERROR_SAMPLE_NOT_ALLOWED, messages::kSampleNotAllowed},
    {MEXPO_ERROR_BUFFER_FINISHED, messages::kBufferFinished},
    {MEXPO_ERROR_UNIT, messages::kInvalidUnit},
    {MEXPO_ERROR_COUNTER_VALUE, messages::kInvalidCounterValue},
    {MEXPO_ERROR_SUMMARY_VALUE, messages::kInvalidSummaryValue},
    {MEXPO_ERROR_HISTOGRAM_SUM, messages::kInvalidHistogramSum},
    {MEXPO_ERROR_EXEMPLAR, messages::kInvalidExemplar},
    {MEXPO_ERROR_HELP_NOT_UTF8, messages::kHelpNotUtf8},
    {MEXPO_ERROR_LABEL_VALUE_NOT_UTF8, messages::kLabelValueNotUtf8},
    {MEXPO_ERROR_TEXTFILE_PATH, messages::kTextfilePath},
    {MEXPO_ERROR_TEXTFILE_TIMESTAMPS, messages::kTextfileTimestamps},
    {MEXPO_ERROR_TEXTFILE_FORMAT, messages::kTextfileFormat},
    {MEXPO_ERROR_TEXTFILE_WRITE, messages::kTextfileWrite},
    {MEXPO_ERROR_OOM_SERIES, messages::kOomSeries},
    {MEXPO_ERROR_NULL_SERIES, messages::kNullSeries},
    {MEXPO_ERROR_OOM_FAMILIES, messages::kOomFamilies},
    {MEXPO_ERROR_OOM_EXEMPLAR, messages::kOomExemplar},
    {MEXPO_ERROR_OOM_NATIVE_HISTOGRAM, messages::kOomNativeHistogram},
    {MEXPO_ERROR_OOM_BOUNDS, messages::kOomBounds},
    {MEXPO_ERROR_NULL_BOUNDS, messages::kNullBounds},
    {MEXPO_ERROR_INTERNAL, messages::kInternal},
    {MEXPO_ERROR_PUSH_TEXT_FORMAT, "push text must be in the text format"},
    {MEXPO_ERROR_PUSH_JOB, "invalid push job"},
    {MEXPO_ERROR_PUSH_TIMESTAMPS, "push text must not hold timestamps"},
    {MEXPO_ERROR_PUSH_UNREACHABLE, "pushgateway unreachable"},
    {MEXPO_ERROR_PUSH_REFUSED, "pushgateway refused the push"},
    {MEXPO_ERROR_NATIVE_OPTIONS, messages::kInvalidNativeOptions},
    {MEXPO_ERROR_OOM_NATIVE_STATE, messages::kOomNativeState},
    {MEXPO_ERROR_OOM_REGISTRY, messages::kOomRegistry},
    {MEXPO_ERROR_NULL_REGISTRY, messages::kNullRegistry},
    {MEXPO_ERROR_NULL_FAMILY_DESC, messages::kNullFamilyDesc},
    {MEXPO_ERROR_FAMILY_OPTIONS, messages::kFamilyOptions},
    {MEXPO_ERROR_FAMILY_CONFLICT, messages::kFamilyConflict},
    {MEXPO_ERROR_NAME_COLLISION, messages::kNameCollision},
    {MEXPO_ERROR_OOM_REGISTER, messages::kOomRegister},
    {MEXPO_ERROR_NULL_COLLECTOR, messages::kNullCollector},
    {MEXPO_ERROR_COLLECTOR_FAILED, messages::kCollectorFailed},
    {MEXPO_ERROR_NULL_FAMILY, messages::kNullFamily},
    {MEXPO_ERROR_FAMILY_KIND, messages::kFamilyKind},
    {MEXPO_ERROR_FAMILY_COLLECTED, messages::kFamilyCollected},
    {MEXPO_ERROR_LABEL_VALUE_COUNT, messages::kLabelValueCount},
    {MEXPO_ERROR_CHILD_LIMIT, messages::kChildLimit},
    {MEXPO_ERROR_OOM_CHILD, messages::kOomChild},
    {MEXPO_ERROR_NULL_METRIC, messages::kNullMetric},
    {MEXPO_ERROR_COUNTER_INCREMENT, messages::kCounterIncrement},
    {MEXPO_ERROR_OBSERVATION, messages::kObservation},
    {MEXPO_ERROR_OOM_EXEMPLAR_STORE, messages::kOomExemplarStore},
    {MEXPO_ERROR_OOM_SCRAPE, messages::kOomScrape},
};

// Shows that the codes run from 1 to N without a hole, where N is the number of rows: N different
// integers whose smallest is 1 and whose largest is N can be nothing else. Codes 1, 2, 4 would
// fail, as the largest is 4 with three rows. A new code therefore needs a row in the table, or the
// lookup just past the end finds its text and fails.
TEST(ErrorCodes, OneCodePerMessageWithNoGaps) {
    std::set<int> codes;
    std::set<std::string> texts;
    for (const CodeText &c : kCodes) {
        // EXPECT, not ASSERT, so one wrong text does not hide the others; the code is printed to
        // tell which row it was.
        EXPECT_STREQ(mexpo_error_message(c.code), c.text) << c.code;
        codes.insert(c.code);
        texts.insert(c.text);
    }
    // A set drops duplicates, so a code listed twice makes it smaller than the table.
    EXPECT_EQ(codes.size(), std::size(kCodes));
    // The same for the texts: two codes sharing one message could not be told apart by a caller
    // who sees the text alone.
    EXPECT_EQ(texts.size(), std::size(kCodes));
    // 1 .. the last, every one named above; nothing beyond.
    EXPECT_EQ(*codes.begin(), 1);
    // The set is sorted, so its last element is the largest code.
    EXPECT_EQ(*codes.rbegin(), static_cast<int>(std::size(kCodes)));
    // Success has an empty text and not a null pointer, which keeps it apart from the unknown
    // codes checked next.
    EXPECT_STREQ(mexpo_error_message(MEXPO_OK), "");
    // One value below the range, the first one past its end and one far beyond it; each must give
    // a null pointer.
    for (int outside : {-1, static_cast<int>(std::size(kCodes)) + 1, 1000})
        EXPECT_EQ(mexpo_error_message(static_cast<mexpo_error_t>(outside)), nullptr) << outside;
}

// Follows the two error slots through a failure, a success, a failure elsewhere and a reset. The
// steps build on each other: the code stored by the first failure is what the later checks expect
// to find again.
TEST(ErrorCodes, StoredWithTheMessageAndForgottenByReset) {
    auto b = testsupport::make_buffer();
    // Before any failure the buffer reports MEXPO_OK.
    EXPECT_EQ(mexpo_buffer_last_error_code(b.get()), MEXPO_OK);
    // Asking a null buffer is allowed and reads as no error.
    EXPECT_EQ(mexpo_buffer_last_error_code(nullptr), MEXPO_OK);
    // A metric name may not begin with a digit, so this is refused. ASSERT is used because the
    // checks that follow mean nothing unless this call has failed.
    ASSERT_EQ(mexpo_emit_sample(b.get(), "9x", nullptr, 1, 0), -1);
    EXPECT_EQ(mexpo_buffer_last_error_code(b.get()), MEXPO_ERROR_INVALID_NAME);
    EXPECT_EQ(mexpo_last_error_code(), MEXPO_ERROR_INVALID_NAME);
    // A success touches neither; a failure without the buffer only the
    // process-wide slot.
    ASSERT_EQ(mexpo_emit_sample(b.get(), "ok", nullptr, 1, 0), 0);
    // The old code survives a successful call, so a caller must go by the return value to learn
    // whether a call failed, and read the code after a failure.
    EXPECT_EQ(mexpo_buffer_last_error_code(b.get()), MEXPO_ERROR_INVALID_NAME);
    // Announces one label but passes no array. No buffer takes part, so from here on the two slots
    // hold different codes.
    ASSERT_EQ(mexpo_series_create("m", nullptr, 1), nullptr);
    EXPECT_EQ(mexpo_last_error_code(), MEXPO_ERROR_NULL_LABEL_ARRAY);
    EXPECT_EQ(mexpo_buffer_last_error_code(b.get()), MEXPO_ERROR_INVALID_NAME);
    // A reset clears the code together with the text. The text becomes a null pointer here, unlike
    // the empty string that belongs to MEXPO_OK.
    mexpo_buffer_reset(b.get());
    EXPECT_EQ(mexpo_buffer_last_error_code(b.get()), MEXPO_OK);
    EXPECT_EQ(mexpo_buffer_last_error(b.get()), nullptr);
}

}  // namespace
