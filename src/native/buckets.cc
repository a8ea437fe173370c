// Bucket indexes of native histograms, exactly.
//
// A positive double is m * 2^e with m in [1, 2), read from its bits. With
// base = 2^(2^-s), bucket i covers (base^(i-1), base^i].
//
// Schemas s <= 0 have boundaries at powers of two: the bucket is
// ceil(L / 2^-s) with L = ceil(log2 v), which is e, or e + 1 when m > 1.
//
// Schemas s > 0 split each octave [2^e, 2^(e+1)] at 2^(e + j/2^s). Those
// boundaries are irrational (but for j = 0 and 2^s); what the ecosystem
// writes and compares with are the doubles nearest to them (kNearest of
// bucket_bounds.inc, the upper edges this library writes as le), and a
// value equal to one belongs to the bucket it bounds: the bucket is
// e * 2^s + j for the smallest j in [0, 2^s] with m <= nearest[j], as the
// Go client finds it (its mantissa against the same doubles). The search
// for j looks up the first boundary at or above m's 512th of the octave;
// boundaries of schema 8 are more than a 512th apart, so it is m's bucket
// or the next.
#include "native/buckets.h"

#include <cfloat>
#include <cmath>
#include <cstring>

namespace mexpo {
namespace {

#include "native/bucket_bounds.inc"

constexpr const double *kBelow[] = {nullptr,       kBelowSchema1, kBelowSchema2,
                                    kBelowSchema3, kBelowSchema4, kBelowSchema5,
                                    kBelowSchema6, kBelowSchema7, kBelowSchema8};
constexpr const double *kNearest[] = {nullptr,         kNearestSchema1, kNearestSchema2,
                                      kNearestSchema3, kNearestSchema4, kNearestSchema5,
                                      kNearestSchema6, kNearestSchema7, kNearestSchema8};

constexpr int kFractionBits = 52;
constexpr int kSlotBits = 9;
constexpr int kSlots = 1 << kSlotBits;

// For each schema above 0 and each slot k of the octave, [1 + k/512,
// 1 + (k+1)/512): the first j whose boundary is at or above the slot's
// start. valid says that no slot holds two boundaries, which the search
// relies on.
struct SlotTable {
    std::uint16_t first[kMaxNativeSchema + 1][kSlots] = {};
    bool valid = true;
    constexpr SlotTable() {
        for (int s = 1; s <= kMaxNativeSchema; ++s) {
            const double *nearest = kNearest[s];
            int j = 0;
            for (int k = 0; k < kSlots; ++k) {
                const double start = 1.0 + k / static_cast<double>(kSlots);
                const double end = 1.0 + (k + 1) / static_cast<double>(kSlots);
                while (nearest[j] < start) ++j;
                first[s][k] = static_cast<std::uint16_t>(j);
                if (j < (1 << s) && nearest[j + 1] < end) valid = false;
            }
        }
    }
};
constexpr SlotTable kSlotTable{};
static_assert(kSlotTable.valid, "a slot of the octave holds two boundaries");

// A positive finite value as mantissa * 2^exponent, mantissa in [1, 2),
// with the mantissa's 52 fraction bits.
struct Split {
    double mantissa;
    std::int32_t exponent;
    std::uint64_t fraction;
};

Split split(double value) {
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    std::int32_t exponent = -1023;
    if ((bits >> kFractionBits) == 0) {  // subnormal: scaled into the normal range, exactly
        value *= 0x1p64;
        std::memcpy(&bits, &value, sizeof bits);
        exponent -= 64;
    }
    exponent += static_cast<std::int32_t>(bits >> kFractionBits);  // the sign bit is 0
    Split out{0.0, exponent, bits & ((std::uint64_t{1} << kFractionBits) - 1)};
    const std::uint64_t mantissa_bits = out.fraction | (std::uint64_t{1023} << kFractionBits);
    std::memcpy(&out.mantissa, &mantissa_bits, sizeof out.mantissa);
    return out;
}

// floor(a / 2^k) for any sign of a, without shifting a negative number.
std::int64_t floor_div_pow2(std::int64_t a, int k) {
    return a >= 0 ? a >> k : -((-a + (std::int64_t{1} << k) - 1) >> k);
}

// 2^exponent for any exponent: 0 far below the doubles, +Inf far above.
double power_of_two(std::int64_t exponent) {
    if (exponent < -1100) exponent = -1100;
    if (exponent > 1100) exponent = 1100;
    return std::ldexp(1.0, static_cast<int>(exponent));
}

}  // namespace

std::int32_t native_bucket_index(double value, std::int32_t schema) {
    const Split v = split(value);
    if (schema <= 0) {
        const std::int64_t log2_ceil = v.exponent + (v.fraction != 0 ? 1 : 0);
        return static_cast<std::int32_t>(-floor_div_pow2(-log2_ceil, -schema));
    }
    const double *nearest = kNearest[schema];
    std::int32_t j = kSlotTable.first[schema][v.fraction >> (kFractionBits - kSlotBits)];
    if (v.mantissa > nearest[j]) ++j;
    return v.exponent * (std::int32_t{1} << schema) + j;
}

double native_upper_edge(std::int32_t index, std::int32_t schema) {
    if (schema <= 0) return power_of_two(std::int64_t{index} * (std::int64_t{1} << -schema));
    const std::int64_t octave = floor_div_pow2(index, schema);
    const auto j = static_cast<std::size_t>(index - octave * (std::int64_t{1} << schema));
    if (j == 0) return power_of_two(octave);
    if (octave >= DBL_MIN_EXP - 1) {
        // A normal double: scaling the nearest double of the octave [1, 2)
        // by a power of two keeps it the nearest (or gives +Inf past 2^1024).
        return std::ldexp(kNearest[schema][j], static_cast<int>(octave > 1100 ? 1100 : octave));
    }
    // A subnormal result, a multiple of 2^-1074: rounding the nearest double
    // once more could round twice, so the multiple is found from below[j]
    // instead. With x = below[j] * 2^p, p = octave + 1074 <= 51 (exact), the
    // boundary times 2^p is above n + 1/2 exactly when x >= n + 1/2: n + 1/2
    // over 2^p is a double of the octave, and the boundary is irrational.
    const std::int64_t p = octave + 1074;
    if (p < -1) return 0.0;  // below 2^-1075, nearer to 0
    const double x = std::ldexp(kBelow[schema][j], static_cast<int>(p));
    const double whole = std::floor(x);
    const double n = whole + (x - whole >= 0.5 ? 1.0 : 0.0);
    return std::ldexp(n, -1074);
}

std::int32_t native_min_index(std::int32_t schema) {
    return native_bucket_index(0x1p-1074, schema);
}

std::int32_t native_max_index(std::int32_t schema) { return native_bucket_index(DBL_MAX, schema); }

}  // namespace mexpo
