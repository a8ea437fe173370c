// What the library must write, built independently of it with snprintf and
// plain loops: label blocks, number texts, whole lines and series. And JSON
// string literals, for handing the same labels to the JSON functions.
#ifndef MEXPO_FUZZ_SERIES_MODEL_H
#define MEXPO_FUZZ_SERIES_MODEL_H

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "mexpo.h"

namespace fuzzmodel {

// Label names and decoded values.
using Labels = std::vector<std::pair<std::string, std::string>>;

inline Labels sorted(Labels labels) {
    std::stable_sort(labels.begin(), labels.end(),
                     [](const auto &a, const auto &b) { return a.first < b.first; });
    return labels;
}

inline std::string escape_value(const std::string &value) {
    std::string out;
    for (char c : value) {
        if (c == '\\') out += "\\\\";
        else if (c == '"') out += "\\\"";
        else if (c == '\n') out += "\\n";
        else out += c;
    }
    return out;
}

inline std::string real_text(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.14g", value);
    return text;
}

inline std::string sample_value_text(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
    return real_text(value);
}

// A value as buffers made with MEXPO_EXACT_VALUES write it: the shortest
// text that reads back as the same double, which is what std::to_chars
// writes when given no format.
inline std::string exact_value_text(double value) {
    if (std::isnan(value) || std::isinf(value)) return sample_value_text(value);
    char text[64];
    return std::string(text, std::to_chars(text, text + sizeof text, value).ptr);
}

inline std::string value_text(double value, bool exact) {
    return exact ? exact_value_text(value) : sample_value_text(value);
}

// {a="x",b="y",extra="e"}, or "" when there is nothing to write. The labels
// must already be sorted.
inline std::string block(const Labels &labels, const char *extra_name = nullptr,
                         const std::string &extra_value = "") {
    std::string out;
    for (const auto &[name, value] : labels) {
        out += (out.empty() ? "{" : ",") + name + "=\"" + escape_value(value) + "\"";
    }
    if (extra_name != nullptr) out += (out.empty() ? "{" : ",") + std::string(extra_name) + "=\"" + extra_value + "\"";
    return out.empty() ? out : out + "}";
}

inline std::string sample_line(const std::string &name, const Labels &labels, double value,
                               std::int64_t timestamp_ms, bool exact = false) {
    std::string line = name + block(labels) + " " + value_text(value, exact);
    if (timestamp_ms > 0) line += " " + std::to_string(timestamp_ms);
    return line + "\n";
}

inline std::string help_line(const std::string &name, const std::string &help) {
    std::string out = "# HELP " + name + " ";
    for (char c : help) {
        if (c == '\\') out += "\\\\";
        else if (c == '\n') out += "\\n";
        else out += c;
    }
    return out + "\n";
}

inline std::string histogram_series(const std::string &name, const Labels &labels,
                                    const mexpo_histogram_t &h, bool exact = false) {
    std::string out;
    for (size_t i = 0; i < h.bucket_count; ++i) {
        out += name + "_bucket" + block(labels, "le", real_text(h.upper_bounds[i] + 0.0)) + " " +
               std::to_string(h.cumulative_counts[i]) + "\n";
    }
    out += name + "_bucket" + block(labels, "le", "+Inf") + " " + std::to_string(h.count) + "\n";
    out += name + "_sum" + block(labels) + " " + value_text(h.sum, exact) + "\n";
    return out + name + "_count" + block(labels) + " " + std::to_string(h.count) + "\n";
}

inline std::string summary_series(const std::string &name, const Labels &labels,
                                  const mexpo_summary_t &s, bool exact = false) {
    std::string out;
    for (size_t i = 0; i < s.quantile_count; ++i) {
        out += name + block(labels, "quantile", real_text(s.quantiles[i] + 0.0)) + " " +
               value_text(s.values[i], exact) + "\n";
    }
    out += name + "_sum" + block(labels) + " " + value_text(s.sum, exact) + "\n";
    return out + name + "_count" + block(labels) + " " + std::to_string(s.count) + "\n";
}

// ---- JSON string literals ---------------------------------------------------

// The length of the valid UTF-8 sequence at text[i] (overlong forms, UTF-16
// surrogates and code points above U+10FFFF are invalid), or 0.
inline size_t utf8_sequence(const std::string &text, size_t i) {
    auto at = [&](size_t k) { return k < text.size() ? static_cast<unsigned char>(text[k]) : 0u; };
    auto cont = [&](size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) { return at(k) >= lo && at(k) <= hi; };
    unsigned c = at(i);
    if (c < 0x80) return 1;
    if (c >= 0xC2 && c <= 0xDF) return cont(i + 1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        unsigned lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
        return cont(i + 1, lo, hi) && cont(i + 2) ? 3 : 0;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        unsigned lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
        return cont(i + 1, lo, hi) && cont(i + 2) && cont(i + 3) ? 4 : 0;
    }
    return 0;
}

// The text with every byte that starts no valid UTF-8 sequence replaced by
// the UTF-8 form of U+0080..U+00FF of the same number, so any bytes become
// valid UTF-8 while keeping their variety.
inline std::string as_valid_utf8(const std::string &text) {
    std::string out;
    for (size_t i = 0; i < text.size();) {
        size_t n = utf8_sequence(text, i);
        if (n == 0) {
            auto b = static_cast<unsigned char>(text[i++]);
            out += static_cast<char>(0xC0 | (b >> 6));
            out += static_cast<char>(0x80 | (b & 0x3F));
            continue;
        }
        out.append(text, i, n);
        i += n;
    }
    return out;
}

// Ways of writing a JSON string; any mix is correct JSON for the same text.
enum : unsigned {
    kJsonShortEscapes = 1,  // \b \f \n \r \t and \/ rather than \u00XX and '/'
    kJsonUnicodeAscii = 2,  // printable ASCII as \u00XX
    kJsonUnicodeAll = 4,    // non-ASCII as \uXXXX (surrogate pairs above U+FFFF); needs valid UTF-8
};

inline void append_u(std::string *out, unsigned unit) {
    char text[8];
    std::snprintf(text, sizeof text, "\\u%04x", unit);
    *out += text;
}

// "text" as a JSON string literal. \" \\ and control bytes are always
// escaped; the style chooses how the rest is written.
inline std::string json_string(const std::string &text, unsigned style) {
    std::string out = "\"";
    for (size_t i = 0; i < text.size();) {
        auto c = static_cast<unsigned char>(text[i]);
        static const char kShort[] = "btnvfr";  // 0x08..0x0D; \v has no JSON form
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if ((style & kJsonShortEscapes) && c >= 0x08 && c <= 0x0D && c != 0x0B) {
            out += '\\';
            out += kShort[c - 0x08];
        } else if ((style & kJsonShortEscapes) && c == '/') {
            out += "\\/";
        } else if (c < 0x20 || (c < 0x80 && (style & kJsonUnicodeAscii))) {
            append_u(&out, c);
        } else if (c >= 0x80 && (style & kJsonUnicodeAll) && utf8_sequence(text, i) != 0) {
            size_t n = utf8_sequence(text, i);
            unsigned cp = c & (0x7F >> n);
            for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
            if (cp >= 0x10000) {
                append_u(&out, 0xD800 + ((cp - 0x10000) >> 10));
                append_u(&out, 0xDC00 + ((cp - 0x10000) & 0x3FF));
            } else {
                append_u(&out, cp);
            }
            i += n;
            continue;
        } else {
            out += static_cast<char>(c);
        }
        ++i;
    }
    return out + "\"";
}

}  // namespace fuzzmodel

#endif
