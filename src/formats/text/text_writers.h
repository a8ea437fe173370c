// The writers of the text formats, shared by the text format's table and
// OpenMetrics': each writes in the words and number forms of the buffer's
// Format (see formats/format.h for what each takes).
#ifndef MEXPO_SRC_FORMATS_TEXT_TEXT_WRITERS_H
#define MEXPO_SRC_FORMATS_TEXT_TEXT_WRITERS_H

#include "formats/format.h"

namespace mexpo::text_writers {

Status metadata(mexpo_buffer_t *buffer, const FamilyPlan &plan, std::string_view text);
Status sample(mexpo_buffer_t *buffer, const FamilyPlan &plan, std::string_view name, const SeriesLabels &labels,
              double value, std::int64_t timestamp_ms);
Status counter(mexpo_buffer_t *buffer, const FamilyPlan &plan, const SeriesLabels &labels, double value,
               std::int64_t created_ms, std::string_view exemplar);
Status histogram(mexpo_buffer_t *buffer, const FamilyPlan &plan, const SeriesLabels &labels,
                 const HistogramData &histogram);
Status summary(mexpo_buffer_t *buffer, const FamilyPlan &plan, const SeriesLabels &labels,
               const SummaryData &summary);

}  // namespace mexpo::text_writers

#endif
