// The label stage of a sample: label text (one JSON object) -> a checked,
// sorted set of label pairs -> the "{name="value",...}" block of the line.
//
// label_set_parse does every test before the caller appends anything and
// measures the block, so the caller can reserve the whole line at once;
// label_set_append then writes the block into that room and cannot fail.
#ifndef MEXPO_SRC_LABELS_H
#define MEXPO_SRC_LABELS_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace mexpo {

// How a pair's value text is to be written into the line.
enum class ValueForm : unsigned char {
    // Needs no escaping at all: a JSON string without a single backslash
    // (so without quote or line feed), a number, true, false or null.
    kPlain,
    // Still the inside of a JSON string literal holding only printable ASCII
    // and the short escapes (\" \\ \/ \b \f \n \r \t); decoded and escaped
    // for the line in one step while being written.
    kJsonEscaped,
    // Decoded text (from the full reader): escaped while being written.
    kDecoded,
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

struct label_set_t {
    label_pair_t *pairs = inline_pairs;  // inline_pairs, or heap storage once they are full
    std::size_t pair_count = 0;
    std::size_t pair_capacity = kInlinePairs;
    std::size_t block_len = 0;  // bytes label_set_append writes (0: no block)
    std::string text_storage;   // decoded names/values, number texts
    label_pair_t inline_pairs[kInlinePairs];

    label_set_t() = default;
    ~label_set_t();
    label_set_t(const label_set_t &) = delete;
    label_set_t &operator=(const label_set_t &) = delete;
};

// Parses and checks labels_json (NULL, blank, or one JSON object) into set.
// Returns 0, or -1 with the message stored and nothing held.
int label_set_parse(const char *labels_json, label_set_t *set);

// Writes the label block (set->block_len bytes; nothing for an empty set)
// at out and returns the end.
char *label_set_append(char *out, const label_set_t *set);

// Releases what the set holds; an empty set is fine.
void label_set_free(label_set_t *set);

// Byte order of the names, as strcmp gives it, for sorting.
int label_pair_cmp(const label_pair_t &a, const label_pair_t &b);

namespace detail {
// Parts of label_set_parse, visible to tests that compare both readers.
// fast_label_scan accepts only a common, simple subset of JSON objects and
// returns false for anything else, leaving the decision to the full reader.
bool fast_label_scan(const char *text, label_set_t *set);
// The full JSON reader. Returns 0, or -1 with the message stored.
int json_label_read(const char *text, std::size_t length, label_set_t *set);
// The checks after reading, on the members in document order: label names,
// value sizes, then (once sorted) duplicate names. Measures the block.
// Returns 0, or -1 with the message stored and the set emptied.
int label_set_finish(label_set_t *set);
// Makes room for more pairs (the inline ones move to the heap). Throws
// std::bad_alloc when the heap is exhausted.
void label_set_grow(label_set_t *set);

// A new, zero-filled pair at the end of the set, to be filled in place.
inline label_pair_t *label_set_add(label_set_t *set) {
    if (set->pair_count == set->pair_capacity) label_set_grow(set);
    label_pair_t *pair = &set->pairs[set->pair_count++];
    *pair = label_pair_t{};
    return pair;
}
}  // namespace detail

}  // namespace mexpo

#endif
