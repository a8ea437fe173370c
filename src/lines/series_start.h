// The checks every series call (histogram, summary, native histogram)
// starts with, in the order their messages are documented: the buffer, the
// name and the labels (or the prepared series), none of the labels taking
// the name the library writes itself, then the series' own data
// (check_data(style) gives its Status), then its family.
#ifndef MEXPO_SRC_LINES_SERIES_START_H
#define MEXPO_SRC_LINES_SERIES_START_H

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/error.h"
#include "formats/format.h"
#include "labels/label_set.h"
#include "labels/prepared_series.h"
#include "lines/line.h"
#include "mexpo.h"

namespace mexpo {

struct SeriesStart {
    SeriesLabels labels;
    FamilyPlan plan;  // plan.family_name: the family's name once planned

    // Made member by member: cleared as one 88-byte block, GCC uses a
    // string store, whose first reads back then wait for it to land.
    SeriesStart() {}

    std::size_t pairs_len() const {
        return labels.prepared != nullptr ? series_pairs(labels.prepared).size() : labels.set->pairs_len;
    }
};

// The label the series writes itself (le, quantile) and its message.
struct ReservedLabel {
    std::string_view name;
    Message message;
    bool mexpo_series_t::*prepared_flag;
};
inline constexpr ReservedLabel kLe{"le", msg::kReservedLe, &mexpo_series_t::has_le};
inline constexpr ReservedLabel kQuantile{"quantile", msg::kReservedQuantile, &mexpo_series_t::has_quantile};

// Where a series call's name and labels come from: the caller, or a
// prepared series.
struct SeriesSource {
    const char *name = nullptr;
    const label_input_t *input = nullptr;
    const mexpo_series_t *series = nullptr;
    bool prepared = false;
};
inline SeriesSource from_caller(const char *name, const label_input_t &input) {
    return {name, &input, nullptr, false};
}
inline SeriesSource from_prepared(const mexpo_series_t *series) { return {nullptr, nullptr, series, true}; }

// The start's checks, up to the family's plan; the caller's labels are
// read into *set.
template <typename CheckData>
Status start_series(mexpo_buffer_t *buffer, const SeriesSource &source, const ReservedLabel &reserved,
                    mexpo_metric_type_t type, CheckData &&check_data, label_set_t *set, SeriesStart *start) {
    std::string_view name;
    if (!source.prepared) {
        std::size_t name_len;
        if (Status status = start_line(buffer, source.name, *source.input, &name_len, set); !status.ok())
            return status;
        if (label_set_has(set, reserved.name)) return reserved.message;
        start->labels = {set, nullptr};
        name = {source.name, name_len};
    } else {
        if (Status status = check_buffer_and_series(buffer, source.series); !status.ok()) return status;
        if (source.series->*reserved.prepared_flag) return reserved.message;
        start->labels = {nullptr, source.series};
        name = series_name(source.series);
    }
    const BufferStyle style = style_of(buffer);
    if (Status status = check_data(style); !status.ok()) return status;
    return plan_series(buffer, style, name, type, &start->plan);
}

// Starts the series, then hands it to write(start). A prepared series'
// call makes no label set (it is large, and has nothing to hold).
template <typename CheckData, typename WriteSeries>
Status run_series(mexpo_buffer_t *buffer, const SeriesSource &source, const ReservedLabel &reserved,
                  mexpo_metric_type_t type, CheckData &&check_data, WriteSeries &&write) {
    SeriesStart start;
    if (source.prepared) {
        if (Status status = start_series(buffer, source, reserved, type, check_data, nullptr, &start); !status.ok())
            return status;
        return write(start);
    }
    label_set_t set;
    if (Status status = start_series(buffer, source, reserved, type, check_data, &set, &start); !status.ok())
        return status;
    return write(start);
}

// A series repeats its name and labels on every line. A line count whose
// room could not even be expressed is refused as no heap could provide it,
// before the series is measured: each line holds at most the name with
// its longest suffix, the labels with one pair more, and two numbers, and
// exemplars come on top.
Status check_series_size(std::size_t lines, const SeriesStart &start, std::size_t extra);

// Bounds given as doubles (a histogram's or a summary's): each finite (a
// histogram's) or in [0, 1] (a summary's ranks), each above the one
// before, and, with a spelling, no two neighbours spelled alike in it.
bool bounds_in_order(const double *values, std::size_t count, bool ranks, const BoundSpelling *spelling);

// histogram.cc: the checks of a histogram's data over prepared bounds,
// whose order was checked when they were made (whether this format spells
// them apart is left), and the classic histogram of a series started by
// another call (a native histogram's classic form) once they are made.
Status check_prepared_histogram(const mexpo_bounds_t *bounds, const mexpo_histogram_t *histogram,
                                const BufferStyle &style);
Status write_classic_histogram(mexpo_buffer_t *buffer, SeriesStart &start, HistogramData data);

}  // namespace mexpo

#endif
