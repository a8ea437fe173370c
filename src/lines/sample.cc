// Sample lines:  name{labels} value[ timestamp]\n
#include <cstddef>

#include "labels/label_set.h"
#include "lines/line.h"
#include "lines/lines.h"
#include "lines/sample_line.h"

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
    const FormattedSampleNumbers numbers(SampleNumbers{value, timestamp_ms});
    return append_described(buffer, [&](auto &out) {
        put_sample_line(
            out,
            [&](auto &o) {
                o.text(name, name_len);
                put_labels(o, labels);
            },
            numbers);
    });
}

}  // namespace mexpo
