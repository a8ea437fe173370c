/*
 * Keeps the records that decide whether a metadata line, a sample or a whole series may be added
 * to an exposition buffer, and under which family name. A writer first gets a FamilyPlan from
 * plan_metadata, plan_sample or plan_series; these judge the request against the one open family
 * and the closed ones and reserve memory, but leave the recorded families as they were. commit
 * then records the accepted plan and its series keys. Closed families and the open family's keys
 * lie in hash tables that hold offsets into the buffer's text, so lookups need the current text
 * pointer.
 */
#include "families/exposition.h"

#include "core/buffer.h"

#include <cstring>
#include <new>
#include <utility>

namespace mexpo {

namespace {

// Goes through memcpy because names and keys start at any byte of the text, and reading a 64-bit
// integer through a misaligned pointer is undefined.
std::uint64_t read64(const char *p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

// The high and low halves of the full product, folded: one multiply mixes
// sixteen bytes.
std::uint64_t fold_multiply(std::uint64_t a, std::uint64_t b) {
    // The product needs 128 bits: a 64-bit multiply would drop the high half before it could be
    // folded in.
    __uint128_t product = static_cast<__uint128_t>(a) * b;
    return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
}

}  // namespace

// The length is mixed in besides the bytes, so inputs that load the same words, such as an empty
// text and a single NUL byte, still differ. A hash is only a first filter: the lookups compare the
// bytes too before they call two names or keys equal.
std::uint64_t hash_bytes(const char *data, std::size_t length) {
    constexpr std::uint64_t k0 = 0xa0761d6478bd642fULL, k1 = 0xe7037ed1a0b428dbULL,
                            k2 = 0x8ebc6af09c88c6e3ULL;
    std::uint64_t h = k0 ^ length;
    std::uint64_t a, b;
    if (length > 16) {
        // The last sixteen bytes are loaded after the loop and may overlap its final block. With
        // length 20, last is data + 4: one round takes bytes 0 to 15, then a and b take 4 to 11
        // and 12 to 19, and nothing past the end is read.
        const char *last = data + length - 16;
        for (; data < last; data += 16) h = fold_multiply(read64(data) ^ k1, read64(data + 8) ^ h);
        a = read64(last);
        b = read64(last + 8);
    } else if (length >= 8) {
        // Two overlapping loads cover 8 to 16 bytes: at length 10 they take bytes 0 to 7 and 2 to
        // 9.
        a = read64(data);
        b = read64(data + length - 8);
    } else {
        a = b = 0;
        // Below eight bytes a full load would run past the end, so the bytes are gathered singly,
        // the first one lowest: "ab" gives 0x6261.
        for (std::size_t i = 0; i < length; ++i) {
            a |= std::uint64_t{static_cast<unsigned char>(data[i])} << (8 * i);
        }
    }
    return fold_multiply(a ^ k2 ^ length, fold_multiply(b ^ k1, h));
}

namespace {

bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Names are short: compared eight bytes at a time, without a call.
bool same_bytes(const char *a, const char *b, std::size_t n) {
    // Shorter names need their own loop, because the load that ends this function would start
    // before the name if n were below eight.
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
    // Covers a tail that is no multiple of eight by overlapping the loop: with n of 12 the loop
    // compares bytes 0 to 7 and this compares 4 to 11.
    return read64(a + n - 8) == read64(b + n - 8);
}

// Series lines may only come from the calls that write whole series.
bool whole_series_only(mexpo_metric_type_t type) {
    return type == MEXPO_METRIC_HISTOGRAM || type == MEXPO_METRIC_SUMMARY ||
           type == MEXPO_METRIC_GAUGEHISTOGRAM;
}

}  // namespace

// ---- Families written before -----------------------------------------------

const Exposition::KnownFamily *Exposition::find_family(const char *text,
                                                       std::string_view name) const {
    if (family_count_ == 0) return nullptr;  // also a refilled buffer's first family
    std::uint64_t hash = hash_bytes(name.data(), name.size());
    // The table's size is a power of two, so the mask picks a slot. plan_new_family keeps at least
    // half the slots free, and a slot of another generation counts as free, so the probe below
    // comes to an end.
    std::size_t mask = families_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
        const KnownFamily &entry = families_[i];
        if (entry.generation != family_generation_) return nullptr;
        // The entry holds no copy of the name, only its place in the text; offsets stay valid when
        // the buffer moves, provided text is its present start.
        if (entry.hash == hash && entry.length == name.size() &&
            std::memcmp(text + entry.anchor, name.data(), name.size()) == 0)
            return &entry;
    }
}

bool Exposition::name_taken(const char *text, std::string_view name) const {
    // `name` is family + suffix for some earlier family: try every suffix
    // the vocabulary knows, then look the rest up.
    for (const TypeSuffixes &type : vocabulary_.suffixes) {
        for (std::size_t s = 0; s < type.count; ++s) {
            std::string_view suffix = type.names[s];
            if (!ends_with(name, suffix)) continue;
            const KnownFamily *family = find_family(text, name.substr(0, name.size() - suffix.size()));
            if (family == nullptr) continue;
            // The suffix found may belong to some other type: "foo_bucket" is taken by an earlier
            // foo only if foo's own type lists "_bucket".
            const TypeSuffixes &own = vocabulary_.suffixes_of(family->type);
            if (suffix.empty()) return true;  // its own name
            for (std::size_t k = 0; k < own.count; ++k) {
                if (own.names[k] == suffix) return true;
            }
        }
    }
    return find_family(text, name) != nullptr;
}

// Looks both ways: an earlier family may already use this name, or a suffixed name of this family
// may be one written before. If foo_sum is a closed family and foo now comes with a type that has
// "_sum", the loop finds it. name must not point into scratch_, which is overwritten here.
bool Exposition::family_clashes(const char *text, std::string_view name,
                                mexpo_metric_type_t type) {
    if (name_taken(text, name)) return true;
    const TypeSuffixes &suffixes = vocabulary_.suffixes_of(type);
    for (std::size_t s = 0; s < suffixes.count; ++s) {
        if (suffixes.names[s].empty()) continue;
        scratch_.assign(name.data(), name.size());
        scratch_.append(suffixes.names[s].data(), suffixes.names[s].size());
        if (name_taken(text, scratch_)) return true;
    }
    return false;
}

namespace {

// Whether a1 + a2 and b1 + b2 are the same text, without joining them.
bool joined_equal(std::string_view a1, std::string_view a2, std::string_view b1, std::string_view b2) {
    // Equal totals also guarantee that the overlap computed below is at most a2's length, so the
    // substr calls stay in range.
    if (a1.size() + a2.size() != b1.size() + b2.size()) return false;
    if (a1.size() > b1.size()) {
        std::swap(a1, b1);
        std::swap(a2, b2);
    }
    // b1 is a1 followed by the start of a2; b2 is the rest of a2.
    std::size_t overlap = b1.size() - a1.size();
    // For "ab" + "cd" against "abc" + "d" the overlap is 1: "ab" matches the start of b1, "c" its
    // remaining byte, and "d" is left to equal b2.
    return b1.substr(0, a1.size()) == a1 && a2.substr(0, overlap) == b1.substr(a1.size()) &&
           a2.substr(overlap) == b2;
}

}  // namespace

// The open family enters families_ only when it closes, so family_clashes cannot see it and its
// names need this check of their own.
bool Exposition::shares_name_with_open(std::string_view name, mexpo_metric_type_t type) const {
    if (!open_.exists) return false;
    const TypeSuffixes &mine = vocabulary_.suffixes_of(type);
    const TypeSuffixes &open = vocabulary_.suffixes_of(open_.type);
    // Each name either family takes: its own, and its own with a suffix.
    for (std::size_t m = 0; m <= mine.count; ++m) {
        // The extra round past the last suffix stands for the bare name.
        std::string_view my_suffix = m < mine.count ? mine.names[m] : std::string_view();
        for (std::size_t o = 0; o <= open.count; ++o) {
            std::string_view open_suffix = o < open.count ? open.names[o] : std::string_view();
            if (joined_equal(name, my_suffix, open_.name, open_suffix)) return true;
        }
    }
    return false;
}

namespace {

// Moves a table's live entries (those of the current generation) into one
// of `capacity` slots, a power of two; the old table is dropped.
template <typename Entry>
Status grow_table(std::vector<Entry> *table, std::size_t capacity, std::uint32_t generation) {
    try {
        // Entries are copied into a separate vector and swapped in at the end, so a failed
        // allocation leaves the old table intact.
        std::vector<Entry> grown(capacity);
        // Zero marks a free slot: where a generation counter wraps to 0, it is moved on to 1.
        for (Entry &entry : grown) entry.generation = 0;
        std::size_t mask = capacity - 1;
        for (const Entry &entry : *table) {
            if (entry.generation != generation) continue;
            // Each slot is worked out anew because the larger mask lets more bits of the hash
            // count.
            std::size_t i = entry.hash & mask;
            while (grown[i].generation == generation) i = (i + 1) & mask;
            grown[i] = entry;
        }
        table->swap(grown);
    } catch (const std::bad_alloc &) {
        return msg::kOomFamilies;
    }
    return {};
}

}  // namespace

Status Exposition::grow_families(std::size_t capacity) {
    return grow_table(&families_, capacity, family_generation_);
}

void Exposition::close_open_family() {
    if (!open_.exists) return;
    // Room was made by plan_new_family before anything was written.
    std::uint64_t hash = hash_bytes(open_.name.data(), open_.name.size());
    std::size_t mask = families_.size() - 1;
    std::size_t i = hash & mask;
    while (families_[i].generation == family_generation_) i = (i + 1) & mask;
    // The anchor is where the name first stands in the text, which is what find_family compares
    // with.
    families_[i] = {hash, open_.anchor, open_.name.size(), open_.type, family_generation_};
    ++family_count_;
    open_.exists = false;
}

// ---- Plans --------------------------------------------------------------------

Status Exposition::plan_new_family(const char *text, std::string_view name,
                                   mexpo_metric_type_t type, FamilyPlan *plan) {
    // Room first: the lookups below put the family's suffixed names
    // together in scratch_ (and later ones of this family do, within the
    // 16 bytes more than its name).
    try {
        scratch_.reserve(name.size() + 16);
        // Only reserves, since the checks below still read the open family's present name; commit
        // can then assign the new name without allocating.
        open_.name.reserve(name.size());
    } catch (const std::bad_alloc &) {
        return msg::kOomFamilies;
    }
    // The open family closes when this one opens: it is written before too.
    if (family_clashes(text, name, type) || shares_name_with_open(name, type))
        return msg::kFamilyAlreadyWritten;
    // The open family is kept among those written before once this one
    // opens: make its room now, while nothing is written.
    if (open_.exists && (family_count_ + 1) * 2 > families_.size()) {
        // The count includes the family about to close. With 64 slots, 32 families fit; a 33rd
        // makes 66 and doubles the table. close_open_family probes for a free slot without a
        // limit, so a full table would keep it looping forever.
        if (Status status = grow_families(families_.empty() ? 64 : families_.size() * 2);
            !status.ok())
            return status;
    }
    plan->opens_family = true;
    plan->family_name = name;
    plan->family_type = type;
    return {};
}

// Accepts the open family's name, bare or followed by a suffix of its type, and sets *suffix only
// on success. With foo open as a type that has "_sum", "foo_sum" belongs and "foobar" does not,
// though both begin with foo.
bool Exposition::belongs_to_open(std::string_view sample, std::string_view *suffix) const {
    if (!open_.exists || sample.size() < open_.name.size() ||
        !same_bytes(sample.data(), open_.name.data(), open_.name.size()))
        return false;
    std::string_view rest = sample.substr(open_.name.size());
    if (rest.empty()) {
        *suffix = rest;
        return true;
    }
    const TypeSuffixes &suffixes = vocabulary_.suffixes_of(open_.type);
    for (std::size_t s = 0; s < suffixes.count; ++s) {
        if (suffixes.names[s] == rest) {
            *suffix = rest;
            return true;
        }
    }
    return false;
}

// Requires that the TYPE line is already written. The given type goes through kept_type first,
// because the plans store the open family's type in that form.
bool Exposition::is_open_family(std::string_view name, mexpo_metric_type_t type) const {
    if (!open_.exists || !open_.has_type || open_.type != vocabulary_.kept_type(type)) return false;
    std::string_view strip = vocabulary_.suffixes_of(open_.type).metadata_strips;
    if (!strip.empty() && ends_with(name, strip)) name.remove_suffix(strip.size());
    return name == open_.name;
}

// HELP, TYPE and UNIT share one path: work out the family's name, then either plan a new family or
// add to the open one, where each kind may come once and only before the samples.
Status Exposition::plan_metadata(const char *text, MetadataKind kind, std::string_view name,
                                 mexpo_metric_type_t type, FamilyPlan *plan) {
    plan->is_metadata = true;
    plan->metadata = kind;
    type = vocabulary_.kept_type(type);
    if (kind == MetadataKind::kUnit) {
        try {
            open_.unit.reserve(plan->unit.size());  // kept at commit, which cannot fail
        } catch (const std::bad_alloc &) {
            return msg::kOomFamilies;
        }
    }
    // The family's name: OpenMetrics names a counter (an info) without its
    // "_total" ("_info"). A TYPE line strips it from the name it is given;
    // HELP and UNIT lines do so for the open family of such a type, or when
    // the caller tells the type that follows (`type`, else untyped).
    std::string_view family = name;
    std::string_view strip;
    if (kind == MetadataKind::kType || !(open_.exists && open_.has_type)) {
        strip = vocabulary_.suffixes_of(type).metadata_strips;
    } else {
        strip = vocabulary_.suffixes_of(open_.type).metadata_strips;
        // Only the open family's own name with the suffix loses it.
        if (name.size() != open_.name.size() + strip.size() ||
            name.substr(0, open_.name.size()) != open_.name)
            strip = {};
    }
    if (!strip.empty() && ends_with(family, strip)) family.remove_suffix(strip.size());

    // The second clause catches a TYPE line for a family opened under its suffixed name. HELP for
    // "foo_total" with no type told opens "foo_total"; a TYPE line whose type strips "_total" then
    // works out "foo", yet means the same family.
    bool same = open_.exists && (family == open_.name ||
                                 (kind == MetadataKind::kType && !open_.has_type && name == open_.name));
    if (!same) {
        // A HELP or UNIT line opens a family whose type comes later.
        mexpo_metric_type_t opened = kind == MetadataKind::kType ? type : MEXPO_METRIC_UNTYPED;
        return plan_new_family(text, family, opened, plan);
    }
    bool repeated = (kind == MetadataKind::kHelp && open_.has_help) ||
                    (kind == MetadataKind::kType && open_.has_type) ||
                    (kind == MetadataKind::kUnit && open_.has_unit);
    if (open_.has_samples || repeated) return msg::kMetadataOutOfPlace;
    plan->family_name = open_.name;
    plan->family_type = open_.type;
    if (kind == MetadataKind::kType) {
        // In the unit test below, unit "seconds" and family "foo_seconds" pass: 11 bytes exceed 7,
        // the end matches and byte 3 is '_'. The size comparison must come before the index, which
        // would otherwise wrap for a family no longer than its unit.
        plan->family_type = type;
        // A unit goes with neither an info nor a stateset, and stays the
        // end of the family's name when a counter's loses its "_total".
        if (open_.has_unit &&
            (type == MEXPO_METRIC_INFO || type == MEXPO_METRIC_STATESET ||
             family.size() <= open_.unit.size() ||
             family.substr(family.size() - open_.unit.size()) != open_.unit ||
             family[family.size() - open_.unit.size() - 1] != '_'))
            return msg::kMetadataOutOfPlace;
        if (family != open_.name) {
            // Named with the suffix by earlier metadata lines: those lose it.
            plan->strip_from_metadata = open_.name.size() - family.size();
            plan->family_name = family;
        }
        // When HELP or UNIT opened the family, only the names of an untyped one were checked; the
        // type now known may add suffixes that an earlier family has taken.
        if (family_clashes(text, family, type)) return msg::kFamilyAlreadyWritten;
    }
    return {};
}

// A name that does not belong to the open family opens an untyped family of its own, with no TYPE
// line planned for it.
Status Exposition::plan_sample(const char *text, std::string_view name, FamilyPlan *plan) {
    plan->adds_samples = true;
    std::string_view suffix;
    if (belongs_to_open(name, &suffix)) {
        if (whole_series_only(open_.type)) return msg::kSampleNotAllowed;
        const TypeSuffixes &suffixes = vocabulary_.suffixes_of(open_.type);
        if (!suffixes.metadata_strips.empty()) {
            // OpenMetrics counters and infos: the bare name takes the suffix;
            // a counter's _created comes with its series call only.
            if (suffix.empty()) plan->sample_suffix = suffixes.metadata_strips;
            else if (suffix != suffixes.metadata_strips) return msg::kSampleNotAllowed;
        }
        plan->family_name = open_.name;
        plan->family_type = open_.type;
        return {};
    }
    return plan_new_family(text, name, MEXPO_METRIC_UNTYPED, plan);
}

// Plans a call that writes a whole series and, if the family has none yet, its TYPE line. A family
// opened by HELP or UNIT can still get that line, but not once it holds samples.
Status Exposition::plan_series(const char *text, std::string_view name, mexpo_metric_type_t type,
                               FamilyPlan *plan) {
    plan->adds_samples = true;
    type = vocabulary_.kept_type(type);
    std::string_view family = name;
    std::string_view strip = vocabulary_.suffixes_of(type).metadata_strips;
    if (!strip.empty() && ends_with(family, strip)) family.remove_suffix(strip.size());
    // Set whether or not the given name had the suffix: with a strip of "_total", "foo" and
    // "foo_total" both lead to family foo and the same sample suffix.
    plan->sample_suffix = strip;
    if (open_.exists && family == open_.name) {
        // A histogram call may add to an open gaugehistogram family, which keeps its own type; the
        // reverse does not fit.
        bool fits = open_.type == type ||
                    (type == MEXPO_METRIC_HISTOGRAM && open_.type == MEXPO_METRIC_GAUGEHISTOGRAM);
        if (!open_.has_type) {
            if (open_.has_samples) return msg::kMetadataOutOfPlace;
            // The TYPE line this call writes gives the family its
            // suffixes, which no family written before may have taken.
            if (family_clashes(text, family, type)) return msg::kFamilyAlreadyWritten;
            plan->writes_type_line = true;
        } else if (!fits) {
            return msg::kSampleNotAllowed;
        } else {
            type = open_.type;
        }
        plan->family_name = open_.name;
        plan->family_type = open_.has_type ? open_.type : type;
        return {};
    }
    if (Status status = plan_new_family(text, family, type, plan); !status.ok()) return status;
    plan->writes_type_line = true;
    return {};
}

Status Exposition::check_group(const FamilyPlan &plan) {
    if (!plan.has_group || plan.opens_family || groups_.empty() || groups_.back() == plan.group)
        return {};
    // A group that was left may not be resumed: with groups_ holding 1 and 2, more of 2 has
    // already passed above, while a return to 1 is refused.
    for (std::uint64_t seen : groups_) {
        if (seen == plan.group) return msg::kSampleNotAllowed;
    }
    try {
        groups_.reserve(groups_.size() + 1);
    } catch (const std::bad_alloc &) {
        return msg::kOomFamilies;
    }
    return {};
}

// ---- Series -----------------------------------------------------------------

Status Exposition::grow_keys(std::size_t capacity) {
    return grow_table(&keys_, capacity, key_generation_);
}

// Must succeed before commit is given this many keys, because commit inserts them without checking
// for room.
Status Exposition::grow_for_keys(std::size_t count) {
    try {
        if (key_log_.capacity() < count) key_log_.reserve(count);
    } catch (const std::bad_alloc &) {
        return msg::kOomFamilies;
    }
    // key_count_ may still count the previous family's series when a new family is planned; that
    // only asks for more room than needed.
    if ((key_count_ + count) * 2 <= keys_.size()) return {};
    // With no table yet and 40 new keys, 80 exceeds 64 and the capacity becomes 128. Doubling
    // keeps it a power of two, as the masks require.
    std::size_t capacity = keys_.empty() ? 64 : keys_.size();
    while ((key_count_ + count) * 2 > capacity) capacity *= 2;
    return grow_keys(capacity);
}

// Refuses a series whose identity, compared as bytes, the open family already holds. All hashes
// are filled in before the early return, because commit uses them even when there is nothing to
// look up.
Status Exposition::check_keys(const char *text, const FamilyPlan &plan, SeriesKey *keys,
                              std::size_t count) const {
    for (std::size_t k = 0; k < count; ++k) {
        keys[k].hash = hash_bytes(keys[k].begin, static_cast<std::size_t>(keys[k].end - keys[k].begin));
    }
    if (plan.opens_family || key_count_ == 0) return {};  // a new family holds no series yet
    std::size_t mask = keys_.size() - 1;
    for (std::size_t k = 0; k < count; ++k) {
        auto length = static_cast<std::size_t>(keys[k].end - keys[k].begin);
        std::uint64_t hash = keys[k].hash;
        for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
            const KnownKey &entry = keys_[i];
            if (entry.generation != key_generation_) break;
            if (entry.hash == hash && entry.length == length &&
                std::memcmp(text + entry.offset, keys[k].begin, length) == 0)
                return msg::kSeriesAlreadyWritten;
        }
    }
    return {};
}

// Has no way to report failure, so the plan and the growth of the tables must have succeeded
// first. The keys must point into text, since their offsets are taken from it.
void Exposition::commit(const FamilyPlan &plan, const char *text, std::size_t room_offset,
                        const SeriesKey *keys, std::size_t count) {
    constexpr std::size_t kKeywordLen = 7;  // "# HELP ", "# TYPE ", "# UNIT "
    if (plan.opens_family) {
        // Closing comes first: it files the open family's name and anchor, which the next lines
        // overwrite.
        close_open_family();
        open_.exists = true;
        open_.name.assign(plan.family_name.data(), plan.family_name.size());
        open_.type = plan.family_type;
        open_.has_help = open_.has_type = open_.has_unit = open_.has_samples = false;
        bool named_by_metadata = plan.is_metadata || plan.writes_type_line;
        // The anchor is where the name itself stands. In a room at offset 100 that starts with "#
        // TYPE foo" it is 107; a plain sample line starts with the name, which gives 100.
        open_.anchor = room_offset + (plan.name_offset != FamilyPlan::kNameAfterKeyword ? plan.name_offset
                                      : named_by_metadata                             ? kKeywordLen
                                                                                      : 0);
        open_.metadata_start = room_offset;
        // A new generation empties the key table without touching its slots, since repeats are
        // looked for within one family only. On wrapping, the old marks are cleared, or entries
        // left from an earlier generation 1 would look current.
        if (++key_generation_ == 0) {
            for (KnownKey &entry : keys_) entry.generation = 0;
            key_generation_ = 1;
        }
        key_count_ = 0;
    } else if (plan.strip_from_metadata != 0) {
        // The anchor stays right, because the suffix is cut from the end of the name and its start
        // does not move.
        open_.name.assign(plan.family_name.data(), plan.family_name.size());
    }
    if (plan.is_metadata) {
        switch (plan.metadata) {
            case MetadataKind::kHelp: open_.has_help = true; break;
            case MetadataKind::kUnit:
                open_.has_unit = true;
                open_.unit.assign(plan.unit.data(), plan.unit.size());
                break;
            case MetadataKind::kType:
                open_.has_type = true;
                open_.type = plan.family_type;
                break;
        }
    }
    if (plan.writes_type_line) {
        open_.has_type = true;
        open_.type = plan.family_type;
    }
    // Once this is set, plan_metadata refuses further lines for the family.
    if (plan.adds_samples) open_.has_samples = true;
    if (plan.opens_family) groups_.clear();
    if (plan.has_group && (groups_.empty() || groups_.back() != plan.group)) {
        if (groups_.size() < groups_.capacity()) groups_.push_back(plan.group);
    }

    // If no table exists yet, this wraps to all ones; it goes unused then, as count must be 0.
    std::size_t mask = keys_.size() - 1;
    for (std::size_t k = 0; k < count; ++k) {
        auto length = static_cast<std::size_t>(keys[k].end - keys[k].begin);
        std::size_t offset = room_offset + static_cast<std::size_t>(keys[k].begin - (text + room_offset));
        std::uint64_t hash = keys[k].hash;
        std::size_t i = hash & mask;
        while (keys_[i].generation == key_generation_) i = (i + 1) & mask;
        keys_[i] = {hash, offset, length, key_generation_};
        ++key_count_;
    }
}

// Shortens the lines in place and returns the new text length. It must run before commit shortens
// open_.name, from which the kept length is worked out. From metadata_start to len the text must
// hold only such metadata lines, each closed by a newline.
std::size_t Exposition::strip_metadata_suffix(char *text, std::size_t len, std::size_t strip) {
    // Each metadata line of the open family: "# KEYWORD " name rest "\n";
    // the name's last `strip` bytes go.
    constexpr std::size_t kKeywordLen = 7;
    std::size_t kept = open_.name.size() - strip;
    std::size_t read = open_.metadata_start, write = open_.metadata_start;
    while (read < len) {
        const char *line_end =
            static_cast<const char *>(std::memchr(text + read, '\n', len - read));
        std::size_t end = static_cast<std::size_t>(line_end - text) + 1;
        std::size_t cut = read + kKeywordLen + kept;
        // With foo_total and a strip of 6, "# HELP foo_total x" keeps "# HELP foo", skips six
        // bytes and takes " x" and the newline: 13 bytes of 19. Later lines move down by less than
        // their length may be, so source and target can overlap and memmove is needed.
        std::memmove(text + write, text + read, cut - read);
        write += cut - read;
        std::memmove(text + write, text + cut + strip, end - cut - strip);
        write += end - cut - strip;
        read = end;
    }
    text[write] = '\0';
    return write;
}

mexpo_buffer_t *exposition_buffer_create(std::size_t initial_capacity, mexpo_format_t format,
                                         unsigned flags, Status *failure) {
    if ((format != MEXPO_FORMAT_TEXT && format != MEXPO_FORMAT_OPENMETRICS &&
         format != MEXPO_FORMAT_PROTOBUF) ||
        (flags & ~MEXPO_EXACT_VALUES) != 0) {
        *failure = msg::kInvalidFormat;
        return nullptr;
    }
    const Vocabulary &vocabulary = vocabulary_of(format);
    auto *exposition = new (std::nothrow) Exposition(vocabulary);
    if (exposition == nullptr) {
        *failure = msg::kAllocBufferStruct;
        return nullptr;
    }
    mexpo_buffer_t *buffer = buffer_create(initial_capacity, failure);
    if (buffer == nullptr) {
        // No buffer holds the exposition yet, so it is freed here; after the assignments below the
        // buffer's state carries the pointer.
        delete exposition;
        return nullptr;
    }
    buffer_state_t *state = buffer_state(buffer);
    state->vocabulary = &vocabulary;
    state->exposition = exposition;
    state->flags = flags;
    return buffer;
}

// A null buffer, or one whose state has no vocabulary, counts as text format.
mexpo_format_t buffer_format(const mexpo_buffer_t *buffer) {
    if (buffer == nullptr) return MEXPO_FORMAT_TEXT;
    const Vocabulary *vocabulary = buffer_state(buffer)->vocabulary;
    return vocabulary != nullptr ? vocabulary->format : MEXPO_FORMAT_TEXT;
}

void exposition_destroy(Exposition *exposition) { delete exposition; }
void exposition_reset(Exposition *exposition) { exposition->reset(); }

// For bytes put in front of the open family. Closed families keep their anchors, so the insertion
// must lie after all of their names; keys of older generations are dead and need no shift.
void Exposition::shift_open_family(std::size_t by) {
    open_.anchor += by;
    open_.metadata_start += by;
    for (KnownKey &entry : keys_) {
        if (entry.generation == key_generation_) entry.offset += by;
    }
}

// Forgets all families and series but keeps the tables' memory for the next fill. Advancing both
// generations turns every old entry into a free slot, at the cost of a full sweep only when a
// counter wraps.
void Exposition::reset() {
    open_.exists = false;
    frame_ = {};
    family_count_ = 0;
    key_count_ = 0;
    if (++family_generation_ == 0) {
        for (KnownFamily &entry : families_) entry.generation = 0;
        family_generation_ = 1;
    }
    if (++key_generation_ == 0) {
        for (KnownKey &entry : keys_) entry.generation = 0;
        key_generation_ = 1;
    }
}

}  // namespace mexpo
