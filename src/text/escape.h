// The escaping rules of the exposition format and the decoding of JSON's
// short escapes, each stated once as a table. Measuring and writing read
// the same table, so a text's measured length is always what is written.
//   label values  backslash, double quote and line feed become \\ \" \n
//   HELP texts    backslash and line feed become \\ \n; quotes stay (in
//                 OpenMetrics they become \" too)
// Every other byte, control bytes and bytes from 0x80 up included, is kept.
#ifndef MEXPO_SRC_TEXT_ESCAPE_H
#define MEXPO_SRC_TEXT_ESCAPE_H

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "text/lanes.h"

namespace mexpo {

// The longest escaped label value: the escaped text and its NUL must still
// have an int size, as mexpo_escape_label_value hands them to the caller.
inline constexpr std::size_t kMaxEscapedValueLen = static_cast<std::size_t>(INT_MAX) - 1;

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

// One escaping rule: for every byte, the letter written after a backslash
// in its place, or 0 when the byte stands for itself; and the same bytes as
// a list, for the scans that test eight bytes at a time.
struct EscapeRule {
    char letter[256] = {};
    unsigned char bytes[4] = {};  // the escaped bytes
    int byte_count = 0;
    // escapes: pairs of (byte, letter), at most four.
    constexpr explicit EscapeRule(const char *escapes) {
        for (const char *p = escapes; *p != '\0'; p += 2) {
            letter[static_cast<unsigned char>(p[0])] = p[1];
            bytes[byte_count++] = static_cast<unsigned char>(p[0]);
        }
    }
    bool escapes(char c) const { return letter[static_cast<unsigned char>(c)] != 0; }
};

inline constexpr EscapeRule kLabelValueEscapes{"\\\\\"\"\nn"};
inline constexpr EscapeRule kHelpEscapes{"\\\\\nn"};
// OpenMetrics HELP texts escape the double quote as well.
inline constexpr EscapeRule kOpenMetricsHelpEscapes{"\\\\\"\"\nn"};

inline std::size_t escaped_length(const EscapeRule &rule, const char *text, std::size_t length) {
    std::size_t extra = 0;
    for (std::size_t i = 0; i < length; ++i) extra += rule.escapes(text[i]);
    return length + extra;
}

// ---- Sixteen bytes at a time -------------------------------------------------
//
// A value is measured in one pass that tests sixteen bytes at once
// (lanes.h): whether any byte is one the rule escapes, and whether any is
// 0x80 or above. Zeros padding a short text are escaped by no rule.

// 0xFF in each lane holding a byte the rule escapes, 0 in the others.
inline lanes::Bytes escaped_lanes(const EscapeRule &rule, lanes::Bytes bytes) {
    lanes::Bytes marked = {};
    for (int i = 0; i < rule.byte_count; ++i) marked |= lanes::as_bytes(bytes == rule.bytes[i]);
    return marked;
}

// What one pass over a text tells: its escaped length, and whether it holds
// a byte from 0x80 up (a text that then has to be checked as UTF-8).
struct TextScan {
    std::size_t escaped_len;
    bool non_ascii;
};

// Measures the n bytes at text by the rule in one pass, sixteen bytes at a
// time; reads no byte outside them.
inline TextScan scan_escaped(const EscapeRule &rule, const char *text, std::size_t n) {
    if (n <= 16) {
        // Most label values: one vector, and escapes counted from its lanes.
        lanes::Bytes bytes = lanes::load_up_to_16(text, n);
        lanes::Bytes marked = escaped_lanes(rule, bytes);
        std::size_t extra = lanes::any(marked) ? lanes::count(marked) : 0;
        return {n + extra, lanes::any_high(bytes)};
    }
    // Longer texts: 16 bytes at a time, the last 16 overlapping the ones
    // before. Those that hold a byte to escape are counted byte by byte.
    bool escapes = false;
    lanes::Bytes high = {};
    for (std::size_t i = 0;; i += 16) {
        if (i + 16 > n) i = n - 16;
        lanes::Bytes bytes = lanes::load(text + i);
        high |= bytes;
        escapes = escapes || lanes::any(escaped_lanes(rule, bytes));
        if (i + 16 == n) break;
    }
    return {escapes ? escaped_length(rule, text, n) : n, lanes::any_high(high)};
}

// Writes text escaped by the rule; returns the end. The runs between the
// bytes to escape are short in label values, and copied inline; in a text of
// up to 16 bytes those bytes are found from one vector's lanes.
inline char *write_escaped(char *out, const EscapeRule &rule, const char *text,
                           std::size_t length) {
    std::size_t run = 0;  // start of the bytes not yet written
    auto escape_at = [&](std::size_t at) {
        out = copy_bytes(out, text + run, at - run);
        *out++ = '\\';
        *out++ = rule.letter[static_cast<unsigned char>(text[at])];
        run = at + 1;
    };
    if (length <= 16) {
        lanes::Words marked = lanes::as_words(escaped_lanes(rule, lanes::load_up_to_16(text, length)));
        for (std::size_t half = 0; half < 2; ++half) {
            // The top bit of each marked lane, lowest lane first.
            for (std::uint64_t tops = marked[half] & lanes::kHigh; tops != 0; tops &= tops - 1) {
                escape_at(8 * half + static_cast<std::size_t>(__builtin_ctzll(tops) >> 3));
            }
        }
    } else {
        for (std::size_t i = 0; i < length; ++i) {
            if (rule.escapes(text[i])) escape_at(i);
        }
    }
    return copy_bytes(out, text + run, length - run);
}

// ---- JSON's short escapes -------------------------------------------------
//
// The body of a JSON string that holds only printable ASCII and the short
// escapes (\" \\ \/ \b \f \n \r \t) can be written as a label value straight
// from the JSON text: each escape is decoded, and the byte it stands for is
// then escaped by the label-value rule.

struct JsonShortEscapes {
    char decoded[256] = {};  // the byte an escape letter stands for; 0: not a short escape
    constexpr JsonShortEscapes() {
        const char pairs[] = "\"\"\\\\//b\bf\fn\nr\rt\t";
        for (std::size_t i = 0; i + 1 < sizeof pairs; i += 2) {
            decoded[static_cast<unsigned char>(pairs[i])] = pairs[i + 1];
        }
    }
};
inline constexpr JsonShortEscapes kJsonShortEscapes{};

inline bool is_json_short_escape(char letter) {
    return kJsonShortEscapes.decoded[static_cast<unsigned char>(letter)] != 0;
}

// The byte a short escape's letter stands for.
inline char json_short_escape_byte(char letter) {
    return kJsonShortEscapes.decoded[static_cast<unsigned char>(letter)];
}

inline std::size_t json_body_escaped_length(const char *body, std::size_t length) {
    std::size_t out = 0;
    for (std::size_t i = 0; i < length; ++i) {
        char c = body[i];
        if (c == '\\') c = kJsonShortEscapes.decoded[static_cast<unsigned char>(body[++i])];
        out += kLabelValueEscapes.escapes(c) ? std::size_t{2} : std::size_t{1};
    }
    return out;
}

inline char *write_json_body(char *out, const char *body, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) {
        char c = body[i];
        if (c == '\\') c = kJsonShortEscapes.decoded[static_cast<unsigned char>(body[++i])];
        char letter = kLabelValueEscapes.letter[static_cast<unsigned char>(c)];
        if (letter != 0) {
            *out++ = '\\';
            c = letter;
        }
        *out++ = c;
    }
    return out;
}

// mexpo_escape_label_value (escape.cc): the escaped length in *escaped, and
// the escaped text with a NUL in dest unless dest is NULL or dest_size 0.
enum class EscapeOutcome { kDone, kTooLong, kDestTooSmall };
EscapeOutcome escape_label_value(const char *src, char *dest, std::size_t dest_size, int *escaped);

}  // namespace mexpo

#endif
