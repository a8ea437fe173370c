// The words and number forms of the text exposition format, apart from the
// line shapes that use them: the metric type words, the escaping of HELP
// texts, and the text of a bucket bound or quantile rank.
#ifndef MEXPO_SRC_LINES_VOCABULARY_H
#define MEXPO_SRC_LINES_VOCABULARY_H

#include <cstddef>
#include <string_view>

#include "mexpo.h"
#include "text/escape.h"
#include "text/number_text.h"

namespace mexpo {

struct Vocabulary {
    std::string_view type_words[5];  // by mexpo_metric_type_t; any other value is [0]
    const EscapeRule &help_escapes;

    std::string_view type_word(mexpo_metric_type_t metric_type) const {
        // Any value outside the enumeration, negative ones included, is untyped.
        auto index = static_cast<unsigned>(metric_type);
        return type_words[index < 5 ? index : 0];
    }
};

inline constexpr Vocabulary kTextVocabulary{
    {"untyped", "counter", "gauge", "histogram", "summary"}, kHelpEscapes};

// A bound or rank as its le/quantile text. -0 prints as "0": equal numbers
// must give one text, or one series would be split in two.
inline std::size_t format_bound_text(double value, char *out) {
    return format_real(value + 0.0, out);
}

}  // namespace mexpo

#endif
