// The buckets of native (exponential) histograms: bucket i of schema s
// covers (base^(i-1), base^i] with base = 2^(2^-s). The index of a value is
// found exactly, from its binary exponent and mantissa, so a value on a
// boundary is always in the bucket the boundary closes.
#ifndef MEXPO_SRC_NATIVE_BUCKETS_H
#define MEXPO_SRC_NATIVE_BUCKETS_H

#include <cstdint>

namespace mexpo {

inline constexpr std::int32_t kMinNativeSchema = -4, kMaxNativeSchema = 8;

// Index of the bucket a positive finite value falls in (schema in range;
// the caller checks both).
std::int32_t native_bucket_index(double value, std::int32_t schema);

// The bucket's upper boundary base^index as the nearest double (ties, which
// only exact powers of two can be, to even): +Inf when above the largest
// double, 0 when nearer to 0 than to the smallest subnormal. Any index;
// schema in range.
double native_upper_edge(std::int32_t index, std::int32_t schema);

// The lowest and highest index any positive finite double falls in, for a
// schema in range: the buckets of the smallest subnormal and of the largest
// double (whose upper edge, 2^1024, is +Inf).
std::int32_t native_min_index(std::int32_t schema);

// The zero bucket's threshold a histogram means: 0 stands for 2^-128, since
// Prometheus takes an empty native histogram with a threshold of 0 for a
// classic one.
inline double native_zero_threshold(double given) { return given == 0 ? 0x1p-128 : given; }
std::int32_t native_max_index(std::int32_t schema);

}  // namespace mexpo

#endif
