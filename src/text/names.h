// The name rules of the exposition format, each stated once:
//   metric names  [a-zA-Z_:][a-zA-Z0-9_:]*
//   label names   [a-zA-Z_][a-zA-Z0-9_]*, and not "__name__"
// Every label source (JSON texts, pairs) checks its names with the label
// rule below; nothing else decides what a label name may be.
#ifndef MEXPO_SRC_TEXT_NAMES_H
#define MEXPO_SRC_TEXT_NAMES_H

#include <cstddef>
#include <cstdint>
#include <cstring>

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

// The same rule for a NUL-terminated name, checked while it is measured: its
// length when it is a valid label name, else 0.
inline std::size_t valid_label_name_length(const char *name) {
    std::size_t n = detail::name_prefix(name, detail::kLabelFirst, detail::kLabelRest);
    return name[n] == '\0' && !detail::is_reserved_label_name(name, n) ? n : 0;
}

}  // namespace mexpo

#endif
