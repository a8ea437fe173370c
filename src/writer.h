// The exposition writer: each function checks everything first, measures its
// whole line, reserves that room once and writes the line in one go, so a
// refused or failed call leaves the buffer exactly as it was.
#ifndef MEXPO_SRC_WRITER_H
#define MEXPO_SRC_WRITER_H

#include <cstdint>

#include "labels.h"
#include "mexpo.h"

namespace mexpo {

int emit_sample(mexpo_buffer_t *buffer, const char *name, const label_input_t &labels,
                double value, std::int64_t timestamp_ms);
int emit_help(mexpo_buffer_t *buffer, const char *name, const char *help);
int emit_type(mexpo_buffer_t *buffer, const char *name, mexpo_metric_type_t metric_type);
// HELP (unless help is NULL or empty), TYPE with the given type, one sample.
int emit_metric(mexpo_buffer_t *buffer, const char *name, const char *help,
                const label_input_t &labels, double value, mexpo_metric_type_t metric_type);
// One whole histogram or summary series: every line, or nothing.
int emit_histogram(mexpo_buffer_t *buffer, const char *name, const label_input_t &labels,
                   const mexpo_histogram_t *histogram);
int emit_summary(mexpo_buffer_t *buffer, const char *name, const label_input_t &labels,
                 const mexpo_summary_t *summary);
int escape_label_value(const char *src, char *dest, std::size_t dest_size);

}  // namespace mexpo

#endif
