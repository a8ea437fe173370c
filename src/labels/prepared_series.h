// A prepared series: a metric name and its label set checked, sorted and
// escaped once, kept as the text its sample lines start with,
// "name{a="x",...}", with the hash of its key, so that writing it costs a
// copy. A format that writes labels otherwise (protobuf) makes its own form
// of them once, on the series' first use in such a buffer, and keeps it in
// the series' slot for it.
//
// A series is one block of memory, this header followed by its text and
// the text's NUL. What a caller sees never changes once it is made:
// threads share it freely.
#ifndef MEXPO_SRC_LABELS_PREPARED_SERIES_H
#define MEXPO_SRC_LABELS_PREPARED_SERIES_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/error.h"
#include "labels/label_set.h"

struct mexpo_series_t {
    // hash_bytes of the pairs text (see series_pairs): the series' key in a
    // family of the text formats, where two series differ by their labels.
    std::uint64_t key_hash;
    std::size_t name_len;  // the metric name is the text's first name_len bytes
    std::size_t text_len;  // the text's length, without its NUL
    // A label of the names the library writes itself, which the histogram
    // and summary calls refuse.
    bool has_le, has_quantile;
    // The protobuf form of the labels, made on first use (one heap block).
    mutable std::atomic<void *> protobuf_labels;
};

namespace mexpo {

// The text, right behind the header.
inline const char *series_text(const mexpo_series_t *series) {
    return reinterpret_cast<const char *>(series + 1);
}
inline std::string_view series_name(const mexpo_series_t *series) {
    return {series_text(series), series->name_len};
}
// The label block's pairs without its closing brace, {a="x",b="y" ("" with
// no labels): what a line writes before a pair of its own (le, quantile).
inline std::string_view series_pairs(const mexpo_series_t *series) {
    const std::size_t block = series->text_len - series->name_len;
    return {series_text(series) + series->name_len, block == 0 ? 0 : block - 1};
}
// The whole label block, {a="x",b="y"} ("" with no labels).
inline std::string_view series_label_block(const mexpo_series_t *series) {
    return {series_text(series) + series->name_len, series->text_len - series->name_len};
}

// Makes the series of a valid metric name and a filled label set; NULL
// when the heap is exhausted.
mexpo_series_t *prepared_series_make(std::string_view name, const label_set_t &labels);

// Releases a series and what formats made for it; NULL is accepted.
void prepared_series_free(mexpo_series_t *series);

}  // namespace mexpo

#endif
