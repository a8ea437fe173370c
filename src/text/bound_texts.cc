/*
 * Spells a list of bounds once, so that their texts can be looked up later. bounds_make goes over
 * the values once per spelling, packs the texts into one string with their end offsets, and
 * compares each value with the one before it to settle whether that spelling keeps them distinct.
 * As only neighbours are compared, the values must come in ascending order. bounds_free releases
 * the result.
 */
#include "text/bound_texts.h"

#include <cmath>
#include <cstring>
#include <new>

#include "text/number_text.h"

namespace mexpo {

std::size_t spell_bound(BoundSpelling spelling, double value, char *out) {
    return spelling == BoundSpelling::k14Digits ? format_bound_text(value, out)
                                                : format_bound_shortest(value, out);
}

bool spelled_alike(BoundSpelling spelling, double a, double b) {
    double scale = std::fmax(std::fabs(a), std::fabs(b));
    // With a finite and b = +Inf both sides are infinite, so this is false and the texts decide.
    if (b - a > scale * 1e-13) return false;
    char ta[kMaxNumberTextLen], tb[kMaxNumberTextLen];
    std::size_t la = spell_bound(spelling, a, ta), lb = spell_bound(spelling, b, tb);
    return la == lb && std::memcmp(ta, tb, la) == 0;
}

mexpo_bounds_t *bounds_make(const double *values, std::size_t count, bool quantiles) {
    // The texts' ends are kept in 32 bits.
    if (count > UINT32_MAX / kMaxNumberTextLen) return nullptr;
    auto *bounds = new (std::nothrow) mexpo_bounds_t;
    if (bounds == nullptr) return nullptr;
    // The nothrow new covers only the struct itself; filling its vectors and strings can still
    // throw, and the half-built object is then deleted.
    try {
        bounds->quantiles = quantiles;
        bounds->values.assign(values, values + count);
        for (std::size_t s = 0; s < kBoundSpellings; ++s) {
            const auto spelling = static_cast<BoundSpelling>(s);
            mexpo_bounds_t::Spelled &spelled = bounds->spelled[s];
            spelled.ends.reserve(count);
            for (std::size_t i = 0; i < count; ++i) {
                char text[kMaxNumberTextLen];
                spelled.texts.append(text, spell_bound(spelling, values[i], text));
                spelled.ends.push_back(static_cast<std::uint32_t>(spelled.texts.size()));
                if (i > 0 && spelled_alike(spelling, values[i - 1], values[i])) spelled.distinct = false;
            }
        }
    } catch (const std::bad_alloc &) {
        delete bounds;
        return nullptr;
    }
    return bounds;
}

void bounds_free(mexpo_bounds_t *bounds) { delete bounds; }

}  // namespace mexpo
