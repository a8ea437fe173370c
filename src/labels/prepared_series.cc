#include "labels/prepared_series.h"

#include <new>

#include "core/buffer.h"
#include "core/hash.h"
#include "core/heap.h"
#include "text/sink.h"

namespace mexpo {

mexpo_series_t *prepared_series_make(std::string_view name, const label_set_t &labels) {
    Measure room;
    room.text(name);
    put_labels(room, labels);
    auto *series = static_cast<mexpo_series_t *>(heap_malloc(sizeof(mexpo_series_t) + room.size() + 1));
    if (series == nullptr) return nullptr;
    new (series) mexpo_series_t{};
    char *text = reinterpret_cast<char *>(series + 1);
    Write write(text);
    write.text(name);
    put_labels(write, labels);
    auto written = static_cast<std::size_t>(write.end() - text);
    if (written > room.size()) reservation_overrun(room.size(), written);
    text[written] = '\0';
    series->name_len = name.size();
    series->text_len = written;
    series->has_le = label_set_has(&labels, "le");
    series->has_quantile = label_set_has(&labels, "quantile");
    const std::string_view pairs = series_pairs(series);
    series->key_hash = hash_bytes(pairs.data(), pairs.size());
    series->protobuf_labels.store(nullptr, std::memory_order_relaxed);
    return series;
}

void prepared_series_free(mexpo_series_t *series) {
    if (series == nullptr) return;
    heap_free(series->protobuf_labels.load(std::memory_order_acquire));
    series->~mexpo_series_t();
    heap_free(series);
}

}  // namespace mexpo
