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

// Label names: [a-zA-Z_][a-zA-Z0-9_]* over all `length` bytes (an embedded
// NUL fails). "__name__" is refused too: the format's parsers reserve it for
// the metric name and reject a line that carries it as a label.
inline bool is_valid_label_name(const char *name, std::size_t length) {
    if (length == 0 || !(detail::name_class(name[0]) & detail::kLabelFirst)) return false;
    for (std::size_t i = 1; i < length; ++i) {
        if (!(detail::name_class(name[i]) & detail::kLabelRest)) return false;
    }
    if (length != 8) return true;
    std::uint64_t word, reserved;
    std::memcpy(&word, name, 8);
    std::memcpy(&reserved, "__name__", 8);
    return word != reserved;
}

// The same rule for a NUL-terminated name, checked while it is measured. On
// success *length receives the name's length and *head its first 8 bytes,
// big-endian and zero-padded (the label set sorts by it), from the same pass.
inline bool is_valid_label_name_z(const char *name, std::size_t *length, std::uint64_t *head) {
    auto byte = [name](std::size_t i) { return static_cast<unsigned char>(name[i]); };
    if (!(detail::kNameClass.bits[byte(0)] & detail::kLabelFirst)) return false;
    std::uint64_t key = std::uint64_t{byte(0)} << 56;
    std::size_t i = 1;
    for (; i < 8 && (detail::kNameClass.bits[byte(i)] & detail::kLabelRest); ++i) {
        key |= std::uint64_t{byte(i)} << (56 - 8 * i);
    }
    if (i == 8) {
        if (key == 0x5f5f6e616d655f5fu && name[8] == '\0') return false;  // "__name__"
        while (detail::kNameClass.bits[byte(i)] & detail::kLabelRest) ++i;
    }
    if (name[i] != '\0') return false;
    *length = i;
    *head = key;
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

// Whether any of the n bytes at text is a backslash, quote or line feed,
// tested eight bytes at a time: a byte equal to c leaves a zero byte in
// word ^ (c in every byte), which (x - 0x01..) & ~x & 0x80.. detects.
inline bool label_value_needs_escaping(const char *text, std::size_t n) {
    constexpr std::uint64_t kOnes = 0x0101010101010101u;
    constexpr std::uint64_t kHighs = kOnes * 0x80;
    auto to_escape = [](std::uint64_t word) {
        std::uint64_t a = word ^ (kOnes * '\\'), b = word ^ (kOnes * '"'), c = word ^ (kOnes * '\n');
        return ((a - kOnes) & ~a) | ((b - kOnes) & ~b) | ((c - kOnes) & ~c);
    };
    std::uint64_t found = 0;
    if (n >= 8) {
        std::uint64_t word;
        std::size_t i = 0;
        for (; i + 8 <= n; i += 8) {
            std::memcpy(&word, text + i, 8);
            found |= to_escape(word);
        }
        std::memcpy(&word, text + n - 8, 8);  // the last bytes, overlapping the ones before
        found |= to_escape(word);
    } else if (n >= 4) {
        std::uint32_t head, tail;  // overlapping: together they cover every byte
        std::memcpy(&head, text, 4);
        std::memcpy(&tail, text + n - 4, 4);
        found = to_escape(head | std::uint64_t{tail} << 32);
    } else if (n > 0) {
        // Bytes 0, n/2 and n-1 are all of them; the zero padding is no byte to escape.
        auto byte = [text](std::size_t i) { return std::uint64_t{static_cast<unsigned char>(text[i])}; };
        found = to_escape(byte(0) | byte(n / 2) << 8 | byte(n - 1) << 16);
    }
    return (found & kHighs) != 0;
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
// in one pass over their bytes; past 32 bytes the C library's strlen and the
// word-at-a-time test take over.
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
    std::size_t length = 32 + std::strlen(text + 32);
    *escaped_len = label_value_needs_escaping(text + 32, length - 32)
                       ? extra + escaped_label_value_length(text + 32, length - 32) + 32
                       : extra + length;
    return length;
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
