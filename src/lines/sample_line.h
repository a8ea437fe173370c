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

#include "text/number_text.h"

namespace mexpo {

// A sample's value and timestamp as the line writes them, formatted before
// the line is measured, so that its room is exact: the value as
// format_sample_value gives it, the timestamp only when it is above 0.
struct SampleNumbers {
    char value[kMaxNumberTextLen];
    std::size_t value_len;
    char timestamp[kMaxNumberTextLen];
    std::size_t timestamp_len;

    SampleNumbers(double value_in, std::int64_t timestamp_ms)
        : value_len(format_sample_value(value_in, value)),
          timestamp_len(timestamp_ms > 0 ? format_integer(timestamp_ms, timestamp) : 0) {}
};

// put_series(out) writes the name and its label block.
template <typename Out, typename PutSeries>
void put_sample_line(Out &out, PutSeries &&put_series, const SampleNumbers &numbers) {
    put_series(out);
    out.byte(' ');
    out.text(numbers.value, numbers.value_len);
    if (numbers.timestamp_len != 0) {
        out.byte(' ');
        out.text(numbers.timestamp, numbers.timestamp_len);
    }
    out.byte('\n');
}

}  // namespace mexpo

#endif
