// Sixteen bytes tested at once, with the compiler's vector types (SSE2 on
// x86-64, NEON on ARM, plain words elsewhere): a comparison gives 0xFF in
// each lane (byte) where it holds and 0 where not, and the lanes are then
// counted or searched. The scans of names, label values and JSON strings
// use these; none reads a byte outside the text it is given.
#ifndef MEXPO_SRC_TEXT_LANES_H
#define MEXPO_SRC_TEXT_LANES_H

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace mexpo::lanes {

using Bytes = unsigned char __attribute__((vector_size(16)));
using SignedBytes = signed char __attribute__((vector_size(16)));
using Words = std::uint64_t __attribute__((vector_size(16)));

inline constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
inline constexpr std::uint64_t kHigh = kOnes * 0x80;

inline std::uint64_t load_word(const char *at) {
    std::uint64_t word;
    std::memcpy(&word, at, 8);
    return word;
}
inline std::uint64_t load_half_word(const char *at) {
    std::uint32_t half;
    std::memcpy(&half, at, 4);
    return half;
}

// The 16 bytes at text.
inline Bytes load(const char *text) {
    Bytes bytes;
    std::memcpy(&bytes, text, 16);
    return bytes;
}

// The n <= 16 bytes at text, each once, zero-padded to 16 bytes: loaded in
// two overlapping words, the second shifted so that the bytes the first
// already holds become zeros.
inline Bytes load_up_to_16(const char *text, std::size_t n) {
    Words words;
    if (n >= 8) {
        std::uint64_t tail = n > 8 ? load_word(text + n - 8) >> (8 * (16 - n)) : 0;
        words = Words{load_word(text), tail};
    } else if (n >= 4) {
        std::uint64_t tail = load_half_word(text + n - 4) >> (8 * (8 - n));
        words = Words{load_half_word(text) | tail << 32, 0};
    } else {
        std::uint64_t word = 0;
        for (std::size_t i = 0; i < n; ++i) word |= std::uint64_t{static_cast<unsigned char>(text[i])} << (8 * i);
        words = Words{word, 0};
    }
    return reinterpret_cast<Bytes>(words);
}

// Comparisons give vectors of signed lanes; this is the same bits as bytes.
template <typename Vector>
inline Bytes as_bytes(Vector v) {
    return reinterpret_cast<Bytes>(v);
}
inline Words as_words(Bytes v) { return reinterpret_cast<Words>(v); }

inline bool any(Bytes marked) {
    Words words = as_words(marked);
    return (words[0] | words[1]) != 0;
}

// The number of lanes marked 0xFF.
inline std::size_t count(Bytes marked) {
    Words words = as_words(marked);
    std::uint64_t ones = (words[0] & kOnes) + (words[1] & kOnes);  // at most 2 a lane
    return static_cast<std::size_t>((ones * kOnes) >> 56);
}

// The first lane marked 0xFF; 16 when none is.
inline std::size_t first(Bytes marked) {
    Words words = as_words(marked);
    if (words[0] != 0) return static_cast<std::size_t>(__builtin_ctzll(words[0]) >> 3);
    if (words[1] != 0) return 8 + static_cast<std::size_t>(__builtin_ctzll(words[1]) >> 3);
    return 16;
}

// Whether any byte is 0x80 or above.
inline bool any_high(Bytes bytes) {
    Words words = as_words(bytes);
    return ((words[0] | words[1]) & kHigh) != 0;
}

}  // namespace mexpo::lanes

#endif
