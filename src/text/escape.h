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

#include "core/error.h"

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
// in its place, or 0 when the byte stands for itself. `kind` says the same
// for a scan over NUL-terminated text: 1 escaped, 2 the NUL, 0 kept.
struct EscapeRule {
    char letter[256] = {};
    unsigned char kind[256] = {};
    // escapes: pairs of (byte, letter).
    constexpr explicit EscapeRule(const char *escapes) {
        for (const char *p = escapes; *p != '\0'; p += 2) {
            letter[static_cast<unsigned char>(p[0])] = p[1];
            kind[static_cast<unsigned char>(p[0])] = 1;
        }
        kind[0] = 2;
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

// Measures a NUL-terminated text: returns its length and puts its escaped
// length in *escaped_len. Short texts, the usual ones, are measured in one
// pass over their bytes; past 32 bytes the C library's strlen finds the end
// and the rest is counted as any counted text is.
inline std::size_t measure_escaped_z(const EscapeRule &rule, const char *text,
                                     std::size_t *escaped_len) {
    std::size_t extra = 0;
    for (std::size_t i = 0; i < 32; ++i) {
        unsigned char kind = rule.kind[static_cast<unsigned char>(text[i])];
        if (kind == 0) continue;
        if (kind == 2) {
            *escaped_len = i + extra;
            return i;
        }
        ++extra;
    }
    std::size_t rest = std::strlen(text + 32);
    *escaped_len = 32 + extra + escaped_length(rule, text + 32, rest);
    return 32 + rest;
}

// Writes text escaped by the rule; returns the end.
inline char *write_escaped(char *out, const EscapeRule &rule, const char *text,
                           std::size_t length) {
    std::size_t run = 0;  // start of the bytes not yet written
    for (std::size_t i = 0; i < length; ++i) {
        char letter = rule.letter[static_cast<unsigned char>(text[i])];
        if (letter == 0) continue;
        std::memcpy(out, text + run, i - run);
        out += i - run;
        *out++ = '\\';
        *out++ = letter;
        run = i + 1;
    }
    std::memcpy(out, text + run, length - run);
    return out + (length - run);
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
Status escape_label_value(const char *src, char *dest, std::size_t dest_size, int *escaped);

}  // namespace mexpo

#endif
