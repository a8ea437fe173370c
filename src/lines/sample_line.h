// The shape of a sample line, shared by the writers that start it in
// different ways (emit_sample from a name and a label set, emit_series from
// a prepared series' text):
//
//   <series> value[ timestamp]\n
//
// where <series> is the name with its label block, "name{a="x",...}".
#ifndef MEXPO_SRC_LINES_SAMPLE_LINE_H
#define MEXPO_SRC_LINES_SAMPLE_LINE_H

#include <cstddef>
#include <cstdint>

#include "lines/line.h"
#include "text/number_text.h"

namespace mexpo {

// The timestamp is written only when it is above 0.
inline bool writes_timestamp(std::int64_t timestamp_ms) { return timestamp_ms > 0; }

// A sample's value and timestamp formatted while the line is written, as a
// line buffer writes them (14 digits, milliseconds): a Measure then counts
// the longest number texts, and the line's room is an upper bound.
struct SampleNumbers {
    double value;
    std::int64_t timestamp_ms;

    template <typename Out>
    void put(Out &out) const {
        out.number([v = value](char *at) { return format_sample_value(v, at); });
        if (writes_timestamp(timestamp_ms)) {
            out.byte(' ');
            out.number([t = timestamp_ms](char *at) { return format_integer(t, at); });
        }
    }
};

// The numbers formatted before the line is measured, so that its room is
// exact, in the buffer's own forms (exact values, OpenMetrics' seconds).
struct FormattedSampleNumbers {
    char value[kMaxNumberTextLen];
    std::size_t value_len;
    char timestamp[kMaxNumberTextLen];
    std::size_t timestamp_len;

    // As a line buffer writes them.
    explicit FormattedSampleNumbers(const SampleNumbers &numbers)
        : value_len(format_sample_value(numbers.value, value)),
          timestamp_len(writes_timestamp(numbers.timestamp_ms) ? format_integer(numbers.timestamp_ms, timestamp)
                                                                : 0) {}
    FormattedSampleNumbers(const SampleNumbers &numbers, const LineStyle &style)
        : value_len(style.value_text(numbers.value, value)),
          timestamp_len(writes_timestamp(numbers.timestamp_ms)
                            ? style.timestamp_text(numbers.timestamp_ms, timestamp)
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

// put_series(out) writes the name and its label block; numbers are either
// of the two forms above.
template <typename Out, typename PutSeries, typename Numbers>
__attribute__((always_inline)) inline void put_sample_line(Out &out, PutSeries &&put_series,
                                                           const Numbers &numbers) {
    put_series(out);
    out.byte(' ');
    numbers.put(out);
    out.byte('\n');
}

}  // namespace mexpo

#endif
