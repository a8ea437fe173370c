// Number texts against the C library: format_real must give snprintf's
// "%.14g" text in the C locale for every double (NaN and infinities
// included), and format_sample_value the same text for every finite one.
// Each family of doubles below is one test, so ctest runs them side by side;
// together they compare over fifteen million doubles (each value and its
// negation), and each records its count as the property "compared".
#include <gtest/gtest.h>

#include <charconv>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "text/number_text.h"

namespace {

#ifdef MEXPO_UNDER_SANITIZER
constexpr int kScale = 4;  // the sanitizer build compares a quarter
#else
constexpr int kScale = 1;
#endif

using Rng = std::mt19937_64;

double from_bits(std::uint64_t bits) {
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

std::uint64_t pow10(int n) { return mexpo::detail::kPow10[n]; }

// The double nearest to mantissa * 10^exponent (0 or infinity beyond the
// range, both still worth comparing).
double decimal(std::uint64_t mantissa, int exponent) {
    char text[48];
    int n = std::snprintf(text, sizeof text, "%" PRIu64 "e%d", mantissa, exponent);
    double v = 0;
    auto result = std::from_chars(text, text + n, v);
    if (result.ec == std::errc::result_out_of_range) v = exponent < 0 ? 0 : HUGE_VAL;
    return v;
}

// A random integer of exactly `digits` decimal digits (1 to 19).
std::uint64_t with_digits(Rng &rng, int digits) {
    std::uint64_t low = digits == 1 ? 0 : pow10(digits - 1);
    return low + rng() % (pow10(digits) - low);
}

double next_up(double v) { return std::nextafter(v, HUGE_VAL); }
double next_down(double v) { return std::nextafter(v, -HUGE_VAL); }

class Compare {
public:
    Compare() = default;
    Compare(const Compare &) = delete;
    Compare &operator=(const Compare &) = delete;
    ~Compare() { ::testing::Test::RecordProperty("compared", std::to_string(compared_)); }

    // Compares v and -v.
    void operator()(double v) {
        one(v);
        one(-v);
    }
    // Compares v, its neighbours within `ulps` steps each way, and their negations.
    void around(double v, int ulps) {
        (*this)(v);
        double up = v, down = v;
        for (int i = 0; i < ulps; ++i) {
            (*this)(up = next_up(up));
            (*this)(down = next_down(down));
        }
    }

private:
    void one(double v) {
        ++compared_;
        char expected[64], got[mexpo::kMaxNumberTextLen];
        auto expected_len = static_cast<std::size_t>(std::snprintf(expected, sizeof expected, "%.14g", v));
        std::size_t len = mexpo::format_real(v, got);
        if (len != expected_len || std::memcmp(got, expected, len) != 0) {
            fail(v, "format_real", got, len, expected);
            return;
        }
        if (!std::isfinite(v)) return;
        len = mexpo::format_sample_value(v, got);
        if (len != expected_len || std::memcmp(got, expected, len) != 0) {
            fail(v, "format_sample_value", got, len, expected);
        }
    }

    void fail(double v, const char *function, const char *got, std::size_t len, const char *expected) {
        if (++failures_ > 10) return;  // the first few tell the story
        char exact[64];
        std::snprintf(exact, sizeof exact, "%.17g", v);
        ADD_FAILURE() << function << "(" << exact << ") gave \"" << std::string(got, len)
                      << "\", printf gives \"" << expected << "\"";
    }

    long compared_ = 0;
    int failures_ = 0;
};

}  // namespace

// Every binary exponent, subnormal and top one included: its smallest,
// largest and random mantissas.
TEST(NumberText, EveryBinaryExponent) {
    Compare compare;
    Rng rng(1);
    const std::uint64_t kMantissa = (std::uint64_t{1} << 52) - 1;
    for (std::uint64_t exponent = 0; exponent <= 2046; ++exponent) {
        compare(from_bits(exponent << 52));
        compare(from_bits(exponent << 52 | 1));
        compare(from_bits(exponent << 52 | kMantissa));
        for (int i = 0; i < 250 / kScale; ++i) compare(from_bits(exponent << 52 | (rng() & kMantissa)));
    }
}

// Consecutive integers where doubles stop holding every integer, and where
// %.14g's integers turn into exponent notation.
TEST(NumberText, IntegersAround2To53And1e14) {
    Compare compare;
    const double centers[] = {9007199254740992.0, 1e14, 1e13, 1e15, 4503599627370496.0, 18014398509481984.0};
    const std::int64_t reach = 50000 / kScale;
    for (double center : centers) {
        auto c = static_cast<std::int64_t>(center);
        for (std::int64_t n = c - reach; n < c + reach; ++n) compare(static_cast<double>(n));
    }
}

// The two edges of the plain notation (1e-4 and 1e14) and the points just
// below them that round up to them; then every power of ten and the point
// below it where 14 digits round up to it, each with its neighbours.
TEST(NumberText, NotationBoundaries) {
    Compare compare;
    const double edges[] = {1e-4, decimal(999999999999995, -19), 1e14, 99999999999999.5};
    for (double edge : edges) compare.around(edge, 50000 / kScale);
    for (int e = -323; e <= 308; ++e) {
        compare.around(decimal(1, e), 200 / kScale);
        compare.around(decimal(999999999999995, e - 15), 200 / kScale);
    }
}

// Decimals of 14 significant digits (printed as they are) and of 15 (cut to
// 14), over all exponents and more densely in the plain range, with their
// neighbours.
TEST(NumberText, FourteenAndFifteenDigits) {
    Compare compare;
    Rng rng(2);
    std::uniform_int_distribution<int> any_exponent(-340, 308), plain_exponent(-18, 0);
    for (int i = 0; i < 300000 / kScale; ++i) {
        int digits = 14 + i % 2;
        int exponent = i % 3 == 0 ? any_exponent(rng) : plain_exponent(rng) - (digits - 14);
        compare.around(decimal(with_digits(rng, digits), exponent), 1);
    }
}

// Doubles that lie exactly halfway between two 14-digit decimals (the C
// library rounds them to even): q / 2^j with 15 significant digits, the last
// one a 5, and integers with 15, 16 and 17 digits ending in 5, 50 and 500.
TEST(NumberText, RoundingTies) {
    Compare compare;
    Rng rng(3);
    std::uint64_t five_to_j = 1;
    for (int j = 1; j <= 21; ++j) {
        five_to_j *= 5;
        // q * 5^j is the 15-digit decimal mantissa of q / 2^j.
        std::uint64_t low = (pow10(14) + five_to_j - 1) / five_to_j, high = pow10(15) / five_to_j;
        for (int i = 0; i < 15000 / kScale; ++i) {
            std::uint64_t q = (low + rng() % (high - low)) | 1;
            if (q >= high) q -= 2;
            compare.around(std::ldexp(static_cast<double>(q), -j), 1);
        }
    }
    for (int i = 0; i < 30000 / kScale; ++i) {
        std::uint64_t tie = with_digits(rng, 14) * 10 + 5;  // 15 digits ending in 5
        compare.around(static_cast<double>(tie), 1);
        compare.around(static_cast<double>(tie * 10), 1);
        // Below 3.6e14, tie * 25 < 2^53: tie * 100 is a double exactly.
        std::uint64_t small_tie = (pow10(14) + rng() % (26 * pow10(13))) / 10 * 10 + 5;
        compare.around(static_cast<double>(small_tie * 100), 1);
    }
}

// Zeros of both signs, the smallest and largest subnormals in a row, and
// random subnormal patterns.
TEST(NumberText, SubnormalsAndZeros) {
    Compare compare;
    Rng rng(4);
    compare(0.0);
    const std::uint64_t kMantissa = (std::uint64_t{1} << 52) - 1;
    for (std::uint64_t m = 1; m <= 1000; ++m) {
        compare(from_bits(m));
        compare(from_bits(kMantissa + 1 - m));
    }
    for (int i = 0; i < 300000 / kScale; ++i) compare(from_bits(rng() & kMantissa));
}

// Short decimals of every length from 1 to 17 digits, scaled into and just
// beyond the plain range, with their neighbours; those with at most 14
// digits in the plain range must all take the fast path.
TEST(NumberText, ShortDecimalsInPlainRange) {
    Compare compare;
    Rng rng(5);
    long missed = 0;
    for (int digits = 1; digits <= 17; ++digits) {
        for (int k = 0; k <= 24; ++k) {
            for (int i = 0; i < 1000 / kScale; ++i) {
                std::uint64_t m = with_digits(rng, digits);
                double v = decimal(m, -k);
                compare.around(v, 1);
                char text[mexpo::kMaxNumberTextLen];
                if (digits <= 14 && v >= 1e-4 && v < 1e14 && mexpo::detail::format_short_decimal(v, text) == 0) {
                    if (++missed <= 5) ADD_FAILURE() << "fast path missed " << m << "e-" << k;
                }
            }
        }
    }
    EXPECT_EQ(missed, 0);
}

TEST(NumberText, ShortDecimalsOfEveryExponent) {
    Compare compare;
    Rng rng(6);
    for (int digits = 1; digits <= 17; ++digits) {
        for (int e = -330; e <= 310; ++e) {
            for (int i = 0; i < 20 / kScale + 1; ++i) compare.around(decimal(with_digits(rng, digits), e), 1);
        }
    }
}

// Values as exporters make them: clock ticks / 100, sums of eighths and a
// thousandth (the benchmark's gauges), percentages, tenths of a degree,
// quarter steps, bytes / 1024, and ratios of two counters.
TEST(NumberText, MetricLikeValues) {
    Compare compare;
    Rng rng(7);
    for (int i = 0; i < 100000 / kScale; ++i) {
        auto n = static_cast<double>(rng() % 1000000000);
        compare(n / 100);
        compare(static_cast<double>(rng() % 100000) / 8.0 + 0.001);
        compare(static_cast<double>(rng() % 100001) / 1000);
        compare(static_cast<double>(rng() % 2000) / 10 - 50);
        compare(n / 4);
        compare(n / 1024);
        compare(n / static_cast<double>(rng() % 1000000 + 1));
    }
}

TEST(NumberText, RandomBitPatterns) {
    Compare compare;
    Rng rng(8);
    for (int i = 0; i < 1000000 / kScale; ++i) compare(from_bits(rng()));
}
