// The label stage of a line: the caller's labels -> a checked, sorted set of
// label pairs -> the "{name="value",...}" block of the line.
//
// Each form of input has its own reader (the JSON readers in json_labels.cc
// and json_reader.cc, the pair reader in label_pairs.cc); a reader only adds
// pairs to the set. The set alone checks, sorts and writes them.
//
// label_set_fill does every test before the caller appends anything and
// measures the block, so the caller can reserve the whole line at once;
// label_set_append then writes the block into that room and cannot fail.
#ifndef MEXPO_SRC_LABELS_H
#define MEXPO_SRC_LABELS_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "error.h"
#include "mexpo.h"

namespace mexpo {

// How a pair's value text is to be written into the line.
enum class ValueForm : unsigned char {
    // Needs no escaping at all: a JSON string without a single backslash
    // (so without quote or line feed), a number, true, false or null, or a
    // pair's value without backslash, quote or line feed.
    kPlain,
    // Still the inside of a JSON string literal holding only printable ASCII
    // and the short escapes (\" \\ \/ \b \f \n \r \t); decoded and escaped
    // for the line in one step while being written.
    kJsonEscaped,
    // Decoded text (from the full reader, or a pair's value): escaped while
    // being written.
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
    // Pairs [0, checked_count) were checked as they were added; the checks
    // after reading start behind them.
    std::size_t checked_count = 0;
    std::string text_storage;   // decoded names/values, number texts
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
    const char *invalid_name;
    const char *duplicate_name;
};
inline constexpr label_messages_t kJsonLabelMessages{msg::kInvalidLabelName,
                                                     msg::kDuplicateLabelName};
inline constexpr label_messages_t kPairLabelMessages{msg::kInvalidPairName,
                                                     msg::kDuplicatePairName};

// Reads the labels with the reader for their form into set, then checks,
// sorts and measures them. Returns 0, or -1 with the message stored and
// nothing held.
int label_set_fill(const label_input_t &input, label_set_t *set);

// Writes the label block (set->block_len bytes; nothing for an empty set)
// at out and returns the end.
char *label_set_append(char *out, const label_set_t *set);

// The block with one more pair written last, outside the sort order (a
// histogram's le, a summary's quantile): its name and its value text, which
// must need no escaping.
std::size_t label_block_len_with(const label_set_t *set, std::size_t extra_name_len,
                                 std::size_t extra_value_len);
char *label_set_append_with(char *out, const label_set_t *set, const char *extra_name,
                            std::size_t extra_name_len, const char *extra_value,
                            std::size_t extra_value_len);

// Whether the set holds a label of this name.
bool label_set_has(const label_set_t *set, const char *name, std::size_t name_len);

// Releases what the set holds; an empty set is fine.
void label_set_free(label_set_t *set);

// Byte order of the names, as strcmp gives it, for sorting.
int label_pair_cmp(const label_pair_t &a, const label_pair_t &b);

namespace detail {
// The readers, and the checks after reading; visible to tests that compare
// the readers.
//
// json_labels_read: the label text of the JSON functions. NULL or blank
// text adds nothing. Tries fast_label_scan, then the full reader.
int json_labels_read(const char *labels_json, label_set_t *set);
// fast_label_scan accepts only a common, simple subset of JSON objects and
// returns false for anything else, leaving the decision to the full reader.
bool fast_label_scan(const char *text, label_set_t *set);
// The full JSON reader. Returns 0, or -1 with the message stored.
int json_label_read(const char *text, std::size_t length, label_set_t *set);
// The pairs of the *_labels functions; the texts are not copied.
int label_pairs_read(const mexpo_label_t *labels, std::size_t label_count, label_set_t *set);
// The checks after reading, on the members in the order given: label names,
// value sizes, then (once sorted) duplicate names. Measures the block.
// Returns 0, or -1 with the message stored and the set emptied.
int label_set_finish(label_set_t *set, const label_messages_t &messages = kJsonLabelMessages);
// Makes room for more pairs (the inline ones move to the heap). Throws
// std::bad_alloc when the heap is exhausted.
void label_set_grow(label_set_t *set);

// Adds a pair of NUL-terminated texts that stay put for the call, and makes
// at once the checks label_set_finish would make on it: the name rule while
// the name is measured, then the value's room in the line. Returns 0, or -1
// with the message stored (the set is then emptied by its filler).
int label_set_add_texts(label_set_t *set, const char *name, const char *value,
                        const label_messages_t &messages);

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
