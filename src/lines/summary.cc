// Summary series: a line per rank, then _sum and _count, in one call, from
// the caller's ranks or from prepared ones.
#include "lines/lines.h"
#include "lines/series_start.h"

namespace mexpo {

namespace {

// Runs last in both checks, once a non-zero count is known to come with a values array, because
// the format's check is handed the raw pointer and count.
Status check_values(const mexpo_summary_t &summary, const BufferStyle &style) {
    return style.format.check_summary_values(summary.values, summary.quantile_count, summary.sum);
}

Status check_summary(const mexpo_summary_t *summary, const BufferStyle &style) {
    // A null array is accepted when the count is 0: such a summary still gives its _sum and _count
    // lines.
    if (summary == nullptr ||
        (summary->quantile_count > 0 && (summary->quantiles == nullptr || summary->values == nullptr)))
        return msg::kNullSummary;
    // Ranks must differ in the format's own spelling as well as in value. In the text format's 14
    // digits 0.5 and 0.5000000000000001 both read "0.5", and two lines would carry the same
    // quantile label.
    if (!bounds_in_order(summary->quantiles, summary->quantile_count, true, &style.format.bound_spelling))
        return msg::kInvalidQuantiles;
    return check_values(*summary, style);
}

Status check_prepared_summary(const mexpo_bounds_t *ranks, const mexpo_summary_t *summary,
                              const BufferStyle &style) {
    if (summary == nullptr || (summary->quantile_count > 0 && summary->values == nullptr)) return msg::kNullSummary;
    if (ranks == nullptr) return msg::kNullBounds;
    // Ranks and values are paired by index, so the counts must be equal. The bounds must also have
    // been made as quantiles, and their distinctness is looked up per spelling instead of being
    // compared again. The summary's own quantiles pointer is not read here.
    if (!ranks->quantiles || summary->quantile_count != ranks->values.size() ||
        !ranks->spelled[static_cast<std::size_t>(style.format.bound_spelling)].distinct)
        return msg::kInvalidQuantiles;
    return check_values(*summary, style);
}

Status write_summary(mexpo_buffer_t *buffer, SeriesStart &start, const mexpo_summary_t &summary,
                     const mexpo_bounds_t *prepared) {
    // The 2 stands for the _sum and _count lines: 3 ranks make 5 lines.
    if (Status status = check_series_size(summary.quantile_count + 2, start, 0); !status.ok()) return status;
    const SummaryData data{
        {prepared != nullptr ? prepared->values.data() : summary.quantiles, summary.quantile_count, prepared},
        summary.values, summary.count, summary.sum};
    return style_of(buffer).format.writers->summary(buffer, start.plan, start.labels, data);
}

}  // namespace

Status emit_summary(mexpo_buffer_t *buffer, const char *name, const label_input_t &input,
                    const mexpo_summary_t *summary) {
    // run_series calls the second lambda only after the first has returned ok, so *summary is not
    // reached with a null pointer.
    return run_series(
        buffer, from_caller(name, input), kQuantile, MEXPO_METRIC_SUMMARY,
        [summary](const BufferStyle &style) { return check_summary(summary, style); },
        [&](SeriesStart &start) { return write_summary(buffer, start, *summary, nullptr); });
}

Status emit_series_summary(mexpo_buffer_t *buffer, const mexpo_series_t *series, const mexpo_bounds_t *ranks,
                           const mexpo_summary_t *summary) {
    return run_series(
        buffer, from_prepared(series), kQuantile, MEXPO_METRIC_SUMMARY,
        [ranks, summary](const BufferStyle &style) { return check_prepared_summary(ranks, summary, style); },
        [&](SeriesStart &start) { return write_summary(buffer, start, *summary, ranks); });
}

}  // namespace mexpo
