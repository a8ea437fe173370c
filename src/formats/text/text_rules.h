// The text format's family rules: a counter is named with its "_total" by
// the caller; histograms take _bucket, _sum and _count, summaries _sum and
// _count; info and stateset families are kept as gauges, gauge histograms
// as histograms. The protobuf format names its families alike.
#ifndef MEXPO_SRC_FORMATS_TEXT_TEXT_RULES_H
#define MEXPO_SRC_FORMATS_TEXT_TEXT_RULES_H

#include "families/family_rules.h"

namespace mexpo {

inline constexpr TypeSuffixes kTextHistogramSuffixes{{"_bucket", "_sum", "_count"}, 3, ""};

inline constexpr FamilyRules kTextFamilyRules{
    {kBareName, kBareName, kBareName, kTextHistogramSuffixes, {{"", "_sum", "_count"}, 3, ""}, kBareName, kBareName,
     kTextHistogramSuffixes},
    {MEXPO_METRIC_UNTYPED, MEXPO_METRIC_COUNTER, MEXPO_METRIC_GAUGE, MEXPO_METRIC_HISTOGRAM, MEXPO_METRIC_SUMMARY,
     MEXPO_METRIC_GAUGE, MEXPO_METRIC_GAUGE, MEXPO_METRIC_HISTOGRAM},
};

}  // namespace mexpo

#endif
