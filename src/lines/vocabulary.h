// The words and number forms of each output format, apart from the line
// shapes that use them: the metric type words, the escaping of HELP texts,
// the text of a bucket bound or quantile rank, of a timestamp, and the
// suffixes each type's samples take. A line description asks its vocabulary
// and never tests the format itself.
#ifndef MEXPO_SRC_LINES_VOCABULARY_H
#define MEXPO_SRC_LINES_VOCABULARY_H

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "mexpo.h"
#include "text/escape.h"
#include "text/number_text.h"

namespace mexpo {

inline constexpr std::size_t kMetricTypeCount = 8;  // MEXPO_METRIC_UNTYPED .. GAUGEHISTOGRAM

// A metric type as a table index: any value outside the enumeration is untyped.
inline unsigned type_index(mexpo_metric_type_t metric_type) {
    auto index = static_cast<unsigned>(metric_type);
    return index < kMetricTypeCount ? index : 0;
}

// The sample-name suffixes a family of one type takes ("" for the family's
// own name), and the suffix its metadata leaves off (a counter's "_total").
struct TypeSuffixes {
    std::string_view names[5];
    std::size_t count;
    std::string_view metadata_strips;  // "" for none
};

struct Vocabulary {
    mexpo_format_t format;
    std::string_view type_words[kMetricTypeCount];
    const EscapeRule &help_escapes;
    TypeSuffixes suffixes[kMetricTypeCount];
    std::size_t (*bound_text)(double value, char *out);
    // OpenMetrics' differences in the shapes: timestamps in seconds,
    // exemplars, _created lines, UNIT lines and the closing # EOF.
    bool openmetrics;

    std::string_view type_word(mexpo_metric_type_t metric_type) const {
        return type_words[type_index(metric_type)];
    }
    const TypeSuffixes &suffixes_of(mexpo_metric_type_t metric_type) const {
        return suffixes[type_index(metric_type)];
    }
    // The type a family is kept as: the text format has no info, stateset
    // or gaugehistogram and writes them as its nearest type.
    mexpo_metric_type_t kept_type(mexpo_metric_type_t metric_type) const;
    // Whether `name` is nothing but the suffix a family of this type leaves
    // out of its name (an OpenMetrics counter named "_total"): the family
    // would have no name, and the call refuses it as an invalid name.
    bool names_no_family(std::string_view name, mexpo_metric_type_t metric_type) const {
        std::string_view strip = suffixes_of(kept_type(metric_type)).metadata_strips;
        return !strip.empty() && name == strip;
    }
};

// A bound or rank as the text format writes it: 14 digits. -0 prints as "0":
// equal numbers must give one text, or one series would be split in two.
inline std::size_t format_bound_text(double value, char *out) {
    return format_real(value + 0.0, out);
}

// OpenMetrics' canonical form of a bound or rank: the shortest digits that
// read back as the number, as Go's 'g' format writes them, with ".0" after a
// whole number (1.0, 0.25, 100000.0, 1e+06, 1e-05).
std::size_t format_bound_openmetrics(double value, char *out);

// The shortest text that reads back as the same double, for sample values
// under MEXPO_EXACT_VALUES: "NaN", "+Inf", "-Inf" or std::to_chars' text.
std::size_t format_exact_value(double value, char *out);

// A millisecond timestamp as OpenMetrics' seconds: 1700000000123 ->
// "1700000000.123", 1700000000100 -> "1700000000.1", whole seconds bare.
std::size_t format_seconds(std::int64_t milliseconds, char *out);

extern const Vocabulary kTextVocabulary;
extern const Vocabulary kOpenMetricsVocabulary;
// Protobuf buffers write no text, but their families are named and kept as
// the text format's are (a counter keeps its "_total"); only the gauge
// histogram stays a type of its own.
extern const Vocabulary kProtobufVocabulary;

inline const Vocabulary &vocabulary_of(mexpo_format_t format) {
    switch (format) {
        case MEXPO_FORMAT_OPENMETRICS: return kOpenMetricsVocabulary;
        case MEXPO_FORMAT_PROTOBUF: return kProtobufVocabulary;
        default: return kTextVocabulary;
    }
}

}  // namespace mexpo

#endif
