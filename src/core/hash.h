// A 64-bit hash of a text, for telling texts apart in hash tables (a series'
// text, once made). Not for anything an adversary may choose to collide, and
// not kept anywhere outside the process: it may change between releases.
#ifndef MEXPO_SRC_CORE_HASH_H
#define MEXPO_SRC_CORE_HASH_H

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace mexpo {

// Eight bytes a step, each mixed in by a multiplication; the last bytes of
// a text whose length is no multiple of 8 form one more word, zero-padded;
// then the length, and a final mix (splitmix64's) that spreads every input
// bit over the whole result.
inline std::uint64_t text_hash(const char *text, std::size_t length) {
    constexpr std::uint64_t kMultiplier = 0x9E3779B97F4A7C15ULL;
    std::uint64_t hash = 0;
    auto mix_in = [&hash](std::uint64_t word) {
        hash = (hash ^ word) * kMultiplier;
        hash ^= hash >> 32;
    };
    std::size_t i = 0;
    for (; i + 8 <= length; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, text + i, 8);
        mix_in(word);
    }
    if (i < length) {
        std::uint64_t word = 0;
        std::memcpy(&word, text + i, length - i);
        mix_in(word);
    }
    mix_in(length);
    hash ^= hash >> 30;
    hash *= 0xBF58476D1CE4E5B9ULL;
    hash ^= hash >> 27;
    hash *= 0x94D049BB133111EBULL;
    hash ^= hash >> 31;
    return hash;
}

}  // namespace mexpo

#endif
