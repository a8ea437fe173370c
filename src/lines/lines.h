// The line writers: one function per kind of line or series. Each checks
// everything first, then appends the whole line (or series) in one go, so
// a refused or failed call leaves the buffer exactly as it was.
#ifndef MEXPO_SRC_LINES_LINES_H
#define MEXPO_SRC_LINES_LINES_H

#include <cstdint>

#include "core/error.h"
#include "labels/label_set.h"
#include "mexpo.h"

namespace mexpo {

// sample.cc
Status emit_sample(mexpo_buffer_t *buffer, const char *name, const label_input_t &labels,
                   double value, std::int64_t timestamp_ms);
// metadata.cc
Status emit_help(mexpo_buffer_t *buffer, const char *name, const char *help);
// The same, told the type of the family whose TYPE line follows.
Status emit_help_for(mexpo_buffer_t *buffer, const char *name, const char *help,
                     mexpo_metric_type_t type);
Status emit_type(mexpo_buffer_t *buffer, const char *name, mexpo_metric_type_t metric_type);
Status emit_unit(mexpo_buffer_t *buffer, const char *name, const char *unit);
// The end of an exposition (OpenMetrics: # EOF); nothing for a line buffer.
Status finish_exposition(mexpo_buffer_t *buffer);
// HELP (unless help is NULL or empty), TYPE with the given type, one sample;
// a failing later step keeps the whole lines of the earlier ones.
Status emit_metric(mexpo_buffer_t *buffer, const char *name, const char *help,
                   const label_input_t &labels, double value, mexpo_metric_type_t metric_type);
// histogram_summary.cc: one whole histogram or summary series, every line or nothing.
Status emit_histogram(mexpo_buffer_t *buffer, const char *name, const label_input_t &labels,
                      const mexpo_histogram_t *histogram);
Status emit_summary(mexpo_buffer_t *buffer, const char *name, const label_input_t &labels,
                    const mexpo_summary_t *summary);
// A histogram with a created time and bucket exemplars (NULL: none).
Status emit_histogram_series(mexpo_buffer_t *buffer, const char *name, const label_input_t &labels,
                             const mexpo_histogram_t *histogram, std::int64_t created_ms,
                             const mexpo_exemplar_t *const *exemplars);
// native_histogram.cc: one native histogram series (a classic one outside
// protobuf buffers).
Status emit_native_histogram(mexpo_buffer_t *buffer, const char *name, const label_input_t &labels,
                             const mexpo_native_histogram_t *histogram);
// exemplar.cc: one counter series with an exemplar (NULL: none) and a
// created time.
Status emit_counter_exemplar(mexpo_buffer_t *buffer, const char *name, const label_input_t &labels,
                             double value, std::int64_t created_ms,
                             const mexpo_exemplar_t *exemplar);

}  // namespace mexpo

#endif
