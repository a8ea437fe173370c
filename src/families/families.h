// The family stage of an exposition buffer: which family is open, which were
// written before, and which series the open family already holds. Every
// call is first planned here (its family, the names it takes) and checked
// against what came before; its lines are written into reserved room, its
// series checked for a repeat, and only then committed here and in the
// buffer together. A refused call changes neither.
//
// Names and series are kept as places in the buffer's own text (offset and
// length), so keeping them costs no copy of the text; the tables keep their
// room across resets, so a refilled buffer allocates nothing. The stage
// knows names and types only: how a format spells a line is its own.
#ifndef MEXPO_SRC_FAMILIES_FAMILIES_H
#define MEXPO_SRC_FAMILIES_FAMILIES_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/hash.h"
#include "families/family_rules.h"
#include "families/series_keys.h"
#include "mexpo.h"

namespace mexpo {

enum class MetadataKind : std::uint8_t { kHelp, kType, kUnit };

namespace detail {
// Names are short: compared eight bytes at a time, without a call.
inline bool same_bytes(const char *a, const char *b, std::size_t n) {
    if (n < 8) {
        for (std::size_t i = 0; i < n; ++i) {
            if (a[i] != b[i]) return false;
        }
        return true;
    }
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        if (read64(a + i) != read64(b + i)) return false;
    }
    return read64(a + n - 8) == read64(b + n - 8);
}
}  // namespace detail

// What a call will do to the families, decided before it writes. Made for
// every call: its small fields come first, and it stays small enough to be
// zeroed with a few vector stores (past 80 bytes the compiler clears it
// with a string instruction, which also stalls the reads that follow it).
struct FamilyPlan {
    bool opens_family = false;       // the call starts a new family
    bool writes_type_line = false;   // series calls: the family's type comes with them
    bool is_metadata = false;
    // OpenMetrics statesets: the sample's group (its labels but the state
    // label), whose samples must stand together.
    bool has_group = false;
    bool adds_samples = false;
    MetadataKind metadata = MetadataKind::kHelp;
    // OpenMetrics: the open family, named with its type's metadata suffix
    // by earlier metadata lines, loses it (bytes to strip from those lines).
    std::uint16_t strip_from_metadata = 0;
    mexpo_metric_type_t family_type = MEXPO_METRIC_UNTYPED;
    std::string_view family_name;    // the family's name after the call
    std::string_view sample_suffix;  // added to a sample's name (OpenMetrics: a counter's "_total")
    std::string_view unit;           // a UNIT line's unit
    std::uint64_t group = 0;
};
static_assert(sizeof(FamilyPlan) <= 72, "a plan stays small enough to clear with vector stores");

class Families {
public:
    explicit Families(const FamilyRules &rules);


    // The plans. `text` is the buffer's text, for comparing names kept as
    // places in it.
    Status plan_metadata(const char *text, MetadataKind kind, std::string_view name,
                         mexpo_metric_type_t type, FamilyPlan *plan);
    // Inline: a sample of the open family, the call made for nearly every
    // line, decides here; one that opens a family takes the long way.
    Status plan_sample(const char *text, std::string_view name, FamilyPlan *plan) {
        plan->adds_samples = true;
        std::string_view suffix;
        if (!belongs_to_open(name, &suffix)) return plan_new_family(text, name, MEXPO_METRIC_UNTYPED, plan);
        if (!plain_samples_[open_.type]) {
            if (Status status = plan_typed_sample(suffix, plan); !status.ok()) return status;
        }
        plan->family_name = open_.name;
        plan->family_type = open_.type;
        return {};
    }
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

    // Room for the call's series, before anything is written.
    Status reserve_series(const char *text) {
        if (keys_.has_room()) return {};
        return keys_.make_room(text + open_.anchor, open_.exists && keys_family_ == open_.serial);
    }
    // Whether the call's series, its key written in room, is new to the
    // family the plan leaves open.
    Status check_series(const char *text, const FamilyPlan &plan, const SeriesKey &key) const {
        // A new family holds no series yet.
        if (plan.opens_family) return key.length > SeriesKeys::kMaxPlace ? msg::kOomFamilies : Status();
        // The key's end within the family's bytes bounds its place and length.
        const char *base = text + open_.anchor;
        if (static_cast<std::size_t>(key.begin + key.length - base) > SeriesKeys::kMaxPlace) return msg::kOomFamilies;
        if (keys_family_ == open_.serial && keys_.contains(base, key)) return msg::kSeriesAlreadyWritten;
        return {};
    }
    // Makes the plan true. room_offset: where the call's bytes start in the
    // buffer's text; name_offset: where the name of a family the call opens
    // lies among them; key: the call's series (null for metadata), which
    // lies in the text.
    __attribute__((always_inline)) void commit(const FamilyPlan &plan, const char *text, std::size_t room_offset,
                                               std::size_t name_offset, const SeriesKey *key) {
        // A series of the open family that already holds one: the most
        // common commit by far.
        // The flags or'ed, not tested in turn: one branch.
        if (key != nullptr && keys_family_ == open_.serial &&
            !(plan.opens_family | plan.writes_type_line | plan.has_group | plan.is_metadata)) {
            open_.has_samples = true;
            keys_.add(static_cast<std::size_t>(key->begin - (text + open_.anchor)), *key);
            return;
        }
        commit_changes(plan, text, room_offset, name_offset, key);
    }
    // The OpenMetrics rename of plan.strip_from_metadata: the open family's
    // metadata lines, the last lines of text (len bytes), lose the suffix.
    // Returns the new length of the text.
    std::size_t strip_metadata_suffix(char *text, std::size_t len, std::size_t strip);
    // The open family's bytes moved forward by `by` bytes in the text (a
    // protobuf family whose length prefix grew): its name and series too,
    // whose places count from its name.
    void shift_open_family(std::size_t by);

    void reset();

    // A call that writes several steps as one (the one-call gauge and
    // counter) saves the stage first and puts it back when a later step
    // fails. Only metadata may be committed in between. The room for what
    // is saved is made here: this can fail, restoring cannot.
    Status save();
    void restore();
    // Where the bytes that later metadata of the open family may rewrite
    // begin (its metadata lines, as long as it has no samples); `len`
    // when nothing before the end of the text can change.
    std::size_t rewritable_start(std::size_t len) const {
        return open_.exists && !open_.has_samples ? open_.metadata_start : len;
    }

    // Heap bytes the stage holds, for measuring what tracking costs.
    std::size_t memory_bytes() const;

private:
    struct OpenFamily {
        bool exists = false;
        std::string name;
        mexpo_metric_type_t type = MEXPO_METRIC_UNTYPED;
        bool has_help = false, has_type = false, has_unit = false, has_samples = false;
        std::string unit;  // its UNIT line's, when it has one
        std::size_t anchor = 0;          // where its name lies in the text
        std::size_t metadata_start = 0;  // where its first metadata line starts
        std::uint64_t serial = 0;        // which family this is, of all opened
    };
    // A family written before: its name lies in the text at anchor.
    struct KnownFamily {
        std::uint64_t hash;
        std::size_t anchor, length;
        mexpo_metric_type_t type;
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
    // Whether the sample's name is the open family's, or it with one of its
    // type's suffixes (*suffix).
    bool belongs_to_open(std::string_view sample, std::string_view *suffix) const {
        if (!open_.exists || sample.size() < open_.name.size() ||
            !detail::same_bytes(sample.data(), open_.name.data(), open_.name.size()))
            return false;
        std::string_view rest = sample.substr(open_.name.size());
        *suffix = rest;
        if (rest.empty()) return true;
        const TypeSuffixes &suffixes = open_suffixes();
        for (std::size_t s = 0; s < suffixes.count; ++s) {
            if (suffixes.names[s] == rest) return true;
        }
        return false;
    }
    // The open family's type is one its rules keep, never out of range.
    const TypeSuffixes &open_suffixes() const { return rules_.suffixes[open_.type]; }
    void commit_changes(const FamilyPlan &plan, const char *text, std::size_t room_offset,
                        std::size_t name_offset, const SeriesKey *key);
    // A sample of the open family whose type does not take samples as they
    // come (whole series only, or a suffix its name must take): refused, or
    // given its suffix.
    Status plan_typed_sample(std::string_view suffix, FamilyPlan *plan) const;
    void open_family(const FamilyPlan &plan, std::size_t room_offset, std::size_t name_offset);
    void keep_metadata(const FamilyPlan &plan);
    // The name of the family a metadata line names (without the suffix its
    // type's metadata leaves off).
    std::string_view metadata_family_name(MetadataKind kind, std::string_view name,
                                          mexpo_metric_type_t type) const;
    // A TYPE line of the open family, which has none yet.
    Status plan_type_of_open(const char *text, std::string_view family, mexpo_metric_type_t type,
                             FamilyPlan *plan);
    Status plan_new_family(const char *text, std::string_view name, mexpo_metric_type_t type,
                           FamilyPlan *plan);
    void close_open_family();
    Status grow_families(std::size_t capacity);
    void erase_family(std::size_t slot);

    const FamilyRules &rules_;
    // Every suffix but "" that some type's families take, once.
    std::string_view suffixes_[kMetricTypeCount * 5];
    std::size_t suffix_count_ = 0;
    // Per type: its families take samples as they come (neither whole
    // series only nor a suffix their samples' names must take).
    bool plain_samples_[kMetricTypeCount] = {};
    OpenFamily open_;
    std::vector<KnownFamily> families_;  // open addressing; size a power of two
    std::size_t family_count_ = 0;
    std::uint32_t family_generation_ = 1;
    // The series and stateset groups of the family `keys_family_`
    // (serial): emptied when a series is added to another, so that opening
    // a family by metadata leaves them as they were until then.
    SeriesKeys keys_;
    std::vector<std::uint64_t> groups_;  // the last one current
    std::uint64_t keys_family_ = 0;
    std::uint64_t family_serial_ = 0;
    std::string scratch_;  // names put together for lookups
    // What save() kept.
    OpenFamily saved_open_;
    std::size_t saved_family_count_ = 0;
    bool saving_ = false;
    std::size_t saved_insert_ = kNoSlot;  // where the family closed meanwhile went
    static constexpr std::size_t kNoSlot = static_cast<std::size_t>(-1);
};

}  // namespace mexpo

#endif
