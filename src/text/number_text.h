// Number texts: sample values and real label values as printf's "%.14g"
// gives them in the C locale, and plain integers. They write into
// caller-provided room of kMaxNumberTextLen bytes and never allocate.
//
// Most real values are whole numbers or short decimals (CPU seconds from
// clock ticks, percentages, quarter steps). Both are printed here with
// integer arithmetic; every other double goes the general way, in
// number_text.cc.
#ifndef MEXPO_SRC_TEXT_NUMBER_TEXT_H
#define MEXPO_SRC_TEXT_NUMBER_TEXT_H

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace mexpo {

// The longest number text written anywhere: the shortest round-trip text of
// a double, "-2.2250738585072014e-308", has 24 bytes (a 14-digit text at most
// 21, an integer at most 20). Local room for one number text has this size,
// and a line that formats its numbers while it is written reserves this
// much for each.
inline constexpr std::size_t kMaxNumberTextLen = 24;

namespace detail {

// 10^0 .. 10^22: every one of them is a double exactly.
inline constexpr double kPow10Double[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                          1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                          1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

inline constexpr std::uint64_t kPow10[] = {1ULL,
                                           10ULL,
                                           100ULL,
                                           1000ULL,
                                           10000ULL,
                                           100000ULL,
                                           1000000ULL,
                                           10000000ULL,
                                           100000000ULL,
                                           1000000000ULL,
                                           10000000000ULL,
                                           100000000000ULL,
                                           1000000000000ULL,
                                           10000000000000ULL,
                                           100000000000000ULL,
                                           1000000000000000ULL,
                                           10000000000000000ULL,
                                           100000000000000000ULL,
                                           1000000000000000000ULL,
                                           10000000000000000000ULL};

struct DigitPairs {
    char text[200] = {};
    constexpr DigitPairs() {
        for (int i = 0; i < 100; ++i) {
            text[2 * i] = static_cast<char>('0' + i / 10);
            text[2 * i + 1] = static_cast<char>('0' + i % 10);
        }
    }
};
inline constexpr DigitPairs kDigitPairs{};

// The number of decimal digits of value (1 for 0).
inline unsigned decimal_length(std::uint64_t value) {
    // bits * 1233 / 4096 is floor(bits * log10(2)) for every bit count here:
    // the length is that or one more.
    auto bits = static_cast<unsigned>(64 - __builtin_clzll(value | 1));
    unsigned guess = (bits * 1233) >> 12;
    return guess + ((value | 1) >= kPow10[guess]);
}

inline void write_four_digits(char *out, std::uint32_t value) {  // value < 10^4
    std::memcpy(out, kDigitPairs.text + 2 * (value / 100), 2);
    std::memcpy(out + 2, kDigitPairs.text + 2 * (value % 100), 2);
}

// Writes value's digits so that they end just before end (at least one
// digit, or exactly `width` digits with leading zeros when width is given
// and value has no more); returns where they start. Eight digits at a time
// are split in halves and pairs, so that the divisions do not wait on each
// other one pair after the next.
__attribute__((always_inline)) inline char *write_digits_backward(char *end, std::uint64_t value, unsigned width = 1) {
    while (value >= 100000000 || width > 8) {
        auto low = static_cast<std::uint32_t>(value % 100000000);
        value /= 100000000;
        end -= 8;
        write_four_digits(end, low / 10000);
        write_four_digits(end + 4, low % 10000);
        width = width > 8 ? width - 8 : 0;
    }
    auto rest = static_cast<std::uint32_t>(value);  // below 10^8 now, width at most 8
    if (rest >= 10000 || width > 4) {
        end -= 4;
        write_four_digits(end, rest % 10000);
        rest /= 10000;
        width = width > 4 ? width - 4 : 0;
    }
    while (rest >= 100 || width > 2) {
        end -= 2;
        std::memcpy(end, kDigitPairs.text + 2 * (rest % 100), 2);
        rest /= 100;
        width = width > 2 ? width - 2 : 0;
    }
    if (rest >= 10 || width == 2) {
        end -= 2;
        std::memcpy(end, kDigitPairs.text + 2 * rest, 2);
    } else {
        *--end = static_cast<char>('0' + rest);
    }
    return end;
}

inline std::size_t write_unsigned(std::uint64_t value, char *out) {
    unsigned length = decimal_length(value);
    write_digits_backward(out + length, value);
    return length;
}

// Prints 0, and the doubles of %g's plain range (1e-4 <= |v| < 1e14) that
// are whole numbers or short decimals; returns 0 for every other value.
//
// A double v is printed here when, with k = 13 - floor(e2 * log10(2)) for
// its binary exponent e2 and m the integer nearest |v| * 10^k, the IEEE
// division m / 10^k gives |v| back, and m has at most 14 significant digits.
// That is why the text is right:
//  - m < 10^15 < 2^53 and k <= 18, so m and 10^k are doubles exactly and the
//    division rounds the decimal d = m * 10^-k correctly: v is the double
//    nearest to d.
//  - d has at most 14 significant digits, so it lies on the grid %.14g
//    rounds v to, and |v - d| is at most half an ulp of v, under 1.2e-16 |v|,
//    while the grid's step near d is over 1e-14 |d|: rounding v to 14
//    digits gives d (also when d is a power of ten and v lies just below).
//  - 1e-4 <= |v| < 1e14 and v is not whole: d is not whole either, and
//    rounds to no double outside that range, so d's exponent is in the
//    plain range and the text is d in plain decimals, trailing zeros cut.
//  - floor(log10|v|) is floor(e2 * log10(2)) or one more, so every decimal
//    with 14 significant digits or fewer is a multiple of 10^-k: each of
//    them is found, and |v| * 10^k < 10^15 (its product is then within 0.25
//    of m, so rounding finds m).
inline std::size_t format_short_decimal(double value, char *out) {
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    bits &= ~(std::uint64_t{1} << 63);
    // One unsigned comparison of the bits tells 1e-4 <= |v| < 1e14 (NaN and
    // infinities lie above): a single branch that random values do not make
    // the processor guess wrong at every other call.
    constexpr std::uint64_t kBits1em4 = 0x3f1a36e2eb1c432d, kBits1e14 = 0x42d6bcc41e900000;
    if (bits - kBits1em4 >= kBits1e14 - kBits1em4) {
        if (value != 0 || std::signbit(value)) return 0;  // -0 too: it prints as "-0"
        *out = '0';
        return 1;
    }
    double magnitude;
    std::memcpy(&magnitude, &bits, sizeof magnitude);
    char *p = out;
    if (value < 0) *p++ = '-';
    // Whole numbers print as plain integers.
    auto whole = static_cast<std::uint64_t>(magnitude);
    if (static_cast<double>(whole) == magnitude) {
        return static_cast<std::size_t>(p - out) + write_unsigned(whole, p);
    }

    // The binary exponent is between -14 and 46 here, and 78913 / 2^18 is
    // log10(2) closely enough for floor() to be exact over that span; adding
    // 5 * 2^18 keeps the shifted number positive.
    int e2 = static_cast<int>(bits >> 52) - 1023;
    int e10 = static_cast<int>(static_cast<unsigned>(e2 * 78913 + (5 << 18)) >> 18) - 5;
    auto k = static_cast<unsigned>(13 - e10);  // 0 .. 18
    auto m = static_cast<std::uint64_t>(magnitude * kPow10Double[k] + 0.5);
    if (static_cast<double>(m) / kPow10Double[k] != magnitude) return 0;
    if (m >= kPow10[14] && m % 10 != 0) return 0;  // 15 significant digits

    // The whole part of d is that of v (d is no nearer a whole number than
    // its last digit allows, far more than v's distance from it).
    std::uint64_t fraction = m - whole * kPow10[k];
    unsigned fraction_digits = k;
    if (fraction % 100000000 == 0) fraction /= 100000000, fraction_digits -= 8;
    if (fraction % 10000 == 0) fraction /= 10000, fraction_digits -= 4;
    if (fraction % 100 == 0) fraction /= 100, fraction_digits -= 2;
    if (fraction % 10 == 0) fraction /= 10, fraction_digits -= 1;

    char *end = p + decimal_length(whole) + 1 + fraction_digits;
    char *point = write_digits_backward(end, fraction, fraction_digits) - 1;
    *point = '.';
    write_digits_backward(point, whole);
    return static_cast<std::size_t>(end - out);
}

// Every finite double and NaN and the infinities (as "nan", "-nan", "inf",
// "-inf"): the %.14g text. In number_text.cc, being the long way.
std::size_t format_from_shortest_digits(double value, char *out);

}  // namespace detail

// The text printf's "%.14g" gives in the C locale, whatever the process's
// locale is: the parser of the format accepts only '.' as decimal point.
inline std::size_t format_real(double value, char *out) {
    if (std::size_t length = detail::format_short_decimal(value, out)) return length;
    return detail::format_from_shortest_digits(value, out);
}

// The exposition formats' words for the values that are no numbers: "NaN",
// "+Inf", "-Inf"; 0 for a finite value.
inline std::size_t format_special_value(double value, char *out) {
    if (std::isnan(value)) {
        std::memcpy(out, "NaN", 3);
        return 3;
    }
    if (std::isinf(value)) {
        std::memcpy(out, value > 0 ? "+Inf" : "-Inf", 4);
        return 4;
    }
    return 0;
}

// A sample value: "NaN", "+Inf", "-Inf", or the 14-digit text.
inline std::size_t format_sample_value(double value, char *out) {
    if (std::size_t length = detail::format_short_decimal(value, out)) return length;
    if (std::size_t length = format_special_value(value, out)) return length;
    return detail::format_from_shortest_digits(value, out);
}

template <typename Integer>
inline std::size_t format_integer(Integer value, char *out) {
    return static_cast<std::size_t>(std::to_chars(out, out + kMaxNumberTextLen, value).ptr - out);
}

// A bucket bound or quantile rank as the text format writes it: 14 digits.
// -0 prints as "0": equal numbers must give one text, or one series would
// be split in two.
inline std::size_t format_bound_text(double value, char *out) { return format_real(value + 0.0, out); }

// The canonical form of a bound or rank that OpenMetrics asks for: the
// shortest digits that read back as the number, as Go's 'g' format writes
// them, with ".0" after a whole number (1.0, 0.25, 100000.0, 1e+06, 1e-05).
std::size_t format_bound_shortest(double value, char *out);

// The shortest text that reads back as the same double, for sample values
// under MEXPO_EXACT_VALUES: "NaN", "+Inf", "-Inf" or std::to_chars' text.
std::size_t format_exact_value(double value, char *out);

// A millisecond timestamp (above 0) as seconds: 1700000000123 ->
// "1700000000.123", 1700000000100 -> "1700000000.1", whole seconds bare.
std::size_t format_seconds(std::int64_t milliseconds, char *out);

}  // namespace mexpo

#endif
