// Sample lines, from a name and labels or from a prepared series:
//   name{labels} value[ timestamp]
#include <string_view>

#include "labels/prepared_series.h"
#include "lines/line.h"
#include "lines/lines.h"

namespace mexpo {

namespace {

// The family a sample goes to and what the format refuses of it there;
// labels is null for a prepared series.
Status plan_sample(mexpo_buffer_t *buffer, const BufferStyle &style, std::string_view name,
                   const label_set_t *labels, double value, std::int64_t timestamp_ms, FamilyPlan *plan) {
    if (style.exposition == nullptr) return {};
    if (Status status = style.exposition->families.plan_sample(buffer->data, name, plan); !status.ok())
        return status;
    return style.format.check_sample(*style.exposition, plan, labels, value, timestamp_ms);
}

}  // namespace

Status emit_sample(mexpo_buffer_t *buffer, const char *name, const label_input_t &input, double value,
                   std::int64_t timestamp_ms) {
    std::size_t name_len;
    label_set_t labels;
    if (Status status = start_line(buffer, name, input, &name_len, &labels); !status.ok()) return status;
    const BufferStyle style = style_of(buffer);
    const std::string_view sample_name(name, name_len);
    // The plan is written and read back at once, on the hottest path: held
    // to a cache line, the frame sits the same way on every stack (where it
    // fell, half of the places cost a fifth more a line, measured).
    alignas(64) FamilyPlan plan;
    if (Status status = plan_sample(buffer, style, sample_name, &labels, value, timestamp_ms, &plan); !status.ok())
        return status;
    return style.format.writers->sample(buffer, plan, sample_name, SeriesLabels{&labels, nullptr}, value, timestamp_ms);
}

Status emit_series(mexpo_buffer_t *buffer, const mexpo_series_t *series, double value,
                   std::int64_t timestamp_ms) {
    if (Status status = check_buffer_and_series(buffer, series); !status.ok()) return status;
    const BufferStyle style = style_of(buffer);
    const std::string_view name = series_name(series);
    alignas(64) FamilyPlan plan;  // as in emit_sample
    if (Status status = plan_sample(buffer, style, name, nullptr, value, timestamp_ms, &plan); !status.ok())
        return status;
    return style.format.writers->sample(buffer, plan, name, SeriesLabels{nullptr, series}, value, timestamp_ms);
}

}  // namespace mexpo
