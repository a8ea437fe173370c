// What a format says about the names of its families: the sample-name
// suffixes each type's families take, the suffix a type's metadata leaves
// out of the family's name, and the type a family of each type is kept as.
// Each format states its rules once, in its own folder (src/formats/);
// the family stage applies whichever rules its buffer was made with.
#ifndef MEXPO_SRC_FAMILIES_FAMILY_RULES_H
#define MEXPO_SRC_FAMILIES_FAMILY_RULES_H

#include <cstddef>
#include <string_view>

#include "mexpo.h"

namespace mexpo {

inline constexpr std::size_t kMetricTypeCount = 8;  // MEXPO_METRIC_UNTYPED .. GAUGEHISTOGRAM

// A metric type as a table index: any value outside the enumeration is untyped.
constexpr unsigned type_index(mexpo_metric_type_t metric_type) {
    auto index = static_cast<unsigned>(metric_type);
    return index < kMetricTypeCount ? index : 0;
}

// The sample-name suffixes a family of one type takes ("" for the family's
// own name), and the suffix its metadata leaves off (OpenMetrics: a
// counter's "_total").
struct TypeSuffixes {
    std::string_view names[5];
    std::size_t count;
    std::string_view metadata_strips;  // "" for none
};

// The suffixes of a type whose samples take the family's name alone.
inline constexpr TypeSuffixes kBareName{{""}, 1, ""};

// Whether text ends with suffix.
inline bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

struct FamilyRules {
    TypeSuffixes suffixes[kMetricTypeCount];
    // The type a family of each type is kept as (the text format has no
    // info, stateset or gauge histogram and keeps them as its nearest type).
    mexpo_metric_type_t kept[kMetricTypeCount];

    const TypeSuffixes &suffixes_of(mexpo_metric_type_t metric_type) const {
        return suffixes[type_index(metric_type)];
    }
    mexpo_metric_type_t kept_type(mexpo_metric_type_t metric_type) const {
        return kept[type_index(metric_type)];
    }
    // Whether `name` is nothing but the suffix a family of this type leaves
    // out of its name (an OpenMetrics counter named "_total"): the family
    // would have no name, and the call refuses it as an invalid name.
    bool names_no_family(std::string_view name, mexpo_metric_type_t metric_type) const {
        std::string_view strip = suffixes_of(kept_type(metric_type)).metadata_strips;
        return !strip.empty() && name == strip;
    }
};

// The same rules with a family of `type` kept as `kept`.
constexpr FamilyRules keeping(FamilyRules rules, mexpo_metric_type_t type, mexpo_metric_type_t kept) {
    rules.kept[type_index(type)] = kept;
    return rules;
}

// Series lines may come only from the calls that write whole series.
inline bool whole_series_only(mexpo_metric_type_t type) {
    return type == MEXPO_METRIC_HISTOGRAM || type == MEXPO_METRIC_SUMMARY ||
           type == MEXPO_METRIC_GAUGEHISTOGRAM;
}

}  // namespace mexpo

#endif
