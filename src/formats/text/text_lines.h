// The line writers of the text formats (the text format and OpenMetrics,
// which differ in words and number forms, the Format's data, not in their
// lines), and the one way their lines reach a buffer: measured, reserved
// once, written, the series checked, committed.
//
//   # HELP name text             # TYPE name word           # UNIT name unit
//   name<suffix>{labels} value[ timestamp][ exemplar]
//   name_bucket{labels,le="bound"} count[ exemplar]        one per bound, then +Inf
//   name{labels,quantile="rank"} value                      one per rank
//   name_sum{labels} sum    name_count{labels} count    name_created{labels} seconds
//
// A series' key, the bytes that tell it from its family's other series, is
// the pairs of its label block without the closing brace ({a="x",b="y",
// "" without labels), marked once per call in its first line.
#ifndef MEXPO_SRC_FORMATS_TEXT_TEXT_LINES_H
#define MEXPO_SRC_FORMATS_TEXT_TEXT_LINES_H

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/buffer.h"
#include "core/hash.h"
#include "formats/format.h"
#include "labels/label_set.h"
#include "labels/prepared_series.h"
#include "text/number_text.h"
#include "text/sink.h"

namespace mexpo::text_lines {

// ---- A series' labels, from a label set or a prepared series ------------------

struct SetLabels {
    const label_set_t &set;

    bool empty() const { return set.pair_count == 0; }
    std::size_t pairs_len() const { return set.pairs_len; }
    template <typename Out>
    void put_pairs(Out &out) const {
        put_label_pairs(out, set);
    }
    // The block, its pairs marked as the key.
    template <typename Out>
    __attribute__((always_inline)) void put_keyed_block(Out &out) const {
        out.key_begin();
        put_label_pairs(out, set);
        out.key_end();
        if (set.pair_count != 0) out.byte('}');
    }
    // The key as just written, read back while it is in the cache: one pass
    // of 16 bytes a multiplication, cheaper than a step per pair.
    std::uint64_t key_hash(const char *key, std::size_t length) const { return hash_bytes(key, length); }
};

struct PreparedLabels {
    std::string_view pairs;  // {a="x",b="y" ("" without labels)
    std::uint64_t hash;

    explicit PreparedLabels(const mexpo_series_t *series)
        : pairs(series_pairs(series)), hash(series->key_hash) {}

    bool empty() const { return pairs.empty(); }
    std::size_t pairs_len() const { return pairs.size(); }
    template <typename Out>
    void put_pairs(Out &out) const {
        out.text(pairs);
    }
    // The block is the pairs and its brace, one copy.
    template <typename Out>
    __attribute__((always_inline)) void put_keyed_block(Out &out) const {
        const std::size_t block = pairs.empty() ? 0 : pairs.size() + 1;
        if constexpr (Out::kMeasures) {
            out.text(pairs.data(), block);
        } else {
            out.key_begin();
            out.text(pairs.data(), block);
            out.key_end(block - pairs.size());
        }
    }
    std::uint64_t key_hash(const char *, std::size_t) const { return hash; }
};

// Runs write(labels) with the labels in the form they came in: each writer
// is instantiated for both, so neither form pays for the other.
template <typename WriteFn>
__attribute__((always_inline)) inline Status with_labels(const SeriesLabels &labels, WriteFn &&write) {
    if (labels.prepared != nullptr) return write(PreparedLabels(labels.prepared));
    return write(SetLabels{*labels.set});
}

// ---- Pieces of lines ------------------------------------------------------------

// "# TYPE name word\n"
template <typename Out>
void put_type_line(Out &out, std::string_view name, std::string_view word) {
    out.text("# TYPE ", 7);
    out.text(name);
    out.byte(' ');
    out.text(word);
    out.byte('\n');
}

// Where a family's name lies in a metadata line ("# HELP ", "# TYPE ",
// "# UNIT ") and in a series whose TYPE line comes first.
inline constexpr std::size_t kNameAfterKeyword = 7;

// name<suffix>{labels}, the pairs marked as the key.
template <typename Out, typename Labels>
__attribute__((always_inline)) inline void put_keyed_series(Out &out, std::string_view name,
                                                            std::string_view suffix, const Labels &labels) {
    out.text(name);
    if (!suffix.empty()) out.text(suffix);  // most lines have none
    labels.put_keyed_block(out);
}

// name<suffix>{labels}, not the key (the later lines of a series).
template <typename Out, typename Labels>
void put_series(Out &out, std::string_view name, std::string_view suffix, const Labels &labels) {
    out.text(name);
    out.text(suffix);
    if (labels.empty()) return;
    labels.put_pairs(out);
    out.byte('}');
}

// name<suffix>{labels,extra="<put_extra>"}: the pairs marked as the key
// when `keyed` (the first line of a series).
template <typename Out, typename Labels, typename PutExtra>
void put_series_with(Out &out, std::string_view name, std::string_view suffix, const Labels &labels,
                     bool keyed, std::string_view extra_name, PutExtra &&put_extra) {
    out.text(name);
    out.text(suffix);
    if (keyed) out.key_begin();
    labels.put_pairs(out);
    if (keyed) out.key_end();
    out.byte(labels.empty() ? '{' : ',');
    out.text(extra_name);
    out.byte('=');
    out.byte('"');
    put_extra(out);
    out.byte('"');
    out.byte('}');
}

// ---- Numbers ---------------------------------------------------------------------

// A value in the buffer's form: 14 digits, or the shortest exact text.
inline std::size_t value_text(bool exact, double value, char *out) {
    return exact ? format_exact_value(value, out) : format_sample_value(value, out);
}
// A timestamp in the format's form: milliseconds, or OpenMetrics' seconds.
inline std::size_t timestamp_text(const Format &format, std::int64_t milliseconds, char *out) {
    return format.timestamps_in_seconds ? format_seconds(milliseconds, out) : format_integer(milliseconds, out);
}

// The timestamp is written only when it is above 0.
inline bool writes_timestamp(std::int64_t timestamp_ms) { return timestamp_ms > 0; }

// A sample's value and timestamp formatted while the line is written, in
// the buffer's own forms (exact values, OpenMetrics' seconds): a Measure
// then counts the longest number texts, and the line's room is an upper
// bound.
struct StyledSampleNumbers {
    double value;
    std::int64_t timestamp_ms;
    bool exact;
    bool seconds;

    template <typename Out>
    __attribute__((always_inline)) void put(Out &out) const {
        out.number([v = value, e = exact](char *at) { return value_text(e, v, at); });
        if (writes_timestamp(timestamp_ms)) {
            out.byte(' ');
            out.number([t = timestamp_ms, s = seconds](char *at) {
                return s ? format_seconds(t, at) : format_integer(t, at);
            });
        }
    }
};

// The numbers formatted before the line is measured, so that its room is
// exact, in the buffer's own forms.
struct FormattedSampleNumbers {
    char value[kMaxNumberTextLen];
    std::size_t value_len;
    char timestamp[kMaxNumberTextLen];
    std::size_t timestamp_len;

    FormattedSampleNumbers(const BufferStyle &style, double v, std::int64_t timestamp_ms)
        : value_len(value_text(style.exact, v, value)),
          timestamp_len(writes_timestamp(timestamp_ms) ? timestamp_text(style.format, timestamp_ms, timestamp)
                                                       : 0) {}

    template <typename Out>
    __attribute__((always_inline)) void put(Out &out) const {
        out.text(value, value_len);
        if (timestamp_len != 0) {
            out.byte(' ');
            out.text(timestamp, timestamp_len);
        }
    }
};

// ---- Appending -------------------------------------------------------------------

// Appends what describe(out) puts, all of it or nothing: describe runs once
// over a Measure for the room, once over a Write into that room.
template <typename Describe>
__attribute__((always_inline)) inline Status append_described(mexpo_buffer_t *buffer, Describe &&describe) {
    Measure measure;
    describe(measure);
    Status failure;
    char *room = buffer_reserve(buffer, measure.size(), &failure);
    if (room == nullptr) return failure;
    Write write(room);
    describe(write);
    buffer_commit(buffer, write.end());
    return {};
}

// The same in an exposition buffer: the series the description marks (with
// `labels`, which give its key's hash; null for a metadata line, which has
// none) is checked against its family's before the commit, and the family
// stage takes the plan with the lines. name_offset: where the name of a
// family the call opens lies in its lines. A line buffer appends as above.
template <typename Labels, typename Describe>
__attribute__((always_inline)) inline Status append_planned(mexpo_buffer_t *buffer, Exposition *exposition,
                                                            const FamilyPlan &plan, std::size_t name_offset,
                                                            const Labels *labels, Describe &&describe) {
    if (exposition == nullptr) return append_described(buffer, describe);
    Families &families = exposition->families;
    Measure measure;
    describe(measure);
    if (labels != nullptr) {
        if (Status status = families.reserve_series(buffer->data); !status.ok()) return status;
    }
    Status failure;
    char *room = buffer_reserve(buffer, measure.size(), &failure);
    if (room == nullptr) return failure;
    Write write(room);
    describe(write);
    SeriesKey key{};
    if (labels != nullptr) {
        const auto length = static_cast<std::size_t>(write.key_stop() - write.key_start());
        key = {write.key_start(), length, labels->key_hash(write.key_start(), length)};
        if (Status status = families.check_series(buffer->data, plan, key); !status.ok()) {
            *room = '\0';  // the refused lines were written past the text: it ends where it did
            return status;
        }
    }
    const auto room_offset = static_cast<std::size_t>(room - buffer->data);
    buffer_commit(buffer, write.end());
    families.commit(plan, buffer->data, room_offset, name_offset, labels != nullptr ? &key : nullptr);
    return {};
}

}  // namespace mexpo::text_lines

#endif
