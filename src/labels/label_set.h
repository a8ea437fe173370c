// The label stage of a line: the caller's labels -> a checked, sorted set of
// label pairs -> the "{name="value",...}" block of the line.
//
// Each form of input has its own reader (json_scan.cc and json_reader.cc for
// JSON texts, label_pairs.cc for pairs); a reader only adds pairs to the
// set. The set alone checks, sorts and writes them.
//
// label_set_fill makes every check before the caller appends anything and
// measures the pairs, so the caller can reserve the whole line at once;
// put_labels then writes the block into that room and cannot fail.
#ifndef MEXPO_SRC_LABELS_LABEL_SET_H
#define MEXPO_SRC_LABELS_LABEL_SET_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "core/error.h"
#include "text/sink.h"
#include "mexpo.h"
#include "text/escape.h"

namespace mexpo {

// How a pair's value text is written into the line.
enum class ValueForm : unsigned char {
    // Copied as it is: nothing in it needs escaping (a JSON string without
    // a single backslash, a number, true, false or null, or a pair's value
    // without backslash, quote or line feed).
    kCopy,
    // Copied as it is too: the body of a JSON string literal whose escapes
    // are all written alike in a label block (\\, \", \n). The bytes it
    // stands for (a protobuf buffer's) are it decoded. The copy forms come
    // first, so that one comparison finds them.
    kCopyEscaped,
    // Raw bytes (text the JSON reader decoded, a pair's value), escaped by
    // the label-value rule while being written.
    kEscape,
    // Still the body of a JSON string literal holding only printable ASCII
    // and the short escapes; decoded and escaped in one step while written.
    kJsonBody,
};

// One label. Names and values point into the caller's label text (plain
// strings and integers, no copy made) or into the set's own text storage
// (texts the JSON reader decoded, number texts).
struct label_pair_t {
    const char *name;
    std::size_t name_len;
    const char *value;        // the value text, in the form below
    std::size_t value_len;
    std::size_t escaped_len;  // its length once written into the line
    // The name's first 8 bytes, big-endian, zero-padded: comparing these
    // integers orders names as strcmp does, mostly without touching the text.
    std::uint64_t name_key;
    ValueForm form;
};

// Label sets of up to this many pairs need no heap at all.
inline constexpr std::size_t kInlinePairs = 16;

// A pair's place in a sort: its name's key, and the pair.
struct sort_entry_t {
    std::uint64_t key;
    const label_pair_t *pair;
};

struct label_set_t {
    label_pair_t *pairs = inline_pairs;  // inline_pairs, or heap storage once they are full
    std::size_t pair_count = 0;
    std::size_t pair_capacity = kInlinePairs;
    // The bytes put_label_pairs writes: each pair with the separator before
    // it, as put_label_pair measured them when the pair passed its checks.
    std::size_t pairs_len = 0;
    // Pairs [0, checked_count) were checked (and measured) as they were
    // added; the checks after reading start behind them.
    std::size_t checked_count = 0;
    // A set whose pairs were not given in name order is sorted as small
    // entries that point at the pairs, which stay where they are: name order
    // is then sorted_entries[0 .. pair_count). The entries of a set of up to
    // kInlinePairs pairs lie in `sorted`, those of a larger one behind its
    // pairs in their heap block. Null: pairs[] is itself in name order.
    const sort_entry_t *sorted_entries = nullptr;
    // Set by a reader that saw each name's key above the one before: the
    // set is then in name order and holds no name twice.
    bool keys_increasing = false;
    sort_entry_t sorted[2 * kInlinePairs];  // room to grow both ways from the middle
    std::string text_storage;  // decoded names/values, number texts
    label_pair_t inline_pairs[kInlinePairs];

    label_set_t() = default;
    ~label_set_t();
    label_set_t(const label_set_t &) = delete;
    label_set_t &operator=(const label_set_t &) = delete;
};

// The caller's labels as an emit function received them: the text of a JSON
// object (NULL or blank for none), or an array of name/value pairs.
struct label_input_t {
    const char *json = nullptr;
    const mexpo_label_t *pairs = nullptr;
    std::size_t pair_count = 0;
    bool from_pairs = false;

    static label_input_t of_json(const char *text) { return {text, nullptr, 0, false}; }
    static label_input_t of_pairs(const mexpo_label_t *labels, std::size_t count) {
        return {nullptr, labels, count, true};
    }
};

// The messages for faults in the labels themselves, which name the form the
// caller used.
struct label_messages_t {
    Message invalid_name;
    Message duplicate_name;
};
inline constexpr label_messages_t kJsonLabelMessages{msg::kInvalidLabelName,
                                                     msg::kDuplicateLabelName};
inline constexpr label_messages_t kPairLabelMessages{msg::kInvalidPairName,
                                                     msg::kDuplicatePairName};

// Reads the labels with the reader for their form into set, then checks,
// sorts and measures them. On failure nothing is held.
Status label_set_fill(const label_input_t &input, label_set_t *set);

// Whether the set holds a label of this name.
bool label_set_has(const label_set_t *set, std::string_view name);

// Empties the set and gives back what it holds; an empty set is fine.
void label_set_clear(label_set_t *set);

// Byte order of the names, as strcmp gives it, for sorting.
int label_pair_cmp(const label_pair_t &a, const label_pair_t &b);

// Calls visit(pair) for each pair in name order. Always inlined, as
// put_label_pair is: the writer's position then stays in a register through
// the whole block.
template <typename Visit>
__attribute__((always_inline)) inline void label_set_each_sorted(const label_set_t &set,
                                                                 Visit &&visit) {
    if (const sort_entry_t *entries = set.sorted_entries) {
        for (std::size_t i = 0; i < set.pair_count; ++i) visit(*entries[i].pair);
    } else {
        for (std::size_t i = 0; i < set.pair_count; ++i) visit(set.pairs[i]);
    }
}

// ---- Writing the block ---------------------------------------------------

namespace detail {
// Writes a value of the forms kEscape and kJsonBody; returns the end. Out of
// line: such values are rare, and inlined they would keep the writer of the
// common copies from being inlined itself.
char *write_transformed_value(char *at, const label_pair_t &pair);
}  // namespace detail

template <typename Out>
void put_label_value(Out &out, const label_pair_t &pair) {
    if constexpr (Out::kMeasures) {
        out.measured(pair.escaped_len);  // measured by its form's rule when checked
    } else if (pair.form <= ValueForm::kCopyEscaped) {
        out.text(pair.value, pair.value_len);
    } else {
        out.raw([&pair](char *at) { return detail::write_transformed_value(at, pair); });
    }
}

// sep name="value": one pair with the separator before it ('{' before the
// first pair of a block, ',' before the others). Run over a Measure when the
// pair passes its checks, to add its room to the set's pairs_len.
template <typename Out>
__attribute__((always_inline)) inline void put_label_pair(Out &out, char separator,
                                                          const label_pair_t &pair) {
    out.byte(separator);
    out.text(pair.name, pair.name_len);
    out.byte('=');
    out.byte('"');
    put_label_value(out, pair);
    out.byte('"');
}

// {name="value",name="value" in the set's order, without the closing brace;
// nothing for an empty set.
template <typename Out>
void put_label_pairs(Out &out, const label_set_t &set) {
    if constexpr (Out::kMeasures) {
        out.measured(set.pairs_len);
    } else {
        // Written through a Write of its own, which the compiler keeps in a
        // register across the pairs. Each pair is written after a comma, and
        // the first comma then becomes the opening brace.
        out.raw([&set](char *at) {
            if (set.pair_count == 0) return at;
            Write pairs(at);
            label_set_each_sorted(set,
                                  [&pairs](const label_pair_t &pair) { put_label_pair(pairs, ',', pair); });
            *at = '{';
            return pairs.end();
        });
    }
}

// The label block of a line: nothing for an empty set.
template <typename Out>
void put_labels(Out &out, const label_set_t &set) {
    if (set.pair_count == 0) return;
    put_label_pairs(out, set);
    out.byte('}');
}

namespace detail {
// The readers, and the checks after reading; visible to tests that compare
// the readers.
//
// json_labels_read: the label text of the JSON functions. NULL or blank
// text adds nothing. Tries fast_label_scan, then the full reader.
Status json_labels_read(const char *labels_json, label_set_t *set);
// fast_label_scan accepts only a common, simple subset of JSON objects and
// returns false for anything else, leaving the decision to the full reader;
// text[length] must be the text's NUL.
bool fast_label_scan(const char *text, std::size_t length, label_set_t *set);
// The full JSON reader; text[length] must be a NUL.
Status json_label_read(const char *text, std::size_t length, label_set_t *set);
// Whether the full reader would accept the text, decided without
// allocating; text[length] must be a NUL.
bool json_text_well_formed(const char *text, std::size_t length);
// The pairs of the *_labels functions; the texts are not copied.
Status label_pairs_read(const mexpo_label_t *labels, std::size_t label_count, label_set_t *set);
// The checks after reading, on the members in the order given: label names,
// value sizes, then (once sorted) duplicate names. Measures the pairs. On
// failure the set is emptied.
Status label_set_finish(label_set_t *set, const label_messages_t &messages = kJsonLabelMessages);
// Makes room for more pairs (the inline ones move to the heap, in a block
// that also holds a sort entry for each pair). Throws std::bad_alloc when the
// heap is exhausted.
void label_set_grow(label_set_t *set);

// The name's first 8 bytes, big-endian, zero-padded: label_pair_t::name_key.
inline std::uint64_t name_sort_key(const char *name, std::size_t length) {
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

// Makes a pair that has passed its checks part of the checked start of the
// set, its room in the block added to pairs_len.
inline void label_set_accept(label_set_t *set, const label_pair_t &pair) {
    Measure room;
    put_label_pair(room, ',', pair);
    set->pairs_len += room.size();
    set->checked_count = set->pair_count;
}

// Adds pairs of NUL-terminated texts that stay put for the call (a NULL
// name counts as "", which the name rule refuses; a NULL value as ""), and
// makes at once the checks label_set_finish would make on each, with the
// same rules, pair by pair in this order: the name while it is measured;
// the value, in one pass that measures it and tells whether it holds bytes
// from 0x80 up, which must then be well-formed UTF-8; the value's room in
// the line. Most values need no escaping and are then copied as they are.
Status label_set_add_texts(label_set_t *set, const mexpo_label_t *labels, std::size_t count,
                           const label_messages_t &messages);

// A new pair at the end of the set, to be filled in place by a reader
// (name, name_len, value, value_len, form) and checked by label_set_finish,
// which computes the rest.
inline label_pair_t *label_set_add(label_set_t *set) {
    if (set->pair_count == set->pair_capacity) label_set_grow(set);
    return &set->pairs[set->pair_count++];
}
}  // namespace detail

}  // namespace mexpo

#endif
