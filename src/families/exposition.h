// The family stage of an exposition buffer: which family is open, which were
// written before, and which series the open family already holds. Every
// line a call writes is first planned here (its family, the names it
// takes), checked against what came before, written into reserved room, its
// series checked for repeats, and only then committed here and in the
// buffer together. A refused call changes neither.
//
// Names and series are kept as places in the buffer's own text (offset and
// length), so keeping them costs no copy of the text; the tables keep their
// room across resets, so a refilled buffer allocates nothing.
#ifndef MEXPO_SRC_FAMILIES_EXPOSITION_H
#define MEXPO_SRC_FAMILIES_EXPOSITION_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/sink.h"
#include "lines/vocabulary.h"
#include "mexpo.h"

namespace mexpo {

enum class MetadataKind { kHelp, kType, kUnit };

using SeriesKey = KeySpan;

// What a call will do to the families, decided before it writes.
struct FamilyPlan {
    bool opens_family = false;       // the call starts a new family
    std::string_view family_name;    // the family's name after the call
    mexpo_metric_type_t family_type = MEXPO_METRIC_UNTYPED;
    bool writes_type_line = false;   // series calls: # TYPE first
    std::string_view sample_suffix;  // added to a sample's name (OpenMetrics: a counter's "_total")
    bool adds_samples = false;
    MetadataKind metadata = MetadataKind::kHelp;
    bool is_metadata = false;
    std::string_view unit;  // a UNIT line's unit
    // OpenMetrics statesets: the sample's group (its labels but the state
    // label), whose samples must stand together.
    bool has_group = false;
    std::uint64_t group = 0;
    // OpenMetrics: the open family, named with its type's metadata suffix
    // by earlier metadata lines, loses it (bytes to strip from those lines).
    std::size_t strip_from_metadata = 0;
    // Where the name of a family this call opens lies in its room, when the
    // writer says so (protobuf); otherwise after the metadata keyword, or
    // at the start of the sample line.
    std::size_t name_offset = kNameAfterKeyword;
    static constexpr std::size_t kNameAfterKeyword = static_cast<std::size_t>(-1);
};

// A protobuf buffer's open family: its MetricFamily message starts at
// `start` in the buffer with its length as a varint of `prefix` bytes.
// The message grows with each call that adds to the family, and is
// complete after each, so the buffer always holds whole messages.
struct ProtobufFrame {
    std::size_t start = 0;
    std::size_t prefix = 0;
};

class Exposition {
public:
    explicit Exposition(const Vocabulary &vocabulary) : vocabulary_(vocabulary) {}

    // The plans. `text` is the buffer's text, for comparing names kept as
    // places in it.
    Status plan_metadata(const char *text, MetadataKind kind, std::string_view name,
                         mexpo_metric_type_t type, FamilyPlan *plan);
    Status plan_sample(const char *text, std::string_view name, FamilyPlan *plan);
    // A series call (histogram, summary, counter with exemplar) of the type.
    Status plan_series(const char *text, std::string_view name, mexpo_metric_type_t type,
                       FamilyPlan *plan);

    // The open family's type, and whether `name` names it, as the one-call
    // gauge and counter ask before writing only their sample.
    bool is_open_family(std::string_view name, mexpo_metric_type_t type) const;
    mexpo_metric_type_t open_type() const { return open_.exists ? open_.type : MEXPO_METRIC_UNTYPED; }
    bool has_open_family() const { return open_.exists; }
    std::string_view open_name() const { return open_.name; }

    // Whether a sample of group plan.group may follow the open family's
    // samples: its group is the last one, or one not seen before.
    Status check_group(const FamilyPlan &plan);

    // Room for `count` more series keys, before anything is written.
    Status reserve_keys(std::size_t count) {
        if (key_log_.capacity() >= count && (key_count_ + count) * 2 <= keys_.size()) return {};
        return grow_for_keys(count);
    }
    // Whether the keys written in room are new to the family the plan
    // leaves open; hashes them for commit.
    Status check_keys(const char *text, const FamilyPlan &plan, SeriesKey *keys,
                      std::size_t count) const;
    // Makes the plan true. room_offset: where the call's lines start in the
    // buffer's text; keys lie in those lines.
    void commit(const FamilyPlan &plan, const char *text, std::size_t room_offset,
                const SeriesKey *keys, std::size_t count);
    // The OpenMetrics rename of plan.strip_from_metadata: the open family's
    // metadata lines, the last lines of text (len bytes), lose the suffix.
    // Returns the new length of the text.
    std::size_t strip_metadata_suffix(char *text, std::size_t len, std::size_t strip);

    void reset();

    // Protobuf buffers: the open family's message, and the move its body
    // makes when its length prefix grows by `by` bytes (the family's name
    // and series, kept as places in the text, move with it).
    ProtobufFrame &frame() { return frame_; }
    void shift_open_family(std::size_t by);

    // The keys a call records while writing; kept here so their room lasts.
    std::vector<SeriesKey> &key_log() { return key_log_; }
    // Text a call renders before it writes (exemplars), kept likewise.
    std::string &scratch_text() { return scratch_text_; }
    std::vector<std::size_t> &scratch_marks() { return scratch_marks_; }

private:
    struct OpenFamily {
        bool exists = false;
        std::string name;
        mexpo_metric_type_t type = MEXPO_METRIC_UNTYPED;
        bool has_help = false, has_type = false, has_unit = false, has_samples = false;
        std::string unit;  // its UNIT line's, when it has one
        std::size_t anchor = 0;          // where its name lies in the text
        std::size_t metadata_start = 0;  // where its first metadata line starts
    };
    // A family written before: its name lies in the text at anchor.
    struct KnownFamily {
        std::uint64_t hash;
        std::size_t anchor, length;
        mexpo_metric_type_t type;
        std::uint32_t generation;
    };
    struct KnownKey {
        std::uint64_t hash;
        std::size_t offset, length;
        std::uint32_t generation;
    };

    // Whether a family written before takes `name` as one of its own
    // names (its name or its name with one of its type's suffixes).
    bool name_taken(const char *text, std::string_view name) const;
    // Whether a new family of this name and type would take a name an
    // earlier family took.
    bool family_clashes(const char *text, std::string_view name, mexpo_metric_type_t type);
    // Whether a new family of this name and type and the open family, which
    // the new one closes, would take a common name.
    bool shares_name_with_open(std::string_view name, mexpo_metric_type_t type) const;
    const KnownFamily *find_family(const char *text, std::string_view name) const;
    bool belongs_to_open(std::string_view sample, std::string_view *suffix) const;
    Status plan_new_family(const char *text, std::string_view name, mexpo_metric_type_t type,
                           FamilyPlan *plan);
    void close_open_family();
    Status grow_keys(std::size_t capacity);
    Status grow_for_keys(std::size_t count);
    Status grow_families(std::size_t capacity);

    const Vocabulary &vocabulary_;
    OpenFamily open_;
    std::vector<KnownFamily> families_;  // open addressing; size a power of two
    std::size_t family_count_ = 0;
    std::uint32_t family_generation_ = 1;
    std::vector<KnownKey> keys_;         // the open family's series
    std::size_t key_count_ = 0;
    std::uint32_t key_generation_ = 1;
    std::vector<SeriesKey> key_log_;
    std::vector<std::uint64_t> groups_;  // the open family's groups, the last one current
    std::string scratch_;                // names put together for lookups
    std::string scratch_text_;
    std::vector<std::size_t> scratch_marks_;
    ProtobufFrame frame_;
};

std::uint64_t hash_bytes(const char *data, std::size_t length);

// A buffer that keeps its exposition whole (mexpo_buffer_create_format).
mexpo_buffer_t *exposition_buffer_create(std::size_t initial_capacity, mexpo_format_t format,
                                         unsigned flags, Status *failure);
mexpo_format_t buffer_format(const mexpo_buffer_t *buffer);

}  // namespace mexpo

#endif
