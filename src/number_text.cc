#include "number_text.h"

namespace mexpo {
namespace detail {

namespace {

// The 14-digit conversion itself, exact for every double.
std::size_t format_14_digits(double value, char *out) {
    return static_cast<std::size_t>(
        std::to_chars(out, out + kNumberTextSize, value, std::chars_format::general, 14).ptr - out);
}

// Writes the %g text of the decimal digits * 10^(exponent - count + 1), with
// digits holding `count` digits, the last of them not 0.
std::size_t write_g(char *out, bool negative, std::uint64_t digits, unsigned count, int exponent) {
    char *p = out;
    if (negative) *p++ = '-';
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
std::size_t format_general(double value, char *out) {
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    auto biased_exponent = static_cast<unsigned>(bits >> 52) & 0x7ff;
    if (biased_exponent == 0 || biased_exponent == 0x7ff) return format_14_digits(value, out);

    char text[kNumberTextSize];  // d.ddde-XXX, the sign left out
    char *end = std::to_chars(text, text + sizeof text, std::fabs(value), std::chars_format::scientific).ptr;
    std::uint64_t digits = static_cast<unsigned char>(text[0] - '0');
    unsigned count = 1;
    const char *p = text + 1;
    if (*p == '.') {
        for (++p; *p != 'e'; ++p, ++count) digits = digits * 10 + static_cast<unsigned char>(*p - '0');
    }
    // p is at 'e'; the exponent has a sign and two or three digits.
    int exponent = 0;
    for (const char *q = p + 2; q < end; ++q) exponent = exponent * 10 + (*q - '0');
    if (p[1] == '-') exponent = -exponent;

    if (count > 14) {
        unsigned dropped = count - 14;
        std::uint64_t scale = kPow10[dropped];
        std::uint64_t rest = digits % scale;
        digits /= scale;
        if (count == 15 && rest == 5) return format_14_digits(value, out);
        if (rest * 2 >= scale) {
            ++digits;
            if (digits == kPow10[14]) {
                digits = kPow10[13];
                ++exponent;
            }
        }
        count = 14;
    }
    while (digits % 10 == 0 && count > 1) {
        digits /= 10;
        --count;
    }
    return write_g(out, value < 0, digits, count, exponent);
}

}  // namespace detail
}  // namespace mexpo
