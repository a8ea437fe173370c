#include "lines/exemplar.h"

#include <cmath>
#include <cstring>
#include <new>

#include "labels/label_set.h"
#include "lines/lines.h"
#include "protobuf/protobuf.h"

namespace mexpo {

namespace {

// The longest exemplar label set OpenMetrics allows: names and values
// together, in code points.
constexpr std::size_t kMaxExemplarCodePoints = 128;

std::size_t code_points(const char *text, std::size_t length) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < length; ++i) {
        count += (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
    }
    return count;
}

}  // namespace

Status check_exemplar(const mexpo_exemplar_t &exemplar, double bound, const LineStyle &style,
                      std::string *render) {
    label_set_t labels;
    if (Status status =
            label_set_fill(label_input_t::of_pairs(exemplar.labels, exemplar.label_count), &labels);
        !status.ok())
        return status;
    std::size_t points = 0;
    for (std::size_t i = 0; i < labels.pair_count; ++i) {
        const label_pair_t &pair = labels.pairs[i];
        points += pair.name_len + code_points(pair.value, pair.value_len);
        // The format's reference parser ends an exemplar's labels at the
        // first '}', also inside a value.
        if (std::memchr(pair.value, '}', pair.value_len) != nullptr) return msg::kInvalidExemplar;
    }
    if (points > kMaxExemplarCodePoints || exemplar.value > bound) return msg::kInvalidExemplar;
    if (render == nullptr) return {};
    if (style.protobuf()) return pb::render_exemplar(labels, exemplar, render);

    char value_text[kMaxNumberTextLen];
    std::size_t value_len = style.value_text(exemplar.value, value_text);
    char timestamp_text[kMaxNumberTextLen];
    std::size_t timestamp_len =
        exemplar.timestamp_ms > 0 ? style.timestamp_text(exemplar.timestamp_ms, timestamp_text) : 0;
    auto describe = [&](auto &out) {
        out.text(" # ", 3);
        if (labels.pair_count == 0) out.byte('{');  // the pairs bring it
        put_label_pairs(out, labels);
        out.text("} ", 2);
        out.text(value_text, value_len);
        if (timestamp_len != 0) {
            out.byte(' ');
            out.text(timestamp_text, timestamp_len);
        }
    };
    Measure measure;
    describe(measure);
    std::size_t start = render->size();
    try {
        render->resize(start + measure.size());
    } catch (const std::bad_alloc &) {
        return msg::kOomExemplar;
    }
    Write write(render->data() + start);
    describe(write);
    return {};
}

Status emit_counter_exemplar(mexpo_buffer_t *buffer, const char *name, const label_input_t &input,
                             double value, std::int64_t created_ms,
                             const mexpo_exemplar_t *exemplar) {
    std::size_t name_len;
    if (Status status = check_buffer_and_name(buffer, name, msg::kInvalidName, &name_len); !status.ok())
        return status;
    if (names_no_family(buffer, {name, name_len}, MEXPO_METRIC_COUNTER)) return msg::kInvalidName;
    label_set_t labels;
    if (Status status = label_set_fill(input, &labels); !status.ok()) return status;
    const LineStyle style = style_of(buffer);
    const bool openmetrics = style.words.openmetrics;
    if (openmetrics && (std::isnan(value) || value < 0)) return msg::kInvalidCounterValue;
    std::string *render = style.exposition != nullptr ? &style.exposition->scratch_text() : nullptr;
    if (render != nullptr) render->clear();
    if (exemplar != nullptr) {
        if (Status status = check_exemplar(*exemplar, HUGE_VAL, style,
                                           openmetrics || style.protobuf() ? render : nullptr);
            !status.ok())
            return status;
    }
    FamilyPlan plan;
    std::string_view series(name, name_len);
    if (style.exposition != nullptr) {
        if (Status status = style.exposition->plan_series(buffer->data, series, MEXPO_METRIC_COUNTER, &plan);
            !status.ok())
            return status;
        series = plan.family_name;
    }
    if (style.protobuf())
        return pb::append_counter(buffer, plan, labels, value,
                                  exemplar != nullptr ? std::string_view(*render) : std::string_view());
    std::string_view suffix = plan.sample_suffix;  // OpenMetrics: "_total"
    char value_text[kMaxNumberTextLen];
    std::size_t value_len = style.value_text(value, value_text);
    char created_text[kMaxNumberTextLen];
    std::size_t created_len =
        openmetrics && created_ms > 0 ? format_seconds(created_ms, created_text) : 0;
    std::string_view exemplar_text = openmetrics && render != nullptr ? std::string_view(*render)
                                                                      : std::string_view();
    return append_planned(buffer, style.exposition, plan, [&](auto &out) {
        if (plan.writes_type_line) put_type_line(out, series, style.words.type_word(MEXPO_METRIC_COUNTER));
        put_series_name(out, series, suffix, labels);
        out.byte(' ');
        out.text(value_text, value_len);
        out.text(exemplar_text);
        out.byte('\n');
        if (created_len != 0) put_created_line(out, series, labels, created_text, created_len);
    });
}

}  // namespace mexpo
