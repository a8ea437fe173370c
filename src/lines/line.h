// What every series shape shares: the checks a call starts with, the
// buffer's style (its format's table and its family stage), and the step
// that plans a call's family. Everything a format does its own way is
// asked of the format's table (formats/format.h).
#ifndef MEXPO_SRC_LINES_LINE_H
#define MEXPO_SRC_LINES_LINE_H

#include <cstddef>
#include <string_view>

#include "core/buffer.h"
#include "core/error.h"
#include "formats/format.h"
#include "labels/label_set.h"
#include "mexpo.h"
#include "text/names.h"

namespace mexpo {

// Whether the buffer takes more lines: an exposition buffer does until it
// is finished.
inline bool is_finished(const BufferStyle &style) {
    return style.exposition != nullptr && style.exposition->finished;
}

// The checks every line starts with: a buffer that takes lines, then a
// valid metric name, whose length goes to *name_len.
inline Status check_buffer_and_name(const mexpo_buffer_t *buffer, const char *name, Message invalid_name,
                                    std::size_t *name_len) {
    if (buffer == nullptr) return msg::kNullBuffer;
    if (is_finished(style_of(buffer))) return msg::kBufferFinished;
    if (!is_valid_metric_name(name, name_len)) return invalid_name;
    return {};
}

// The checks every labelled line starts with: those above, then the labels,
// read into *labels with the reader of their form.
inline Status start_line(const mexpo_buffer_t *buffer, const char *name, const label_input_t &input,
                         std::size_t *name_len, label_set_t *labels) {
    if (Status status = check_buffer_and_name(buffer, name, msg::kInvalidName, name_len); !status.ok())
        return status;
    return label_set_fill(input, labels);
}

// The checks a prepared series' call starts with.
inline Status check_buffer_and_series(const mexpo_buffer_t *buffer, const mexpo_series_t *series) {
    if (buffer == nullptr) return msg::kNullBuffer;
    if (series == nullptr) return msg::kNullSeries;
    if (is_finished(style_of(buffer))) return msg::kBufferFinished;
    return {};
}

// Whether `name` would leave the family of this type it names in the
// buffer without a name of its own (FamilyRules::names_no_family). A line
// buffer keeps no families: every valid name is a name there.
inline bool names_no_family(const BufferStyle &style, std::string_view name, mexpo_metric_type_t type) {
    return style.exposition != nullptr && style.format.rules->names_no_family(name, type);
}

// The plan of a series call (histogram, summary, counter with exemplar) of
// `name` and the type; in a line buffer, a plan that names the series
// itself and changes nothing.
inline Status plan_series(const mexpo_buffer_t *buffer, const BufferStyle &style, std::string_view name,
                          mexpo_metric_type_t type, FamilyPlan *plan) {
    if (style.exposition == nullptr) {
        plan->family_name = name;
        return {};
    }
    return style.exposition->families.plan_series(buffer->data, name, type, plan);
}

}  // namespace mexpo

#endif
