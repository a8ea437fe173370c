// The formats, each one room behind one table of writers: a buffer gets its
// format's table when it is made, and the series shapes (src/lines/) ask
// the table for everything a format does its own way (its words, its
// refusals, how its bytes are written), never the format's number.
//
//   formats/text/         the text format, and the line writers the text
//                         formats share
//   formats/openmetrics/  OpenMetrics: its rules, refusals, exemplars, # EOF
//   formats/protobuf/     varint-delimited MetricFamily messages
//
// A writer gets a call whose checks are done and whose family is planned,
// and appends all of it or nothing: it reserves the room, writes, has the
// family stage check the call's series, then commits both together.
#ifndef MEXPO_SRC_FORMATS_FORMAT_H
#define MEXPO_SRC_FORMATS_FORMAT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/buffer.h"
#include "core/error.h"
#include "families/families.h"
#include "labels/label_set.h"
#include "labels/prepared_series.h"
#include "mexpo.h"
#include "text/bound_texts.h"
#include "text/escape.h"

namespace mexpo {

struct Format;

// The state of an exposition buffer beside its text: its format, its
// families, and the scratch room of its calls (kept so that it lasts).
class Exposition final : public BufferExtension {
public:
    Exposition(const Format &format, unsigned flags);

    void reset() noexcept override;

    const Format &format;
    const bool exact_values;  // MEXPO_EXACT_VALUES
    bool finished = false;    // mexpo_finish was called
    Families families;
    // A format that frames its families (protobuf): the open family's
    // message starts at `start`, after its length in `prefix` bytes.
    struct Frame {
        std::size_t start = 0;
        std::size_t prefix = 0;
    } frame;
    // Exemplars rendered before a series is written, one after the other,
    // and where each ends; also a stateset sample's group while it is
    // checked.
    std::string scratch_text;
    std::vector<std::size_t> scratch_marks;
    // A native histogram written in a classic format: its bounds and
    // cumulative counts, kept from call to call.
    std::vector<double> scratch_bounds;
    std::vector<std::uint64_t> scratch_counts;
    // The bytes a call of several steps may rewrite, kept to put back.
    std::string undo_bytes;
};

// A buffer's way of writing: its format's table, and its family stage
// (null for a line buffer, which writes lines exactly as asked).
struct BufferStyle {
    const Format &format;
    Exposition *exposition;
    bool exact;
};
inline BufferStyle style_of(const mexpo_buffer_t *buffer);

// The labels of a call's series, as the writers take them: a checked,
// sorted label set, or a prepared series' own texts.
struct SeriesLabels {
    const label_set_t *set = nullptr;
    const mexpo_series_t *prepared = nullptr;
};

// A histogram's or summary's bounds: the caller's doubles, formatted while
// written, or prepared bounds with their texts made.
struct BoundsRef {
    const double *values;
    std::size_t count;
    const mexpo_bounds_t *prepared = nullptr;
    double value(std::size_t i) const { return values[i]; }
};

// Exemplars rendered before a histogram is written (see
// Format::render_exemplar): bucket i's is of(i) ("" for none), i =
// bucket_count for +Inf.
struct BucketExemplars {
    const std::string *render = nullptr;  // null: no exemplars
    const std::size_t *ends = nullptr;    // where each bucket's exemplar ends in render
    std::string_view of(std::size_t i) const {
        if (render == nullptr) return {};
        std::size_t from = i == 0 ? 0 : ends[i - 1];
        return std::string_view(render->data() + from, ends[i] - from);
    }
};

// One histogram series as a writer takes it, checked.
struct HistogramData {
    BoundsRef bounds;
    const std::uint64_t *cumulative_counts;
    std::uint64_t count;
    double sum;
    std::int64_t created_ms;
    BucketExemplars exemplars;
    bool sum_and_count = true;  // false: OpenMetrics leaves them out (a negative bucket)
    // Written beside the classic buckets where the format has them (a
    // protobuf Metric with both); null for none.
    const mexpo_native_histogram_t *native = nullptr;
};

struct SummaryData {
    BoundsRef ranks;
    const double *values;
    std::uint64_t count;
    double sum;
};

// How a format writes each kind of series, for a call whose checks are
// done and whose family is planned (a line buffer's plan names the series
// itself).
struct FormatWriters {
    // A HELP, TYPE or UNIT line (plan.metadata), or what stands for it:
    // text is the help text as given, the type's word, or the unit.
    Status (*metadata)(mexpo_buffer_t *buffer, const FamilyPlan &plan, std::string_view text);
    // A sample of the name as given (a family's name with a suffix, or not:
    // plan.sample_suffix is added).
    Status (*sample)(mexpo_buffer_t *buffer, const FamilyPlan &plan, std::string_view name,
                     const SeriesLabels &labels, double value, std::int64_t timestamp_ms);
    // A counter with its exemplar, rendered (the format's render_exemplar;
    // "" for none).
    Status (*counter)(mexpo_buffer_t *buffer, const FamilyPlan &plan, const SeriesLabels &labels,
                      double value, std::int64_t created_ms, std::string_view exemplar);
    Status (*histogram)(mexpo_buffer_t *buffer, const FamilyPlan &plan, const SeriesLabels &labels,
                        const HistogramData &histogram);
    Status (*summary)(mexpo_buffer_t *buffer, const FamilyPlan &plan, const SeriesLabels &labels,
                      const SummaryData &summary);
    // A native histogram; null: the format writes its classic form instead
    // (the histogram writer, with the populated buckets' edges as bounds).
    Status (*native_histogram)(mexpo_buffer_t *buffer, const FamilyPlan &plan, const SeriesLabels &labels,
                               const mexpo_native_histogram_t &histogram);
};

// What a format refuses beyond the family rules (OpenMetrics).
struct FormatRefusals {
    // A sample of the planned family (after its plan): its value, time and
    // labels (null for a prepared series, whose labels are only text); may
    // add to the plan what the family stage must keep (a stateset's group).
    Status (*sample)(Exposition &exposition, FamilyPlan *plan, const label_set_t *labels, double value,
                     std::int64_t timestamp_ms);
    // A counter's value, checked before anything else of the call is.
    Status (*counter_value)(double value);
    // A summary's values and sum, after its ranks.
    Status (*summary_values)(const double *values, std::size_t count, double sum);
    // A histogram's sum, once its family is planned; sets
    // histogram->sum_and_count when the format leaves them out.
    Status (*histogram_sum)(const FamilyPlan &plan, HistogramData *histogram);
};

struct Format {
    mexpo_format_t id;
    const char *content_type;
    // Its families' names (null: a line buffer, which keeps no families).
    const FamilyRules *rules;

    // ---- Words and number forms -------------------------------------------
    std::string_view type_words[kMetricTypeCount];
    const EscapeRule *help_escapes;
    BoundSpelling bound_spelling;
    // Timestamps in seconds, _created lines and UNIT lines (OpenMetrics).
    // A format without UNIT lines keeps a counter's "_total" in the
    // family's name, which a unit must then leave aside.
    bool timestamps_in_seconds;
    bool writes_created;
    bool writes_units;

    std::string_view type_word(mexpo_metric_type_t type) const { return type_words[type_index(type)]; }

    // Null: the format refuses nothing of its own.
    const FormatRefusals *refusals;

    Status check_sample(Exposition &exposition, FamilyPlan *plan, const label_set_t *labels, double value,
                        std::int64_t timestamp_ms) const {
        return refusals != nullptr ? refusals->sample(exposition, plan, labels, value, timestamp_ms) : Status();
    }
    Status check_counter_value(double value) const {
        return refusals != nullptr ? refusals->counter_value(value) : Status();
    }
    Status check_summary_values(const double *values, std::size_t count, double sum) const {
        return refusals != nullptr ? refusals->summary_values(values, count, sum) : Status();
    }
    Status check_histogram_sum(const FamilyPlan &plan, HistogramData *histogram) const {
        return refusals != nullptr ? refusals->histogram_sum(plan, histogram) : Status();
    }

    // ---- Writers ------------------------------------------------------------
    const FormatWriters *writers;
    // Appends an exemplar's rendering (its labels checked) to *render;
    // null: the format writes no exemplars.
    Status (*render_exemplar)(const BufferStyle &style, const label_set_t &labels,
                              const mexpo_exemplar_t &exemplar, std::string *render);
    // The end of the exposition; null: nothing is written.
    Status (*finish)(mexpo_buffer_t *buffer);
    // How a prepared series keeps its labels for this format, when not as
    // the text formats' label block (null).
    const BinaryLabelsForm *binary_labels;
};

// The formats' tables (each in its folder), and the one for line buffers.
extern const Format kTextFormat;
extern const Format kOpenMetricsFormat;
extern const Format kProtobufFormat;
extern const Format kLineFormat;

// The table of a format; null for a value outside mexpo_format_t.
const Format *format_table(mexpo_format_t format);

// The binary labels a prepared series keeps, the one form of them a format
// asks for beside the text; null when no format asks.
const BinaryLabelsForm *series_binary_labels_form();

// A buffer that keeps its exposition whole (mexpo_buffer_create_format).
mexpo_buffer_t *exposition_buffer_create(std::size_t initial_capacity, mexpo_format_t format,
                                         unsigned flags, Status *failure);
mexpo_format_t buffer_format(const mexpo_buffer_t *buffer);

inline Exposition *exposition_of(const mexpo_buffer_t *buffer) {
    return static_cast<Exposition *>(buffer_state(buffer)->extension);
}

inline BufferStyle style_of(const mexpo_buffer_t *buffer) {
    Exposition *exposition = exposition_of(buffer);
    if (exposition == nullptr) return {kLineFormat, nullptr, false};
    return {exposition->format, exposition, exposition->exact_values};
}

}  // namespace mexpo

#endif
