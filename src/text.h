// The small pieces every line is made of: name rules, number texts and the
// two escapings of the exposition format. All work on counted bytes, write
// into caller-provided room and never allocate.
#ifndef MEXPO_SRC_TEXT_H
#define MEXPO_SRC_TEXT_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

#include "number_text.h"

namespace mexpo {

// Copies n bytes. Names and label values are short, and a call into the C
// library's memcpy costs more than the copy for them.
inline char *copy_bytes(char *out, const char *src, std::size_t n) {
    if (n <= 16) {
        if (n >= 8) {
            std::uint64_t head, tail;
            std::memcpy(&head, src, 8);
            std::memcpy(&tail, src + n - 8, 8);
            std::memcpy(out, &head, 8);
            std::memcpy(out + n - 8, &tail, 8);
        } else if (n >= 4) {
            std::uint32_t head, tail;
            std::memcpy(&head, src, 4);
            std::memcpy(&tail, src + n - 4, 4);
            std::memcpy(out, &head, 4);
            std::memcpy(out + n - 4, &tail, 4);
        } else {
            for (std::size_t i = 0; i < n; ++i) out[i] = src[i];
        }
        return out + n;
    }
    std::memcpy(out, src, n);
    return out + n;
}

// ---- Names --------------------------------------------------------------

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
}  // namespace detail

// Metric names: [a-zA-Z_:][a-zA-Z0-9_:]*, read up to the NUL. On success
// *length receives the name's length, so callers need not measure it again.
inline bool is_valid_metric_name(const char *name, std::size_t *length) {
    if (name == nullptr || !(detail::name_class(name[0]) & detail::kMetricFirst)) return false;
    std::size_t i = 1;
    while (detail::name_class(name[i]) & detail::kMetricRest) ++i;
    if (name[i] != '\0') return false;
    *length = i;
    return true;
}

namespace detail {
// "__name__", which the format's parsers reserve for the metric name and
// reject as a label; `name` has exactly 8 bytes.
inline bool is_reserved_label_name(const char *name) {
    std::uint64_t word, reserved;
    std::memcpy(&word, name, 8);
    std::memcpy(&reserved, "__name__", 8);
    return word == reserved;
}
}  // namespace detail

// Label names: [a-zA-Z_][a-zA-Z0-9_]* over all `length` bytes (an embedded
// NUL fails), and not "__name__".
inline bool is_valid_label_name(const char *name, std::size_t length) {
    if (length == 0 || !(detail::name_class(name[0]) & detail::kLabelFirst)) return false;
    for (std::size_t i = 1; i < length; ++i) {
        if (!(detail::name_class(name[i]) & detail::kLabelRest)) return false;
    }
    return length != 8 || !detail::is_reserved_label_name(name);
}

// The same rule for a NUL-terminated name, checked while it is measured. On
// success *length receives the name's length.
inline bool is_valid_label_name_z(const char *name, std::size_t *length) {
    if (!(detail::name_class(name[0]) & detail::kLabelFirst)) return false;
    std::size_t i = 1;
    while (detail::name_class(name[i]) & detail::kLabelRest) ++i;
    if (name[i] != '\0' || (i == 8 && detail::is_reserved_label_name(name))) return false;
    *length = i;
    return true;
}

// ---- Numbers --------------------------------------------------------------
//
// format_real, format_sample_value, format_integer and kNumberTextSize live in
// number_text.h.

// ---- Escaping -------------------------------------------------------------
//
// Label values: backslash, double quote and line feed become \\, \" and \n.
// HELP texts: backslash and line feed become \\ and \n; quotes stay.
// Every other byte, control bytes and bytes from 0x80 up included, is kept.

inline std::size_t escaped_label_value_length(const char *text, std::size_t length) {
    std::size_t extra = 0;
    for (std::size_t i = 0; i < length; ++i) {
        char c = text[i];
        extra += (c == '\\') | (c == '"') | (c == '\n');
    }
    return length + extra;
}

namespace detail {
// Label-value bytes for measuring a NUL-terminated value: 1 for the bytes
// written escaped, 2 for the NUL.
struct ValueByteTable {
    unsigned char kind[256] = {};
    constexpr ValueByteTable() {
        kind[static_cast<unsigned char>('\\')] = 1;
        kind[static_cast<unsigned char>('"')] = 1;
        kind[static_cast<unsigned char>('\n')] = 1;
        kind[0] = 2;
    }
};
inline constexpr ValueByteTable kValueBytes{};
}  // namespace detail

// Measures a NUL-terminated label value: returns its length and puts its
// escaped length in *escaped_len. Short values, the usual ones, are measured
// in one pass over their bytes; past 32 bytes the C library's strlen finds
// the end and the rest is counted as any counted text is.
inline std::size_t measure_label_value_z(const char *text, std::size_t *escaped_len) {
    std::size_t extra = 0;
    for (std::size_t i = 0; i < 32; ++i) {
        unsigned char kind = detail::kValueBytes.kind[static_cast<unsigned char>(text[i])];
        if (kind == 0) continue;
        if (kind == 2) {
            *escaped_len = i + extra;
            return i;
        }
        ++extra;
    }
    std::size_t rest = std::strlen(text + 32);
    *escaped_len = 32 + extra + escaped_label_value_length(text + 32, rest);
    return 32 + rest;
}

inline std::size_t escaped_help_length(const char *text, std::size_t length) {
    std::size_t extra = 0;
    for (std::size_t i = 0; i < length; ++i) {
        char c = text[i];
        extra += (c == '\\') | (c == '\n');
    }
    return length + extra;
}

namespace detail {
// Writes text with the bytes for which `special` holds escaped; returns the end.
template <typename IsSpecial>
inline char *write_escaped(char *out, const char *text, std::size_t length, IsSpecial special) {
    std::size_t run = 0;  // start of the bytes not yet written
    for (std::size_t i = 0; i < length; ++i) {
        char c = text[i];
        if (!special(c)) continue;
        std::memcpy(out, text + run, i - run);
        out += i - run;
        *out++ = '\\';
        *out++ = c == '\n' ? 'n' : c;
        run = i + 1;
    }
    std::memcpy(out, text + run, length - run);
    return out + (length - run);
}
}  // namespace detail

inline char *write_escaped_label_value(char *out, const char *text, std::size_t length) {
    return detail::write_escaped(out, text, length,
                                 [](char c) { return c == '\\' || c == '"' || c == '\n'; });
}

inline char *write_escaped_help(char *out, const char *text, std::size_t length) {
    return detail::write_escaped(out, text, length,
                                 [](char c) { return c == '\\' || c == '\n'; });
}

}  // namespace mexpo

#endif
