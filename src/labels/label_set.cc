#include "labels/label_set.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

#include "core/heap.h"
#include "text/escape.h"
#include "text/names.h"
#include "text/utf8.h"

namespace mexpo {

namespace {

// ---- Checks on the whole set ---------------------------------------------

// Measures a value read from a JSON text by the rule of its form.
void measure_value(label_pair_t &pair) {
    switch (pair.form) {
        case ValueForm::kCopy:
        case ValueForm::kCopyEscaped: pair.escaped_len = pair.value_len; break;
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
    set->sorted_entries = entries + first;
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

// Larger sets: the entries behind the pairs in their heap block, sorted
// with the library's sort.
bool sort_large_set(label_set_t *set) {
    std::size_t n = set->pair_count;
    auto *entries = reinterpret_cast<sort_entry_t *>(set->pairs + set->pair_capacity);
    for (std::size_t i = 0; i < n; ++i) entries[i] = {set->pairs[i].name_key, &set->pairs[i]};
    std::sort(entries, entries + n, [](const sort_entry_t &a, const sort_entry_t &b) {
        if (a.key != b.key) return a.key < b.key;
        return label_pair_cmp(*a.pair, *b.pair) < 0;
    });
    set->sorted_entries = entries;
    for (std::size_t i = 1; i < n; ++i) {
        if (label_pair_cmp(*entries[i - 1].pair, *entries[i].pair) == 0) return true;
    }
    return false;
}

// Sorts the set by name; returns whether two pairs have one name.
bool sort_pairs(label_set_t *set) {
    return set->pair_count <= kInlinePairs ? sort_by_entries(set) : sort_large_set(set);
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
    static_assert(alignof(sort_entry_t) <= alignof(label_pair_t), "entries follow the pairs");
    constexpr std::size_t kPerPair = sizeof(label_pair_t) + sizeof(sort_entry_t);
    std::size_t capacity = set->pair_capacity * 4;
    label_pair_t *heap = set->pairs == set->inline_pairs ? nullptr : set->pairs;
    if (capacity > SIZE_MAX / kPerPair) throw std::bad_alloc();
    auto *grown = static_cast<label_pair_t *>(heap_realloc(heap, capacity * kPerPair));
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
    set->sorted_entries = nullptr;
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
