// The general way to a %.14g text, for the doubles the inline fast paths
// of number_text.h leave.
#include "text/number_text.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace mexpo {
namespace detail {

namespace {

// The 14-digit conversion itself, exact for every double.
std::size_t format_14_digits(double value, char *out) {
    return static_cast<std::size_t>(
        std::to_chars(out, out + kMaxNumberTextLen, value, std::chars_format::general, 14).ptr - out);
}

// Writes the %g text of the decimal digits * 10^(exponent - count + 1), with
// digits holding `count` digits, the last of them not 0.
std::size_t write_g(char *out, bool negative, std::uint64_t digits, unsigned count, int exponent) {
    char *p = out;
    *p = '-';  // kept only for a negative value: no branch to guess at
    p += negative;
    if (exponent >= -4 && exponent < 14) {
        if (exponent < 0) {  // 0.000ddd
            auto zeros = static_cast<unsigned>(-exponent - 1);
            *p++ = '0';
            *p++ = '.';
            std::memset(p, '0', zeros);
            p += zeros;
            write_digits_backward(p + count, digits);
            return static_cast<std::size_t>(p + count - out);
        }
        auto whole_digits = static_cast<unsigned>(exponent) + 1;
        if (count <= whole_digits) {  // ddd000
            write_digits_backward(p + count, digits);
            std::memset(p + count, '0', whole_digits - count);
            return static_cast<std::size_t>(p + whole_digits - out);
        }
        // ddd.ddd: the digits written one place to the right, then the whole
        // part moved back over the point's place.
        write_digits_backward(p + count + 1, digits);
        std::memmove(p, p + 1, whole_digits);
        p[whole_digits] = '.';
        return static_cast<std::size_t>(p + count + 1 - out);
    }
    // d.ddde+XX
    write_digits_backward(p + count + 1, digits);
    p[0] = p[1];
    if (count > 1) {
        p[1] = '.';
        p += count + 1;
    } else {
        p += 1;
    }
    *p++ = 'e';
    *p++ = exponent < 0 ? '-' : '+';
    auto magnitude = static_cast<unsigned>(exponent < 0 ? -exponent : exponent);
    unsigned width = magnitude >= 100 ? 3 : 2;
    write_digits_backward(p + width, magnitude, width);
    return static_cast<std::size_t>(p + width - out);
}

// The number the first `length` (at most 8) of the 8 bytes at text give,
// followed by 8 - length zeros: all 8 converted at once.
std::uint64_t read_eight_digits(const char *text, unsigned length) {
    std::uint64_t chunk;
    std::memcpy(&chunk, text, sizeof chunk);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    chunk = __builtin_bswap64(chunk);
#endif
    // The first character in the low byte: keep `length` low bytes.
    std::uint64_t keep = length >= 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * length)) - 1;
    chunk = (chunk & keep) - (0x3030303030303030 & keep);  // digit values, zeros beyond
    chunk = chunk * 10 + (chunk >> 8);  // pairs in bytes 0, 2, 4, 6
    return (((chunk & 0x000000ff000000ff) * (100 + (1000000ULL << 32))) +
            (((chunk >> 16) & 0x000000ff000000ff) * (1 + (10000ULL << 32)))) >>
           32;
}

}  // namespace

// The digits of the shortest text that reads back as the value (which
// std::to_chars gives much faster than a 14-digit conversion) decide the
// 14-digit text in nearly every case. Let S be those digits, n their number,
// and v a normal double:
//  - n <= 14: v is the double nearest to S, so it is within half an ulp of
//    S (under 1.2e-16 |v|), far less than half a step of the 14-digit grid
//    S lies on: %.14g gives S.
//  - n >= 15: the decimals that read back as v span at most 4.5e-16 |v|, so
//    besides S no decimal of 15 or fewer digits is among them (S has the
//    fewest digits, and two of 15 digits lie more than 1e-15 |v| apart).
//    Rounding v and rounding S to 14 digits can then differ only if a point
//    halfway between two 14-digit decimals lay between them, and such a
//    point (15 digits, the last a 5) would be one of those decimals: unless
//    S is that point itself (n = 15, last digit 5), rounding S gives the text.
// Subnormals, whose ulp is large against them, and the halfway case take the
// 14-digit conversion.
std::size_t format_from_shortest_digits(double value, char *out) {
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    auto biased_exponent = static_cast<unsigned>(bits >> 52) & 0x7ff;
    if (biased_exponent == 0 || biased_exponent == 0x7ff) return format_14_digits(value, out);

    // d.ddde+XX or d.ddde+XXX (a lone digit has no point); the sign left out.
    char text[kMaxNumberTextLen] = {};
    char *end = std::to_chars(text, text + sizeof text, std::fabs(value), std::chars_format::scientific).ptr;
    // The exponent is read without branches: random values' exponents would
    // make the processor guess wrong at its sign and length.
    int three_digits = end[-4] != 'e';
    const char *e = end - 4 - three_digits;
    int exponent = (end[-3] - '0') * three_digits * 100 + (end[-2] - '0') * 10 + (end[-1] - '0');
    int negative_exponent = e[1] == '-';
    exponent = (exponent ^ -negative_exponent) + negative_exponent;

    // All (at most 17) digits as one 17-digit number, zeros appended: the
    // fraction's digits are read as 16, the places after them as '0's.
    auto fraction_length = static_cast<unsigned>(e - text > 1 ? e - text - 2 : 0);
    std::uint64_t digits17 = static_cast<std::uint64_t>(text[0] - '0') * kPow10[16] +
                             read_eight_digits(text + 2, fraction_length) * kPow10[8] +
                             read_eight_digits(text + 10, fraction_length > 8 ? fraction_length - 8 : 0);
    std::uint64_t digits = digits17 / 1000;  // 14 of them
    auto rest = static_cast<unsigned>(digits17 % 1000);
    // 500 is the 15-digit halfway case (with 16 or 17 digits the shortest
    // text would end in 0).
    if (rest == 500) return format_14_digits(value, out);
    digits += rest > 500;
    if (digits == kPow10[14]) {
        digits = kPow10[13];
        ++exponent;
    }
    unsigned count = 14;
    if (digits % 100000000 == 0) digits /= 100000000, count -= 8;
    if (digits % 10000 == 0) digits /= 10000, count -= 4;
    if (digits % 100 == 0) digits /= 100, count -= 2;
    if (digits % 10 == 0) digits /= 10, count -= 1;
    return write_g(out, value < 0, digits, count, exponent);
}

}  // namespace detail
std::size_t format_bound_shortest(double value, char *out) {
    value += 0.0;  // -0 is 0
    char digits[kMaxNumberTextLen];
    char *p = digits;
    // Shortest digits in scientific form: d[.ddd]e[+-]XX
    char *end = std::to_chars(digits, digits + sizeof digits, std::fabs(value),
                              std::chars_format::scientific)
                    .ptr;
    const char *e = static_cast<const char *>(std::memchr(digits, 'e', static_cast<std::size_t>(end - digits)));
    int exponent = 0;
    for (const char *d = e + 2; d < end; ++d) exponent = exponent * 10 + (*d - '0');
    if (e[1] == '-') exponent = -exponent;
    // The significant digits without the point.
    char sig[20];
    std::size_t n = 0;
    for (p = digits; p < e; ++p) {
        if (*p != '.') sig[n++] = *p;
    }
    char *o = out;
    if (value < 0) *o++ = '-';
    if (exponent < -4 || exponent >= 6) {
        *o++ = sig[0];
        if (n > 1) {
            *o++ = '.';
            std::memcpy(o, sig + 1, n - 1);
            o += n - 1;
        }
        *o++ = 'e';
        *o++ = exponent < 0 ? '-' : '+';
        unsigned magnitude = static_cast<unsigned>(exponent < 0 ? -exponent : exponent);
        if (magnitude < 10) *o++ = '0';
        o = std::to_chars(o, o + 4, magnitude).ptr;
        return static_cast<std::size_t>(o - out);
    }
    if (exponent < 0) {  // 0.000ddd
        *o++ = '0';
        *o++ = '.';
        for (int i = -1; i > exponent; --i) *o++ = '0';
        std::memcpy(o, sig, n);
        return static_cast<std::size_t>(o + n - out);
    }
    auto whole = static_cast<std::size_t>(exponent) + 1;
    if (n <= whole) {  // ddd000.0
        std::memcpy(o, sig, n);
        o += n;
        for (std::size_t i = n; i < whole; ++i) *o++ = '0';
        *o++ = '.';
        *o++ = '0';
        return static_cast<std::size_t>(o - out);
    }
    std::memcpy(o, sig, whole);  // ddd.ddd
    o += whole;
    *o++ = '.';
    std::memcpy(o, sig + whole, n - whole);
    return static_cast<std::size_t>(o + (n - whole) - out);
}

std::size_t format_exact_value(double value, char *out) {
    if (std::size_t length = format_special_value(value, out)) return length;
    return static_cast<std::size_t>(std::to_chars(out, out + kMaxNumberTextLen, value).ptr - out);
}

std::size_t format_seconds(std::int64_t milliseconds, char *out) {
    std::int64_t seconds = milliseconds / 1000;
    auto fraction = static_cast<unsigned>(milliseconds % 1000);  // callers give only positive times
    char *o = std::to_chars(out, out + kMaxNumberTextLen, seconds).ptr;
    if (fraction != 0) {
        *o++ = '.';
        *o++ = static_cast<char>('0' + fraction / 100);
        if (fraction % 100 != 0) {
            *o++ = static_cast<char>('0' + fraction / 10 % 10);
            if (fraction % 10 != 0) *o++ = static_cast<char>('0' + fraction % 10);
        }
    }
    return static_cast<std::size_t>(o - out);
}

}  // namespace mexpo
