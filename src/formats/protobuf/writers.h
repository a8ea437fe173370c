// The protobuf format's writers (see formats/format.h for what each takes).
#ifndef MEXPO_SRC_FORMATS_PROTOBUF_WRITERS_H
#define MEXPO_SRC_FORMATS_PROTOBUF_WRITERS_H

#include <string>
#include <string_view>

#include "formats/format.h"

namespace mexpo::pb {

// family.cc: HELP or TYPE, which write or change the open family's header.
Status append_metadata(mexpo_buffer_t *buffer, const FamilyPlan &plan, std::string_view text);

// metrics.cc: one Metric each.
Status append_sample(mexpo_buffer_t *buffer, const FamilyPlan &plan, std::string_view name,
                     const SeriesLabels &labels, double value, std::int64_t timestamp_ms);
Status append_counter(mexpo_buffer_t *buffer, const FamilyPlan &plan, const SeriesLabels &labels, double value,
                      std::int64_t created_ms, std::string_view exemplar);
Status append_histogram(mexpo_buffer_t *buffer, const FamilyPlan &plan, const SeriesLabels &labels,
                        const HistogramData &histogram);
Status append_summary(mexpo_buffer_t *buffer, const FamilyPlan &plan, const SeriesLabels &labels,
                      const SummaryData &summary);
Status append_native_histogram(mexpo_buffer_t *buffer, const FamilyPlan &plan, const SeriesLabels &labels,
                               const mexpo_native_histogram_t &histogram);
// One Exemplar message after its length, appended to *render.
Status render_exemplar(const BufferStyle &style, const label_set_t &labels, const mexpo_exemplar_t &exemplar,
                       std::string *render);

}  // namespace mexpo::pb

#endif
