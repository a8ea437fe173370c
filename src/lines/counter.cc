// Counter series with a created time and an exemplar:
//   name_total{labels} value[ # {exemplar labels} value[ timestamp]]
//   name_created{labels} seconds
// (OpenMetrics; other formats write what they have of it).
#include <cmath>
#include <string>
#include <string_view>

#include "lines/exemplar.h"
#include "lines/line.h"
#include "lines/lines.h"

namespace mexpo {

namespace {

// The checks after the name and the labels, the family's plan and the
// write.
Status write_counter(mexpo_buffer_t *buffer, std::string_view name, const SeriesLabels &labels, double value,
                     std::int64_t created_ms, const mexpo_exemplar_t *exemplar) {
    const BufferStyle style = style_of(buffer);
    // Value and exemplar are both checked before the family is planned, so a refused call returns
    // before the writer is reached.
    if (Status status = style.format.check_counter_value(value); !status.ok()) return status;
    // Empties the exposition buffer's scratch text even when the call has no exemplar, so that a
    // former call's rendering is not written again.
    std::string *render = exemplar_render(style);
    if (exemplar != nullptr) {
        // A counter has no bucket bound: with HUGE_VAL the comparison value > bound never holds,
        // and only the labels can fail the shared checks.
        if (Status status = check_exemplar(*exemplar, HUGE_VAL, style, render); !status.ok()) return status;
    }
    FamilyPlan plan;
    if (Status status = plan_series(buffer, style, name, MEXPO_METRIC_COUNTER, &plan); !status.ok())
        return status;
    // A view into the scratch text, not a copy: the text must stay unchanged until the writer
    // returns. It is empty both without an exemplar and in a format that renders none.
    const std::string_view rendered = render != nullptr ? std::string_view(*render) : std::string_view();
    return style.format.writers->counter(buffer, plan, labels, value, created_ms, rendered);
}

}  // namespace

Status emit_counter_exemplar(mexpo_buffer_t *buffer, const char *name, const label_input_t &input, double value,
                             std::int64_t created_ms, const mexpo_exemplar_t *exemplar) {
    std::size_t name_len;
    if (Status status = check_buffer_and_name(buffer, name, msg::kInvalidName, &name_len); !status.ok())
        return status;
    if (names_no_family(style_of(buffer), {name, name_len}, MEXPO_METRIC_COUNTER)) return msg::kInvalidName;
    // Lives on this call's stack and is passed on by pointer, so it is usable only until
    // write_counter returns.
    label_set_t labels;
    if (Status status = label_set_fill(input, &labels); !status.ok()) return status;
    return write_counter(buffer, {name, name_len}, SeriesLabels{&labels, nullptr}, value, created_ms, exemplar);
}

Status emit_series_counter(mexpo_buffer_t *buffer, const mexpo_series_t *series, double value,
                           std::int64_t created_ms, const mexpo_exemplar_t *exemplar) {
    if (Status status = check_buffer_and_series(buffer, series); !status.ok()) return status;
    // Asked on every call although the series was checked when made: the answer depends on this
    // buffer's format and on the type.
    if (names_no_family(style_of(buffer), series_name(series), MEXPO_METRIC_COUNTER)) return msg::kInvalidName;
    return write_counter(buffer, series_name(series), SeriesLabels{nullptr, series}, value, created_ms, exemplar);
}

}  // namespace mexpo
