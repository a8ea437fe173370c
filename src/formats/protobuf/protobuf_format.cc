// The protobuf format: varint-delimited MetricFamily messages of the
// io.prometheus.client model. Its families are named and kept as the text
// format's are (a counter keeps its "_total"), but for the gauge
// histogram, a type of its own here. It writes no text: no words but the
// type it keeps, no UNIT lines, no created times, no end.
#include "formats/format.h"
#include "formats/protobuf/writers.h"
#include "formats/text/text_rules.h"
#include "text/escape.h"

namespace mexpo {

namespace {

constexpr FamilyRules kProtobufRules =
    keeping(kTextFamilyRules, MEXPO_METRIC_GAUGEHISTOGRAM, MEXPO_METRIC_GAUGEHISTOGRAM);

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
    &pb::kProtobufWriters,
    pb::render_exemplar,
    nullptr,
    &pb::kSeriesLabels,
};

}  // namespace mexpo
