// Prepared series and prepared bounds: made once, with the checks of the
// calls that take names, labels and bounds, then written as often as the
// caller likes.

#include "formats/format.h"
#include "labels/prepared_series.h"
#include "lines/lines.h"
#include "lines/series_start.h"
#include "text/bound_texts.h"
#include "text/names.h"

namespace mexpo {

namespace {

// The label stage can run out of memory in more than one way; a series
// reports them all as one.
Status as_series_failure(Status status) {
    const mexpo_error_t code = status.code();
    if (code == MEXPO_ERROR_OOM_LABEL_PAIRS || code == MEXPO_ERROR_OOM_LABEL_VALUE) return msg::kOomSeries;
    return status;
}

}  // namespace

mexpo_series_t *series_create(const char *name, const label_input_t &input, Status *failure) {
    std::size_t name_len;
    if (!is_valid_metric_name(name, &name_len)) {
        *failure = msg::kInvalidName;
        return nullptr;
    }
    label_set_t labels;
    if (Status status = label_set_fill(input, &labels); !status.ok()) {
        *failure = as_series_failure(status);
        return nullptr;
    }
    mexpo_series_t *series = prepared_series_make({name, name_len}, labels, series_binary_labels_form());
    if (series == nullptr) *failure = msg::kOomSeries;
    return series;
}

void series_free(mexpo_series_t *series) { prepared_series_free(series); }

mexpo_bounds_t *bounds_create(const double *values, std::size_t count, bool quantiles, Status *failure) {
    if (count > 0 && values == nullptr) {
        *failure = quantiles ? msg::kNullSummary : msg::kNullHistogram;
        return nullptr;
    }
    // The order and range of the values; whether a format spells two of
    // them alike is the format's to refuse, when they are written.
    if (!bounds_in_order(values, count, quantiles, nullptr)) {
        *failure = quantiles ? msg::kInvalidQuantiles : msg::kInvalidBounds;
        return nullptr;
    }
    mexpo_bounds_t *bounds = bounds_make(values, count, quantiles);
    if (bounds == nullptr) *failure = msg::kOomBounds;
    return bounds;
}

}  // namespace mexpo
