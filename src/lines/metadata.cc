// Metadata lines (# HELP, # TYPE, # UNIT), the one-call gauge and counter,
// which write HELP, TYPE and a sample one line after the other, and the end
// of an exposition.
#include <cmath>
#include <cstring>
#include <string_view>

#include "core/error.h"
#include "lines/line.h"
#include "lines/lines.h"
#include "lines/vocabulary.h"
#include "protobuf/protobuf.h"
#include "text/utf8.h"

namespace mexpo {

namespace {

// No type follows the metadata line (a caller's own HELP or UNIT).
constexpr mexpo_metric_type_t kNoTypeKnown = MEXPO_METRIC_UNTYPED;

// "# <keyword> name <body>\n", the body put by put_body(out), for the family
// the exposition buffer's plan names. A protobuf buffer takes the help text
// itself (help, unescaped) into the family's header instead.
template <typename PutBody>
Status append_metadata(mexpo_buffer_t *buffer, MetadataKind kind, std::string_view keyword,
                       std::string_view name, mexpo_metric_type_t type, PutBody &&put_body,
                       std::string_view unit = {}, std::string_view help = {}) {
    const LineStyle style = style_of(buffer);
    FamilyPlan plan;
    plan.family_name = name;
    plan.unit = unit;
    Exposition *exposition = style.exposition;
    if (exposition != nullptr) {
        if (Status status = exposition->plan_metadata(buffer->data, kind, name, type, &plan);
            !status.ok())
            return status;
        if (style.protobuf()) return pb::append_metadata(buffer, plan, help.data(), help.size());
    }
    auto describe = [&](auto &out) {
        out.text("# ", 2);
        out.text(keyword);
        out.byte(' ');
        out.text(plan.family_name);
        out.byte(' ');
        put_body(out);
        out.byte('\n');
    };
    if (plan.strip_from_metadata != 0) {
        // The family's earlier metadata lines lose the suffix of its name:
        // room first, so that nothing changes when there is none.
        Measure measure;
        describe(measure);
        if (Status status = buffer_make_room(buffer, measure.size()); !status.ok()) return status;
        buffer->len = exposition->strip_metadata_suffix(buffer->data, buffer->len,
                                                        plan.strip_from_metadata);
    }
    return append_planned(buffer, exposition, plan, describe);
}

bool is_unit_text(const char *unit) {
    if (unit == nullptr || unit[0] == '\0') return false;
    for (const char *p = unit; *p != '\0'; ++p) {
        char c = *p;
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '_' || c == ':';
        if (!ok) return false;
    }
    return true;
}

bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Whether name ends in "_<unit>".
bool ends_with_unit(std::string_view name, std::string_view unit) {
    return name.size() > unit.size() && ends_with(name, unit) &&
           name[name.size() - unit.size() - 1] == '_';
}

}  // namespace

Status emit_help_for(mexpo_buffer_t *buffer, const char *name, const char *help,
                     mexpo_metric_type_t type) {
    std::size_t name_len;
    if (Status status = check_buffer_and_name(buffer, name, msg::kInvalidNameHelp, &name_len);
        !status.ok())
        return status;
    if (names_no_family(buffer, {name, name_len}, type)) return msg::kInvalidNameHelp;
    if (help == nullptr) help = "";
    std::size_t help_len = std::strlen(help);
    if (!is_valid_utf8(help, help_len)) return msg::kHelpNotUtf8;
    const EscapeRule &escapes = style_of(buffer).words.help_escapes;
    return append_metadata(buffer, MetadataKind::kHelp, "HELP", {name, name_len}, type,
                           [&](auto &out) { out.escaped(escapes, help, help_len); }, {},
                           {help, help_len});
}

Status emit_help(mexpo_buffer_t *buffer, const char *name, const char *help) {
    return emit_help_for(buffer, name, help, kNoTypeKnown);
}

Status emit_type(mexpo_buffer_t *buffer, const char *name, mexpo_metric_type_t metric_type) {
    std::size_t name_len;
    if (Status status = check_buffer_and_name(buffer, name, msg::kInvalidNameType, &name_len);
        !status.ok())
        return status;
    if (names_no_family(buffer, {name, name_len}, metric_type)) return msg::kInvalidNameType;
    std::string_view word = style_of(buffer).words.type_word(metric_type);
    return append_metadata(buffer, MetadataKind::kType, "TYPE", {name, name_len}, metric_type,
                           [&](auto &out) { out.text(word); });
}

Status emit_unit(mexpo_buffer_t *buffer, const char *name, const char *unit) {
    std::size_t name_len;
    if (Status status = check_buffer_and_name(buffer, name, msg::kInvalidName, &name_len);
        !status.ok())
        return status;
    if (!is_unit_text(unit)) return msg::kInvalidUnit;
    const LineStyle style = style_of(buffer);
    const std::string_view given(name, name_len);
    // The family's name must end in "_<unit>": the name the UNIT line is
    // written under, which for the open counter (info) of OpenMetrics
    // leaves its "_total" ("_info") aside.
    std::string_view family = given;
    if (const Exposition *exposition = style.exposition; exposition != nullptr) {
        if (exposition->has_open_family()) {
            mexpo_metric_type_t open = exposition->open_type();
            std::string_view strip = style.words.suffixes_of(open).metadata_strips;
            std::string_view open_name = exposition->open_name();
            bool names_open = given == open_name ||
                              (!strip.empty() && given.size() == open_name.size() + strip.size() &&
                               given.substr(0, open_name.size()) == open_name && ends_with(given, strip));
            // Units are not for info and stateset families.
            if (names_open && (open == MEXPO_METRIC_INFO || open == MEXPO_METRIC_STATESET))
                return msg::kInvalidUnit;
            if (names_open) family = open_name;
        }
    }
    // The text format names a counter with its "_total": left aside there.
    if (!style.words.openmetrics && !ends_with_unit(family, unit) && ends_with(family, "_total"))
        family.remove_suffix(6);
    if (!ends_with_unit(family, unit)) return msg::kInvalidUnit;
    if (!style.words.openmetrics) return {};  // the text format has no units
    return append_metadata(buffer, MetadataKind::kUnit, "UNIT", given, kNoTypeKnown,
                           [&](auto &out) { out.text(unit, std::strlen(unit)); }, unit);
}

Status emit_metric(mexpo_buffer_t *buffer, const char *name, const char *help,
                   const label_input_t &labels, double value, mexpo_metric_type_t metric_type) {
    if (buffer == nullptr || name == nullptr) return msg::kNullBufferOrName;
    const LineStyle style = style_of(buffer);
    if (style.exposition != nullptr) {
        if (buffer_state(buffer)->finished) return msg::kBufferFinished;
        // A loop over a family's series: the open family takes the sample.
        if (style.exposition->is_open_family(name, metric_type))
            return emit_sample(buffer, name, labels, value, 0);
        if (style.words.openmetrics && metric_type == MEXPO_METRIC_COUNTER &&
            (std::isnan(value) || value < 0))
            return msg::kInvalidCounterValue;
    }
    // Lines already written stay when a later step fails; each step on its
    // own appends a whole line or nothing.
    if (help != nullptr && help[0] != '\0') {
        if (Status status = emit_help_for(buffer, name, help, metric_type); !status.ok())
            return status;
    }
    if (Status status = emit_type(buffer, name, metric_type); !status.ok()) return status;
    return emit_sample(buffer, name, labels, value, 0);
}

Status finish_exposition(mexpo_buffer_t *buffer) {
    if (buffer == nullptr) return msg::kNullBuffer;
    buffer_state_t *state = buffer_state(buffer);
    if (state->exposition == nullptr) return {};  // a line buffer has no end
    if (state->finished) return msg::kBufferFinished;
    if (style_of(buffer).words.openmetrics) {
        if (Status status = append_described(buffer, [](auto &out) { out.text("# EOF\n", 6); });
            !status.ok())
            return status;
    }
    state->finished = true;
    return {};
}

}  // namespace mexpo
