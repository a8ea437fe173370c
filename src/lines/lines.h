// The series shapes: one function per kind of line or series, for labels
// given by the caller and for prepared series. Each checks everything
// first, in the order its messages are documented, then has the buffer's
// format append the whole line (or series) in one go, so a refused or
// failed call leaves the buffer exactly as it was.
#ifndef MEXPO_SRC_LINES_LINES_H
#define MEXPO_SRC_LINES_LINES_H

#include <cstdint>

#include "core/error.h"
#include "labels/label_set.h"
#include "mexpo.h"

namespace mexpo {

// sample.cc
Status emit_sample(mexpo_buffer_t *buffer, const char *name, const label_input_t &labels, double value,
                   std::int64_t timestamp_ms);
Status emit_series(mexpo_buffer_t *buffer, const mexpo_series_t *series, double value,
                   std::int64_t timestamp_ms);

// metadata.cc
Status emit_help(mexpo_buffer_t *buffer, const char *name, const char *help);
Status emit_type(mexpo_buffer_t *buffer, const char *name, mexpo_metric_type_t metric_type);
Status emit_unit(mexpo_buffer_t *buffer, const char *name, const char *unit);
// HELP (unless help is NULL or empty), TYPE with the given type, one
// sample. In a line buffer a failing later step keeps the whole lines of
// the earlier ones; an exposition buffer takes all three or none.
Status emit_metric(mexpo_buffer_t *buffer, const char *name, const char *help, const label_input_t &labels,
                   double value, mexpo_metric_type_t metric_type);
// The end of an exposition (OpenMetrics: # EOF); nothing for a line buffer.
Status finish_exposition(mexpo_buffer_t *buffer);

// counter.cc: a counter with a created time and an exemplar (NULL: none).
Status emit_counter_exemplar(mexpo_buffer_t *buffer, const char *name, const label_input_t &labels,
                             double value, std::int64_t created_ms, const mexpo_exemplar_t *exemplar);
Status emit_series_counter(mexpo_buffer_t *buffer, const mexpo_series_t *series, double value,
                           std::int64_t created_ms, const mexpo_exemplar_t *exemplar);

// histogram.cc: a histogram with a created time and bucket exemplars
// (NULL: none).
Status emit_histogram(mexpo_buffer_t *buffer, const char *name, const label_input_t &labels,
                      const mexpo_histogram_t *histogram, std::int64_t created_ms,
                      const mexpo_exemplar_t *const *exemplars);
Status emit_series_histogram(mexpo_buffer_t *buffer, const mexpo_series_t *series, const mexpo_bounds_t *bounds,
                             const mexpo_histogram_t *histogram, std::int64_t created_ms,
                             const mexpo_exemplar_t *const *exemplars);

// summary.cc
Status emit_summary(mexpo_buffer_t *buffer, const char *name, const label_input_t &labels,
                    const mexpo_summary_t *summary);
Status emit_series_summary(mexpo_buffer_t *buffer, const mexpo_series_t *series, const mexpo_bounds_t *ranks,
                           const mexpo_summary_t *summary);

// native_histogram.cc: one native histogram series (its classic form in
// formats without native histograms), with a classic one of the same
// observations beside it when given (prepared series only).
Status emit_native_histogram(mexpo_buffer_t *buffer, const char *name, const label_input_t &labels,
                             const mexpo_native_histogram_t *histogram);
Status emit_series_native_histogram(mexpo_buffer_t *buffer, const mexpo_series_t *series,
                                    const mexpo_native_histogram_t *histogram,
                                    const mexpo_bounds_t *classic_bounds, const mexpo_histogram_t *classic);

// prepared.cc: prepared series and bounds, made with the checks of the
// calls that take labels and bounds; NULL with *failure set.
mexpo_series_t *series_create(const char *name, const label_input_t &labels, Status *failure);
void series_free(mexpo_series_t *series);
mexpo_bounds_t *bounds_create(const double *values, std::size_t count, bool quantiles, Status *failure);

}  // namespace mexpo

#endif
