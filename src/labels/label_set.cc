#include "labels/label_set.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "core/heap.h"
#include "text/escape.h"
#include "text/names.h"

namespace mexpo {

namespace {

// ---- Checks on the whole set ---------------------------------------------

// Measures a value read from a JSON text by the rule of its form.
void measure_value(label_pair_t &pair) {
    switch (pair.form) {
        case ValueForm::kCopy: pair.escaped_len = pair.value_len; break;
        case ValueForm::kEscape:
            pair.escaped_len = escaped_length(kLabelValueEscapes, pair.value, pair.value_len);
            break;
        case ValueForm::kJsonBody:
            pair.escaped_len = json_body_escaped_length(pair.value, pair.value_len);
            break;
    }
}

// Per member in document order, behind the members checked as they were
// read: the name rule, then the value's room in the line. The first member
// at fault decides the message.
Status check_members(label_set_t *set, const label_messages_t &messages) {
    for (std::size_t i = set->checked_count; i < set->pair_count; ++i) {
        label_pair_t &pair = set->pairs[i];
        if (!is_valid_label_name(pair.name, pair.name_len)) return messages.invalid_name;
        pair.name_key = detail::name_sort_key(pair.name, pair.name_len);
        measure_value(pair);
        if (pair.escaped_len > kMaxEscapedValueLen) return msg::kEscapedValueTooLong;
        detail::label_set_accept(set, pair);
    }
    return {};
}

// a's name sorts before b's; the keys decide nearly always.
inline bool name_less(const label_pair_t &a, const label_pair_t &b) {
    if (a.name_key != b.name_key) return a.name_key < b.name_key;
    return label_pair_cmp(a, b) < 0;
}

// Labels given in order, as many callers keep them: each name above the one
// before. Such a set needs no sort and holds no name twice.
bool in_strict_order(const label_set_t *set) {
    for (std::size_t i = 1; i < set->pair_count; ++i) {
        if (!name_less(set->pairs[i - 1], set->pairs[i])) return false;
    }
    return true;
}

// Sets that fit inline: insertion sort of small entries that point at the
// pairs, which stay where they are. The entries grow both ways from the
// middle of their array, so that an entry below all others or above all
// others costs one step, and any other is put in place from the nearer end:
// labels given in reverse are as cheap as labels in order, and shuffled ones
// move half as far. Sorted by key alone first, the tightest loop; names that
// share their first 8 bytes, which that leaves in any order, are then put in
// order by the whole comparison. Returns whether two pairs have one name.
bool sort_by_entries(label_set_t *set) {
    std::size_t n = set->pair_count;
    sort_entry_t *entries = set->sorted;
    std::size_t first = kInlinePairs, end = kInlinePairs;  // the sorted entries: [first, end)
    entries[end++] = {set->pairs[0].name_key, &set->pairs[0]};
    for (std::size_t k = 1; k < n; ++k) {
        const sort_entry_t moving = {set->pairs[k].name_key, &set->pairs[k]};
        if (moving.key >= entries[end - 1].key) {
            entries[end++] = moving;
        } else if (moving.key < entries[first].key) {
            entries[--first] = moving;
        } else if (moving.key < entries[(first + end) / 2].key) {
            // In the lower half: the entries below it move down one place;
            // the middle entry, above it, ends the search.
            std::size_t i = first;
            for (; entries[i].key <= moving.key; ++i) entries[i - 1] = entries[i];
            entries[i - 1] = moving;
            --first;
        } else {
            // In the upper half: the entries above it move up one place; the
            // middle entry, not above it, ends the search.
            std::size_t i = end;
            for (; entries[i - 1].key > moving.key; --i) entries[i] = entries[i - 1];
            entries[i] = moving;
            ++end;
        }
    }
    set->sorted_first = first;
    set->sorted_by_entries = true;
    bool equal_keys = false;
    for (std::size_t i = first + 1; i < end; ++i) equal_keys |= entries[i - 1].key == entries[i].key;
    if (!equal_keys) return false;
    for (std::size_t i = first + 1; i < end; ++i) {
        sort_entry_t moving = entries[i];
        std::size_t j = i;
        for (; j > first && label_pair_cmp(*moving.pair, *entries[j - 1].pair) < 0; --j) {
            entries[j] = entries[j - 1];
        }
        entries[j] = moving;
    }
    for (std::size_t i = first + 1; i < end; ++i) {
        if (label_pair_cmp(*entries[i - 1].pair, *entries[i].pair) == 0) return true;
    }
    return false;
}

// Larger sets: sort (key, index) entries, then move each pair once to its
// place.
void sort_in_place(label_pair_t *pairs, std::size_t n) {
    struct SortEntry {
        std::uint64_t key;
        std::size_t index;
    };
    constexpr std::size_t kOnStack = 256;
    SortEntry on_stack[kOnStack];
    std::vector<SortEntry> on_heap;
    SortEntry *entries = on_stack;
    if (n > kOnStack) {
        on_heap.resize(n);  // may throw std::bad_alloc; the caller reports it
        entries = on_heap.data();
    }
    for (std::size_t i = 0; i < n; ++i) entries[i] = {pairs[i].name_key, i};
    std::sort(entries, entries + n, [pairs](const SortEntry &a, const SortEntry &b) {
        if (a.key != b.key) return a.key < b.key;
        return label_pair_cmp(pairs[a.index], pairs[b.index]) < 0;
    });
    // Position i is to receive the pair now at entries[i].index; follow
    // each cycle of that permutation, marking places done as they fill.
    for (std::size_t i = 0; i < n; ++i) {
        if (entries[i].index == i) continue;
        label_pair_t held = pairs[i];
        std::size_t place = i;
        while (entries[place].index != i) {
            std::size_t from = entries[place].index;
            pairs[place] = pairs[from];
            entries[place].index = place;
            place = from;
        }
        pairs[place] = held;
        entries[place].index = place;
    }
}

// Two labels of one name make a line the format's parsers reject.
bool has_duplicate_names(const label_set_t *set) {
    for (std::size_t i = 1; i < set->pair_count; ++i) {
        if (label_pair_cmp(set->pairs[i - 1], set->pairs[i]) == 0) return true;
    }
    return false;
}

// Sorts the set by name; returns whether two pairs have one name.
bool sort_pairs(label_set_t *set) {
    if (set->pair_count <= kInlinePairs) return sort_by_entries(set);
    sort_in_place(set->pairs, set->pair_count);
    return has_duplicate_names(set);
}

}  // namespace

int label_pair_cmp(const label_pair_t &a, const label_pair_t &b) {
    if (a.name_key != b.name_key) return a.name_key < b.name_key ? -1 : 1;
    // Equal keys: both names share their first 8 bytes (or are equal and
    // shorter); names hold no NUL, so the zero padding orders shorter first.
    if (a.name_len > 8 && b.name_len > 8) {
        std::size_t common = (a.name_len < b.name_len ? a.name_len : b.name_len) - 8;
        int c = std::memcmp(a.name + 8, b.name + 8, common);
        if (c != 0) return c;
    }
    return (a.name_len > b.name_len) - (a.name_len < b.name_len);
}

namespace detail {

Status label_set_add_texts(label_set_t *set, const mexpo_label_t *labels, std::size_t count,
                           const label_messages_t &messages) {
    while (set->pair_capacity - set->pair_count < count) label_set_grow(set);
    // The pairs are filled in place and the set's counts kept here until
    // the end: on a failure the caller empties the set anyway.
    label_pair_t *pair = set->pairs + set->pair_count;
    std::size_t pairs_len = set->pairs_len;
    std::uint64_t last_key = 0;  // below every valid name's key
    bool keys_increasing = set->pair_count == 0;
    for (const mexpo_label_t *label = labels, *end = labels + count; label != end; ++label, ++pair) {
        const char *name = label->name != nullptr ? label->name : "";
        const char *value = label->value != nullptr ? label->value : "";
        std::size_t name_len = valid_label_name_length(name);
        if (name_len == 0) return messages.invalid_name;
        std::size_t value_len = std::strlen(value);
        TextScan scan = scan_escaped(kLabelValueEscapes, value, value_len);
        if (scan.non_ascii && !is_valid_utf8(value, value_len)) return msg::kLabelValueNotUtf8;
        if (scan.escaped_len > kMaxEscapedValueLen) return msg::kEscapedValueTooLong;
        pair->name = name;
        pair->name_len = name_len;
        pair->value = value;
        pair->value_len = value_len;
        pair->escaped_len = scan.escaped_len;
        pair->name_key = name_sort_key(name, name_len);
        pair->form = scan.escaped_len == value_len ? ValueForm::kCopy : ValueForm::kEscape;
        keys_increasing = keys_increasing && pair->name_key > last_key;
        last_key = pair->name_key;
        Measure room;
        put_label_pair(room, ',', *pair);
        pairs_len += room.size();
    }
    set->pair_count += count;
    set->checked_count = set->pair_count;
    set->pairs_len = pairs_len;
    set->keys_increasing = keys_increasing;
    return {};
}

char *write_transformed_value(char *at, const label_pair_t &pair) {
    if (pair.form == ValueForm::kEscape) {
        return write_escaped(at, kLabelValueEscapes, pair.value, pair.value_len);
    }
    return write_json_body(at, pair.value, pair.value_len);
}

void label_set_grow(label_set_t *set) {
    // Four times the room each time: few growths for very large sets.
    std::size_t capacity = set->pair_capacity * 4;
    label_pair_t *heap = set->pairs == set->inline_pairs ? nullptr : set->pairs;
    if (capacity > SIZE_MAX / sizeof(label_pair_t)) throw std::bad_alloc();
    auto *grown = static_cast<label_pair_t *>(heap_realloc(heap, capacity * sizeof(label_pair_t)));
    if (grown == nullptr) throw std::bad_alloc();
    if (heap == nullptr) std::memcpy(grown, set->inline_pairs, set->pair_count * sizeof(label_pair_t));
    set->pairs = grown;
    set->pair_capacity = capacity;
}

Status label_set_finish(label_set_t *set, const label_messages_t &messages) {
    if (Status status = check_members(set, messages); !status.ok()) {
        label_set_clear(set);
        return status;
    }
    if (set->keys_increasing || in_strict_order(set)) return {};
    if (sort_pairs(set)) {
        label_set_clear(set);
        return messages.duplicate_name;
    }
    return {};
}

}  // namespace detail

Status label_set_fill(const label_input_t &input, label_set_t *set) {
    try {
        Status status = input.from_pairs
                            ? detail::label_pairs_read(input.pairs, input.pair_count, set)
                            : detail::json_labels_read(input.json, set);
        if (status.ok()) {
            return detail::label_set_finish(
                set, input.from_pairs ? kPairLabelMessages : kJsonLabelMessages);
        }
        label_set_clear(set);
        return status;
    } catch (const std::bad_alloc &) {
        // Only the pair storage can throw here (growing the array, sorting
        // very many pairs); the full reader reports its own failures.
        label_set_clear(set);
        return msg::kOomLabelPairs;
    }
}

bool label_set_has(const label_set_t *set, std::string_view name) {
    for (std::size_t i = 0; i < set->pair_count; ++i) {
        const label_pair_t &pair = set->pairs[i];
        if (std::string_view(pair.name, pair.name_len) == name) return true;
    }
    return false;
}

void label_set_clear(label_set_t *set) {
    set->pair_count = 0;
    set->pairs_len = 0;
    set->checked_count = 0;
    set->sorted_by_entries = false;
    set->keys_increasing = false;
    // Give the memory back now rather than at the end of the caller's scope.
    if (set->pair_capacity != kInlinePairs) {
        heap_free(set->pairs);
        set->pair_capacity = kInlinePairs;
    }
    set->pairs = set->inline_pairs;
    if (!set->text_storage.empty()) std::string().swap(set->text_storage);
}

label_set_t::~label_set_t() { label_set_clear(this); }

}  // namespace mexpo
