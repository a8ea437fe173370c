// Native histogram series. A protobuf buffer takes them as they are (one
// Metric with spans and deltas); text and OpenMetrics buffers get the same
// observations as a classic histogram whose bounds are the populated
// buckets' upper edges, so a scraper that does not ask for protobuf still
// sees every observation:
//
//   negative bucket i   le = -base^(i-1)   (it holds v in [-base^i, -base^(i-1)))
//   zero bucket         le = zero threshold
//   positive bucket i   le = base^i
#include <cmath>
#include <cstdint>
#include <new>
#include <vector>

#include "lines/lines.h"
#include "lines/series_start.h"
#include "native/buckets.h"
#include "protobuf/protobuf.h"

namespace mexpo {

namespace {

// One side's buckets: indexes strictly rising and each one some finite
// value falls in; their counts are added to *total (false on overflow).
bool check_side(std::int32_t schema, const std::int32_t *index, const std::uint64_t *count,
                std::size_t n, std::uint64_t *total) {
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
        !check_side(h->schema, h->negative_index, h->negative_count, h->negative_n, &total) ||
        total > h->count)
        return msg::kInvalidNativeHistogram;
    // Edges rise with the index: the lowest positive bucket decides.
    if (h->positive_n > 0 &&
        !(native_upper_edge(h->positive_index[0], h->schema) > native_zero_threshold(h->zero_threshold)))
        return msg::kInvalidNativeHistogram;
    return {};
}

// The observations as a classic histogram, written by the classic writer
// for the series already started.
Status emit_as_classic(mexpo_buffer_t *buffer, SeriesStart &start, const mexpo_native_histogram_t &h) {
    std::vector<double> bounds;
    std::vector<std::uint64_t> counts;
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
    const mexpo_histogram_t classic{bounds.data(), counts.data(), bounds.size(), h.count, h.sum};
    return emit_started_histogram(buffer, start, classic);
}

}  // namespace

Status emit_native_histogram(mexpo_buffer_t *buffer, const char *name, const label_input_t &input,
                             const mexpo_native_histogram_t *histogram) {
    SeriesStart start;
    if (Status status = start_series(buffer, name, input, "le", msg::kReservedLe, MEXPO_METRIC_HISTOGRAM,
                                     // The classic form counts its own lines.
                                     [histogram](const LineStyle &, std::size_t *) {
                                         return check_native(histogram);
                                     },
                                     &start);
        !status.ok())
        return status;
    if (style_of(buffer).protobuf())
        return pb::append_native_histogram(buffer, start.plan, start.labels, *histogram);
    return emit_as_classic(buffer, start, *histogram);
}

}  // namespace mexpo
