// Sample lines:  name{labels} value[ timestamp]\n
#include <cmath>
#include <cstddef>
#include <string>
#include <string_view>

#include "labels/label_set.h"
#include "lines/line.h"
#include "lines/lines.h"
#include "lines/sample_line.h"
#include "protobuf/protobuf.h"

namespace mexpo {

namespace {

// A stateset sample's group: its labels but the state label, as written.
std::uint64_t stateset_group(const label_set_t &labels, std::string_view state,
                             std::string *scratch) {
    scratch->clear();
    for (std::size_t i = 0; i < labels.pair_count; ++i) {
        const label_pair_t &pair = labels.pairs[i];
        if (std::string_view(pair.name, pair.name_len) == state) continue;
        Measure measure;
        put_label_value(measure, pair);
        std::size_t at = scratch->size();
        scratch->append(pair.name, pair.name_len);
        scratch->push_back('=');
        scratch->resize(scratch->size() + measure.size());
        Write write(scratch->data() + at + pair.name_len + 1);
        put_label_value(write, pair);
        scratch->push_back(',');
    }
    return hash_bytes(scratch->data(), scratch->size());
}

// What OpenMetrics forbids in a sample of the family it goes to.
Status check_openmetrics_sample(const FamilyPlan &plan, const label_set_t &labels, double value,
                                std::int64_t timestamp_ms) {
    switch (plan.family_type) {
        case MEXPO_METRIC_COUNTER:
            if (std::isnan(value) || value < 0) return msg::kInvalidCounterValue;
            return {};
        case MEXPO_METRIC_INFO:
            // One group of samples with or without times: times are refused.
            if (value != 1 || timestamp_ms > 0) return msg::kSampleNotAllowed;
            return {};
        case MEXPO_METRIC_STATESET:
            if ((value != 0 && value != 1) || timestamp_ms > 0 ||
                !label_set_has(&labels, plan.family_name))
                return msg::kSampleNotAllowed;
            return {};
        default: return {};
    }
}

}  // namespace

Status emit_sample(mexpo_buffer_t *buffer, const char *name, const label_input_t &input,
                   double value, std::int64_t timestamp_ms) {
    std::size_t name_len;
    label_set_t labels;
    if (Status status = start_line(buffer, name, input, &name_len, &labels); !status.ok()) return status;
    const LineStyle style = style_of(buffer);
    // The numbers are formatted first, so the line is measured exactly.
    // The descriptions are inlined into both runs: a call per line costs
    // more than the line.
    if (style.exposition == nullptr) {
        const FormattedSampleNumbers numbers(SampleNumbers{value, timestamp_ms});
        return append_described(buffer, [&](auto &out) __attribute__((always_inline)) {
            put_sample_line(
                out,
                [&](auto &o) __attribute__((always_inline)) {
                    o.text(name, name_len);  // a line buffer keeps no series: no key, no suffix
                    put_labels(o, labels);
                },
                numbers);
        });
    }
    FamilyPlan plan;
    if (Status status = style.exposition->plan_sample(buffer->data, {name, name_len}, &plan);
        !status.ok())
        return status;
    if (style.words.openmetrics) {
        if (Status status = check_openmetrics_sample(plan, labels, value, timestamp_ms); !status.ok())
            return status;
        if (plan.family_type == MEXPO_METRIC_STATESET) {
            plan.has_group = true;
            plan.group = stateset_group(labels, plan.family_name, &style.exposition->scratch_text());
            if (Status status = style.exposition->check_group(plan); !status.ok()) return status;
        }
    }
    if (style.protobuf()) return pb::append_sample(buffer, plan, labels, value, timestamp_ms);
    const FormattedSampleNumbers numbers(SampleNumbers{value, timestamp_ms}, style);
    return append_planned(buffer, style.exposition, plan, [&](auto &out) __attribute__((always_inline)) {
        put_sample_line(
            out,
            [&](auto &o) __attribute__((always_inline)) {
                put_series_name(o, {name, name_len}, plan.sample_suffix, labels);
            },
            numbers);
    });
}

}  // namespace mexpo
