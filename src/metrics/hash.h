// The hash of a child's label values, computed two ways with the same
// result: from the caller's C strings (lookups: eight bytes at a time) and
// from the escaped values inside a series text (rebuilding the table), one
// byte at a time. Values are taken in the series text's label order.
#ifndef MEXPO_SRC_METRICS_HASH_H
#define MEXPO_SRC_METRICS_HASH_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/hash.h"

namespace mexpo::metrics {

// The two halves of the 128-bit product, folded, as the library's hash folds.
inline std::uint64_t hash_mix(std::uint64_t a, std::uint64_t b) { return fold_multiply(a, b); }

constexpr std::uint64_t kHashSeed = 0x9e3779b97f4a7c15ull;
constexpr std::uint64_t kHashWord = 0xa0761d6478bd642full;
constexpr std::uint64_t kHashEnd = 0xe7037ed1a0b428dbull;
constexpr std::uint64_t kHashFinal = 0x8ebc6af09c88c6e3ull;

inline std::uint64_t load_le64(const char *p) {
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    w = __builtin_bswap64(w);
#endif
    return w;
}

// One value after another.
class ValueHasher {
public:
    void value(const char *v, std::size_t len) {
        const char *p = v;
        std::size_t left = len;
        while (left >= 8) {
            h_ = hash_mix(h_ ^ load_le64(p), kHashWord);
            p += 8;
            left -= 8;
        }
        std::uint64_t w = 0;
        for (std::size_t i = 0; i < left; ++i)
            w |= static_cast<std::uint64_t>(static_cast<unsigned char>(p[i])) << (8 * i);
        h_ = hash_mix(h_ ^ w, kHashWord);
        h_ = hash_mix(h_ ^ len, kHashEnd);
    }
    // The same value fed a byte at a time (between begin and end).
    void begin() {
        word_ = 0;
        fill_ = 0;
        len_ = 0;
    }
    void byte(unsigned char c) {
        word_ |= static_cast<std::uint64_t>(c) << (8 * fill_);
        ++len_;
        if (++fill_ == 8) {
            h_ = hash_mix(h_ ^ word_, kHashWord);
            word_ = 0;
            fill_ = 0;
        }
    }
    void end() {
        h_ = hash_mix(h_ ^ word_, kHashWord);
        h_ = hash_mix(h_ ^ len_, kHashEnd);
    }
    std::uint64_t result() const { return hash_mix(h_, kHashFinal); }

private:
    std::uint64_t h_ = kHashSeed;
    std::uint64_t word_ = 0;
    unsigned fill_ = 0;
    std::size_t len_ = 0;
};

}  // namespace mexpo::metrics

#endif
