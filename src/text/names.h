// The name rules of the exposition format, each stated once:
//   metric names  [a-zA-Z_:][a-zA-Z0-9_:]*
//   label names   [a-zA-Z_][a-zA-Z0-9_]*, and not "__name__"
// Every label source (JSON texts, pairs) checks its names with the label
// rule below, in one of its forms (a counted name, a NUL-terminated one, one
// found while a text is scanned); nothing else decides what a label name
// may be.
#ifndef MEXPO_SRC_TEXT_NAMES_H
#define MEXPO_SRC_TEXT_NAMES_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "text/lanes.h"

namespace mexpo {

namespace detail {
enum : unsigned char {
    kMetricFirst = 1,  // [a-zA-Z_:]
    kMetricRest = 2,   // [a-zA-Z0-9_:]
    kLabelFirst = 4,   // [a-zA-Z_]
    kLabelRest = 8,    // [a-zA-Z0-9_]
};

struct NameClassTable {
    unsigned char bits[256] = {};
    constexpr NameClassTable() {
        for (int c = 0; c < 256; ++c) {
            bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
            bool digit = c >= '0' && c <= '9';
            unsigned char b = 0;
            if (letter || c == '_') b |= kMetricFirst | kMetricRest | kLabelFirst | kLabelRest;
            if (digit) b |= kMetricRest | kLabelRest;
            if (c == ':') b |= kMetricFirst | kMetricRest;
            bits[c] = b;
        }
    }
};
inline constexpr NameClassTable kNameClass{};

inline unsigned char name_class(char c) { return kNameClass.bits[static_cast<unsigned char>(c)]; }

// The same class as kLabelRest, [a-zA-Z0-9_], for 16 bytes at once: 0xFF in
// each lane that holds such a byte. Letters are the bytes that, with bit
// 0x20 set, lie in 'a'..'z'; the comparisons are unsigned, so no byte from
// 0x80 up passes.
inline lanes::Bytes label_rest_lanes(lanes::Bytes bytes) {
    lanes::Bytes lower = bytes | 0x20;
    return lanes::as_bytes(static_cast<lanes::Bytes>(lower - 'a') <= 'z' - 'a') |
           lanes::as_bytes(static_cast<lanes::Bytes>(bytes - '0') <= '9' - '0') |
           lanes::as_bytes(bytes == '_');
}

// The length of the longest start of text that the rule (first, rest)
// allows; 0 when the first byte is not allowed. The text must end in a
// byte the rule does not allow (a NUL, a quote), which stops the scan.
inline std::size_t name_prefix(const char *text, unsigned char first, unsigned char rest) {
    if (!(name_class(text[0]) & first)) return 0;
    std::size_t i = 1;
    while (name_class(text[i]) & rest) ++i;
    return i;
}

// "__name__", which the format's parsers reserve for the metric name and
// reject as a label.
inline bool is_reserved_label_name(const char *name, std::size_t length) {
    if (length != 8) return false;
    std::uint64_t word, reserved;
    std::memcpy(&word, name, 8);
    std::memcpy(&reserved, "__name__", 8);
    return word == reserved;
}
}  // namespace detail

// A NUL-terminated metric name. On success *length receives its length, so
// callers need not measure it again.
inline bool is_valid_metric_name(const char *name, std::size_t *length) {
    if (name == nullptr) return false;
    std::size_t n = detail::name_prefix(name, detail::kMetricFirst, detail::kMetricRest);
    if (n == 0 || name[n] != '\0') return false;
    *length = n;
    return true;
}

// The label-name rule for a name of `length` bytes that is followed by a
// byte no name holds (its NUL, or the quote that closes a JSON string);
// an embedded NUL fails.
inline bool is_valid_label_name(const char *name, std::size_t length) {
    return length != 0 &&
           detail::name_prefix(name, detail::kLabelFirst, detail::kLabelRest) == length &&
           !detail::is_reserved_label_name(name, length);
}

// The same rule for a name found by scanning a text that ends at `end` (its
// NUL): label_name_bytes_end gives the first byte from `name` on that no
// label name holds, 16 bytes at a time; when that is where the name ends,
// the name is valid if is_valid_label_name_of_name_bytes says so.
inline const char *label_name_bytes_end(const char *name, const char *end) {
    const char *p = name;
    for (; end - p >= 16; p += 16) {
        lanes::Bytes other = ~detail::label_rest_lanes(lanes::load(p));
        if (lanes::any(other)) return p + lanes::first(other);
    }
    while (detail::name_class(*p) & detail::kLabelRest) ++p;  // the NUL at end stops it
    return p;
}
inline bool is_valid_label_name_of_name_bytes(const char *name, std::size_t length) {
    return length != 0 && (detail::name_class(name[0]) & detail::kLabelFirst) &&
           !detail::is_reserved_label_name(name, length);
}

// The same rule for a NUL-terminated name, checked while it is measured: its
// length when it is a valid label name, else 0.
inline std::size_t valid_label_name_length(const char *name) {
    std::size_t n = detail::name_prefix(name, detail::kLabelFirst, detail::kLabelRest);
    return name[n] == '\0' && !detail::is_reserved_label_name(name, n) ? n : 0;
}

}  // namespace mexpo

#endif
