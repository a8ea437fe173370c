// The checks every series call (histogram, summary, native histogram)
// starts with, in the order their messages are documented.
#ifndef MEXPO_SRC_LINES_SERIES_START_H
#define MEXPO_SRC_LINES_SERIES_START_H

#include <cstddef>
#include <string_view>

#include "core/error.h"
#include "families/exposition.h"
#include "labels/label_set.h"
#include "lines/line.h"
#include "mexpo.h"

namespace mexpo {

// The checks every series starts with: buffer, name, then the labels, none
// of which may take the name the library writes itself, then the series'
// own data (check_data(style, &lines) gives its Status and line count),
// then its family.
struct SeriesStart {
    std::string_view name;
    label_set_t labels;
    FamilyPlan plan;
    std::size_t lines = 0;
};

template <typename CheckData>
Status start_series(mexpo_buffer_t *buffer, const char *name, const label_input_t &input,
                    std::string_view reserved, Message reserved_message, mexpo_metric_type_t type,
                    CheckData &&check_data, SeriesStart *start) {
    std::size_t name_len;
    if (Status status = start_line(buffer, name, input, &name_len, &start->labels); !status.ok())
        return status;
    start->name = {name, name_len};
    if (label_set_has(&start->labels, reserved)) return reserved_message;
    if (Status status = check_data(style_of(buffer), &start->lines); !status.ok()) return status;
    Exposition *exposition = buffer_state(buffer)->exposition;
    if (exposition != nullptr) {
        if (Status status = exposition->plan_series(buffer->data, start->name, type, &start->plan);
            !status.ok())
            return status;
        start->name = start->plan.family_name;
    }
    return {};
}

// histogram_summary.cc: a classic histogram for a series started by another
// call (a native histogram's classic form): its data's checks, then its
// lines, as mexpo_emit_histogram_labels writes them.
Status emit_started_histogram(mexpo_buffer_t *buffer, SeriesStart &start, const mexpo_histogram_t &histogram);

}  // namespace mexpo

#endif
