// The text formats' writers: one description per kind of series, run over
// a Measure and a Write by the appenders of text_lines.h.
#include "formats/text/text_writers.h"

#include <cmath>
#include <cstring>
#include <type_traits>

#include "formats/text/text_lines.h"

namespace mexpo::text_writers {

using namespace text_lines;

namespace {

std::string_view keyword(MetadataKind kind) {
    switch (kind) {
        case MetadataKind::kHelp: return "HELP";
        case MetadataKind::kType: return "TYPE";
        case MetadataKind::kUnit: return "UNIT";
    }
    return {};
}

// Where the name of a family a series call opens lies: after its TYPE
// line's keyword, or at the start of its first line.
std::size_t series_name_offset(const FamilyPlan &plan) { return plan.writes_type_line ? kNameAfterKeyword : 0; }

}  // namespace

Status metadata(mexpo_buffer_t *buffer, const FamilyPlan &plan, std::string_view text) {
    const BufferStyle style = style_of(buffer);
    const EscapeRule &help_escapes = *style.format.help_escapes;
    auto describe = [&](auto &out) {
        out.text("# ", 2);
        out.text(keyword(plan.metadata));
        out.byte(' ');
        out.text(plan.family_name);
        out.byte(' ');
        if (plan.metadata == MetadataKind::kHelp) {
            out.escaped(help_escapes, text.data(), text.size());
        } else {
            out.text(text);
        }
        out.byte('\n');
    };
    if (plan.strip_from_metadata != 0) {
        // The family's earlier metadata lines lose the suffix of its name:
        // room first, so that nothing changes when there is none.
        Measure measure;
        describe(measure);
        if (Status status = buffer_make_room(buffer, measure.size()); !status.ok()) return status;
        buffer->len = style.exposition->families.strip_metadata_suffix(buffer->data, buffer->len,
                                                                       plan.strip_from_metadata);
    }
    return append_planned(buffer, style.exposition, plan, kNameAfterKeyword,
                          static_cast<const SetLabels *>(nullptr), describe);
}

Status sample(mexpo_buffer_t *buffer, const FamilyPlan &plan, std::string_view name, const SeriesLabels &labels,
              double value, std::int64_t timestamp_ms) {
    const BufferStyle style = style_of(buffer);
    return with_labels(labels, [&](const auto &series_labels) __attribute__((always_inline)) {
        // The descriptions are inlined into both runs: a call per line costs
        // more than the line.
        if (style.exposition == nullptr) {
            // A line buffer keeps no series. A prepared series' numbers are
            // formatted straight into the line's room, which counts their
            // longest texts: one pass over them is what such a call costs.
            auto put_line = [&](auto &out, const auto &numbers) __attribute__((always_inline)) {
                put_keyed_series(out, name, {}, series_labels);
                out.byte(' ');
                numbers.put(out);
                out.byte('\n');
            };
            if constexpr (std::is_same_v<std::decay_t<decltype(series_labels)>, PreparedLabels>) {
                const SampleNumbers numbers{value, timestamp_ms};
                return append_described(buffer, [&](auto &out) __attribute__((always_inline)) { put_line(out, numbers); });
            } else {
                const FormattedSampleNumbers numbers(style, value, timestamp_ms);
                return append_described(buffer, [&](auto &out) __attribute__((always_inline)) { put_line(out, numbers); });
            }
        }
        // The numbers are formatted first, so the line is measured exactly.
        const FormattedSampleNumbers numbers(style, value, timestamp_ms);
        return append_planned(buffer, style.exposition, plan, 0, &series_labels,
                              [&](auto &out) __attribute__((always_inline)) {
                                  put_keyed_series(out, name, plan.sample_suffix, series_labels);
                                  out.byte(' ');
                                  numbers.put(out);
                                  out.byte('\n');
                              });
    });
}

namespace {

// name_created{labels} seconds, when the format writes created times.
struct CreatedLine {
    char seconds[kMaxNumberTextLen];
    std::size_t length = 0;

    CreatedLine(const Format &format, std::int64_t created_ms) {
        if (format.writes_created && created_ms > 0) length = format_seconds(created_ms, seconds);
    }
    template <typename Out, typename Labels>
    void put(Out &out, std::string_view name, const Labels &labels) const {
        if (length == 0) return;
        put_series(out, name, "_created", labels);
        out.byte(' ');
        out.text(seconds, length);
        out.byte('\n');
    }
};

}  // namespace

Status counter(mexpo_buffer_t *buffer, const FamilyPlan &plan, const SeriesLabels &labels, double value,
               std::int64_t created_ms, std::string_view exemplar) {
    const BufferStyle style = style_of(buffer);
    char value_text_room[kMaxNumberTextLen];
    const std::size_t value_len = value_text(style.exact, value, value_text_room);
    const CreatedLine created(style.format, created_ms);
    const std::string_view name = plan.family_name;
    return with_labels(labels, [&](const auto &series_labels) {
        return append_planned(buffer, style.exposition, plan, series_name_offset(plan), &series_labels,
                              [&](auto &out) {
                                  if (plan.writes_type_line)
                                      put_type_line(out, name, style.format.type_word(MEXPO_METRIC_COUNTER));
                                  put_keyed_series(out, name, plan.sample_suffix, series_labels);
                                  out.byte(' ');
                                  out.text(value_text_room, value_len);
                                  out.text(exemplar);
                                  out.byte('\n');
                                  created.put(out, name, series_labels);
                              });
    });
}

namespace {

// A bound's or rank's text: the prepared one, or formatted while written.
template <typename Out>
void put_bound(Out &out, const BoundsRef &bounds, BoundSpelling spelling, std::size_t i) {
    if (bounds.prepared != nullptr) {
        out.text(bounds.prepared->spelled[static_cast<std::size_t>(spelling)].text(i));
    } else {
        const double bound = bounds.values[i];
        out.number([bound, spelling](char *at) { return spell_bound(spelling, bound, at); });
    }
}

template <typename Out>
void put_count(Out &out, std::uint64_t count) {
    out.number([count](char *at) { return format_integer(count, at); });
}

}  // namespace

Status histogram(mexpo_buffer_t *buffer, const FamilyPlan &plan, const SeriesLabels &labels,
                 const HistogramData &h) {
    const BufferStyle style = style_of(buffer);
    const Format &format = style.format;
    // Only OpenMetrics keeps gauge histograms; they have _gsum and _gcount,
    // and no created time.
    const bool gauge = plan.family_type == MEXPO_METRIC_GAUGEHISTOGRAM;
    const CreatedLine created(format, gauge ? 0 : h.created_ms);
    const std::string_view name = plan.family_name;
    const bool exact = style.exact;
    const std::size_t buckets = h.bounds.count;
    return with_labels(labels, [&](const auto &series_labels) {
        return append_planned(buffer, style.exposition, plan, series_name_offset(plan), &series_labels,
                              [&](auto &out) {
            if (plan.writes_type_line) put_type_line(out, name, format.type_word(MEXPO_METRIC_HISTOGRAM));
            for (std::size_t i = 0; i < buckets; ++i) {
                put_series_with(out, name, "_bucket", series_labels, i == 0, "le",
                                [&](auto &o) { put_bound(o, h.bounds, format.bound_spelling, i); });
                out.byte(' ');
                put_count(out, h.cumulative_counts[i]);
                out.text(h.exemplars.of(i));
                out.byte('\n');
            }
            put_series_with(out, name, "_bucket", series_labels, buckets == 0, "le",
                            [](auto &o) { o.text("+Inf", 4); });
            out.byte(' ');
            put_count(out, h.count);
            out.text(h.exemplars.of(buckets));
            out.byte('\n');
            if (h.sum_and_count) {
                put_series(out, name, gauge ? "_gsum" : "_sum", series_labels);
                out.byte(' ');
                out.number([sum = h.sum, exact](char *at) { return value_text(exact, sum, at); });
                out.byte('\n');
                put_series(out, name, gauge ? "_gcount" : "_count", series_labels);
                out.byte(' ');
                put_count(out, h.count);
                out.byte('\n');
            }
            created.put(out, name, series_labels);
        });
    });
}

Status summary(mexpo_buffer_t *buffer, const FamilyPlan &plan, const SeriesLabels &labels,
               const SummaryData &s) {
    const BufferStyle style = style_of(buffer);
    const Format &format = style.format;
    const std::string_view name = plan.family_name;
    const bool exact = style.exact;
    const std::size_t ranks = s.ranks.count;
    return with_labels(labels, [&](const auto &series_labels) {
        return append_planned(buffer, style.exposition, plan, series_name_offset(plan), &series_labels,
                              [&](auto &out) {
            if (plan.writes_type_line) put_type_line(out, name, format.type_word(MEXPO_METRIC_SUMMARY));
            for (std::size_t i = 0; i < ranks; ++i) {
                put_series_with(out, name, "", series_labels, i == 0, "quantile",
                                [&](auto &o) { put_bound(o, s.ranks, format.bound_spelling, i); });
                out.byte(' ');
                out.number([value = s.values[i], exact](char *at) { return value_text(exact, value, at); });
                out.byte('\n');
            }
            if (ranks == 0) {
                put_keyed_series(out, name, "_sum", series_labels);
            } else {
                put_series(out, name, "_sum", series_labels);
            }
            out.byte(' ');
            out.number([sum = s.sum, exact](char *at) { return value_text(exact, sum, at); });
            out.byte('\n');
            put_series(out, name, "_count", series_labels);
            out.byte(' ');
            out.number([count = s.count](char *at) { return format_integer(count, at); });
            out.byte('\n');
        });
    });
}

}  // namespace mexpo::text_writers
