#include "families/families.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "core/hash.h"

namespace mexpo {


// ---- Families written before -----------------------------------------------

const Families::KnownFamily *Families::find_family(const char *text,
                                                       std::string_view name) const {
    if (family_count_ == 0) return nullptr;  // also a refilled buffer's first family
    std::uint64_t hash = hash_bytes(name.data(), name.size());
    std::size_t mask = families_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
        const KnownFamily &entry = families_[i];
        if (entry.generation != family_generation_) return nullptr;
        if (entry.hash == hash && entry.length == name.size() &&
            std::memcmp(text + entry.anchor, name.data(), name.size()) == 0)
            return &entry;
    }
}

Families::Families(const FamilyRules &rules) : rules_(rules) {
    for (const TypeSuffixes &type : rules.suffixes) {
        for (std::size_t s = 0; s < type.count; ++s) {
            const std::string_view suffix = type.names[s];
            bool known = suffix.empty();
            for (std::size_t k = 0; k < suffix_count_; ++k) known = known || suffixes_[k] == suffix;
            if (!known) suffixes_[suffix_count_++] = suffix;
        }
    }
    for (unsigned t = 0; t < kMetricTypeCount; ++t) {
        const auto type = static_cast<mexpo_metric_type_t>(t);
        plain_samples_[t] = !whole_series_only(type) && rules.suffixes[t].metadata_strips.empty();
    }
}

Status Families::plan_typed_sample(std::string_view suffix, FamilyPlan *plan) const {
    if (whole_series_only(open_.type)) return msg::kSampleNotAllowed;
    // OpenMetrics counters and infos: the bare name takes the suffix; a
    // counter's _created comes with its series call only.
    const std::string_view strips = open_suffixes().metadata_strips;
    if (suffix.empty()) plan->sample_suffix = strips;
    else if (suffix != strips) return msg::kSampleNotAllowed;
    return {};
}

bool Families::name_taken(const char *text, std::string_view name) const {
    if (family_count_ == 0) return false;
    if (find_family(text, name) != nullptr) return true;  // its own name
    // `name` is family + suffix for some earlier family: try every suffix
    // the rules know, then look the rest up.
    for (std::size_t s = 0; s < suffix_count_; ++s) {
        const std::string_view suffix = suffixes_[s];
        if (!ends_with(name, suffix)) continue;
        const KnownFamily *family = find_family(text, name.substr(0, name.size() - suffix.size()));
        if (family == nullptr) continue;
        const TypeSuffixes &own = rules_.suffixes_of(family->type);
        for (std::size_t k = 0; k < own.count; ++k) {
            if (own.names[k] == suffix) return true;
        }
    }
    return false;
}

bool Families::family_clashes(const char *text, std::string_view name,
                                mexpo_metric_type_t type) {
    if (name_taken(text, name)) return true;
    const TypeSuffixes &suffixes = rules_.suffixes_of(type);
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
    if (a1.size() + a2.size() != b1.size() + b2.size()) return false;
    if (a1.size() > b1.size()) {
        std::swap(a1, b1);
        std::swap(a2, b2);
    }
    // b1 is a1 followed by the start of a2; b2 is the rest of a2.
    std::size_t overlap = b1.size() - a1.size();
    return b1.substr(0, a1.size()) == a1 && a2.substr(0, overlap) == b1.substr(a1.size()) &&
           a2.substr(overlap) == b2;
}

}  // namespace

bool Families::shares_name_with_open(std::string_view name, mexpo_metric_type_t type) const {
    if (!open_.exists) return false;
    const TypeSuffixes &mine = rules_.suffixes_of(type);
    const TypeSuffixes &open = rules_.suffixes_of(open_.type);
    // Each name either family takes: its own, and its own with a suffix.
    for (std::size_t m = 0; m <= mine.count; ++m) {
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
// of `capacity` slots, a power of two, each at the slot slot_of(entry)
// chooses or the first free one after it; the old table is dropped.
template <typename Entry, typename SlotOf>
Status grow_table(std::vector<Entry> *table, std::size_t capacity, std::uint32_t generation, SlotOf slot_of) {
    try {
        std::vector<Entry> grown(capacity);
        for (Entry &entry : grown) entry.generation = 0;
        std::size_t mask = capacity - 1;
        for (const Entry &entry : *table) {
            if (entry.generation != generation) continue;
            std::size_t i = slot_of(entry) & mask;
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

Status Families::grow_families(std::size_t capacity) {
    return grow_table(&families_, capacity, family_generation_, [](const KnownFamily &f) { return f.hash; });
}

void Families::close_open_family() {
    if (!open_.exists) return;
    // Room was made by plan_new_family before anything was written.
    std::uint64_t hash = hash_bytes(open_.name.data(), open_.name.size());
    std::size_t mask = families_.size() - 1;
    std::size_t i = hash & mask;
    while (families_[i].generation == family_generation_) i = (i + 1) & mask;
    families_[i] = {hash, open_.anchor, open_.name.size(), open_.type, family_generation_};
    ++family_count_;
    open_.exists = false;
    if (saving_) saved_insert_ = i;
}

// Linear probing's deletion: the entries after the slot that would no
// longer be found move back into it.
void Families::erase_family(std::size_t slot) {
    const std::size_t mask = families_.size() - 1;
    families_[slot].generation = 0;
    for (std::size_t j = (slot + 1) & mask; families_[j].generation == family_generation_; j = (j + 1) & mask) {
        const std::size_t home = families_[j].hash & mask;
        // Whether home lies cyclically in (slot, j]: then the entry stays.
        const bool stays = slot < j ? (home > slot && home <= j) : (home > slot || home <= j);
        if (stays) continue;
        families_[slot] = families_[j];
        families_[j].generation = 0;
        slot = j;
    }
    --family_count_;
}

Status Families::save() {
    try {
        saved_open_.name.reserve(open_.name.size());
        saved_open_.unit.reserve(open_.unit.size());
    } catch (const std::bad_alloc &) {
        return msg::kOomFamilies;
    }
    saved_open_.exists = open_.exists;
    saved_open_.name.assign(open_.name);
    saved_open_.type = open_.type;
    saved_open_.has_help = open_.has_help;
    saved_open_.has_type = open_.has_type;
    saved_open_.has_unit = open_.has_unit;
    saved_open_.has_samples = open_.has_samples;
    saved_open_.unit.assign(open_.unit);
    saved_open_.anchor = open_.anchor;
    saved_open_.metadata_start = open_.metadata_start;
    saved_open_.serial = open_.serial;
    saved_family_count_ = family_count_;
    saved_insert_ = kNoSlot;
    saving_ = true;
    return {};
}

void Families::restore() {
    if (saved_insert_ != kNoSlot) {
        // The family was closed at one slot; a growth since may have moved
        // it: found again by its place in the text.
        const std::uint64_t hash = hash_bytes(saved_open_.name.data(), saved_open_.name.size());
        const std::size_t mask = families_.size() - 1;
        for (std::size_t i = hash & mask; families_[i].generation == family_generation_; i = (i + 1) & mask) {
            if (families_[i].anchor == saved_open_.anchor && families_[i].hash == hash) {
                erase_family(i);
                break;
            }
        }
    }
    std::swap(open_, saved_open_);
    saving_ = false;
    saved_insert_ = kNoSlot;
}

// ---- Plans --------------------------------------------------------------------

Status Families::plan_new_family(const char *text, std::string_view name,
                                   mexpo_metric_type_t type, FamilyPlan *plan) {
    // Room first: the lookups below put the family's suffixed names
    // together in scratch_ (and later ones of this family do, within the
    // 16 bytes more than its name).
    try {
        scratch_.reserve(name.size() + 16);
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
        if (Status status = grow_families(families_.empty() ? 64 : families_.size() * 2);
            !status.ok())
            return status;
    }
    plan->opens_family = true;
    plan->family_name = name;
    plan->family_type = type;
    return {};
}

bool Families::is_open_family(std::string_view name, mexpo_metric_type_t type) const {
    if (!open_.exists || !open_.has_type || open_.type != rules_.kept_type(type)) return false;
    std::string_view strip = rules_.suffixes_of(open_.type).metadata_strips;
    if (!strip.empty() && ends_with(name, strip)) name.remove_suffix(strip.size());
    return name == open_.name;
}

std::string_view Families::metadata_family_name(MetadataKind kind, std::string_view name,
                                                mexpo_metric_type_t type) const {
    // OpenMetrics names a counter (an info) without its "_total" ("_info").
    // A TYPE line strips it from the name it is given; HELP and UNIT lines
    // do so for the open family of such a type, or when the caller tells
    // the type that follows (`type`, else untyped).
    std::string_view strip;
    if (kind == MetadataKind::kType || !(open_.exists && open_.has_type)) {
        strip = rules_.suffixes_of(type).metadata_strips;
    } else {
        strip = rules_.suffixes_of(open_.type).metadata_strips;
        // Only the open family's own name with the suffix loses it.
        if (name.size() != open_.name.size() + strip.size() || name.substr(0, open_.name.size()) != open_.name)
            strip = {};
    }
    if (!strip.empty() && ends_with(name, strip)) name.remove_suffix(strip.size());
    return name;
}

Status Families::plan_type_of_open(const char *text, std::string_view family, mexpo_metric_type_t type,
                                   FamilyPlan *plan) {
    plan->family_type = type;
    // A unit goes with neither an info nor a stateset, and stays the end of
    // the family's name when a counter's loses its "_total".
    if (open_.has_unit &&
        (type == MEXPO_METRIC_INFO || type == MEXPO_METRIC_STATESET || family.size() <= open_.unit.size() ||
         family.substr(family.size() - open_.unit.size()) != open_.unit ||
         family[family.size() - open_.unit.size() - 1] != '_'))
        return msg::kMetadataOutOfPlace;
    if (family != open_.name) {
        // Named with the suffix by earlier metadata lines: those lose it.
        plan->strip_from_metadata = static_cast<std::uint16_t>(open_.name.size() - family.size());  // a suffix
        plan->family_name = family;
    }
    if (family_clashes(text, family, type)) return msg::kFamilyAlreadyWritten;
    return {};
}

Status Families::plan_metadata(const char *text, MetadataKind kind, std::string_view name,
                               mexpo_metric_type_t type, FamilyPlan *plan) {
    plan->is_metadata = true;
    plan->metadata = kind;
    type = rules_.kept_type(type);
    if (kind == MetadataKind::kUnit) {
        try {
            open_.unit.reserve(plan->unit.size());  // kept at commit, which cannot fail
        } catch (const std::bad_alloc &) {
            return msg::kOomFamilies;
        }
    }
    const std::string_view family = metadata_family_name(kind, name, type);
    const bool same = open_.exists && (family == open_.name ||
                                       (kind == MetadataKind::kType && !open_.has_type && name == open_.name));
    if (!same) {
        // A HELP or UNIT line opens a family whose type comes later.
        return plan_new_family(text, family, kind == MetadataKind::kType ? type : MEXPO_METRIC_UNTYPED, plan);
    }
    const bool repeated = (kind == MetadataKind::kHelp && open_.has_help) ||
                          (kind == MetadataKind::kType && open_.has_type) ||
                          (kind == MetadataKind::kUnit && open_.has_unit);
    if (open_.has_samples || repeated) return msg::kMetadataOutOfPlace;
    plan->family_name = open_.name;
    plan->family_type = open_.type;
    if (kind == MetadataKind::kType) return plan_type_of_open(text, family, type, plan);
    return {};
}

Status Families::plan_series(const char *text, std::string_view name, mexpo_metric_type_t type,
                               FamilyPlan *plan) {
    plan->adds_samples = true;
    type = rules_.kept_type(type);
    std::string_view family = name;
    std::string_view strip = rules_.suffixes_of(type).metadata_strips;
    if (!strip.empty() && ends_with(family, strip)) family.remove_suffix(strip.size());
    plan->sample_suffix = strip;
    if (open_.exists && family == open_.name) {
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

Status Families::check_group(const FamilyPlan &plan) {
    if (!plan.has_group) return {};
    // The groups kept are the open family's only once it holds a series.
    const bool kept = !plan.opens_family && keys_family_ == open_.serial;
    if (kept && !groups_.empty()) {
        if (groups_.back() == plan.group) return {};
        for (std::uint64_t seen : groups_) {
            if (seen == plan.group) return msg::kSampleNotAllowed;
        }
    }
    // Room for the group at commit, which cannot fail.
    try {
        groups_.reserve((kept ? groups_.size() : 0) + 1);
    } catch (const std::bad_alloc &) {
        return msg::kOomFamilies;
    }
    return {};
}

// ---- Series -----------------------------------------------------------------

namespace {

// A key's bytes against another's: below 0 when they sort before.
int compare_keys(const char *a, std::size_t a_len, const char *b, std::size_t b_len) {
    const int order = std::memcmp(a, b, std::min(a_len, b_len));
    if (order != 0) return order;
    return a_len < b_len ? -1 : a_len > b_len ? 1 : 0;
}

}  // namespace

bool SeriesKeys::run_contains(const char *base, const SeriesKey &key) const {
    const Place &last = run_[run_count_ - 1];
    const int order = compare_keys(key.begin, key.length, base + last.offset, last.length);
    after_last_ = order > 0 ? key.begin : nullptr;
    if (order == 0) return true;
    if (order < 0) {
        const Place *end = run_.data() + run_count_;
        const Place *at = std::lower_bound(run_.data(), end, key, [base](const Place &kept, const SeriesKey &k) {
            return compare_keys(base + kept.offset, kept.length, k.begin, k.length) < 0;
        });
        if (at != end && compare_keys(key.begin, key.length, base + at->offset, at->length) == 0) return true;
    }
    // A key out of order the table took, not yet joined by the run's.
    return count_ > table_in_run_ && table_holds(base, key);
}

// The table at another capacity (a power of two), its keys in place.
Status SeriesKeys::rehash(std::size_t capacity) {
    hole_key_ = nullptr;  // its slot is the old table's
    if (Status status = grow_table(&entries_, capacity, generation_, [](const Entry &e) { return e.tag; });
        !status.ok())
        return status;
    mask_ = capacity - 1;
    return {};
}

// The table's keys, taken in the order they came (their places), become
// the run when each sorts after the one before; otherwise nothing changes.
// Room for the run is a saving, not a need: without it the table goes on.
void SeriesKeys::start_run(const char *base) {
    try {
        if (run_.size() < 2 * kRunFrom) run_.resize(2 * kRunFrom);
    } catch (const std::bad_alloc &) {
        return;
    }
    std::size_t n = 0;
    for (const Entry &entry : entries_)
        if (entry.generation == generation_) run_[n++] = {entry.offset, entry.length, entry.tag};
    std::sort(run_.begin(), run_.begin() + static_cast<std::ptrdiff_t>(n),
              [](const Place &a, const Place &b) { return a.offset < b.offset; });
    for (std::size_t i = 1; i < n; ++i) {
        const Place &before = run_[i - 1], &after = run_[i];
        if (compare_keys(base + before.offset, before.length, base + after.offset, after.length) >= 0) return;
    }
    run_count_ = n;
    table_in_run_ = n;
}

Status SeriesKeys::make_room(const char *base, bool current) {
    if (run_count_ != 0 && count_ > table_in_run_) {
        // A key came out of order: the run's keys join the table, which
        // keeps the family's keys from now on.
        const std::size_t keys = count_ + (run_count_ - table_in_run_) + 1;
        std::size_t capacity = entries_.size();
        while (keys * 2 > capacity) capacity *= 2;
        if (capacity != entries_.size()) {
            if (Status status = rehash(capacity); !status.ok()) return status;
        }
        for (std::size_t i = table_in_run_; i < run_count_; ++i) put_in_table(run_[i]);
        run_count_ = 0;
        table_in_run_ = 0;
        set_fast_below();
        return {};
    }
    if (run_count_ == 0 && count_ == kRunFrom && !run_tried_ && current) {
        run_tried_ = true;
        start_run(base);
    }
    if (run_count_ != 0 && run_count_ == run_.size()) {
        try {
            run_.resize(run_.size() * 2);
        } catch (const std::bad_alloc &) {
            return msg::kOomFamilies;
        }
    }
    // Room in the table for one more key: the next in no order, or the
    // first key out of order beside a run.
    if ((count_ + 1) * 2 > entries_.size()) {
        if (Status status = rehash(entries_.empty() ? 64 : entries_.size() * 2); !status.ok()) return status;
    }
    set_fast_below();
    return {};
}

void Families::open_family(const FamilyPlan &plan, std::size_t room_offset, std::size_t name_offset) {
    close_open_family();
    open_.exists = true;
    open_.name.assign(plan.family_name.data(), plan.family_name.size());
    open_.type = plan.family_type;
    open_.has_help = open_.has_type = open_.has_unit = open_.has_samples = false;
    open_.anchor = room_offset + name_offset;
    open_.metadata_start = room_offset;
    open_.serial = ++family_serial_;
}

void Families::keep_metadata(const FamilyPlan &plan) {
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

void Families::commit_changes(const FamilyPlan &plan, const char *text, std::size_t room_offset,
                              std::size_t name_offset, const SeriesKey *key) {
    if (plan.opens_family) {
        open_family(plan, room_offset, name_offset);
    } else if (plan.strip_from_metadata != 0) {
        open_.name.assign(plan.family_name.data(), plan.family_name.size());
    }
    if (plan.is_metadata) keep_metadata(plan);
    if (plan.writes_type_line) {
        open_.has_type = true;
        open_.type = plan.family_type;
    }
    if (plan.adds_samples) open_.has_samples = true;
    // The series and groups kept are another family's until this one holds one.
    if ((key != nullptr || plan.has_group) && keys_family_ != open_.serial) {
        keys_.clear();
        groups_.clear();
        keys_family_ = open_.serial;
    }
    if (plan.has_group && (groups_.empty() || groups_.back() != plan.group)) {
        if (groups_.size() < groups_.capacity()) groups_.push_back(plan.group);
    }
    if (key != nullptr) keys_.add(static_cast<std::size_t>(key->begin - (text + open_.anchor)), *key);
}

std::size_t Families::strip_metadata_suffix(char *text, std::size_t len, std::size_t strip) {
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
        std::memmove(text + write, text + read, cut - read);
        write += cut - read;
        std::memmove(text + write, text + cut + strip, end - cut - strip);
        write += end - cut - strip;
        read = end;
    }
    text[write] = '\0';
    return write;
}

void Families::shift_open_family(std::size_t by) {
    open_.anchor += by;
    open_.metadata_start += by;
}

void Families::reset() {
    open_.exists = false;
    family_count_ = 0;
    keys_.clear();
    groups_.clear();
    keys_family_ = 0;
    saving_ = false;
    if (++family_generation_ == 0) {
        for (KnownFamily &entry : families_) entry.generation = 0;
        family_generation_ = 1;
    }
}

std::size_t Families::memory_bytes() const {
    return families_.capacity() * sizeof(KnownFamily) + keys_.memory_bytes() +
           groups_.capacity() * sizeof(std::uint64_t) + open_.name.capacity() + open_.unit.capacity() +
           scratch_.capacity();
}

}  // namespace mexpo
