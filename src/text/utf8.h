// Well-formed UTF-8 as RFC 3629 defines it: no overlong forms, no
// surrogates (U+D800..U+DFFF), nothing above U+10FFFF.
#ifndef MEXPO_SRC_TEXT_UTF8_H
#define MEXPO_SRC_TEXT_UTF8_H

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace mexpo {

namespace detail {
// The length of the sequence starting at text[0] (a byte from 0x80 up) when
// it is well formed and lies within the n bytes; else 0.
inline std::size_t utf8_sequence_length(const unsigned char *text, std::size_t n) {
    unsigned char lead = text[0];
    std::size_t length;
    unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;   // overlong below U+0800
        if (lead == 0xED) high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;   // overlong below U+10000
        if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
    } else {
        return 0;  // a continuation byte, C0, C1, or F5 and up
    }
    if (n < length || text[1] < low || text[1] > high) return 0;
    for (std::size_t i = 2; i < length; ++i) {
        if ((text[i] & 0xC0) != 0x80) return 0;
    }
    return length;
}
}  // namespace detail

// Whether the n bytes are well-formed UTF-8. ASCII text, the usual case, is
// tested eight bytes at a time.
inline bool is_valid_utf8(const char *text, std::size_t n) {
    auto *p = reinterpret_cast<const unsigned char *>(text);
    std::size_t i = 0;
    while (i < n) {
        if (n - i >= 8) {
            std::uint64_t word;
            std::memcpy(&word, p + i, 8);
            if ((word & 0x8080808080808080ULL) == 0) {
                i += 8;
                continue;
            }
        }
        if (p[i] < 0x80) {
            ++i;
            continue;
        }
        std::size_t length = detail::utf8_sequence_length(p + i, n - i);
        if (length == 0) return false;
        i += length;
    }
    return true;
}

}  // namespace mexpo

#endif
