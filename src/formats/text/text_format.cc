// The text exposition format 0.0.4, and line buffers, which write its lines
// exactly as asked and keep no families.
#include "formats/format.h"
#include "formats/text/text_rules.h"
#include "formats/text/text_writers.h"
#include "text/escape.h"

namespace mexpo {

namespace {

constexpr Format kText{
    MEXPO_FORMAT_TEXT,
    MEXPO_CONTENT_TYPE,
    &kTextFamilyRules,
    // The types the format lacks are written as its nearest ones.
    {"untyped", "counter", "gauge", "histogram", "summary", "gauge", "gauge", "histogram"},
    &kHelpEscapes,
    BoundSpelling::k14Digits,
    false,  // timestamps in milliseconds
    false,  // no _created lines
    false,  // no UNIT lines
    nullptr,
    &kTextWriters,
    nullptr,  // no exemplars
    nullptr,  // no end
    nullptr,  // labels as the label block
};

// A line buffer writes "untyped" for every type the format lacks.
constexpr Format line_format(Format format) {
    format.rules = nullptr;
    for (mexpo_metric_type_t type : {MEXPO_METRIC_INFO, MEXPO_METRIC_STATESET, MEXPO_METRIC_GAUGEHISTOGRAM})
        format.type_words[type_index(type)] = format.type_words[MEXPO_METRIC_UNTYPED];
    return format;
}

}  // namespace

const Format kTextFormat = kText;
const Format kLineFormat = line_format(kText);

}  // namespace mexpo
