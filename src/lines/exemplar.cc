#include "lines/exemplar.h"

#include <cstring>

#include "labels/label_set.h"

namespace mexpo {

namespace {

// The longest exemplar label set OpenMetrics allows: names and values
// together, in code points.
constexpr std::size_t kMaxExemplarCodePoints = 128;

// Counts the bytes that do not have the form 10xxxxxx, which in UTF-8 only continuation bytes
// have. "é" is C3 A9: C3 counts, A9 does not, giving 1. The count holds only for well-formed
// UTF-8, which label_set_fill has already required of the values.
std::size_t code_points(const char *text, std::size_t length) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < length; ++i) {
        count += (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
    }
    return count;
}

}  // namespace

Status check_exemplar_fields(const mexpo_exemplar_t &exemplar, double bound, label_set_t *labels) {
    if (Status status = label_set_fill(label_input_t::of_pairs(exemplar.labels, exemplar.label_count), labels);
        !status.ok())
        return status;
    std::size_t points = 0;
    for (std::size_t i = 0; i < labels->pair_count; ++i) {
        const label_pair_t &pair = labels->pairs[i];
        points += pair.name_len + code_points(pair.value, pair.value_len);
        // The format's reference parser ends an exemplar's labels at the
        // first '}', also inside a value.
        if (std::memchr(pair.value, '}', pair.value_len) != nullptr) return msg::kInvalidExemplar;
    }
    if (points > kMaxExemplarCodePoints || exemplar.value > bound) return msg::kInvalidExemplar;
    return {};
}

Status check_exemplar(const mexpo_exemplar_t &exemplar, double bound, const BufferStyle &style,
                      std::string *render) {
    label_set_t labels;
    if (Status status = check_exemplar_fields(exemplar, bound, &labels); !status.ok()) return status;
    if (render == nullptr) return {};
    return style.format.render_exemplar(style, labels, exemplar, render);
}

}  // namespace mexpo
