// OpenMetrics 1.0, its rules stated once: the names and suffixes of its
// families (a counter's "_total", an info's "_info", _created lines), what
// it refuses beyond the text format (negative or NaN counters, infos and
// statesets of other values, negative summaries, histogram sums), exemplars
// and the closing "# EOF". Its lines are the text formats' (text_writers),
// in its own words and number forms.
#include <cmath>
#include <cstring>
#include <new>
#include <string>

#include "core/hash.h"
#include "formats/format.h"
#include "formats/text/text_lines.h"
#include "formats/text/text_writers.h"
#include "text/escape.h"

namespace mexpo {

namespace {


// Counter and info families are named without their "_total" ("_info"),
// which their samples take; every type is kept as itself.
constexpr FamilyRules kOpenMetricsRules{
    {
        kBareName,                                           // unknown
        {{"_total", "_created"}, 2, "_total"},               // counter
        kBareName,                                           // gauge
        {{"_bucket", "_sum", "_count", "_created"}, 4, ""},  // histogram
        {{"", "_sum", "_count", "_created"}, 4, ""},         // summary
        {{"_info"}, 1, "_info"},                             // info
        kBareName,                                           // stateset
        {{"_bucket", "_gsum", "_gcount"}, 3, ""},            // gaugehistogram
    },
    {MEXPO_METRIC_UNTYPED, MEXPO_METRIC_COUNTER, MEXPO_METRIC_GAUGE, MEXPO_METRIC_HISTOGRAM,
     MEXPO_METRIC_SUMMARY, MEXPO_METRIC_INFO, MEXPO_METRIC_STATESET, MEXPO_METRIC_GAUGEHISTOGRAM},
};

bool invalid_counter_value(double value) { return std::isnan(value) || value < 0; }

Status check_counter_value(double value) {
    return invalid_counter_value(value) ? Status(msg::kInvalidCounterValue) : Status();
}

// A stateset sample's group: its labels but the state label, in name
// order and written as a label block writes them (the quotes keep
// `a="x,b=y"` apart from `a="x",b="y"`).
Status stateset_group(const label_set_t &labels, std::string_view state, std::string *scratch,
                      std::uint64_t *group) {
    auto describe = [&](auto &out) {
        label_set_each_sorted(labels, [&](const label_pair_t &pair) {
            if (std::string_view(pair.name, pair.name_len) != state) put_label_pair(out, ',', pair);
        });
    };
    scratch->clear();
    if (!append_described(scratch, describe)) return msg::kOomFamilies;
    *group = hash_bytes(scratch->data(), scratch->size());
    return {};
}

Status check_sample(Exposition &exposition, FamilyPlan *plan, const label_set_t *labels, double value,
                    std::int64_t timestamp_ms) {
    switch (plan->family_type) {
        case MEXPO_METRIC_COUNTER: return check_counter_value(value);
        case MEXPO_METRIC_INFO:
            // One group of samples with or without times: times are refused.
            if (value != 1 || timestamp_ms > 0) return msg::kSampleNotAllowed;
            return {};
        case MEXPO_METRIC_STATESET: {
            // Its samples' state label is read from their label sets: a
            // prepared series, whose labels are only text, takes none.
            if (labels == nullptr || (value != 0 && value != 1) || timestamp_ms > 0 ||
                !label_set_has(labels, plan->family_name))
                return msg::kSampleNotAllowed;
            plan->has_group = true;
            if (Status status = stateset_group(*labels, plan->family_name, &exposition.scratch_text, &plan->group);
                !status.ok())
                return status;
            return exposition.families.check_group(*plan);
        }
        default: return {};
    }
}

// Quantile values and the sum count like counters.
Status check_summary_values(const double *values, std::size_t count, double sum) {
    for (std::size_t i = 0; i < count; ++i) {
        if (values[i] < 0) return msg::kInvalidSummaryValue;
    }
    if (invalid_counter_value(sum)) return msg::kInvalidSummaryValue;
    return {};
}

// A histogram with a negative bucket has no _sum (nor _count); a gauge
// histogram has _gsum and _gcount always, its sum negative only with a
// negative bucket; sums are never NaN.
Status check_histogram_sum(const FamilyPlan &plan, HistogramData *h) {
    const bool gauge = plan.family_type == MEXPO_METRIC_GAUGEHISTOGRAM;
    const bool negative_bucket = h->bounds.count > 0 && h->bounds.value(0) < 0;
    h->sum_and_count = !(negative_bucket && !gauge);
    if (h->sum_and_count && (std::isnan(h->sum) || (h->sum < 0 && !negative_bucket)))
        return msg::kInvalidHistogramSum;
    return {};
}

// " # {labels} value[ timestamp]"
Status render_exemplar(const BufferStyle &style, const label_set_t &labels, const mexpo_exemplar_t &exemplar,
                       std::string *render) {
    // Its value and timestamp as a sample's of this buffer (OpenMetrics:
    // seconds).
    const text_lines::FormattedSampleNumbers numbers(style, exemplar.value, exemplar.timestamp_ms);
    auto describe = [&](auto &out) {
        out.text(" # ", 3);
        if (labels.pair_count == 0) out.byte('{');  // the pairs bring it
        put_label_pairs(out, labels);
        out.text("} ", 2);
        numbers.put(out);
    };
    return append_described(render, describe) ? Status() : Status(msg::kOomExemplar);
}

Status finish(mexpo_buffer_t *buffer) {
    return text_lines::append_described(buffer, [](auto &out) { out.text("# EOF\n", 6); });
}

constexpr FormatRefusals kOpenMetricsRefusals{check_sample, check_counter_value, check_summary_values,
                                             check_histogram_sum};

}  // namespace

const Format kOpenMetricsFormat{
    MEXPO_FORMAT_OPENMETRICS,
    MEXPO_CONTENT_TYPE_OPENMETRICS,
    &kOpenMetricsRules,
    {"unknown", "counter", "gauge", "histogram", "summary", "info", "stateset", "gaugehistogram"},
    &kOpenMetricsHelpEscapes,
    BoundSpelling::kShortest,
    true,  // timestamps in seconds
    true,  // _created lines
    true,  // UNIT lines
    &kOpenMetricsRefusals,
    &kTextWriters,
    render_exemplar,
    finish,
    nullptr,
};

}  // namespace mexpo
