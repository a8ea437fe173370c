// Histogram series: every bucket, +Inf, _sum and _count (and OpenMetrics'
// _created and exemplars) in one call, from the caller's bounds or from
// prepared ones.
#include <cmath>
#include <new>
#include <string>
#include <vector>

#include "lines/exemplar.h"
#include "lines/lines.h"
#include "lines/series_start.h"
#include "text/number_text.h"

namespace mexpo {

// Refuses a series whose upper bound of bytes, lines times the longest line plus extra, overflows
// or exceeds SIZE_MAX / 2. It only does arithmetic and reserves nothing.
Status check_series_size(std::size_t lines, const SeriesStart &start, std::size_t extra) {
    std::size_t per_line = start.plan.family_name.size() + start.pairs_len() + 48 + 3 * kMaxNumberTextLen;
    std::size_t total;
    if (__builtin_mul_overflow(lines, per_line, &total) || __builtin_add_overflow(total, extra, &total) ||
        total > SIZE_MAX / 2)
        return msg::kExpandBuffer;
    return {};
}

// Strict order makes comparing neighbours enough: 1, 2, 2 fails at the third value because 2 < 2
// is false. Ranks may be 0 and 1 themselves. An empty list passes without values being read, and a
// null spelling skips the comparison of texts.
bool bounds_in_order(const double *values, std::size_t count, bool ranks, const BoundSpelling *spelling) {
    for (std::size_t i = 0; i < count; ++i) {
        // Written so that NaN fails every comparison; the +Inf bucket is
        // always written by the library, so no bound may be infinite.
        const bool valid = ranks ? (values[i] >= 0.0 && values[i] <= 1.0) : std::isfinite(values[i]);
        // Two different doubles can still get the same text in a format, which would give two
        // buckets the same label. That comparison comes last, so it only sees valid values in
        // rising order.
        if (!valid || (i > 0 && (!(values[i - 1] < values[i]) ||
                                 (spelling != nullptr && spelled_alike(*spelling, values[i - 1], values[i])))))
            return false;
    }
    return true;
}

namespace {

// Counts are cumulative, so equal neighbours are empty buckets and pass: 2, 5, 5 with a total of 5
// is accepted, with a total of 4 refused.
Status check_counts(const mexpo_histogram_t &histogram) {
    const std::uint64_t *counts = histogram.cumulative_counts;
    for (std::size_t i = 1; i < histogram.bucket_count; ++i) {
        if (counts[i] < counts[i - 1]) return msg::kCountsDecrease;
    }
    // The total is also the +Inf bucket's count, so it may not fall below the last bucket. Testing
    // bucket_count first keeps the index from wrapping below zero.
    if (histogram.bucket_count > 0 && histogram.count < counts[histogram.bucket_count - 1])
        return msg::kCountsDecrease;
    return {};
}

// Null arrays are accepted when there are no buckets; the later checks then never read them.
Status check_histogram(const mexpo_histogram_t *histogram, const BufferStyle &style) {
    if (histogram == nullptr ||
        (histogram->bucket_count > 0 && (histogram->upper_bounds == nullptr || histogram->cumulative_counts == nullptr)))
        return msg::kNullHistogram;
    if (!bounds_in_order(histogram->upper_bounds, histogram->bucket_count, false, &style.format.bound_spelling))
        return msg::kInvalidBounds;
    return check_counts(*histogram);
}

// Copies pointers, not arrays: the caller's histogram and the prepared bounds must outlive the
// write. With prepared bounds, upper_bounds is ignored, and bucket_count is right for them only
// because check_prepared_histogram compared the two sizes.
HistogramData data_of(const mexpo_histogram_t &histogram, const mexpo_bounds_t *prepared, std::int64_t created_ms) {
    HistogramData data{};
    data.bounds = {prepared != nullptr ? prepared->values.data() : histogram.upper_bounds, histogram.bucket_count,
                   prepared};
    data.cumulative_counts = histogram.cumulative_counts;
    data.count = histogram.count;
    data.sum = histogram.sum;
    data.created_ms = created_ms;
    return data;
}

// Exemplars are checked in every format and rendered by those that write
// them, one after the other into the exposition buffer's scratch text.
Status check_exemplars(const BufferStyle &style, const HistogramData &data,
                       const mexpo_exemplar_t *const *exemplars, BucketExemplars *rendered) {
    if (exemplars == nullptr) return {};
    std::string *render = exemplar_render(style);
    std::vector<std::size_t> *ends = nullptr;  // where each bucket's exemplar ends in render
    if (render != nullptr) {
        ends = &style.exposition->scratch_marks;
        ends->clear();
        try {
            // Room for one mark per bucket and one for +Inf is taken here, where running out of
            // memory becomes a status; the push_back calls below then need no allocation.
            ends->reserve(data.bounds.count + 1);
        } catch (const std::bad_alloc &) {
            return msg::kOomExemplar;
        }
    }
    // Runs one past the bounds: the caller's array needs count + 1 entries, the last for +Inf.
    // Single entries may be null.
    for (std::size_t i = 0; i <= data.bounds.count; ++i) {
        const double bound = i < data.bounds.count ? data.bounds.value(i) : HUGE_VAL;
        if (exemplars[i] != nullptr) {
            if (Status status = check_exemplar(*exemplars[i], bound, style, render); !status.ok()) return status;
        }
        // Marked for buckets without an exemplar too, so that index i always belongs to bucket i.
        // Renderings of 30, 0 and 25 bytes give the marks 30, 30, 55, and the middle bucket's text
        // is empty.
        if (ends != nullptr) ends->push_back(render->size());
    }
    if (render != nullptr) *rendered = {render, ends->data()};
    return {};
}

// A histogram series whose start is done (checks, family plan).
Status write_histogram(mexpo_buffer_t *buffer, SeriesStart &start, HistogramData data,
                       const mexpo_exemplar_t *const *exemplars) {
    const BufferStyle style = style_of(buffer);
    // Receives the address of data, which is this function's own copy, so a change made there
    // cannot reach the caller's histogram.
    if (Status status = style.format.check_histogram_sum(start.plan, &data); !status.ok()) return status;
    // Must come before the size check, which counts the rendered bytes.
    if (Status status = check_exemplars(style, data, exemplars, &data.exemplars); !status.ok()) return status;
    const std::size_t exemplar_bytes = data.exemplars.render != nullptr ? data.exemplars.render->size() : 0;
    // Four lines beyond the bounds: +Inf, _sum, _count and _created. Ten bounds are thus measured
    // as 14 lines, even if fewer get written.
    if (Status status = check_series_size(data.bounds.count + 4, start, exemplar_bytes); !status.ok())
        return status;
    return style.format.writers->histogram(buffer, start.plan, start.labels, data);
}

}  // namespace

// Reads neither upper_bounds nor the order of the values: whether neighbours differ in this
// format's spelling is looked up in the bounds' own table. Equal sizes ensure that each count has
// its bound.
Status check_prepared_histogram(const mexpo_bounds_t *bounds, const mexpo_histogram_t *histogram,
                                const BufferStyle &style) {
    if (histogram == nullptr || (histogram->bucket_count > 0 && histogram->cumulative_counts == nullptr))
        return msg::kNullHistogram;
    if (bounds == nullptr) return msg::kNullBounds;
    if (bounds->quantiles || histogram->bucket_count != bounds->values.size() ||
        !bounds->spelled[static_cast<std::size_t>(style.format.bound_spelling)].distinct)
        return msg::kInvalidBounds;
    return check_counts(*histogram);
}

// Does not repeat the checks of bounds and counts; the caller must have made them before building
// data.
Status write_classic_histogram(mexpo_buffer_t *buffer, SeriesStart &start, HistogramData data) {
    return write_histogram(buffer, start, data, nullptr);
}

// The second function dereferences histogram, so it relies on the first having refused a null one.
Status emit_histogram(mexpo_buffer_t *buffer, const char *name, const label_input_t &input,
                      const mexpo_histogram_t *histogram, std::int64_t created_ms,
                      const mexpo_exemplar_t *const *exemplars) {
    return run_series(
        buffer, from_caller(name, input), kLe, MEXPO_METRIC_HISTOGRAM,
        [histogram](const BufferStyle &style) { return check_histogram(histogram, style); },
        [&](SeriesStart &start) { return write_histogram(buffer, start, data_of(*histogram, nullptr, created_ms), exemplars); });
}

// Differs from emit_histogram in where name, labels and bounds come from; both end in
// write_histogram, so sums, exemplars and sizes meet the same rules.
Status emit_series_histogram(mexpo_buffer_t *buffer, const mexpo_series_t *series, const mexpo_bounds_t *bounds,
                             const mexpo_histogram_t *histogram, std::int64_t created_ms,
                             const mexpo_exemplar_t *const *exemplars) {
    return run_series(
        buffer, from_prepared(series), kLe, MEXPO_METRIC_HISTOGRAM,
        [bounds, histogram](const BufferStyle &style) { return check_prepared_histogram(bounds, histogram, style); },
        [&](SeriesStart &start) { return write_histogram(buffer, start, data_of(*histogram, bounds, created_ms), exemplars); });
}

}  // namespace mexpo
