/*
 * Turns a metric name and a filled label set into one heap block that holds a header, the finished
 * text and, on request, a binary form of the labels. Both forms are measured first, then written
 * into the single allocation, and hashes are stored beside them.
 */
#include "labels/prepared_series.h"

#include <cstdint>
#include <new>

#include "core/buffer.h"
#include "core/hash.h"
#include "core/heap.h"
#include "text/sink.h"

namespace mexpo {

mexpo_series_t *prepared_series_make(std::string_view name, const label_set_t &labels,
                                     const BinaryLabelsForm *binary) {
    Measure room;
    room.text(name);
    put_labels(room, labels);
    const std::size_t binary_len = binary != nullptr ? binary->size(labels) : 0;
    // The lengths are kept in 32-bit fields, so a longer form is refused here with the same null
    // result as an exhausted heap.
    if (room.size() > UINT32_MAX || binary_len > UINT32_MAX) return nullptr;
    // Name up with label a="b" measures 2 + 7 = 9 bytes; the extra 1 holds the NUL, and the binary
    // form starts right behind it.
    auto *series =
        static_cast<mexpo_series_t *>(heap_malloc(sizeof(mexpo_series_t) + room.size() + 1 + binary_len));
    if (series == nullptr) return nullptr;
    new (series) mexpo_series_t{};
    char *text = reinterpret_cast<char *>(series + 1);
    Write write(text);
    write.text(name);
    put_labels(write, labels);
    auto written = static_cast<std::size_t>(write.end() - text);
    if (written > room.size()) reservation_overrun(room.size(), written);
    text[written] = '\0';
    series->name_len = static_cast<std::uint32_t>(name.size());
    series->text_len = static_cast<std::uint32_t>(written);
    series->has_le = label_set_has(&labels, "le");
    series->has_quantile = label_set_has(&labels, "quantile");
    const std::string_view pairs = series_pairs(series);
    series->key_hash = hash_bytes(pairs.data(), pairs.size());
    if (binary != nullptr) {
        char *at = text + written + 1;
        char *end = binary->write(at, labels);
        if (static_cast<std::size_t>(end - at) != binary_len)
            reservation_overrun(binary_len, static_cast<std::size_t>(end - at));
        series->binary_len = static_cast<std::uint32_t>(binary_len);
        series->binary_key_hash = hash_bytes(at, binary_len);
    }
    return series;
}

// Header, text and binary form share one block, so a single free releases them all.
void prepared_series_free(mexpo_series_t *series) { heap_free(series); }

}  // namespace mexpo
