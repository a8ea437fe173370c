// Label text given as JSON -> the label set. Most texts are flat objects of
// plain strings and small integers, which a fast scanner takes without
// copying anything; every other text goes to the full JSON reader, which
// decides, errors included. Both only fill the set: the checks, the sort and
// the writing are the set's.
#include <cstring>

#include "labels/label_set.h"
#include "text/escape.h"
#include "text/lanes.h"
#include "text/names.h"

namespace mexpo {

namespace {

inline bool is_json_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

inline const char *skip_json_blanks(const char *p) {
    // Most texts have no blanks: one test for the bytes above the space.
    while (static_cast<unsigned char>(*p) <= ' ' && is_json_blank(*p)) ++p;
    return p;
}

// Bytes that stand for themselves inside a JSON string and need no escaping
// in a label value: printable ASCII and DEL, but for the quote and backslash.
struct PlainStringBytes {
    bool plain[256] = {};
    constexpr PlainStringBytes() {
        for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\';
    }
};
inline constexpr PlainStringBytes kPlainStringBytes{};

inline bool is_plain_string_byte(char c) { return kPlainStringBytes.plain[static_cast<unsigned char>(c)]; }

// The first byte from p on that is not plain, in a text that ends at `end`
// (its NUL): 16 bytes at a time, where the same bytes are those that are
// neither the quote nor the backslash and, read as signed, not below 0x20
// (which takes in every byte from 0x80 up).
inline const char *plain_string_end(const char *p, const char *end) {
    for (; end - p >= 16; p += 16) {
        lanes::Bytes bytes = lanes::load(p);
        lanes::Bytes other = lanes::as_bytes(reinterpret_cast<lanes::SignedBytes>(bytes) < 0x20) |
                             lanes::as_bytes(bytes == '"') | lanes::as_bytes(bytes == '\\');
        if (lanes::any(other)) return p + lanes::first(other);
    }
    while (is_plain_string_byte(*p)) ++p;  // the NUL at end stops it
    return p;
}

// Whether the NUL-terminated text at p begins with `word`. Stops at the
// first difference, so it never reads past the text's NUL.
inline bool starts_with(const char *p, const char *word) {
    for (; *word != '\0'; ++p, ++word) {
        if (*p != *word) return false;
    }
    return true;
}

// The fast scanner's readers, one per kind of token, always inlined into
// it (its loop is the hot path of every JSON label text). Each takes p at
// the token's first byte and fills in the pair; a value's reader moves p
// behind the token, or returns false at the first byte outside the
// scanner's subset, where the full reader takes over.

// A member's name, from its opening quote: the pair's name starts behind
// it, and p is left at the first byte that is not plain, which the caller
// requires to be the closing quote. Returns whether the body held only
// bytes a label name may, as a valid name does: the name rule is then
// applied as the body is scanned. Any other plain body is scanned on, so
// that a name failing the rule is still taken and the set's checks give it
// their message.
__attribute__((always_inline)) inline bool scan_member_name(const char *&p, const char *end, label_pair_t *pair) {
    pair->name = ++p;
    p = label_name_bytes_end(p, end);
    if (*p == '"') return true;
    p = plain_string_end(p, end);
    return false;
}

// A string value of ASCII with at most the short escapes. A body whose
// escapes are all \" \\ or \n is already the value escaped for the line,
// and is copied as it is; one with other escapes is decoded while written.
__attribute__((always_inline)) inline bool scan_string_value(const char *&p, const char *end, label_pair_t *pair) {
    pair->value = ++p;
    std::size_t shorter = 0;  // escapes written as a single byte
    for (;;) {
        p = plain_string_end(p, end);
        if (*p == '"') break;
        if (*p != '\\') return false;  // a control byte, non-ASCII, or the NUL
        if (!is_json_short_escape(p[1])) return false;
        shorter += !kLabelValueEscapes.escapes(json_short_escape_byte(p[1]));
        pair->form = ValueForm::kCopyEscaped;  // still copied, but not its bytes
        p += 2;
    }
    pair->value_len = static_cast<std::size_t>(p - pair->value);
    pair->escaped_len = pair->value_len - shorter;
    if (shorter != 0) pair->form = ValueForm::kJsonBody;
    ++p;
    return true;
}

// An integer of up to 18 digits, from its sign or first digit. The literal
// is its own decimal text, but for "-0", which the reader holds as the
// signed integer 0. Fractions and exponents are the full reader's.
__attribute__((always_inline)) inline bool scan_integer_value(const char *&p, label_pair_t *pair) {
    const char *start = p;
    if (*p == '-') ++p;
    const char *digits = p;
    while (*p >= '0' && *p <= '9') ++p;
    std::size_t count = static_cast<std::size_t>(p - digits);
    if (count == 0 || count > 18 || (count > 1 && *digits == '0')) return false;
    if (*p == '.' || *p == 'e' || *p == 'E') return false;
    if (p - start == 2 && *start == '-' && *digits == '0') {
        pair->value = "0";
        pair->value_len = 1;
    } else {
        pair->value = start;
        pair->value_len = static_cast<std::size_t>(p - start);
    }
    pair->escaped_len = pair->value_len;
    return true;
}

// true and false, written as they are; null, an empty value.
__attribute__((always_inline)) inline bool scan_literal_value(const char *&p, label_pair_t *pair) {
    pair->value = p;
    if (starts_with(p, "true")) {
        pair->value_len = pair->escaped_len = 4;
        p += 4;
    } else if (starts_with(p, "false")) {
        pair->value_len = pair->escaped_len = 5;
        p += 5;
    } else if (starts_with(p, "null")) {
        pair->value_len = pair->escaped_len = 0;
        p += 4;
    } else {
        return false;
    }
    return true;
}

// A value, by its first byte: a string, an integer, or a literal.
__attribute__((always_inline)) inline bool scan_value(const char *&p, const char *end, label_pair_t *pair) {
    pair->form = ValueForm::kCopy;
    const char c = *p;
    if (c == '"') return scan_string_value(p, end, pair);
    if (c == '-' || (c >= '0' && c <= '9')) return scan_integer_value(p, pair);
    return scan_literal_value(p, pair);
}

// While every member so far has passed them (*checking), the checks
// label_set_finish would make on this one: the name rule (found while the
// name was scanned), then the value's room. The set's checks then resume
// behind the first member at fault, so its faults are still found in
// document order.
__attribute__((always_inline)) inline void check_member(label_set_t *set, label_pair_t *pair, bool name_ok,
                                                        bool *checking) {
    if (!*checking) return;
    *checking = name_ok && pair->escaped_len <= kMaxEscapedValueLen;
    if (!*checking) return;
    pair->name_key = detail::name_sort_key(pair->name, pair->name_len);
    detail::label_set_accept(set, *pair);
}

}  // namespace

namespace detail {

// A recogniser for the label texts exporters write nearly always: one flat
// object whose names are plain ASCII and whose values are ASCII strings with
// at most the short escapes, integers of up to 18 digits, true, false or null.
// For exactly these texts it produces the members the full reader would;
// at the first byte outside that subset it gives up, and the full reader
// then decides, errors included. The text ends in a NUL, which matches none
// of the expected bytes and so stops every loop.
bool fast_label_scan(const char *text, std::size_t length, label_set_t *set) {
    const char *const end = text + length;
    const char *p = text;
    if (*p != '{') return false;
    p = skip_json_blanks(p + 1);
    bool checking = true;
    if (*p == '}') return *skip_json_blanks(p + 1) == '\0';
    for (;;) {
        if (*p != '"') return false;
        label_pair_t *pair = label_set_add(set);
        // The name's end, length and rule are checked here rather than in
        // scan_member_name: the loop then takes fewer instructions (counted
        // with callgrind on the label workloads).
        bool name_ok = scan_member_name(p, end, pair);
        if (*p != '"') return false;
        pair->name_len = static_cast<std::size_t>(p - pair->name);
        name_ok = name_ok && is_valid_label_name_of_name_bytes(pair->name, pair->name_len);
        p = skip_json_blanks(p + 1);
        if (*p != ':') return false;
        p = skip_json_blanks(p + 1);
        if (!scan_value(p, end, pair)) return false;
        check_member(set, pair, name_ok, &checking);
        p = skip_json_blanks(p);
        if (*p != ',') return *p == '}' && *skip_json_blanks(p + 1) == '\0';
        p = skip_json_blanks(p + 1);
    }
}

Status json_labels_read(const char *labels_json, label_set_t *set) {
    if (labels_json == nullptr) return {};
    const char *text = skip_json_blanks(labels_json);
    if (*text == '\0') return {};
    // The JSON reader would skip a UTF-8 byte-order mark; a label text
    // starting with one is not standard JSON and is refused.
    if (static_cast<unsigned char>(*text) == 0xEF) return msg::kParseLabels;
    std::size_t length = std::strlen(text);
    if (fast_label_scan(text, length, set)) return {};
    label_set_clear(set);
    return json_label_read(text, length, set);
}

}  // namespace detail

}  // namespace mexpo
