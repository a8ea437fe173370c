// The protobuf format: varint-delimited MetricFamily messages of the
// io.prometheus.client model. Its families are named and kept as the text
// format's are (a counter keeps its "_total"); only the gauge histogram
// stays a type of its own. It writes no text: no words, no UNIT lines, no
// created times, no end.
#include "formats/format.h"
#include "formats/protobuf/writers.h"
#include "text/escape.h"

namespace mexpo {

namespace {

constexpr TypeSuffixes kBare{{""}, 1, ""};
constexpr TypeSuffixes kHistogramSuffixes{{"_bucket", "_sum", "_count"}, 3, ""};

constexpr FamilyRules kProtobufRules{
    {kBare, kBare, kBare, kHistogramSuffixes, {{"", "_sum", "_count"}, 3, ""}, kBare, kBare, kHistogramSuffixes},
    {MEXPO_METRIC_UNTYPED, MEXPO_METRIC_COUNTER, MEXPO_METRIC_GAUGE, MEXPO_METRIC_HISTOGRAM,
     MEXPO_METRIC_SUMMARY, MEXPO_METRIC_GAUGE, MEXPO_METRIC_GAUGE, MEXPO_METRIC_GAUGEHISTOGRAM},
};

}  // namespace

const Format kProtobufFormat{
    MEXPO_FORMAT_PROTOBUF,
    MEXPO_CONTENT_TYPE_PROTOBUF,
    &kProtobufRules,
    {"untyped", "counter", "gauge", "histogram", "summary", "gauge", "gauge", "gaugehistogram"},
    &kHelpEscapes,
    // Bounds are written as doubles: distinct ones stay distinct, as in
    // OpenMetrics' shortest texts.
    BoundSpelling::kShortest,
    false,
    false,
    false,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    pb::append_metadata,
    pb::append_sample,
    pb::append_counter,
    pb::append_histogram,
    pb::append_summary,
    pb::append_native_histogram,
    pb::render_exemplar,
    nullptr,
};

}  // namespace mexpo
