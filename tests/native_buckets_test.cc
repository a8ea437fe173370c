// Native histogram bucket indexes and upper boundaries, held against a model
// of their own that shares nothing with the library's boundary tables.
//
// Bucket i of schema s holds v with 2^((i-1)/2^s) < v <= 2^(i/2^s), its
// boundaries for s > 0 taken as the doubles nearest to them, as the
// ecosystem writes and compares them: a value's mantissa (in [1, 2), 52
// bits) against the double nearest each boundary of its octave. For s <= 0
// the model reads ceil(log2 v) off frexp. For s > 0 it first finds the
// exact bucket of a number x = m * 2^e with an integer m, deciding
// x <= 2^(i/N), N = 2^s, as m^N <= 2^(i - e*N): the smallest such i is
// e*N + bitlength(m^N), less one when m is a power of two (m^N is one
// exactly then). The bit length of m^N comes from 64-bit bounds below and
// above it, squared s times with rounding down and up; when the two bounds'
// bit lengths differ, from m^N itself, squared out in full as a big
// integer. Both ways are exact. A mantissa is at or below the double
// nearest a boundary exactly when the boundary lies above the midpoint
// between it and the mantissa 2^-52 below: the value's bucket is the exact
// bucket of that midpoint (a power of two, the one mantissa with no such
// neighbour in its octave, is in its exact bucket).
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "messages.h"
#include "mexpo.h"
#include "native/buckets.h"

namespace {

using mexpo::kMaxNativeSchema;
using mexpo::kMinNativeSchema;

__extension__ typedef unsigned __int128 u128;

#ifdef MEXPO_UNDER_SANITIZER
constexpr long kSweepValues = 500'000;
#else
constexpr long kSweepValues = 10'000'000;
#endif
constexpr int kSchemas = kMaxNativeSchema - kMinNativeSchema + 1;

// A positive number m * 2^e with an integer m.
struct Dyadic {
    std::uint64_t m;
    std::int64_t e;
};

Dyadic dyadic_of(double v) {
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    const std::uint64_t biased = bits >> 52, fraction = bits & ((std::uint64_t{1} << 52) - 1);
    if (biased == 0) return {fraction, -1074};
    return {fraction | (std::uint64_t{1} << 52), static_cast<std::int64_t>(biased) - 1075};
}

int bit_length(std::uint64_t x) { return 64 - __builtin_clzll(x); }
bool is_power_of_two(std::uint64_t x) { return (x & (x - 1)) == 0; }

// Unsigned big integers: 64-bit limbs, least significant first, no zero on top.
using Big = std::vector<std::uint64_t>;

Big square(const Big &a) {
    Big r(2 * a.size(), 0);
    for (std::size_t i = 0; i < a.size(); ++i) {
        std::uint64_t carry = 0;
        for (std::size_t j = 0; j < a.size(); ++j) {
            const u128 t = static_cast<u128>(a[i]) * a[j] + r[i + j] + carry;
            r[i + j] = static_cast<std::uint64_t>(t);
            carry = static_cast<std::uint64_t>(t >> 64);
        }
        r[i + a.size()] = carry;
    }
    while (r.size() > 1 && r.back() == 0) r.pop_back();
    return r;
}

std::int64_t bit_length(const Big &a) {
    return static_cast<std::int64_t>(a.size() - 1) * 64 + bit_length(a.back());
}

// The bit length of m^(2^s), from m^(2^s) itself.
std::int64_t power_bit_length_exact(std::uint64_t m, int s) {
    Big x{m};
    for (int k = 0; k < s; ++k) x = square(x);
    return bit_length(x);
}

// A bound mant * 2^exp, mant's top bit set, squared with its low bits cut
// off: rounded down, or up when any cut bit was set.
void square_bound(std::uint64_t *mant, std::int64_t *exp, bool up) {
    const u128 p = static_cast<u128>(*mant) * *mant;  // at least 2^126
    const int shift = (p >> 127) != 0 ? 64 : 63;
    std::uint64_t kept = static_cast<std::uint64_t>(p >> shift);
    *exp = 2 * *exp + shift;
    if (up && (p & ((u128{1} << shift) - 1)) != 0 && ++kept == 0) {
        kept = std::uint64_t{1} << 63;
        ++*exp;
    }
    *mant = kept;
}

// The bit length of m^(2^s) when bounds of 64 bits decide it; -1 otherwise.
std::int64_t power_bit_length_bounded(std::uint64_t m, int s) {
    std::uint64_t low = m << (64 - bit_length(m)), high = low;
    std::int64_t low_exp = bit_length(m) - 64, high_exp = low_exp;
    for (int k = 0; k < s; ++k) {
        square_bound(&low, &low_exp, false);
        square_bound(&high, &high_exp, true);
    }
    return low_exp == high_exp ? low_exp + 64 : -1;
}

long g_undecided = 0;  // bit lengths the bounds left to the big integers

// The bucket of x = m * 2^e in schema s > 0: the smallest i with x <= 2^(i/2^s).
std::int64_t model_index(Dyadic x, int s) {
    const std::int64_t n = std::int64_t{1} << s;
    if (is_power_of_two(x.m)) return (x.e + bit_length(x.m) - 1) * n;
    std::int64_t b = power_bit_length_bounded(x.m, s);
    if (b < 0) {
        ++g_undecided;
        b = power_bit_length_exact(x.m, s);
    }
    return x.e * n + b;
}

// The exact bucket of a positive finite double in any schema.
std::int64_t exact_index(double v, int s) {
    if (s > 0) return model_index(dyadic_of(v), s);
    int e;
    const double f = std::frexp(v, &e);  // v = f * 2^e, f in [0.5, 1)
    const std::int64_t log2_ceil = f == 0.5 ? e - 1 : e;
    const std::int64_t k = std::int64_t{1} << -s;  // octaves per bucket
    std::int64_t q = log2_ceil / k;                // ceil(log2_ceil / k):
    if (q * k < log2_ceil) ++q;                    // division truncates toward 0
    return q;
}

// The bucket of a positive finite double in any schema, by the boundaries
// as doubles.
std::int64_t model_index(double v, int s) {
    if (s <= 0) return exact_index(v, s);
    Dyadic d = dyadic_of(v);
    while (d.m < (std::uint64_t{1} << 52)) {  // a subnormal's mantissa, 53 bits long
        d.m <<= 1;
        --d.e;
    }
    if (is_power_of_two(d.m)) return model_index(d, s);
    return model_index(Dyadic{2 * d.m - 1, d.e - 1}, s);
}

// The mantissas of a dyadic and its neighbour on the given side, on a common exponent.
Dyadic midpoint(Dyadic a, Dyadic b) {
    const std::int64_t e = std::min(a.e, b.e);
    return {(a.m << (a.e - e)) + (b.m << (b.e - e)), e - 1};
}

// The doubles next to a finite positive double, as dyadics (the one above
// DBL_MAX is 2^1024).
Dyadic dyadic_up(double v) {
    Dyadic d = dyadic_of(v);
    return {d.m + 1, d.e};
}
Dyadic dyadic_down(double v) {
    Dyadic d = dyadic_of(v);
    if (d.m == (std::uint64_t{1} << 52) && d.e > -1074) return {(std::uint64_t{1} << 53) - 1, d.e - 1};
    return {d.m - 1, d.e};
}

std::int32_t via_c(double v, int s) {
    std::int32_t index = std::numeric_limits<std::int32_t>::min();
    return mexpo_native_bucket_index(v, s, &index) == 0 ? index : std::numeric_limits<std::int32_t>::min();
}

// Values next to every bucket boundary of the schema: the double nearest to
// each boundary of one octave and three neighbours on each side, taken in
// every stride-th octave across the doubles (and in a few octaves always:
// the lowest subnormal, the last subnormal and first normal ones, 1, the top).
std::vector<double> edge_values(int s, int stride) {
    const int per_octave = s > 0 ? 1 << s : 1;
    std::vector<int> octaves = {-1074, -1023, -1022, 0, 1023};
    for (int o = -1074 + stride; o < 1023; o += stride) octaves.push_back(o);
    std::vector<double> values;
    for (int j = 0; j < per_octave; ++j) {
        const double edge = std::exp2(static_cast<double>(j) / per_octave);
        for (int o : octaves) {
            double v = std::ldexp(edge, o);
            for (int k = 0; k < 3; ++k) v = std::nextafter(v, 0.0);
            for (int k = 0; k < 7; ++k, v = std::nextafter(v, INFINITY)) {
                if (v > 0 && v <= DBL_MAX) values.push_back(v);
            }
        }
    }
    return values;
}

// Positive finite doubles of random bits: all exponents alike, one draw in
// 16 a subnormal, one in 4 within [2^-20, 2^20].
double random_value(std::mt19937_64 &rng) {
    for (;;) {
        std::uint64_t bits = rng() & ~(std::uint64_t{1} << 63);
        const std::uint64_t kind = rng() & 15;
        if (kind == 0) bits &= (std::uint64_t{1} << 52) - 1;
        if (kind >= 12) bits = (bits & ((std::uint64_t{1} << 52) - 1)) | ((1003 + (rng() % 40)) << 52);
        double v;
        std::memcpy(&v, &bits, sizeof v);
        if (v > 0 && v <= DBL_MAX) return v;
    }
}

}  // namespace

// Values whose buckets follow from the boundaries by hand: sqrt(2) is
// 0x1.6a09e667f3bcc908...p+0, between the two doubles nearest to it, of
// which 0x1.6a09e667f3bcdp+0 is the nearer, the boundary as written; the
// same for 2^(1/8), whose nearest double is 1.0905077326652577.
TEST(NativeBuckets, KnownIndexes) {
    const struct {
        double value;
        int schema;
        std::int64_t index;
    } cases[] = {
        {1, 0, 0},          {2, 0, 1},           {3, 0, 2},           {4, 0, 2},
        {0.5, 0, -1},       {0.75, 0, 0},        {DBL_TRUE_MIN, 0, -1074}, {DBL_MAX, 0, 1024},
        {DBL_MIN, 0, -1022}, {std::nextafter(DBL_MIN, 0.0), 0, -1022},
        {0x1.6a09e667f3bccp+0, 1, 1}, {0x1.6a09e667f3bcdp+0, 1, 1}, {0x1.6a09e667f3bcep+0, 1, 2},
        {1.25, 1, 1}, {1.5, 1, 2},
        {2, 1, 2},          {0x1.6a09e667f3bcdp-1, 1, -1}, {0x1.6a09e667f3bcep-1, 1, 0},
        {0x1.6a09e667f3bccp-1, 1, -1},
        {1.0905077326652577, 3, 1}, {std::nextafter(1.0905077326652577, INFINITY), 3, 2},
        {0x1p-1073, 1, -2146}, {0x3p-1074, 1, -2144}, {0x1p-1074, 1, -2148},
        {4, -1, 1},         {std::nextafter(4.0, INFINITY), -1, 2}, {1, -1, 0}, {2, -1, 1},
        {0.25, -1, -1},     {0.3, -1, 0},
        {0x1p16, -4, 1},    {std::nextafter(0x1p16, INFINITY), -4, 2}, {1, -4, 0},
        {DBL_MAX, -4, 64},  {DBL_TRUE_MIN, -4, -67}, {DBL_TRUE_MIN, -3, -134},
        {1, 8, 0},          {std::nextafter(1.0, INFINITY), 8, 1}, {2, 8, 256},
        {DBL_MAX, 8, 262144}, {DBL_TRUE_MIN, 8, -274944},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(model_index(c.value, c.schema), c.index) << std::hexfloat << c.value << " schema " << c.schema;
        EXPECT_EQ(mexpo::native_bucket_index(c.value, c.schema), c.index)
            << std::hexfloat << c.value << " schema " << c.schema;
        EXPECT_EQ(via_c(c.value, c.schema), c.index) << std::hexfloat << c.value << " schema " << c.schema;
    }
}

// The model's two ways to the bit length of m^(2^s) agree where the
// bounds decide, and the big integers square correctly.
TEST(NativeBuckets, ModelBitLengths) {
    EXPECT_EQ(power_bit_length_exact(3, 1), 4);                                  // 9
    EXPECT_EQ(power_bit_length_exact(3, 3), 13);                                 // 6561
    EXPECT_EQ(power_bit_length_exact((std::uint64_t{1} << 53) - 1, 8), 53 * 256);  // just below 2^13568
    EXPECT_EQ(power_bit_length_exact((std::uint64_t{1} << 52) + 1, 8), 52 * 256 + 1);
    EXPECT_EQ(power_bit_length_exact(~std::uint64_t{0}, 1), 128);
    std::mt19937_64 rng(7);
    for (int i = 0; i < 4000; ++i) {
        const std::uint64_t m = (rng() >> (rng() % 60)) | 1;
        for (int s = 1; s <= kMaxNativeSchema; ++s) {
            const std::int64_t bounded = power_bit_length_bounded(m, s);
            if (bounded >= 0) {
                ASSERT_EQ(bounded, power_bit_length_exact(m, s)) << m << " schema " << s;
            }
        }
    }
}

// Ten million values over all schemas (fewer under the sanitizers): next to
// every boundary of each schema across the octaves, then random doubles of
// every exponent, subnormals included; the library and the C function
// against the model for each.
TEST(NativeBucketsSweep, IndexesAgainstTheModel) {
    const long edge_budget = kSweepValues / 2 / kSchemas;
    std::vector<std::vector<double>> edges;
    long edge_total = 0;
    for (int s = kMinNativeSchema; s <= kMaxNativeSchema; ++s) {
        const long per_octave = 7L * (s > 0 ? 1L << s : 1L);
        const long stride = std::max(1L, (per_octave * 2098 + edge_budget - 1) / edge_budget);
        edges.push_back(edge_values(s, static_cast<int>(stride)));
        edge_total += static_cast<long>(edges.back().size());
    }
    ASSERT_LT(edge_total, kSweepValues);
    const long random_per_schema = (kSweepValues - edge_total) / kSchemas;
    long checked = 0, mismatches = 0;
    const long undecided_before = g_undecided;
    std::mt19937_64 rng(20240401);
    auto check = [&](double v, int s) {
        ++checked;
        const std::int64_t want = model_index(v, s);
        const std::int32_t got = mexpo::native_bucket_index(v, s), got_c = via_c(v, s);
        if (got != want || got_c != want) {
            if (++mismatches <= 10) {
                ADD_FAILURE() << std::hexfloat << v << " schema " << s << ": model " << want << ", library " << got
                              << ", C " << got_c;
            }
        }
    };
    for (int s = kMinNativeSchema; s <= kMaxNativeSchema; ++s) {
        for (double v : edges[static_cast<std::size_t>(s - kMinNativeSchema)]) check(v, s);
        const long randoms = random_per_schema + (s == kMaxNativeSchema ? (kSweepValues - edge_total) % kSchemas : 0);
        for (long k = 0; k < randoms; ++k) check(random_value(rng), s);
    }
    EXPECT_EQ(mismatches, 0);
    EXPECT_EQ(checked, kSweepValues);
    // Values next to boundaries: the ones the bounds may leave undecided.
    std::cout << "[ model    ] " << checked << " values, " << edge_total << " next to boundaries, "
              << g_undecided - undecided_before << " bit lengths squared out in full\n";
}

// Each upper boundary as a double: for s <= 0 the power of two itself (0
// below the doubles, +Inf above); for s > 0 the double nearest to it, which
// the model checks from the midpoints to its neighbours: the boundary lies
// between them. A normal edge is then in bucket i (at or below the
// boundary) or i + 1 (above it), and the double on the other side in the
// other one.
TEST(NativeBucketsSweep, UpperEdges) {
    for (int s = kMinNativeSchema; s <= kMaxNativeSchema; ++s) {
        const std::int32_t lowest = mexpo::native_min_index(s), highest = mexpo::native_max_index(s);
        const std::int64_t n = s > 0 ? std::int64_t{1} << s : 1;
        long bad = 0;
        double previous = 0;
        for (std::int32_t i = lowest - 2 * static_cast<std::int32_t>(n); i <= highest + 2; ++i) {
            const double edge = mexpo::native_upper_edge(i, s);
            bool ok = edge >= previous;
            previous = edge;
            if (s <= 0) {
                ok = ok && edge == std::ldexp(1.0, static_cast<int>(i * (std::int64_t{1} << -s)));
            } else if (edge == 0) {
                ok = ok && i <= -1075 * n;  // 2^(i/n) <= 2^-1075: no nearer to 2^-1074 than to 0
            } else if (std::isinf(edge)) {
                ok = ok && i >= highest;
            } else {
                ok = ok && i > -1075 * n && i < highest;
                ok = ok && model_index(midpoint(dyadic_down(edge), dyadic_of(edge)), s) <= i &&
                     model_index(midpoint(dyadic_of(edge), dyadic_up(edge)), s) > i;
                // A normal edge is in the bucket it bounds, the next double
                // in the next one: among normal doubles a bucket is wider
                // than the step between two. Among subnormals, many buckets
                // of the finer schemas may lie between two doubles.
                const std::int32_t at = mexpo::native_bucket_index(edge, s);
                if (edge < DBL_MIN) {
                    ok = ok && at == model_index(edge, s);
                } else {
                    const double up = std::nextafter(edge, INFINITY);
                    ok = ok && at == i && (std::isinf(up) || mexpo::native_bucket_index(up, s) == i + 1);
                }
            }
            if (!ok && ++bad <= 5) ADD_FAILURE() << "schema " << s << " index " << i << ": " << std::hexfloat << edge;
        }
        EXPECT_EQ(bad, 0) << "schema " << s;
        EXPECT_TRUE(std::isinf(mexpo::native_upper_edge(highest, s))) << s;
        EXPECT_TRUE(std::isfinite(mexpo::native_upper_edge(highest - 1, s))) << s;
        EXPECT_LE(mexpo::native_upper_edge(lowest - 1, s), DBL_TRUE_MIN) << s;
        EXPECT_GE(mexpo::native_upper_edge(lowest, s), DBL_TRUE_MIN) << s;
        EXPECT_EQ(mexpo::native_upper_edge(std::numeric_limits<std::int32_t>::min(), s), 0.0) << s;
        EXPECT_TRUE(std::isinf(mexpo::native_upper_edge(std::numeric_limits<std::int32_t>::max(), s))) << s;
    }
}

// The range of indexes finite doubles fall in: the smallest subnormal's and
// the largest double's, 2^1024 the last boundary in every schema.
TEST(NativeBuckets, LowestAndHighestIndex) {
    for (int s = kMinNativeSchema; s <= kMaxNativeSchema; ++s) {
        const std::int64_t highest = s >= 0 ? std::int64_t{1024} << s : std::int64_t{1024} >> -s;
        EXPECT_EQ(mexpo::native_max_index(s), highest) << s;
        EXPECT_EQ(mexpo::native_max_index(s), model_index(DBL_MAX, s)) << s;
        EXPECT_EQ(mexpo::native_min_index(s), model_index(DBL_TRUE_MIN, s)) << s;
        EXPECT_EQ(mexpo::native_bucket_index(0x1p1023, s), highest - (s >= 0 ? std::int64_t{1} << s : 0)) << s;
    }
    const std::int32_t lowest[] = {-67, -134, -268, -537, -1074};  // ceil(-1074 / 2^-s), s = -4 .. 0
    for (int s = kMinNativeSchema; s <= 0; ++s) {
        EXPECT_EQ(mexpo::native_min_index(s), lowest[s - kMinNativeSchema]) << s;
    }
    for (int s = 1; s <= kMaxNativeSchema; ++s) EXPECT_EQ(mexpo::native_min_index(s), -1074 * (1 << s)) << s;
}

// What mexpo_native_bucket_index refuses, each with its message and the
// index left as it was; a success leaves the message of an earlier failure.
TEST(NativeBuckets, CFunctionRefusals) {
    const struct {
        double value;
        std::int32_t schema;
    } refused[] = {
        {0.0, 0},   {-0.0, 0},        {-1.0, 0},      {-DBL_TRUE_MIN, 3}, {-DBL_MAX, 3},
        {NAN, 0},   {-NAN, 8},        {INFINITY, 0},  {-INFINITY, 0},     {1.0, -5},
        {1.0, 9},   {1.0, INT32_MIN}, {1.0, INT32_MAX},
    };
    for (const auto &c : refused) {
        std::int32_t index = 12345;
        EXPECT_EQ(mexpo_native_bucket_index(c.value, c.schema, &index), -1) << c.value << " schema " << c.schema;
        EXPECT_STREQ(mexpo_last_error(), messages::kInvalidNativeHistogram);
        EXPECT_EQ(index, 12345);
    }
    EXPECT_EQ(mexpo_native_bucket_index(1.0, 0, nullptr), -1);
    EXPECT_STREQ(mexpo_last_error(), messages::kInvalidNativeHistogram);

    EXPECT_EQ(mexpo_emit_help(nullptr, "x", "y"), -1);
    const std::string before = mexpo_last_error();
    for (int s = kMinNativeSchema; s <= kMaxNativeSchema; ++s) {
        for (double v : {DBL_TRUE_MIN, 1.0, DBL_MAX}) {
            std::int32_t index = 12345;
            EXPECT_EQ(mexpo_native_bucket_index(v, s, &index), 0);
            EXPECT_EQ(index, mexpo::native_bucket_index(v, s));
        }
    }
    EXPECT_EQ(mexpo_last_error(), before);
}
