// Prepared bounds: a histogram's bucket bounds or a summary's ranks with
// their texts made once in every spelling a format writes them in, so that
// a family's le and quantile texts are formatted once, not per scrape.
#ifndef MEXPO_SRC_TEXT_BOUND_TEXTS_H
#define MEXPO_SRC_TEXT_BOUND_TEXTS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mexpo {

// How a format spells a bound or rank.
enum class BoundSpelling : unsigned char {
    k14Digits,  // the text format: format_bound_text
    kShortest,  // OpenMetrics, and protobuf's distinct doubles: format_bound_shortest
};
inline constexpr std::size_t kBoundSpellings = 2;

// The text of a bound in a spelling, into room of kMaxNumberTextLen bytes.
std::size_t spell_bound(BoundSpelling spelling, double value, char *out);

// Whether two neighbouring bounds, a below b, are spelled alike: they would
// make two series one. The texts differ whenever b - a is above the step of
// the coarsest spelling (14 digits: at most 1e-13 of the larger magnitude),
// so only close neighbours are formatted and compared.
bool spelled_alike(BoundSpelling spelling, double a, double b);

}  // namespace mexpo

struct mexpo_bounds_t {
    bool quantiles = false;  // made for a summary's ranks
    std::vector<double> values;
    struct Spelled {
        std::string texts;                // the texts one after the other
        std::vector<std::uint32_t> ends;  // where each ends in texts
        bool distinct = true;             // no two neighbours spelled alike
        std::string_view text(std::size_t i) const {
            const std::uint32_t from = i == 0 ? 0 : ends[i - 1];
            return {texts.data() + from, ends[i] - from};
        }
    } spelled[mexpo::kBoundSpellings];
};

namespace mexpo {

// Makes the bounds of count values (checked by the caller) with their
// texts; NULL when the heap is exhausted.
mexpo_bounds_t *bounds_make(const double *values, std::size_t count, bool quantiles);
void bounds_free(mexpo_bounds_t *bounds);

}  // namespace mexpo

#endif
