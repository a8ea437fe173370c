// A prepared series: a metric name and its label set checked, sorted and
// escaped once, kept as the text its sample lines start with,
// "name{a="x",...}", and as the labels a binary format writes (protobuf's
// LabelPair messages), each with the hash of the series' key in that
// form, so that writing it costs a copy.
//
// A series is one block of memory: this header, the text and its NUL, then
// the binary labels. It never changes once made: threads share it freely.
#ifndef MEXPO_SRC_LABELS_PREPARED_SERIES_H
#define MEXPO_SRC_LABELS_PREPARED_SERIES_H

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/error.h"
#include "labels/label_set.h"

struct mexpo_series_t {
    // The hash of the series' key in a family of the text formats, where
    // two series differ by their labels: hash_bytes of its pairs, as the
    // text formats hash the pairs a line wrote.
    std::uint64_t key_hash;
    // hash_bytes of the binary labels: the key in a binary format's family.
    std::uint64_t binary_key_hash;
    std::uint32_t name_len;     // the metric name is the text's first name_len bytes
    std::uint32_t text_len;     // the text's length, without its NUL
    std::uint32_t binary_len;   // the binary labels' length
    // A label of the names the library writes itself, which the histogram
    // and summary calls refuse.
    bool has_le, has_quantile;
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
// The labels as the binary format writes them, behind the text's NUL.
inline std::string_view series_binary_labels(const mexpo_series_t *series) {
    return {series_text(series) + series->text_len + 1, series->binary_len};
}

// How a binary format writes a label set: its size, and writing it.
struct BinaryLabelsForm {
    std::size_t (*size)(const label_set_t &labels);
    char *(*write)(char *at, const label_set_t &labels);
};

// Makes the series of a valid metric name and a filled label set, with
// the binary labels of `binary` (null: none); NULL when the heap is
// exhausted or the series is too large to keep (texts over 4 GiB).
mexpo_series_t *prepared_series_make(std::string_view name, const label_set_t &labels,
                                     const BinaryLabelsForm *binary);

// Releases a series; NULL is accepted.
void prepared_series_free(mexpo_series_t *series);

}  // namespace mexpo

#endif
