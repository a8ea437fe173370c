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

std::uint64_t name_sort_key(const char *name, std::size_t length) {
    if (length >= 8) {
        std::uint64_t word;
        std::memcpy(&word, name, 8);
        return __builtin_bswap64(word);  // little-endian load -> big-endian order
    }
    // Built in registers: going through a stack copy stalls the load.
    std::uint64_t key = 0;
    for (std::size_t i = 0; i < length; ++i) {
        key |= std::uint64_t{static_cast<unsigned char>(name[i])} << (56 - 8 * i);
    }
    return key;
}

// The label-text rule: a value, once escaped for the line, stays within the
// one limit of escaped values.
Status check_escaped_size(const label_pair_t &pair) {
    if (pair.escaped_len > kMaxEscapedValueLen) return msg::kEscapedValueTooLong;
    return {};
}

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

// Per member in document order: the name rule, then the value's room in the
// line. The first member at fault decides the message.
Status check_members(label_set_t *set, const label_messages_t &messages) {
    for (std::size_t i = set->checked_count; i < set->pair_count; ++i) {
        label_pair_t &pair = set->pairs[i];
        if (!is_valid_label_name(pair.name, pair.name_len)) return messages.invalid_name;
        pair.name_key = name_sort_key(pair.name, pair.name_len);
        measure_value(pair);
        if (Status status = check_escaped_size(pair); !status.ok()) return status;
    }
    return {};
}

struct PairLess {
    bool operator()(const label_pair_t &a, const label_pair_t &b) const {
        return label_pair_cmp(a, b) < 0;
    }
};

// Many labels: sort small (key, index) entries instead of the pairs, which
// are several times larger, then move each pair once to its place.
void sort_many_pairs(label_pair_t *pairs, std::size_t n) {
    struct Entry {
        std::uint64_t key;
        std::size_t index;
    };
    constexpr std::size_t kOnStack = 256;
    Entry on_stack[kOnStack];
    std::vector<Entry> on_heap;
    Entry *entries = on_stack;
    if (n > kOnStack) {
        on_heap.resize(n);  // may throw std::bad_alloc; the caller reports it
        entries = on_heap.data();
    }
    for (std::size_t i = 0; i < n; ++i) entries[i] = {pairs[i].name_key, i};
    std::sort(entries, entries + n, [pairs](const Entry &a, const Entry &b) {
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

// Up to this many pairs, insertion sort beats sorting compact entries.
constexpr std::size_t kInsertionSortMax = 8;

void sort_pairs(label_set_t *set) {
    label_pair_t *pairs = set->pairs;
    std::size_t n = set->pair_count;
    PairLess pair_less;
    if (n <= kInsertionSortMax) {
        // Insertion sort: the fastest for the few labels a sample usually
        // has, and linear when the caller already writes them in order.
        for (std::size_t i = 1; i < n; ++i) {
            if (!pair_less(pairs[i], pairs[i - 1])) continue;
            label_pair_t moving = pairs[i];
            std::size_t j = i;
            do {
                pairs[j] = pairs[j - 1];
                --j;
            } while (j > 0 && pair_less(moving, pairs[j - 1]));
            pairs[j] = moving;
        }
        return;
    }
    sort_many_pairs(pairs, n);
}

// Two labels of one name make a line the format's parsers reject.
bool has_duplicate_names(const label_set_t *set) {
    for (std::size_t i = 1; i < set->pair_count; ++i) {
        if (label_pair_cmp(set->pairs[i - 1], set->pairs[i]) == 0) return true;
    }
    return false;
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

Status label_set_add_texts(label_set_t *set, const char *name, const char *value,
                           const label_messages_t &messages) {
    std::size_t name_len = valid_label_name_length(name);
    if (name_len == 0) return messages.invalid_name;
    if (set->pair_count == set->pair_capacity) label_set_grow(set);
    // Filled in place and counted only once it has passed.
    label_pair_t &pair = set->pairs[set->pair_count];
    pair.name = name;
    pair.name_len = name_len;
    pair.name_key = name_sort_key(name, name_len);
    pair.value = value;
    // One pass measures the value and finds what it needs escaped; most
    // values need nothing and are then copied as they are.
    pair.value_len = measure_escaped_z(kLabelValueEscapes, value, &pair.escaped_len);
    pair.form = pair.escaped_len == pair.value_len ? ValueForm::kCopy : ValueForm::kEscape;
    if (Status status = check_escaped_size(pair); !status.ok()) return status;
    set->checked_count = ++set->pair_count;
    return {};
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
    sort_pairs(set);
    if (has_duplicate_names(set)) {
        label_set_clear(set);
        return messages.duplicate_name;
    }
    Measure pairs;
    put_each_label_pair(pairs, *set);
    set->pairs_len = pairs.size();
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
