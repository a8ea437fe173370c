// The messages of the io.prometheus.client model that a protobuf buffer
// holds, as descriptions over the line outputs: a buffer is a sequence of
// MetricFamily messages, each after its length as a varint.
//
//   MetricFamily  name 1, help 2, type 3 (MetricType), metric 4 (repeated)
//   Metric        label 1 (repeated LabelPair), gauge 2, counter 3,
//                 summary 4, untyped 5, timestamp_ms 6, histogram 7
//   LabelPair     name 1, value 2
//
// Label values are written as the bytes they stand for: the label set's
// values are decoded (JSON escapes) rather than escaped.
#ifndef MEXPO_SRC_FORMATS_PROTOBUF_MODEL_H
#define MEXPO_SRC_FORMATS_PROTOBUF_MODEL_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "labels/label_set.h"
#include "mexpo.h"
#include "formats/protobuf/wire.h"
#include "text/escape.h"

namespace mexpo::pb {

namespace family_field {
constexpr unsigned kName = 1, kHelp = 2, kType = 3, kMetric = 4;
}
namespace metric_field {
constexpr unsigned kLabel = 1, kGauge = 2, kCounter = 3, kSummary = 4, kUntyped = 5, kTimestamp = 6,
                   kHistogram = 7;
}

// MetricType of the model.
enum ModelType : unsigned char {
    kCounter = 0,
    kGauge = 1,
    kSummary = 2,
    kUntyped = 3,
    kHistogram = 4,
    kGaugeHistogram = 5,
};

// The model's type for a family kept as `type` (info and stateset are
// gauges there).
inline ModelType model_type(mexpo_metric_type_t type) {
    switch (type) {
        case MEXPO_METRIC_COUNTER: return kCounter;
        case MEXPO_METRIC_GAUGE:
        case MEXPO_METRIC_INFO:
        case MEXPO_METRIC_STATESET: return kGauge;
        case MEXPO_METRIC_HISTOGRAM: return kHistogram;
        case MEXPO_METRIC_SUMMARY: return kSummary;
        case MEXPO_METRIC_GAUGEHISTOGRAM: return kGaugeHistogram;
        default: return kUntyped;
    }
}

// The Metric field a single sample's value goes in, for a family of the
// model's type: counter, gauge or untyped.
inline unsigned sample_field(ModelType type) {
    switch (type) {
        case kCounter: return metric_field::kCounter;
        case kGauge: return metric_field::kGauge;
        default: return metric_field::kUntyped;
    }
}

// ---- Label values as bytes -----------------------------------------------------

// Text escaped as in a label block (\\, \" and \n): the bytes it stands for.
inline std::size_t unescaped_length(const char *value, std::size_t n) {
    std::size_t escapes = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (value[i] == '\\') {
            ++escapes;
            ++i;
        }
    }
    return n - escapes;
}

inline char *write_unescaped(char *at, const char *value, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        char c = value[i];
        if (c == '\\') {
            c = value[++i];
            if (c == 'n') c = '\n';
        }
        *at++ = c;
    }
    return at;
}

// The bytes a pair's value stands for: its text itself (kCopy, which holds
// no backslash, and kEscape, raw bytes), or the text decoded (kCopyEscaped:
// escaped as a label block has it; kJsonBody: a JSON string's body, whose
// short escapes are two bytes for one as well).
inline bool value_is_raw(const label_pair_t &pair) {
    return pair.form == ValueForm::kCopy || pair.form == ValueForm::kEscape;
}

inline std::size_t raw_value_length(const label_pair_t &pair) {
    return value_is_raw(pair) ? pair.value_len : unescaped_length(pair.value, pair.value_len);
}

inline char *write_raw_value(char *at, const label_pair_t &pair) {
    if (value_is_raw(pair)) return copy_bytes(at, pair.value, pair.value_len);
    if (pair.form == ValueForm::kCopyEscaped) return write_unescaped(at, pair.value, pair.value_len);
    for (std::size_t i = 0; i < pair.value_len; ++i) {
        char c = pair.value[i];
        if (c == '\\') c = json_short_escape_byte(pair.value[++i]);
        *at++ = c;
    }
    return at;
}

// One LabelPair message as field `field` (Metric.label, Exemplar.label) of
// a name and a value of value_len bytes, which write_value(at) writes: its
// size, and writing it straight into the room (a pair is written for every
// label of every metric: no per-byte bookkeeping). Most pairs are short: a
// body under 128 bytes has one-byte lengths throughout, 4 + name + value.
inline std::size_t label_pair_size(std::size_t name_len, std::size_t value_len) {
    const std::size_t short_body = 4 + name_len + value_len;
    if (short_body < 0x80) return 2 + short_body;
    const std::size_t body = 2 + varint_size(name_len) + name_len + varint_size(value_len) + value_len;
    return 1 + varint_size(body) + body;
}

template <typename WriteValue>
__attribute__((always_inline)) inline char *write_label_pair(char *at, unsigned field, const char *name, std::size_t name_len,
                       std::size_t value_len, WriteValue &&write_value) {
    const std::size_t short_body = 4 + name_len + value_len;
    *at++ = tag(field, kDelimited);
    if (short_body < 0x80) {
        *at++ = static_cast<char>(short_body);
        *at++ = tag(1, kDelimited);
        *at++ = static_cast<char>(name_len);
        at = copy_bytes(at, name, name_len);
        *at++ = tag(2, kDelimited);
        *at++ = static_cast<char>(value_len);
    } else {
        at = write_varint(at, 2 + varint_size(name_len) + name_len + varint_size(value_len) + value_len);
        *at++ = tag(1, kDelimited);
        at = write_varint(at, name_len);
        at = copy_bytes(at, name, name_len);
        *at++ = tag(2, kDelimited);
        at = write_varint(at, value_len);
    }
    return write_value(at);
}

inline std::size_t label_pair_size(const label_pair_t &pair) {
    return label_pair_size(pair.name_len, raw_value_length(pair));
}

__attribute__((always_inline)) inline char *write_label_pair(char *at, unsigned field,
                                                              const label_pair_t &pair) {
    return write_label_pair(at, field, pair.name, pair.name_len, raw_value_length(pair),
                            [&pair](char *to) { return write_raw_value(to, pair); });
}

template <typename Out>
void put_label_pair(Out &out, unsigned field, const label_pair_t &pair) {
    if constexpr (Out::kMeasures) {
        out.measured(label_pair_size(pair));
    } else {
        out.raw([field, &pair](char *at) { return write_label_pair(at, field, pair); });
    }
}

// The set's pairs in name order, each a LabelPair of field `field`.
template <typename Out>
void put_label_pairs(Out &out, unsigned field, const label_set_t &set) {
    if constexpr (Out::kMeasures) {
        // Sizes add up in any order: the pairs as they lie.
        std::size_t bytes = 0;
        for (std::size_t i = 0; i < set.pair_count; ++i) bytes += label_pair_size(set.pairs[i]);
        out.measured(bytes);
    } else {
        out.raw([field, &set](char *at) {
            label_set_each_sorted(set, [&at, field](const label_pair_t &pair) { at = write_label_pair(at, field, pair); });
            return at;
        });
    }
}

// The Metric's labels: its identity in the family, the series' key.
template <typename Out>
void put_metric_labels(Out &out, const label_set_t &set) {
    out.key_begin();
    put_label_pairs(out, metric_field::kLabel, set);
    out.key_end();
}

// Metric.timestamp_ms, written only when above 0.
template <typename Out>
void put_timestamp(Out &out, std::int64_t timestamp_ms) {
    if (timestamp_ms > 0) put_varint_field(out, metric_field::kTimestamp, static_cast<std::uint64_t>(timestamp_ms));
}

}  // namespace mexpo::pb

#endif
