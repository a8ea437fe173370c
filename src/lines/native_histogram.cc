// Native histogram series. A format with native histograms (protobuf)
// takes them as they are (one Metric with spans and deltas); the others get
// the same observations as a classic histogram whose bounds are the
// populated buckets' upper edges, so a scraper that does not ask for
// protobuf still sees every observation:
//
//   negative bucket i   le = -base^(i-1)   (it holds v in [-base^i, -base^(i-1)))
//   zero bucket         le = zero threshold
//   positive bucket i   le = base^i
//
// A prepared series may bring a classic histogram of the same observations
// along: then the formats without native histograms write that one, and
// protobuf writes both in one Metric.
#include <cmath>
#include <cstdint>
#include <new>
#include <vector>

#include "lines/lines.h"
#include "lines/series_start.h"
#include "native/buckets.h"

namespace mexpo {

namespace {

// One side's buckets: indexes strictly rising and each one some finite
// value falls in; their counts are added to *total (false on overflow).
bool check_side(std::int32_t schema, const std::int32_t *index, const std::uint64_t *count, std::size_t n,
                std::uint64_t *total) {
    if (n == 0) return true;
    if (index[0] < native_min_index(schema) || index[n - 1] > native_max_index(schema)) return false;
    for (std::size_t i = 0; i < n; ++i) {
        if (i > 0 && index[i] <= index[i - 1]) return false;
        if (__builtin_add_overflow(*total, count[i], total)) return false;
    }
    return true;
}

Status check_native(const mexpo_native_histogram_t *h) {
    if (h == nullptr || (h->positive_n > 0 && (h->positive_index == nullptr || h->positive_count == nullptr)) ||
        (h->negative_n > 0 && (h->negative_index == nullptr || h->negative_count == nullptr)))
        return msg::kNullHistogram;
    if (h->schema < kMinNativeSchema || h->schema > kMaxNativeSchema) return msg::kInvalidNativeHistogram;
    // Written so that NaN fails.
    if (!(h->zero_threshold >= 0) || std::isinf(h->zero_threshold)) return msg::kInvalidNativeHistogram;
    std::uint64_t total = h->zero_count;
    if (!check_side(h->schema, h->positive_index, h->positive_count, h->positive_n, &total) ||
        !check_side(h->schema, h->negative_index, h->negative_count, h->negative_n, &total) || total > h->count)
        return msg::kInvalidNativeHistogram;
    // Edges rise with the index: the lowest positive bucket decides.
    if (h->positive_n > 0 &&
        !(native_upper_edge(h->positive_index[0], h->schema) > native_zero_threshold(h->zero_threshold)))
        return msg::kInvalidNativeHistogram;
    return {};
}

// A classic histogram given beside a native one: of prepared bounds, and
// of the same observations.
Status check_classic_beside(const mexpo_native_histogram_t &native, const mexpo_bounds_t *bounds,
                            const mexpo_histogram_t *classic, const BufferStyle &style) {
    if (Status status = check_prepared_histogram(bounds, classic, style); !status.ok()) return status;
    if (classic->count != native.count) return msg::kInvalidNativeHistogram;
    return {};
}

// The observations as a classic histogram, written by the classic writer
// for the series already started.
Status write_as_classic(mexpo_buffer_t *buffer, SeriesStart &start, const mexpo_native_histogram_t &h) {
    // An exposition buffer keeps the room from call to call (a registry's
    // native children are written so at every scrape); a line buffer has
    // none to keep it in.
    std::vector<double> own_bounds;
    std::vector<std::uint64_t> own_counts;
    Exposition *exposition = style_of(buffer).exposition;
    std::vector<double> &bounds = exposition != nullptr ? exposition->scratch_bounds : own_bounds;
    std::vector<std::uint64_t> &counts = exposition != nullptr ? exposition->scratch_counts : own_counts;
    bounds.clear();
    counts.clear();
    try {
        bounds.reserve(h.negative_n + 1 + h.positive_n);
        counts.reserve(h.negative_n + 1 + h.positive_n);
    } catch (const std::bad_alloc &) {
        return msg::kOomNative;
    }
    std::uint64_t cumulative = 0;
    for (std::size_t i = h.negative_n; i-- > 0;) {
        cumulative += h.negative_count[i];
        bounds.push_back(-native_upper_edge(h.negative_index[i] - 1, h.schema) + 0.0);
        counts.push_back(cumulative);
    }
    if (h.zero_count > 0) {
        cumulative += h.zero_count;
        bounds.push_back(native_zero_threshold(h.zero_threshold));
        counts.push_back(cumulative);
    }
    for (std::size_t i = 0; i < h.positive_n; ++i) {
        cumulative += h.positive_count[i];
        const double edge = native_upper_edge(h.positive_index[i], h.schema);
        if (std::isinf(edge)) break;  // the largest doubles' bucket: +Inf holds it
        bounds.push_back(edge);
        counts.push_back(cumulative);
    }
    // The classic form is held to the classic histogram's own checks: two
    // bounds the format spells alike are refused.
    if (!bounds_in_order(bounds.data(), bounds.size(), false, &style_of(buffer).format.bound_spelling))
        return msg::kInvalidBounds;
    HistogramData data{};
    data.bounds = {bounds.data(), bounds.size()};
    data.cumulative_counts = counts.data();
    data.count = h.count;
    data.sum = h.sum;
    return write_classic_histogram(buffer, start, data);
}

Status write_native(mexpo_buffer_t *buffer, SeriesStart &start, const mexpo_native_histogram_t &native,
                    const mexpo_bounds_t *classic_bounds, const mexpo_histogram_t *classic) {
    const Format &format = style_of(buffer).format;
    HistogramData data{};
    if (classic != nullptr) {
        data.bounds = {classic_bounds->values.data(), classic->bucket_count, classic_bounds};
        data.cumulative_counts = classic->cumulative_counts;
        data.count = native.count;
        data.sum = native.sum;
    }
    if (format.writers->native_histogram == nullptr) {
        if (classic == nullptr) return write_as_classic(buffer, start, native);
        return write_classic_histogram(buffer, start, data);
    }
    if (classic == nullptr) return format.writers->native_histogram(buffer, start.plan, start.labels, native);
    data.native = &native;
    return format.writers->histogram(buffer, start.plan, start.labels, data);
}

}  // namespace

Status emit_native_histogram(mexpo_buffer_t *buffer, const char *name, const label_input_t &input,
                             const mexpo_native_histogram_t *histogram) {
    return run_series(
        buffer, from_caller(name, input), kLe, MEXPO_METRIC_HISTOGRAM,
        [histogram](const BufferStyle &) { return check_native(histogram); },
        [&](SeriesStart &start) { return write_native(buffer, start, *histogram, nullptr, nullptr); });
}

Status emit_series_native_histogram(mexpo_buffer_t *buffer, const mexpo_series_t *series,
                                    const mexpo_native_histogram_t *histogram, const mexpo_bounds_t *classic_bounds,
                                    const mexpo_histogram_t *classic) {
    auto check = [&](const BufferStyle &style) {
        if (Status status = check_native(histogram); !status.ok()) return status;
        if (classic == nullptr) return Status();
        return check_classic_beside(*histogram, classic_bounds, classic, style);
    };
    return run_series(buffer, from_prepared(series), kLe, MEXPO_METRIC_HISTOGRAM, check, [&](SeriesStart &start) {
        return write_native(buffer, start, *histogram, classic_bounds, classic);
    });
}

}  // namespace mexpo
