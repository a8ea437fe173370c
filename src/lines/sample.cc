// Sample lines:  name{labels} value[ timestamp]\n
#include <cstddef>

#include "labels/label_set.h"
#include "lines/line.h"
#include "lines/lines.h"
#include "text/number_text.h"

namespace mexpo {

Status emit_sample(mexpo_buffer_t *buffer, const char *name, const label_input_t &input,
                   double value, std::int64_t timestamp_ms) {
    std::size_t name_len;
    if (Status status = check_buffer_and_name(buffer, name, msg::kInvalidName, &name_len);
        !status.ok())
        return status;
    label_set_t labels;
    if (Status status = label_set_fill(input, &labels); !status.ok()) return status;

    // The numbers are formatted first, so the line is measured exactly.
    char value_text[kMaxNumberTextLen];
    std::size_t value_len = format_sample_value(value, value_text);
    char timestamp_text[kMaxNumberTextLen];
    std::size_t timestamp_len = timestamp_ms > 0 ? format_integer(timestamp_ms, timestamp_text) : 0;
    return append_described(buffer, [&](auto &out) {
        out.text(name, name_len);
        put_labels(out, labels);
        out.byte(' ');
        out.text(value_text, value_len);
        if (timestamp_len != 0) {
            out.byte(' ');
            out.text(timestamp_text, timestamp_len);
        }
        out.byte('\n');
    });
}

}  // namespace mexpo
