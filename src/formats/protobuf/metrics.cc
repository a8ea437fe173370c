// The Metric messages of a protobuf buffer, one description per kind of
// series, each run over a Measure and a Write by append_metric.
//
//   Counter    value 1, exemplar 2        Gauge, Untyped   value 1
//   Histogram  sample_count 1, sample_sum 2, bucket 3, schema 5,
//              zero_threshold 6, zero_count 7, negative_span 9,
//              negative_delta 10, positive_span 12, positive_delta 13
//   Bucket     cumulative_count 1, upper_bound 2, exemplar 3
//   Summary    sample_count 1, sample_sum 2, quantile 3 {quantile 1, value 2}
//   Exemplar   label 1, value 2, timestamp 3 {seconds 1, nanos 2}
//   BucketSpan offset 1 (sint32), length 2
#include <cmath>
#include <cstring>
#include <new>
#include <optional>

#include "core/heap.h"
#include "formats/protobuf/append.h"
#include "formats/protobuf/writers.h"
#include "native/buckets.h"

namespace mexpo::pb {

namespace {

namespace histogram_field {
constexpr unsigned kCount = 1, kSum = 2, kBucket = 3, kSchema = 5, kZeroThreshold = 6, kZeroCount = 7,
                   kNegativeSpan = 9, kNegativeDelta = 10, kPositiveSpan = 12, kPositiveDelta = 13;
}

template <typename Out>
void put_value_message(Out &out, unsigned field, double value) {
    put_message_field(out, field, [value](auto &o) { put_double_field(o, 1, value); });
}

// ---- The Metric's labels -------------------------------------------------------

// The Metric's labels in the form they came in, marked as the series' key,
// and the key's hash when it is known already: a prepared series' are its
// LabelPairs, made when it was.
struct MetricLabels {
    const label_set_t *set = nullptr;
    const mexpo_series_t *prepared = nullptr;

    explicit MetricLabels(const SeriesLabels &labels) : set(labels.set), prepared(labels.prepared) {}

    const std::uint64_t *key_hash() const { return prepared != nullptr ? &prepared->binary_key_hash : nullptr; }
    template <typename Out>
    void put(Out &out) const {
        if (prepared == nullptr) {
            put_metric_labels(out, *set);
            return;
        }
        out.key_begin();
        out.text(series_binary_labels(prepared));
        out.key_end();
    }
};

// ---- Native histograms -----------------------------------------------------------

// One side's buckets as spans of consecutive indexes (offset from the end
// of the span before, the first from index 0; and length) and deltas (each
// count less the one before, the first less 0; wrapping as the decoder's
// sum does), sized in one walk so that neither is measured again.
class NativeSide {
public:
    NativeSide(const std::int32_t *index, const std::uint64_t *count, std::size_t n)
        : index_(index), count_(count), n_(n) {
        each_span([this](std::int64_t offset, std::uint64_t length) {
            const std::size_t body = span_body(offset, length);
            spans_bytes_ += 1 + varint_size(body) + body;
        });
        std::uint64_t before = 0;
        for (std::size_t i = 0; i < n; ++i) {
            deltas_payload_ += varint_size(delta(count[i], &before));
        }
    }

    // Bytes of the spans' and the deltas' fields.
    std::size_t bytes() const {
        return spans_bytes_ + (n_ == 0 ? 0 : 1 + varint_size(deltas_payload_) + deltas_payload_);
    }

    // Measured by the sizes found above, so that a message holding the
    // side measures in constant time.
    template <typename Out>
    void put(Out &out, unsigned span_field, unsigned delta_field) const {
        if constexpr (Out::kMeasures) {
            out.measured(bytes());
            return;
        }
        each_span([&out, span_field](std::int64_t offset, std::uint64_t length) {
            out.byte(tag(span_field, kDelimited));
            put_varint(out, span_body(offset, length));
            put_varint_field(out, 1, zigzag(offset));
            put_varint_field(out, 2, length);
        });
        if (n_ == 0) return;
        put_sized_message_field(out, delta_field, deltas_payload_, [this](auto &o) {
            std::uint64_t before = 0;
            for (std::size_t i = 0; i < n_; ++i) put_varint(o, delta(count_[i], &before));
        });
    }

private:
    static std::size_t span_body(std::int64_t offset, std::uint64_t length) {
        return 2 + varint_size(zigzag(offset)) + varint_size(length);
    }
    static std::uint64_t delta(std::uint64_t count, std::uint64_t *before) {
        const std::uint64_t d = zigzag(static_cast<std::int64_t>(count - *before));
        *before = count;
        return d;
    }
    template <typename Visit>
    void each_span(Visit &&visit) const {
        std::int64_t next = 0;  // the index after the span before
        for (std::size_t i = 0; i < n_;) {
            std::size_t end = i + 1;
            while (end < n_ && index_[end] == index_[end - 1] + 1) ++end;
            visit(std::int64_t{index_[i]} - next, static_cast<std::uint64_t>(end - i));
            next = std::int64_t{index_[end - 1]} + 1;
            i = end;
        }
    }

    const std::int32_t *index_;
    const std::uint64_t *count_;
    std::size_t n_;
    std::size_t spans_bytes_ = 0;
    std::size_t deltas_payload_ = 0;
};

// ---- Samples ---------------------------------------------------------------------

Status append_sample(mexpo_buffer_t *buffer, const FamilyPlan &plan, std::string_view, const SeriesLabels &labels,
                     double value, std::int64_t timestamp_ms) {
    const MetricLabels metric(labels);
    // The value in the field of the family's type: counter, gauge or untyped.
    const unsigned field = sample_field(model_type(plan.family_type));
    return append_metric(buffer, plan, metric.key_hash(), [&](auto &out) {
        metric.put(out);
        put_value_message(out, field, value);
        put_timestamp(out, timestamp_ms);
    });
}

// An exemplar rendered above (its length, then its fields) as field `field`.
template <typename Out>
void put_rendered_exemplar(Out &out, unsigned field, std::string_view rendered) {
    if (rendered.empty()) return;
    out.byte(tag(field, kDelimited));
    out.text(rendered);
}

Status append_counter(mexpo_buffer_t *buffer, const FamilyPlan &plan, const SeriesLabels &labels, double value,
                      std::int64_t, std::string_view exemplar) {
    const MetricLabels metric(labels);
    return append_metric(buffer, plan, metric.key_hash(), [&](auto &out) {
        metric.put(out);
        put_message_field(out, metric_field::kCounter, [&](auto &o) {
            put_double_field(o, 1, value);
            put_rendered_exemplar(o, 2, exemplar);
        });
    });
}

// ---- Histograms and summaries ----------------------------------------------------

// A native histogram's fields of the Histogram message, beside its count
// and sum: schema, zero bucket, spans and deltas.
class NativeFields {
public:
    explicit NativeFields(const mexpo_native_histogram_t &h)
        : h_(h), zero_threshold_(native_zero_threshold(h.zero_threshold)),
          negative_(h.negative_index, h.negative_count, h.negative_n),
          positive_(h.positive_index, h.positive_count, h.positive_n) {}

    template <typename Out>
    void put(Out &o) const {
        put_varint_field(o, histogram_field::kSchema, zigzag(h_.schema));
        put_double_field(o, histogram_field::kZeroThreshold, zero_threshold_);
        put_varint_field(o, histogram_field::kZeroCount, h_.zero_count);
        negative_.put(o, histogram_field::kNegativeSpan, histogram_field::kNegativeDelta);
        positive_.put(o, histogram_field::kPositiveSpan, histogram_field::kPositiveDelta);
    }

private:
    const mexpo_native_histogram_t &h_;
    double zero_threshold_;
    NativeSide negative_, positive_;
};

// A classic histogram's Histogram message: count, sum, a Bucket per bound
// and +Inf, and the native fields beside them when given. Its buckets are
// sized in one walk, so that the message measures in constant time and
// each bucket is written once, straight into the room.
class HistogramFields {
public:
    HistogramFields(const HistogramData &h, const NativeFields *native) : h_(h), native_(native) {
        body_ = 1 + varint_size(h.count) + 9;
        if (h.exemplars.render == nullptr) {
            // Without exemplars a Bucket's body is below 128 bytes: a tag
            // and a one-byte length before it.
            body_ += (h.bounds.count + 1) * (2 + kPlainBucketBody) + varint_size(h.count);
            for (std::size_t i = 0; i < h.bounds.count; ++i) body_ += varint_size(h.cumulative_counts[i]);
        } else {
            for (std::size_t i = 0; i <= h.bounds.count; ++i) {
                const std::size_t body = bucket_body(count_of(i), h_.exemplars.of(i));
                body_ += 1 + varint_size(body) + body;
            }
        }
        if (native != nullptr) {
            Measure measure;
            native->put(measure);
            body_ += measure.size();
        }
    }

    template <typename Out>
    void put(Out &out) const {
        put_sized_message_field(out, metric_field::kHistogram, body_, [this](auto &o) {
            put_varint_field(o, histogram_field::kCount, h_.count);
            put_double_field(o, histogram_field::kSum, h_.sum);
            o.raw([this](char *at) {
                if (h_.exemplars.render == nullptr) {
                    for (std::size_t i = 0; i < h_.bounds.count; ++i)
                        at = write_plain_bucket(at, h_.cumulative_counts[i], h_.bounds.value(i));
                    return write_plain_bucket(at, h_.count, HUGE_VAL);
                }
                for (std::size_t i = 0; i < h_.bounds.count; ++i)
                    at = write_bucket(at, h_.cumulative_counts[i], h_.bounds.value(i), h_.exemplars.of(i));
                return write_bucket(at, h_.count, HUGE_VAL, h_.exemplars.of(h_.bounds.count));
            });
            if (native_ != nullptr) native_->put(o);
        });
    }

private:
    std::uint64_t count_of(std::size_t i) const { return i < h_.bounds.count ? h_.cumulative_counts[i] : h_.count; }
    // A Bucket's body: cumulative_count 1, upper_bound 2, exemplar 3.
    static std::size_t bucket_body(std::uint64_t count, std::string_view exemplar) {
        return 1 + varint_size(count) + 9 + (exemplar.empty() ? 0 : 1 + exemplar.size());
    }
    // A Bucket's body without an exemplar, but for its count's varint.
    static constexpr std::size_t kPlainBucketBody = 1 + 1 + 8;  // the two tags, the bound
    static char *write_plain_bucket(char *at, std::uint64_t count, double bound) {
        at[0] = tag(histogram_field::kBucket, kDelimited);
        char *length = at + 1;
        at[2] = tag(1, kVarint);
        at = write_varint(at + 3, count);
        *at++ = tag(2, kFixed64);
        std::memcpy(at, &bound, 8);
        at += 8;
        *length = static_cast<char>(at - length - 1);
        return at;
    }
    static char *write_bucket(char *at, std::uint64_t count, double bound, std::string_view exemplar) {
        *at++ = tag(histogram_field::kBucket, kDelimited);
        at = write_varint(at, bucket_body(count, exemplar));
        *at++ = tag(1, kVarint);
        at = write_varint(at, count);
        *at++ = tag(2, kFixed64);
        std::memcpy(at, &bound, 8);
        at += 8;
        if (!exemplar.empty()) {
            *at++ = tag(3, kDelimited);
            at = copy_bytes(at, exemplar.data(), exemplar.size());
        }
        return at;
    }

    const HistogramData &h_;
    const NativeFields *native_;
    std::size_t body_ = 0;
};

Status append_histogram(mexpo_buffer_t *buffer, const FamilyPlan &plan, const SeriesLabels &labels,
                        const HistogramData &h) {
    const MetricLabels metric(labels);
    std::optional<NativeFields> native;
    if (h.native != nullptr) native.emplace(*h.native);
    const HistogramFields fields(h, native ? &*native : nullptr);
    return append_metric(buffer, plan, metric.key_hash(), [&](auto &out) {
        metric.put(out);
        fields.put(out);
    });
}

Status append_summary(mexpo_buffer_t *buffer, const FamilyPlan &plan, const SeriesLabels &labels,
                      const SummaryData &summary) {
    const MetricLabels metric(labels);
    return append_metric(buffer, plan, metric.key_hash(), [&](auto &out) {
        metric.put(out);
        put_message_field(out, metric_field::kSummary, [&](auto &o) {
            put_varint_field(o, 1, summary.count);
            put_double_field(o, 2, summary.sum);
            for (std::size_t i = 0; i < summary.ranks.count; ++i) {
                const double rank = summary.ranks.value(i), value = summary.values[i];
                put_message_field(o, 3, [rank, value](auto &q) {
                    put_double_field(q, 1, rank);
                    put_double_field(q, 2, value);
                });
            }
        });
    });
}

Status append_native_histogram(mexpo_buffer_t *buffer, const FamilyPlan &plan, const SeriesLabels &labels,
                               const mexpo_native_histogram_t &h) {
    const MetricLabels metric(labels);
    const NativeFields native(h);
    return append_metric(buffer, plan, metric.key_hash(), [&](auto &out) {
        metric.put(out);
        put_message_field(out, metric_field::kHistogram, [&](auto &o) {
            put_varint_field(o, histogram_field::kCount, h.count);
            put_double_field(o, histogram_field::kSum, h.sum);
            native.put(o);
        });
    });
}

}  // namespace

// ---- Exemplars -------------------------------------------------------------------

Status render_exemplar(const BufferStyle &, const label_set_t &labels, const mexpo_exemplar_t &exemplar,
                       std::string *render) {
    auto describe = [&](auto &out) {
        put_label_pairs(out, 1, labels);
        put_double_field(out, 2, exemplar.value);
        if (exemplar.timestamp_ms > 0) {
            const std::int64_t seconds = exemplar.timestamp_ms / 1000;
            const std::int64_t nanos = exemplar.timestamp_ms % 1000 * 1000000;
            put_message_field(out, 3, [seconds, nanos](auto &o) {
                if (seconds != 0) put_varint_field(o, 1, static_cast<std::uint64_t>(seconds));
                if (nanos != 0) put_varint_field(o, 2, static_cast<std::uint64_t>(nanos));
            });
        }
    };
    Measure measure;
    describe(measure);
    const std::size_t start = render->size();
    try {
        render->resize(start + varint_size(measure.size()) + measure.size());
    } catch (const std::bad_alloc &) {
        return msg::kOomExemplar;
    }
    Write write(render->data() + start);
    put_varint(write, measure.size());
    describe(write);
    return {};
}

namespace {

std::size_t series_labels_size(const label_set_t &labels) {
    Measure measure;
    put_label_pairs(measure, metric_field::kLabel, labels);
    return measure.size();
}

char *write_series_labels(char *at, const label_set_t &labels) {
    Write write(at);
    put_label_pairs(write, metric_field::kLabel, labels);
    return write.end();
}

}  // namespace

const BinaryLabelsForm kSeriesLabels{series_labels_size, write_series_labels};

const FormatWriters kProtobufWriters{append_metadata,  append_sample,  append_counter,
                                     append_histogram, append_summary, append_native_histogram};

}  // namespace mexpo::pb
