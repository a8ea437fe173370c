// Prepared series: made once from a name and labels, then written as often
// as the caller likes.
#include "lines/prepared_series.h"

#include <cmath>
#include <cstring>
#include <string_view>

#include "core/buffer.h"
#include "core/hash.h"
#include "core/heap.h"
#include "core/sink.h"
#include "families/exposition.h"
#include "protobuf/protobuf.h"
#include "text/names.h"

namespace mexpo {

namespace {

// The series' text: the name and its label block, as a sample line starts.
template <typename Out>
void put_series_text(Out &out, const char *name, std::size_t name_len, const label_set_t &labels) {
    out.text(name, name_len);
    put_labels(out, labels);
}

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
    Measure room;
    put_series_text(room, name, name_len, labels);
    auto *series = static_cast<mexpo_series_t *>(heap_malloc(sizeof(mexpo_series_t) + room.size() + 1));
    if (series == nullptr) {
        *failure = msg::kOomSeries;
        return nullptr;
    }
    char *text = reinterpret_cast<char *>(series + 1);
    Write write(text);
    put_series_text(write, name, name_len, labels);
    auto written = static_cast<std::size_t>(write.end() - text);
    if (written > room.size()) reservation_overrun(room.size(), written);
    text[written] = '\0';
    series->name_len = name_len;
    series->text_len = written;
    series->hash = text_hash(text, written);
    return series;
}

void series_free(mexpo_series_t *series) { heap_free(series); }

Status emit_series_in_exposition(mexpo_buffer_t *buffer, const mexpo_series_t *series,
                                 double value, std::int64_t timestamp_ms) {
    if (buffer_state(buffer)->finished) return msg::kBufferFinished;
    const LineStyle style = style_of(buffer);
    const char *text = series_text(series);
    const std::string_view name(text, series->name_len);
    FamilyPlan plan;
    if (Status status = style.exposition->plan_sample(buffer->data, name, &plan); !status.ok())
        return status;
    if (style.words.openmetrics) {
        // What OpenMetrics forbids, as for any sample of the family; a
        // stateset's samples need their state label read, which a series
        // keeps only as text: those take the labels calls.
        switch (plan.family_type) {
            case MEXPO_METRIC_COUNTER:
                if (std::isnan(value) || value < 0) return msg::kInvalidCounterValue;
                break;
            case MEXPO_METRIC_INFO:
                if (value != 1 || timestamp_ms > 0) return msg::kSampleNotAllowed;
                break;
            case MEXPO_METRIC_STATESET: return msg::kSampleNotAllowed;
            default: break;
        }
    }
    if (style.protobuf())
        return pb::append_series_sample(
            buffer, plan, {text + series->name_len, series->text_len - series->name_len}, value,
            timestamp_ms);
    const FormattedSampleNumbers numbers(SampleNumbers{value, timestamp_ms}, style);
    return append_planned(buffer, style.exposition, plan, [&](auto &out) {
        put_sample_line(
            out,
            [&](auto &o) {
                // The name, the suffix the family adds (an OpenMetrics
                // counter's "_total"), then the label block.
                o.key_begin();
                o.text(name);
                o.text(plan.sample_suffix);
                o.text(text + series->name_len, series->text_len - series->name_len);
                o.key_end();
            },
            numbers);
    });
}

}  // namespace mexpo
