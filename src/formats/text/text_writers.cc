// The text formats' writers: one description per kind of series, run over
// a Measure and a Write by the appenders of text_lines.h.
#include "formats/text/text_writers.h"

#include <cmath>
#include <cstring>
#include <type_traits>

#include "formats/text/text_lines.h"

namespace mexpo {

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

// A series of several lines (a counter's, a histogram's, a summary's): its
// TYPE line first when the call gives its family the type, then what
// put_lines(out, labels) writes.
template <typename PutLines>
Status append_series(mexpo_buffer_t *buffer, const BufferStyle &style, const FamilyPlan &plan,
                     const SeriesLabels &labels, mexpo_metric_type_t type, PutLines &&put_lines) {
    return with_labels(labels, [&](const auto &series_labels) {
        return append_planned(buffer, style.exposition, plan, series_name_offset(plan), &series_labels,
                              [&](auto &out) {
                                  if (plan.writes_type_line)
                                      put_type_line(out, plan.family_name, style.format.type_word(type));
                                  put_lines(out, series_labels);
                              });
    });
}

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
        // more than the line. A prepared series' numbers are formatted
        // straight into the line's room, which counts their longest texts:
        // one pass over them is what such a call costs. Other calls format
        // them first, so that the line's room is exact.
        auto put_line = [&](auto &out, std::string_view suffix, const auto &numbers) __attribute__((always_inline)) {
            put_keyed_series(out, name, suffix, series_labels);
            out.byte(' ');
            numbers.put(out);
            out.byte('\n');
        };
        auto append = [&](const auto &numbers) __attribute__((always_inline)) {
            // A line buffer keeps no series.
            if (style.exposition == nullptr)
                return append_described(buffer, [&](auto &out) __attribute__((always_inline)) { put_line(out, {}, numbers); });
            return append_planned(buffer, style.exposition, plan, 0, &series_labels,
                                  [&](auto &out) __attribute__((always_inline)) { put_line(out, plan.sample_suffix, numbers); });
        };
        if constexpr (std::is_same_v<std::decay_t<decltype(series_labels)>, PreparedLabels>) {
            return append(StyledSampleNumbers{value, timestamp_ms, style.exact, style.format.timestamps_in_seconds});
        } else {
            return append(FormattedSampleNumbers(style, value, timestamp_ms));
        }
    });
}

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

Status counter(mexpo_buffer_t *buffer, const FamilyPlan &plan, const SeriesLabels &labels, double value,
               std::int64_t created_ms, std::string_view exemplar) {
    const BufferStyle style = style_of(buffer);
    char value_text_room[kMaxNumberTextLen];
    const std::size_t value_len = value_text(style.exact, value, value_text_room);
    const CreatedLine created(style.format, created_ms);
    const std::string_view name = plan.family_name;
    return append_series(buffer, style, plan, labels, MEXPO_METRIC_COUNTER, [&](auto &out, const auto &series_labels) {
        put_keyed_series(out, name, plan.sample_suffix, series_labels);
        out.byte(' ');
        out.text(value_text_room, value_len);
        out.text(exemplar);
        out.byte('\n');
        created.put(out, name, series_labels);
    });
}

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

// A value in the buffer's form, formatted while written.
template <typename Out>
void put_value(Out &out, bool exact, double value) {
    out.number([value, exact](char *at) { return value_text(exact, value, at); });
}

// A line per bound (a histogram's buckets, a summary's ranks), the first of
// them the series' first line: name<suffix>{labels,<extra>="<bound i>"}
// then what put_rest(out, i) writes, and the line's end.
template <typename Out, typename Labels, typename PutRest>
void put_bound_lines(Out &out, std::string_view name, std::string_view suffix, const Labels &labels,
                     std::string_view extra, const BoundsRef &bounds, BoundSpelling spelling, PutRest &&put_rest) {
    for (std::size_t i = 0; i < bounds.count; ++i) {
        put_series_with(out, name, suffix, labels, i == 0, extra, [&](auto &o) { put_bound(o, bounds, spelling, i); });
        out.byte(' ');
        put_rest(out, i);
        out.byte('\n');
    }
}

// name<suffix>{labels} <put_number>\n, not the series' first line.
template <typename Out, typename Labels, typename PutNumber>
void put_number_line(Out &out, std::string_view name, std::string_view suffix, const Labels &labels,
                     PutNumber &&put_number) {
    put_series(out, name, suffix, labels);
    out.byte(' ');
    put_number(out);
    out.byte('\n');
}

Status histogram(mexpo_buffer_t *buffer, const FamilyPlan &plan, const SeriesLabels &labels,
                 const HistogramData &h) {
    const BufferStyle style = style_of(buffer);
    const BoundSpelling spelling = style.format.bound_spelling;
    // Only OpenMetrics keeps gauge histograms; they have _gsum and _gcount,
    // and no created time.
    const bool gauge = plan.family_type == MEXPO_METRIC_GAUGEHISTOGRAM;
    const CreatedLine created(style.format, gauge ? 0 : h.created_ms);
    const std::string_view name = plan.family_name;
    const bool exact = style.exact;
    const std::size_t buckets = h.bounds.count;
    return append_series(buffer, style, plan, labels, MEXPO_METRIC_HISTOGRAM, [&](auto &out, const auto &series_labels) {
        put_bound_lines(out, name, "_bucket", series_labels, "le", h.bounds, spelling, [&](auto &o, std::size_t i) {
            put_count(o, h.cumulative_counts[i]);
            o.text(h.exemplars.of(i));
        });
        put_series_with(out, name, "_bucket", series_labels, buckets == 0, "le", [](auto &o) { o.text("+Inf", 4); });
        out.byte(' ');
        put_count(out, h.count);
        out.text(h.exemplars.of(buckets));
        out.byte('\n');
        if (h.sum_and_count) {
            put_number_line(out, name, gauge ? "_gsum" : "_sum", series_labels, [&](auto &o) { put_value(o, exact, h.sum); });
            put_number_line(out, name, gauge ? "_gcount" : "_count", series_labels, [&](auto &o) { put_count(o, h.count); });
        }
        created.put(out, name, series_labels);
    });
}

Status summary(mexpo_buffer_t *buffer, const FamilyPlan &plan, const SeriesLabels &labels, const SummaryData &s) {
    const BufferStyle style = style_of(buffer);
    const BoundSpelling spelling = style.format.bound_spelling;
    const std::string_view name = plan.family_name;
    const bool exact = style.exact;
    const std::size_t ranks = s.ranks.count;
    return append_series(buffer, style, plan, labels, MEXPO_METRIC_SUMMARY, [&](auto &out, const auto &series_labels) {
        put_bound_lines(out, name, "", series_labels, "quantile", s.ranks, spelling,
                        [&](auto &o, std::size_t i) { put_value(o, exact, s.values[i]); });
        // Without ranks, the _sum line is the series' first.
        if (ranks == 0) {
            put_keyed_series(out, name, "_sum", series_labels);
            out.byte(' ');
            put_value(out, exact, s.sum);
            out.byte('\n');
        } else {
            put_number_line(out, name, "_sum", series_labels, [&](auto &o) { put_value(o, exact, s.sum); });
        }
        put_number_line(out, name, "_count", series_labels, [&](auto &o) { put_count(o, s.count); });
    });
}

}  // namespace

const FormatWriters kTextWriters{metadata, sample, counter, histogram, summary, nullptr};

}  // namespace mexpo
