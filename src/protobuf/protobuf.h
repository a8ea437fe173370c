// What the line writers call in a protobuf buffer, once a call's checks
// and its family plan are done: each writes the call's MetricFamily header
// and Metric, or changes the open family's header, all or nothing (see
// protobuf/append.h).
#ifndef MEXPO_SRC_PROTOBUF_PROTOBUF_H
#define MEXPO_SRC_PROTOBUF_PROTOBUF_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "families/exposition.h"
#include "labels/label_set.h"
#include "mexpo.h"

namespace mexpo::pb {

// HELP (help given) or TYPE (help NULL).
Status append_metadata(mexpo_buffer_t *buffer, const FamilyPlan &plan, const char *help,
                       std::size_t help_len);

// One sample: a Metric with the value in the field of the family's type
// (counter, gauge or untyped).
Status append_sample(mexpo_buffer_t *buffer, FamilyPlan &plan, const label_set_t &labels,
                     double value, std::int64_t timestamp_ms);

// The same for a prepared series, its labels read from the label block of
// its text ({name="value",...}, escaped as sample lines have it; "" for none).
Status append_series_sample(mexpo_buffer_t *buffer, FamilyPlan &plan, std::string_view label_block,
                            double value, std::int64_t timestamp_ms);

// Exemplars rendered before a series is written: one Exemplar message after
// its length, appended to *render.
Status render_exemplar(const label_set_t &labels, const mexpo_exemplar_t &exemplar,
                       std::string *render);

// A counter with its exemplar (rendered as above; "" for none).
Status append_counter(mexpo_buffer_t *buffer, FamilyPlan &plan, const label_set_t &labels,
                      double value, std::string_view exemplar);

// A classic histogram: the buckets with their bounds, the +Inf bucket, sum
// and count; exemplar_of(i) gives bucket i's rendered exemplar ("" for
// none), i = bucket_count for +Inf.
struct BucketExemplars {
    const std::string *render = nullptr;  // null: no exemplars
    const std::size_t *ends = nullptr;    // where each bucket's exemplar ends in render
    std::string_view of(std::size_t i) const {
        if (render == nullptr) return {};
        std::size_t from = i == 0 ? 0 : ends[i - 1];
        return std::string_view(render->data() + from, ends[i] - from);
    }
};
Status append_histogram(mexpo_buffer_t *buffer, FamilyPlan &plan, const label_set_t &labels,
                        const mexpo_histogram_t &histogram, const BucketExemplars &exemplars);

Status append_summary(mexpo_buffer_t *buffer, FamilyPlan &plan, const label_set_t &labels,
                      const mexpo_summary_t &summary);

// A native histogram, checked before: schema, zero bucket, spans and deltas.
Status append_native_histogram(mexpo_buffer_t *buffer, FamilyPlan &plan, const label_set_t &labels,
                               const mexpo_native_histogram_t &histogram);

}  // namespace mexpo::pb

#endif
