// Histogram and summary series: several lines written in one go. Their
// number texts are formatted while the lines are written, so the room
// reserved is an upper bound (the longest number text for each) and only
// the bytes written are committed.
//
//   name_bucket{labels,le="bound"} count    one per bound, then le="+Inf"
//   name{labels,quantile="rank"} value      one per rank
//   name_sum{labels} sum
//   name_count{labels} count
#include <cmath>
#include <cstdint>
#include <cstddef>
#include <string_view>

#include "labels/label_set.h"
#include "lines/line.h"
#include "lines/lines.h"
#include "lines/vocabulary.h"
#include "text/number_text.h"

namespace mexpo {

namespace {

// The name the series is written under, with the suffix of one of its lines.
struct SeriesName {
    const char *name;
    std::size_t length;

    template <typename Out>
    void put(Out &out, std::string_view suffix) const {
        out.text(name, length);
        out.text(suffix);
    }
};

// name<suffix>{labels,extra="<value>"} <value>\n, with both numbers
// formatted while written by the functions given.
template <typename Out, typename PutExtra, typename PutValue>
void put_line_with(Out &out, const SeriesName &series, std::string_view suffix,
                   const label_set_t &labels, std::string_view extra_name, PutExtra &&put_extra,
                   PutValue &&put_value) {
    series.put(out, suffix);
    put_labels_with(out, labels, extra_name, put_extra);
    out.byte(' ');
    put_value(out);
    out.byte('\n');
}

template <typename Out>
void put_sum_count(Out &out, const SeriesName &series, const label_set_t &labels, double sum,
                   std::uint64_t count) {
    series.put(out, "_sum");
    put_labels(out, labels);
    out.byte(' ');
    out.number([sum](char *at) { return format_sample_value(sum, at); });
    out.byte('\n');
    series.put(out, "_count");
    put_labels(out, labels);
    out.byte(' ');
    out.number([count](char *at) { return format_integer(count, at); });
    out.byte('\n');
}

// The series' own data; *lines receives its number of lines.
Status check_histogram(const mexpo_histogram_t *histogram, std::size_t *lines) {
    if (histogram == nullptr ||
        (histogram->bucket_count > 0 &&
         (histogram->upper_bounds == nullptr || histogram->cumulative_counts == nullptr)))
        return msg::kNullHistogram;
    const double *bounds = histogram->upper_bounds;
    for (std::size_t i = 0; i < histogram->bucket_count; ++i) {
        // !(a < b) also catches NaN; the +Inf bucket is always written
        // by the library, so no bound may be infinite.
        if (!std::isfinite(bounds[i]) || (i > 0 && !(bounds[i - 1] < bounds[i])))
            return msg::kInvalidBounds;
    }
    const std::uint64_t *counts = histogram->cumulative_counts;
    for (std::size_t i = 1; i < histogram->bucket_count; ++i) {
        if (counts[i] < counts[i - 1]) return msg::kCountsDecrease;
    }
    if (histogram->bucket_count > 0 && histogram->count < counts[histogram->bucket_count - 1])
        return msg::kCountsDecrease;
    *lines = histogram->bucket_count + 3;
    return {};
}

Status check_summary(const mexpo_summary_t *summary, std::size_t *lines) {
    if (summary == nullptr ||
        (summary->quantile_count > 0 && (summary->quantiles == nullptr || summary->values == nullptr)))
        return msg::kNullSummary;
    const double *ranks = summary->quantiles;
    for (std::size_t i = 0; i < summary->quantile_count; ++i) {
        // Written so that NaN fails every comparison.
        if (!(ranks[i] >= 0.0 && ranks[i] <= 1.0) || (i > 0 && !(ranks[i - 1] < ranks[i])))
            return msg::kInvalidQuantiles;
    }
    *lines = summary->quantile_count + 2;
    return {};
}

// A series repeats its name and labels on every line. A line count whose
// room could not even be expressed is refused as no heap could provide it,
// before the series is measured: each line holds at most the name with
// its longest suffix, the labels with one pair more, and two numbers.
Status check_series_size(std::size_t lines, std::size_t name_len, const label_set_t &labels) {
    std::size_t per_line = name_len + labels.pairs_len + 32 + 2 * kMaxNumberTextLen;
    std::size_t total;
    if (__builtin_mul_overflow(lines, per_line, &total) || total > SIZE_MAX / 2)
        return msg::kExpandBuffer;
    return {};
}

// The checks every series starts with: buffer, name, then the labels, none
// of which may take the name the library writes itself, then the series'
// own data (check_data gives its Status and line count), then its size.
struct SeriesStart {
    SeriesName series;
    label_set_t labels;
};

template <typename CheckData>
Status start_series(mexpo_buffer_t *buffer, const char *name, const label_input_t &input,
                    std::string_view reserved, Message reserved_message, CheckData &&check_data,
                    SeriesStart *start) {
    start->series.name = name;
    if (Status status = check_buffer_and_name(buffer, name, msg::kInvalidName, &start->series.length);
        !status.ok())
        return status;
    if (Status status = label_set_fill(input, &start->labels); !status.ok()) return status;
    if (label_set_has(&start->labels, reserved)) return reserved_message;
    std::size_t lines = 0;
    if (Status status = check_data(&lines); !status.ok()) return status;
    return check_series_size(lines, start->series.length, start->labels);
}

}  // namespace

Status emit_histogram(mexpo_buffer_t *buffer, const char *name, const label_input_t &input,
                      const mexpo_histogram_t *histogram) {
    SeriesStart start;
    auto check_data = [histogram](std::size_t *lines) { return check_histogram(histogram, lines); };
    if (Status status = start_series(buffer, name, input, "le", msg::kReservedLe, check_data, &start);
        !status.ok())
        return status;
    return append_described(buffer, [&, &series = start.series, &labels = start.labels](auto &out) {
        for (std::size_t i = 0; i < histogram->bucket_count; ++i) {
            double bound = histogram->upper_bounds[i];
            std::uint64_t count = histogram->cumulative_counts[i];
            put_line_with(
                out, series, "_bucket", labels, "le",
                [bound](auto &o) { o.number([bound](char *at) { return format_bound_text(bound, at); }); },
                [count](auto &o) { o.number([count](char *at) { return format_integer(count, at); }); });
        }
        std::uint64_t count = histogram->count;
        put_line_with(
            out, series, "_bucket", labels, "le", [](auto &o) { o.text("+Inf", 4); },
            [count](auto &o) { o.number([count](char *at) { return format_integer(count, at); }); });
        put_sum_count(out, series, labels, histogram->sum, histogram->count);
    });
}

Status emit_summary(mexpo_buffer_t *buffer, const char *name, const label_input_t &input,
                    const mexpo_summary_t *summary) {
    SeriesStart start;
    auto check_data = [summary](std::size_t *lines) { return check_summary(summary, lines); };
    if (Status status = start_series(buffer, name, input, "quantile", msg::kReservedQuantile,
                                     check_data, &start);
        !status.ok())
        return status;
    return append_described(buffer, [&, &series = start.series, &labels = start.labels](auto &out) {
        for (std::size_t i = 0; i < summary->quantile_count; ++i) {
            double rank = summary->quantiles[i];
            double value = summary->values[i];
            put_line_with(
                out, series, "", labels, "quantile",
                [rank](auto &o) { o.number([rank](char *at) { return format_bound_text(rank, at); }); },
                [value](auto &o) { o.number([value](char *at) { return format_sample_value(value, at); }); });
        }
        put_sum_count(out, series, labels, summary->sum, summary->count);
    });
}

}  // namespace mexpo
