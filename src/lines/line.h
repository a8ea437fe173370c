// What every line writer shares: the checks a line starts with, the
// buffer's style (its vocabulary and number forms), and the one way
// described lines reach the buffer (measure, reserve once, write, commit),
// so a refused or failed call leaves the buffer exactly as it was.
#ifndef MEXPO_SRC_LINES_LINE_H
#define MEXPO_SRC_LINES_LINE_H

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/buffer.h"
#include "core/error.h"
#include "core/sink.h"
#include "families/exposition.h"
#include "labels/label_set.h"
#include "lines/vocabulary.h"
#include "mexpo.h"
#include "text/names.h"
#include "text/number_text.h"

namespace mexpo {

// The checks every line starts with: a buffer that takes lines, then a
// valid metric name, whose length goes to *name_len.
inline Status check_buffer_and_name(const mexpo_buffer_t *buffer, const char *name,
                                    Message invalid_name, std::size_t *name_len) {
    if (buffer == nullptr) return msg::kNullBuffer;
    if (buffer_state(buffer)->finished) return msg::kBufferFinished;
    if (!is_valid_metric_name(name, name_len)) return invalid_name;
    return {};
}

// The checks every labelled line starts with: those above, then the labels,
// read into *labels with the reader of their form.
inline Status start_line(const mexpo_buffer_t *buffer, const char *name, const label_input_t &input,
                         std::size_t *name_len, label_set_t *labels) {
    if (Status status = check_buffer_and_name(buffer, name, msg::kInvalidName, name_len); !status.ok())
        return status;
    return label_set_fill(input, labels);
}

// How a buffer writes: its format's words, its number forms, and its family
// stage (null for a line buffer).
struct LineStyle {
    const Vocabulary &words;
    bool exact;
    Exposition *exposition;

    std::size_t value_text(double value, char *out) const {
        return exact ? format_exact_value(value, out) : format_sample_value(value, out);
    }
    // A protobuf buffer: its calls write Metric messages (src/protobuf/),
    // not lines.
    bool protobuf() const { return words.format == MEXPO_FORMAT_PROTOBUF; }
    std::size_t timestamp_text(std::int64_t milliseconds, char *out) const {
        return words.openmetrics ? format_seconds(milliseconds, out)
                                 : format_integer(milliseconds, out);
    }
};

inline LineStyle style_of(const mexpo_buffer_t *buffer) {
    const buffer_state_t *state = buffer_state(buffer);
    return {state->vocabulary != nullptr ? *state->vocabulary : kTextVocabulary,
            (state->flags & MEXPO_EXACT_VALUES) != 0, state->exposition};
}

// Whether `name` would leave the family of this type it names in the
// buffer without a name of its own (Vocabulary::names_no_family). A line
// buffer keeps no families: every valid name is a name there.
inline bool names_no_family(const mexpo_buffer_t *buffer, std::string_view name,
                            mexpo_metric_type_t type) {
    const LineStyle style = style_of(buffer);
    return style.exposition != nullptr && style.words.names_no_family(name, type);
}

// Appends what describe(out) puts, all of it or nothing: describe runs once
// over a Measure for the room, once over a Write into that room.
template <typename Describe>
Status append_described(mexpo_buffer_t *buffer, Describe &&describe) {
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

// The same in an exposition buffer: the series written are checked against
// the family's before the commit, and the family stage takes the plan with
// the lines. A line buffer (no family stage) appends as above.
template <typename Describe>
Status append_planned(mexpo_buffer_t *buffer, Exposition *exposition, const FamilyPlan &plan,
                      Describe &&describe) {
    if (exposition == nullptr) return append_described(buffer, describe);
    Measure measure;
    describe(measure);
    if (Status status = exposition->reserve_keys(measure.keys()); !status.ok()) return status;
    Status failure;
    char *room = buffer_reserve(buffer, measure.size(), &failure);
    if (room == nullptr) return failure;
    std::vector<SeriesKey> &keys = exposition->key_log();
    keys.clear();
    Write write(room, &keys);
    describe(write);
    if (Status status = exposition->check_keys(buffer->data, plan, keys.data(), keys.size());
        !status.ok()) {
        *room = '\0';  // the refused lines were written past the text: it ends where it did
        return status;
    }
    auto room_offset = static_cast<std::size_t>(room - buffer->data);
    buffer_commit(buffer, write.end());
    exposition->commit(plan, buffer->data, room_offset, keys.data(), keys.size());
    return {};
}

// "# TYPE name word\n"
template <typename Out>
void put_type_line(Out &out, std::string_view name, std::string_view word) {
    out.text("# TYPE ", 7);
    out.text(name);
    out.byte(' ');
    out.text(word);
    out.byte('\n');
}

// The opening of a sample line, its series' identity: name<suffix>{labels}
template <typename Out>
__attribute__((always_inline)) inline void put_series_name(Out &out, std::string_view name,
                                                           std::string_view suffix,
                                                           const label_set_t &labels) {
    out.key_begin();
    out.text(name);
    out.text(suffix);
    put_labels(out, labels);
    out.key_end();
}

}  // namespace mexpo

#endif
