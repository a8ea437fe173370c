// Number texts against printf: every 8 bytes of the input are a double's bit
// pattern, and format_real must print it as snprintf("%.14g") does in the C
// locale (format_sample_value too, for finite values). Random bits seldom
// make a short decimal, so the same 8 bytes also choose one, m / 10^k, which
// is checked with its two neighbours.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "text/number_text.h"

namespace {

void check(double v) {
    char expected[64], got[mexpo::kMaxNumberTextLen];
    auto expected_len = static_cast<std::size_t>(std::snprintf(expected, sizeof expected, "%.14g", v));
    std::size_t real_len = mexpo::format_real(v, got);
    bool same = real_len == expected_len && std::memcmp(got, expected, real_len) == 0;
    if (same && std::isfinite(v)) {
        std::size_t sample_len = mexpo::format_sample_value(v, got);
        same = sample_len == expected_len && std::memcmp(got, expected, sample_len) == 0;
    }
    if (!same) {
        std::uint64_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        std::fprintf(stderr, "number texts differ for %.17g (bits %016llx): printf gives %s\n", v,
                     static_cast<unsigned long long>(bits), expected);
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    for (std::size_t at = 0; at + 8 <= size; at += 8) {
        std::uint64_t bits;
        std::memcpy(&bits, data + at, sizeof bits);
        double v;
        std::memcpy(&v, &bits, sizeof v);
        check(v);
        // Up to 16 digits, 0 to 22 of them after the point (10^k is exact).
        double decimal = static_cast<double>(bits % 10000000000000000) /
                         mexpo::detail::kPow10Double[(bits >> 58) % 23];
        if (bits >> 57 & 1) decimal = -decimal;
        check(decimal);
        check(std::nextafter(decimal, HUGE_VAL));
        check(std::nextafter(decimal, -HUGE_VAL));
    }
    return 0;
}
