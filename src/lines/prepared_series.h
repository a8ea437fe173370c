// Prepared series: a series' name and labels checked, sorted and escaped
// once, kept as the text that starts its sample lines, "name{a="x",...}";
// writing a sample of it then copies that text and formats the value.
//
// A series is one block of memory, this header followed by its text and
// the text's NUL, and never changes once made: threads share it freely.
#ifndef MEXPO_SRC_LINES_PREPARED_SERIES_H
#define MEXPO_SRC_LINES_PREPARED_SERIES_H

#include <cstddef>
#include <cstdint>

#include "core/error.h"
#include "labels/label_set.h"
#include "lines/line.h"
#include "lines/sample_line.h"
#include "mexpo.h"

struct mexpo_series_t {
    std::uint64_t hash;     // text_hash of the text, for telling series apart in tables
    std::size_t name_len;   // the metric name is the text's first name_len bytes
    std::size_t text_len;   // the text's length, without its NUL
};

namespace mexpo {

// The text, right behind the header.
inline const char *series_text(const mexpo_series_t *series) {
    return reinterpret_cast<const char *>(series + 1);
}

// Checks the name and the labels as emit_sample does, with its rules, order
// and messages, and makes the series; NULL on failure, with the message in
// *failure. Running out of memory anywhere gives "out of memory preparing
// series".
mexpo_series_t *series_create(const char *name, const label_input_t &labels, Status *failure);

// Releases a series; NULL is accepted.
void series_free(mexpo_series_t *series);

// Appends the series' sample line, the one emit_sample writes for the same
// name, labels, value and timestamp; all of it or nothing. Inline: this is
// the call made for every series on every scrape. In a line buffer the
// numbers are formatted straight into the line's room, which counts their
// longest texts; an exposition buffer takes the family stage's way.
Status emit_series_in_exposition(mexpo_buffer_t *buffer, const mexpo_series_t *series,
                                 double value, std::int64_t timestamp_ms);

inline Status emit_series(mexpo_buffer_t *buffer, const mexpo_series_t *series, double value,
                          std::int64_t timestamp_ms) {
    if (buffer == nullptr) return msg::kNullBuffer;
    if (series == nullptr) return msg::kNullSeries;
    if (buffer_state(buffer)->exposition != nullptr)
        return emit_series_in_exposition(buffer, series, value, timestamp_ms);
    const SampleNumbers numbers{value, timestamp_ms};
    return append_described(buffer, [series, &numbers](auto &out) {
        put_sample_line(
            out, [series](auto &o) { o.text(series_text(series), series->text_len); }, numbers);
    });
}

}  // namespace mexpo

#endif
