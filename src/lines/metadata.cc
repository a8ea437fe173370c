// Metadata lines (# HELP, # TYPE, # UNIT), the one-call gauge and counter,
// which write HELP, TYPE and a sample one after the other, and the end of
// an exposition.
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "core/error.h"
#include "lines/line.h"
#include "lines/lines.h"
#include "text/utf8.h"

namespace mexpo {

namespace {

// No type follows the metadata line (a caller's own HELP or UNIT).
constexpr mexpo_metric_type_t kNoTypeKnown = MEXPO_METRIC_UNTYPED;

// One metadata line of the family the plan names, text its body (the help
// text as given, the type's word, the unit). An exposition buffer plans
// its family first; a line buffer writes it for `name` as it is.
Status append_metadata(mexpo_buffer_t *buffer, MetadataKind kind, std::string_view name,
                       mexpo_metric_type_t type, std::string_view text, std::string_view unit = {}) {
    const BufferStyle style = style_of(buffer);
    FamilyPlan plan;
    plan.is_metadata = true;
    plan.metadata = kind;
    plan.family_name = name;
    plan.unit = unit;
    if (style.exposition != nullptr) {
        if (Status status = style.exposition->families.plan_metadata(buffer->data, kind, name, type, &plan);
            !status.ok())
            return status;
    }
    return style.format.writers->metadata(buffer, plan, text);
}

bool is_unit_text(const char *unit) {
    if (unit == nullptr || unit[0] == '\0') return false;
    for (const char *p = unit; *p != '\0'; ++p) {
        char c = *p;
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                  c == ':';
        if (!ok) return false;
    }
    return true;
}

// Whether name ends in "_<unit>".
bool ends_with_unit(std::string_view name, std::string_view unit) {
    return name.size() > unit.size() && ends_with(name, unit) && name[name.size() - unit.size() - 1] == '_';
}

// HELP, told the type of the family whose TYPE line follows.
Status emit_help_for(mexpo_buffer_t *buffer, const char *name, const char *help, mexpo_metric_type_t type) {
    std::size_t name_len;
    if (Status status = check_buffer_and_name(buffer, name, msg::kInvalidNameHelp, &name_len); !status.ok())
        return status;
    if (names_no_family(style_of(buffer), {name, name_len}, type)) return msg::kInvalidNameHelp;
    if (help == nullptr) help = "";
    std::size_t help_len = std::strlen(help);
    if (!is_valid_utf8(help, help_len)) return msg::kHelpNotUtf8;
    return append_metadata(buffer, MetadataKind::kHelp, {name, name_len}, type, {help, help_len});
}

// The three steps of the one-call gauge and counter; each on its own
// appends a whole line or nothing.
Status emit_metric_steps(mexpo_buffer_t *buffer, const char *name, const char *help, const label_input_t &labels,
                         double value, mexpo_metric_type_t metric_type) {
    if (help != nullptr && help[0] != '\0') {
        if (Status status = emit_help_for(buffer, name, help, metric_type); !status.ok()) return status;
    }
    if (Status status = emit_type(buffer, name, metric_type); !status.ok()) return status;
    return emit_sample(buffer, name, labels, value, 0);
}

// The steps as one in an exposition buffer: when one fails, the text and
// the family stage are put back as they were before the first. The
// metadata of an open family without samples is the only text a step
// rewrites in place (an OpenMetrics rename, a protobuf header), so its
// bytes are kept beside the length.
Status emit_metric_whole(mexpo_buffer_t *buffer, Exposition &exposition, const char *name, const char *help,
                         const label_input_t &labels, double value, mexpo_metric_type_t metric_type) {
    Families &families = exposition.families;
    const std::size_t len = buffer->len;
    const std::size_t from = families.rewritable_start(len);
    if (Status status = families.save(); !status.ok()) return status;
    std::string &kept = exposition.undo_bytes;
    try {
        kept.assign(buffer->data + from, len - from);
    } catch (const std::bad_alloc &) {
        return msg::kOomFamilies;
    }
    const Exposition::Frame frame = exposition.frame;
    Status status = emit_metric_steps(buffer, name, help, labels, value, metric_type);
    if (!status.ok()) {
        std::memcpy(buffer->data + from, kept.data(), kept.size());
        buffer->len = len;
        buffer->data[len] = '\0';
        exposition.frame = frame;
        families.restore();
    }
    return status;
}

}  // namespace

Status emit_help(mexpo_buffer_t *buffer, const char *name, const char *help) {
    return emit_help_for(buffer, name, help, kNoTypeKnown);
}

Status emit_type(mexpo_buffer_t *buffer, const char *name, mexpo_metric_type_t metric_type) {
    std::size_t name_len;
    if (Status status = check_buffer_and_name(buffer, name, msg::kInvalidNameType, &name_len); !status.ok())
        return status;
    const BufferStyle style = style_of(buffer);
    if (names_no_family(style, {name, name_len}, metric_type)) return msg::kInvalidNameType;
    return append_metadata(buffer, MetadataKind::kType, {name, name_len}, metric_type,
                           style.format.type_word(metric_type));
}

Status emit_unit(mexpo_buffer_t *buffer, const char *name, const char *unit) {
    std::size_t name_len;
    if (Status status = check_buffer_and_name(buffer, name, msg::kInvalidName, &name_len); !status.ok())
        return status;
    if (!is_unit_text(unit)) return msg::kInvalidUnit;
    const BufferStyle style = style_of(buffer);
    const std::string_view given(name, name_len);
    // The family's name must end in "_<unit>": the name the UNIT line is
    // written under, which for the open counter (info) of OpenMetrics
    // leaves its "_total" ("_info") aside.
    std::string_view family = given;
    if (const Exposition *exposition = style.exposition; exposition != nullptr) {
        const Families &families = exposition->families;
        if (families.has_open_family()) {
            mexpo_metric_type_t open = families.open_type();
            std::string_view strip = style.format.rules->suffixes_of(open).metadata_strips;
            std::string_view open_name = families.open_name();
            bool names_open = given == open_name ||
                              (!strip.empty() && given.size() == open_name.size() + strip.size() &&
                               given.substr(0, open_name.size()) == open_name && ends_with(given, strip));
            // Units are not for info and stateset families.
            if (names_open && (open == MEXPO_METRIC_INFO || open == MEXPO_METRIC_STATESET))
                return msg::kInvalidUnit;
            if (names_open) family = open_name;
        }
    }
    // A format without UNIT lines names a counter with its "_total": left
    // aside there.
    if (!style.format.writes_units && !ends_with_unit(family, unit) && ends_with(family, "_total"))
        family.remove_suffix(6);
    if (!ends_with_unit(family, unit)) return msg::kInvalidUnit;
    if (!style.format.writes_units) return {};  // the checks, and nothing written
    const std::string_view unit_text(unit, std::strlen(unit));
    return append_metadata(buffer, MetadataKind::kUnit, given, kNoTypeKnown, unit_text, unit_text);
}

Status emit_metric(mexpo_buffer_t *buffer, const char *name, const char *help, const label_input_t &labels,
                   double value, mexpo_metric_type_t metric_type) {
    if (buffer == nullptr || name == nullptr) return msg::kNullBufferOrName;
    const BufferStyle style = style_of(buffer);
    if (style.exposition == nullptr) return emit_metric_steps(buffer, name, help, labels, value, metric_type);
    if (style.exposition->finished) return msg::kBufferFinished;
    // A loop over a family's series: the open family takes the sample.
    if (style.exposition->families.is_open_family(name, metric_type))
        return emit_sample(buffer, name, labels, value, 0);
    if (metric_type == MEXPO_METRIC_COUNTER) {
        if (Status status = style.format.check_counter_value(value); !status.ok()) return status;
    }
    return emit_metric_whole(buffer, *style.exposition, name, help, labels, value, metric_type);
}

Status finish_exposition(mexpo_buffer_t *buffer) {
    if (buffer == nullptr) return msg::kNullBuffer;
    const BufferStyle style = style_of(buffer);
    if (style.exposition == nullptr) return {};  // a line buffer has no end
    if (style.exposition->finished) return msg::kBufferFinished;
    if (style.format.finish != nullptr) {
        if (Status status = style.format.finish(buffer); !status.ok()) return status;
    }
    style.exposition->finished = true;
    return {};
}

}  // namespace mexpo
