// Histogram and summary series: several lines written in one go. Their
// number texts are formatted while the lines are written, so the room
// reserved is an upper bound (the longest number text for each) and only
// the bytes written are committed.
//
//   name_bucket{labels,le="bound"} count    one per bound, then le="+Inf"
//   name{labels,quantile="rank"} value      one per rank
//   name_sum{labels} sum
//   name_count{labels} count
//   name_created{labels} seconds            OpenMetrics, when given
#include <cmath>
#include <cstring>
#include <new>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "labels/label_set.h"
#include "lines/exemplar.h"
#include "lines/line.h"
#include "lines/series_start.h"
#include "lines/lines.h"
#include "lines/vocabulary.h"
#include "protobuf/protobuf.h"
#include "text/number_text.h"

namespace mexpo {

namespace {

// name<suffix>{labels,extra="<value>"} <value>\n, with both numbers
// formatted while written by the functions given.
template <typename Out, typename PutExtra, typename PutValue>
void put_line_with(Out &out, std::string_view name, std::string_view suffix,
                   const label_set_t &labels, std::string_view extra_name, PutExtra &&put_extra,
                   PutValue &&put_value) {
    out.key_begin();
    out.text(name);
    out.text(suffix);
    put_labels_with(out, labels, extra_name, put_extra);
    out.key_end();
    out.byte(' ');
    put_value(out);
}

// name<suffix>{labels} <number>\n
template <typename Out, typename Format>
void put_number_line(Out &out, std::string_view name, std::string_view suffix,
                     const label_set_t &labels, Format &&format) {
    put_series_name(out, name, suffix, labels);
    out.byte(' ');
    out.number(format);
    out.byte('\n');
}

// Two neighbouring bounds or ranks, a below b, that one format writes with
// the same text would make two series one. The texts differ whenever b - a
// is above the step of the coarsest text (14 digits: at most 1e-13 of the
// larger magnitude), so only close neighbours are formatted and compared.
bool same_text(double a, double b, std::size_t (*text)(double, char *)) {
    double scale = std::fmax(std::fabs(a), std::fabs(b));
    if (b - a > scale * 1e-13) return false;
    char ta[kMaxNumberTextLen], tb[kMaxNumberTextLen];
    std::size_t la = text(a, ta), lb = text(b, tb);
    return la == lb && std::memcmp(ta, tb, la) == 0;
}

// The series' own data; *lines receives its number of lines.
Status check_histogram(const mexpo_histogram_t *histogram, const LineStyle &style,
                       std::size_t *lines) {
    if (histogram == nullptr ||
        (histogram->bucket_count > 0 &&
         (histogram->upper_bounds == nullptr || histogram->cumulative_counts == nullptr)))
        return msg::kNullHistogram;
    const double *bounds = histogram->upper_bounds;
    for (std::size_t i = 0; i < histogram->bucket_count; ++i) {
        // !(a < b) also catches NaN; the +Inf bucket is always written
        // by the library, so no bound may be infinite.
        if (!std::isfinite(bounds[i]) ||
            (i > 0 && (!(bounds[i - 1] < bounds[i]) ||
                       same_text(bounds[i - 1], bounds[i], style.words.bound_text))))
            return msg::kInvalidBounds;
    }
    const std::uint64_t *counts = histogram->cumulative_counts;
    for (std::size_t i = 1; i < histogram->bucket_count; ++i) {
        if (counts[i] < counts[i - 1]) return msg::kCountsDecrease;
    }
    if (histogram->bucket_count > 0 && histogram->count < counts[histogram->bucket_count - 1])
        return msg::kCountsDecrease;
    *lines = histogram->bucket_count + 4;
    return {};
}

Status check_summary(const mexpo_summary_t *summary, const LineStyle &style, std::size_t *lines) {
    if (summary == nullptr ||
        (summary->quantile_count > 0 && (summary->quantiles == nullptr || summary->values == nullptr)))
        return msg::kNullSummary;
    const double *ranks = summary->quantiles;
    for (std::size_t i = 0; i < summary->quantile_count; ++i) {
        // Written so that NaN fails every comparison.
        if (!(ranks[i] >= 0.0 && ranks[i] <= 1.0) ||
            (i > 0 && (!(ranks[i - 1] < ranks[i]) ||
                       same_text(ranks[i - 1], ranks[i], style.words.bound_text))))
            return msg::kInvalidQuantiles;
    }
    if (style.words.openmetrics) {
        // Quantile values and the sum count like counters there.
        for (std::size_t i = 0; i < summary->quantile_count; ++i) {
            if (summary->values[i] < 0) return msg::kInvalidSummaryValue;
        }
        if (std::isnan(summary->sum) || summary->sum < 0) return msg::kInvalidSummaryValue;
    }
    *lines = summary->quantile_count + 2;
    return {};
}

// A series repeats its name and labels on every line. A line count whose
// room could not even be expressed is refused as no heap could provide it,
// before the series is measured: each line holds at most the name with
// its longest suffix, the labels with one pair more, and two numbers, and
// exemplars come on top.
Status check_series_size(std::size_t lines, std::size_t name_len, const label_set_t &labels,
                         std::size_t extra) {
    std::size_t per_line = name_len + labels.pairs_len + 48 + 3 * kMaxNumberTextLen;
    std::size_t total;
    if (__builtin_mul_overflow(lines, per_line, &total) ||
        __builtin_add_overflow(total, extra, &total) || total > SIZE_MAX / 2)
        return msg::kExpandBuffer;
    return {};
}

}  // namespace

namespace {

// A histogram series whose start is done (checks, family plan, line count).
Status write_histogram_series(mexpo_buffer_t *buffer, SeriesStart &start,
                              const mexpo_histogram_t *histogram, std::int64_t created_ms,
                              const mexpo_exemplar_t *const *exemplars) {
    const LineStyle style = style_of(buffer);

    const bool openmetrics = style.words.openmetrics;
    const bool gauge = start.plan.family_type == MEXPO_METRIC_GAUGEHISTOGRAM && openmetrics;
    // OpenMetrics: a histogram with a negative bucket has no _sum (nor
    // _count); a gauge histogram has _gsum and _gcount always, its sum
    // negative only with a negative bucket; sums are never NaN.
    bool negative_bucket = histogram->bucket_count > 0 && histogram->upper_bounds[0] < 0;
    bool sum_and_count = !(openmetrics && negative_bucket && !gauge);
    if (openmetrics && sum_and_count &&
        (std::isnan(histogram->sum) || (histogram->sum < 0 && !negative_bucket)))
        return msg::kInvalidHistogramSum;

    // Exemplars are checked in every format and written in OpenMetrics and
    // protobuf, rendered one after the other into the family stage's
    // scratch text.
    std::string *render = nullptr;
    std::vector<std::size_t> *ends = nullptr;  // where each bucket's exemplar ends in render
    if ((openmetrics || style.protobuf()) && exemplars != nullptr) {
        render = &style.exposition->scratch_text();
        ends = &style.exposition->scratch_marks();
        render->clear();
        ends->clear();
        try {
            ends->reserve(histogram->bucket_count + 1);
        } catch (const std::bad_alloc &) {
            return msg::kOomExemplar;
        }
    }
    if (exemplars != nullptr) {
        for (std::size_t i = 0; i <= histogram->bucket_count; ++i) {
            double bound = i < histogram->bucket_count ? histogram->upper_bounds[i] : HUGE_VAL;
            if (exemplars[i] != nullptr) {
                if (Status status = check_exemplar(*exemplars[i], bound, style, render); !status.ok())
                    return status;
            }
            if (ends != nullptr) ends->push_back(render->size());
        }
    }
    std::size_t exemplar_bytes = render != nullptr ? render->size() : 0;
    if (Status status = check_series_size(start.lines, start.name.size(), start.labels, exemplar_bytes);
        !status.ok())
        return status;
    if (style.protobuf())
        return pb::append_histogram(buffer, start.plan, start.labels, *histogram,
                                    {render, ends != nullptr ? ends->data() : nullptr});

    char created_text[kMaxNumberTextLen];
    // A gauge histogram has no created time.
    std::size_t created_len =
        openmetrics && !gauge && created_ms > 0 ? format_seconds(created_ms, created_text) : 0;
    const std::string_view series = start.name;
    const label_set_t &labels = start.labels;
    const FamilyPlan &plan = start.plan;
    auto bound_text = style.words.bound_text;
    auto exemplar_of = [&](std::size_t i) -> std::string_view {
        if (ends == nullptr) return {};
        std::size_t from = i == 0 ? 0 : (*ends)[i - 1];
        return std::string_view(render->data() + from, (*ends)[i] - from);
    };
    return append_planned(buffer, style.exposition, plan, [&](auto &out) {
        if (plan.writes_type_line)
            put_type_line(out, series, style.words.type_word(MEXPO_METRIC_HISTOGRAM));
        for (std::size_t i = 0; i < histogram->bucket_count; ++i) {
            double bound = histogram->upper_bounds[i];
            std::uint64_t count = histogram->cumulative_counts[i];
            put_line_with(
                out, series, "_bucket", labels, "le",
                [bound, bound_text](auto &o) { o.number([bound, bound_text](char *at) { return bound_text(bound, at); }); },
                [count](auto &o) { o.number([count](char *at) { return format_integer(count, at); }); });
            out.text(exemplar_of(i));
            out.byte('\n');
        }
        std::uint64_t count = histogram->count;
        put_line_with(
            out, series, "_bucket", labels, "le", [](auto &o) { o.text("+Inf", 4); },
            [count](auto &o) { o.number([count](char *at) { return format_integer(count, at); }); });
        out.text(exemplar_of(histogram->bucket_count));
        out.byte('\n');
        if (sum_and_count) {
            double sum = histogram->sum;
            put_number_line(out, series, gauge ? "_gsum" : "_sum", labels,
                            [sum, &style](char *at) { return style.value_text(sum, at); });
            put_number_line(out, series, gauge ? "_gcount" : "_count", labels,
                            [count](char *at) { return format_integer(count, at); });
        }
        if (created_len != 0) put_created_line(out, series, labels, created_text, created_len);
    });
}

}  // namespace

Status emit_histogram_series(mexpo_buffer_t *buffer, const char *name, const label_input_t &input,
                             const mexpo_histogram_t *histogram, std::int64_t created_ms,
                             const mexpo_exemplar_t *const *exemplars) {
    SeriesStart start;
    if (Status status = start_series(buffer, name, input, "le", msg::kReservedLe, MEXPO_METRIC_HISTOGRAM,
                                     [histogram](const LineStyle &style, std::size_t *lines) {
                                         return check_histogram(histogram, style, lines);
                                     },
                                     &start);
        !status.ok())
        return status;
    return write_histogram_series(buffer, start, histogram, created_ms, exemplars);
}

Status emit_started_histogram(mexpo_buffer_t *buffer, SeriesStart &start, const mexpo_histogram_t &histogram) {
    if (Status status = check_histogram(&histogram, style_of(buffer), &start.lines); !status.ok())
        return status;
    return write_histogram_series(buffer, start, &histogram, 0, nullptr);
}

Status emit_histogram(mexpo_buffer_t *buffer, const char *name, const label_input_t &input,
                      const mexpo_histogram_t *histogram) {
    return emit_histogram_series(buffer, name, input, histogram, 0, nullptr);
}

Status emit_summary(mexpo_buffer_t *buffer, const char *name, const label_input_t &input,
                    const mexpo_summary_t *summary) {
    SeriesStart start;
    if (Status status = start_series(buffer, name, input, "quantile", msg::kReservedQuantile,
                                     MEXPO_METRIC_SUMMARY,
                                     [summary](const LineStyle &style, std::size_t *lines) {
                                         return check_summary(summary, style, lines);
                                     },
                                     &start);
        !status.ok())
        return status;
    if (Status status = check_series_size(start.lines, start.name.size(), start.labels, 0); !status.ok())
        return status;
    const LineStyle style = style_of(buffer);
    if (style.protobuf()) return pb::append_summary(buffer, start.plan, start.labels, *summary);

    const std::string_view series = start.name;
    const label_set_t &labels = start.labels;
    const FamilyPlan &plan = start.plan;
    auto bound_text = style.words.bound_text;
    return append_planned(buffer, style.exposition, plan, [&](auto &out) {
        if (plan.writes_type_line)
            put_type_line(out, series, style.words.type_word(MEXPO_METRIC_SUMMARY));
        for (std::size_t i = 0; i < summary->quantile_count; ++i) {
            double rank = summary->quantiles[i];
            double value = summary->values[i];
            put_line_with(
                out, series, "", labels, "quantile",
                [rank, bound_text](auto &o) { o.number([rank, bound_text](char *at) { return bound_text(rank, at); }); },
                [value, &style](auto &o) { o.number([value, &style](char *at) { return style.value_text(value, at); }); });
            out.byte('\n');
        }
        double sum = summary->sum;
        std::uint64_t count = summary->count;
        put_number_line(out, series, "_sum", labels,
                        [sum, &style](char *at) { return style.value_text(sum, at); });
        put_number_line(out, series, "_count", labels,
                        [count](char *at) { return format_integer(count, at); });
    });
}

}  // namespace mexpo
