// The text exposition format 0.0.4: its family rules and its table, and the
// table of line buffers, which write the same lines and keep no families.
#include "formats/format.h"
#include "formats/text/text_writers.h"
#include "text/escape.h"

namespace mexpo {

namespace {

constexpr TypeSuffixes kBare{{""}, 1, ""};
constexpr TypeSuffixes kHistogramSuffixes{{"_bucket", "_sum", "_count"}, 3, ""};

// A counter is named with its "_total" by the caller; info and stateset
// families are kept as gauges, gauge histograms as histograms.
constexpr FamilyRules kTextRules{
    {kBare, kBare, kBare, kHistogramSuffixes, {{"", "_sum", "_count"}, 3, ""}, kBare, kBare, kHistogramSuffixes},
    {MEXPO_METRIC_UNTYPED, MEXPO_METRIC_COUNTER, MEXPO_METRIC_GAUGE, MEXPO_METRIC_HISTOGRAM,
     MEXPO_METRIC_SUMMARY, MEXPO_METRIC_GAUGE, MEXPO_METRIC_GAUGE, MEXPO_METRIC_HISTOGRAM},
};

}  // namespace

const Format kTextFormat{
    MEXPO_FORMAT_TEXT,
    MEXPO_CONTENT_TYPE,
    &kTextRules,
    // The types the format lacks are written as its nearest ones.
    {"untyped", "counter", "gauge", "histogram", "summary", "gauge", "gauge", "histogram"},
    &kHelpEscapes,
    BoundSpelling::k14Digits,
    false,
    false,
    false,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    text_writers::metadata,
    text_writers::sample,
    text_writers::counter,
    text_writers::histogram,
    text_writers::summary,
    nullptr,
    nullptr,
    nullptr,
};

// Line buffers write every line exactly as asked, as the text format does,
// with "untyped" for every type the format lacks.
const Format kLineFormat{
    MEXPO_FORMAT_TEXT,
    MEXPO_CONTENT_TYPE,
    nullptr,
    {"untyped", "counter", "gauge", "histogram", "summary", "untyped", "untyped", "untyped"},
    &kHelpEscapes,
    BoundSpelling::k14Digits,
    false,
    false,
    false,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    text_writers::metadata,
    text_writers::sample,
    text_writers::counter,
    text_writers::histogram,
    text_writers::summary,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace mexpo
