// The one hash of the library: 64 bits of a byte string, for telling texts
// apart in its hash tables (series keys, family names, stateset groups,
// prepared series). Not for anything an adversary may choose to collide,
// and never kept outside the process: it may change between releases.
#ifndef MEXPO_SRC_CORE_HASH_H
#define MEXPO_SRC_CORE_HASH_H

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace mexpo {

inline std::uint64_t read64(const char *p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

// The high and low halves of the full product, folded: one multiply mixes
// sixteen bytes, every bit of each word reaching the whole result.
inline std::uint64_t fold_multiply(std::uint64_t a, std::uint64_t b) {
    __uint128_t product = static_cast<__uint128_t>(a) * b;
    return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
}

// The words a text is taken as: its first and last 8 bytes (overlapping
// below 16), 4 and 4 below 8, and below 4 its bytes in `first`.
struct EndWords {
    std::uint64_t first = 0, last = 0;
};
inline EndWords end_words(const char *data, std::size_t length) {
    EndWords words;
    if (length >= 8) {
        words.first = read64(data);
        words.last = read64(data + length - 8);
    } else if (length >= 4) {
        std::uint32_t head, tail;
        std::memcpy(&head, data, 4);
        std::memcpy(&tail, data + length - 4, 4);
        words.first = head;
        words.last = tail;
    } else {
        for (std::size_t i = 0; i < length; ++i)
            words.first |= std::uint64_t{static_cast<unsigned char>(data[i])} << (8 * i);
    }
    return words;
}

// Sixteen bytes a step, each pair of words folded into the state by one
// multiplication; the last 16 bytes (overlapping the ones before) end it.
inline std::uint64_t hash_bytes(const char *data, std::size_t length) {
    constexpr std::uint64_t k0 = 0xa0761d6478bd642fULL, k1 = 0xe7037ed1a0b428dbULL,
                            k2 = 0x8ebc6af09c88c6e3ULL;
    std::uint64_t h = k0 ^ length;
    EndWords words;
    if (length > 16) {
        const char *last = data + length - 16;
        for (; data < last; data += 16) h = fold_multiply(read64(data) ^ k1, read64(data + 8) ^ h);
        words = {read64(last), read64(last + 8)};
    } else {
        words = end_words(data, length);
    }
    return fold_multiply(words.first ^ k2 ^ length, fold_multiply(words.last ^ k1, h));
}

}  // namespace mexpo

#endif
