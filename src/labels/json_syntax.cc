// An allocation-free check of JSON syntax, for the one moment the full
// reader cannot finish: when an allocation fails while a label text is
// read, the call reports running out of memory if the text is well formed,
// and the parse failure it would have met otherwise. It accepts exactly the
// texts the full reader accepts in its strict mode (RFC 8259: one value,
// strings of well-formed UTF-8 with valid escapes and surrogate pairs,
// numbers whose value is finite); the reader fuzzer holds the two together.
#include <locale.h>
#include <stdlib.h>

#include <cmath>
#include <cstdint>
#include <cstring>

#include "labels/label_set.h"
#include "text/utf8.h"

namespace mexpo::detail {

namespace {

// Open containers, one bit each (1: object); deeper texts than this are
// not judged and count as not well formed.
constexpr std::size_t kMaxDepth = 1 << 16;

class SyntaxCheck {
public:
    SyntaxCheck(const char *text, std::size_t length)
        : p_(reinterpret_cast<const unsigned char *>(text)), end_(p_ + length) {}

    bool run() {
        skip_blanks();
        if (!value()) return false;
        skip_blanks();
        return p_ == end_;
    }

private:
    void skip_blanks() {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
    }

    bool take(unsigned char c) {
        if (p_ < end_ && *p_ == c) {
            ++p_;
            return true;
        }
        return false;
    }

    bool word(const char *w) {
        std::size_t n = std::strlen(w);
        if (static_cast<std::size_t>(end_ - p_) < n || std::memcmp(p_, w, n) != 0) return false;
        p_ += n;
        return true;
    }

    // Values are read without recursion: containers push a bit, and the
    // loop goes on with their members.
    bool value() {
        std::size_t depth = 0;
        for (;;) {
            // One value at the current place.
            if (p_ == end_) return false;
            bool opened = false;
            switch (*p_) {
                case '{':
                case '[': {
                    bool object = *p_ == '{';
                    ++p_;
                    if (depth == kMaxDepth) return false;
                    set_open(depth++, object);
                    skip_blanks();
                    if (take(object ? '}' : ']')) {
                        --depth;
                    } else {
                        opened = true;
                    }
                    break;
                }
                case '"':
                    if (!string()) return false;
                    break;
                case 't':
                    if (!word("true")) return false;
                    break;
                case 'f':
                    if (!word("false")) return false;
                    break;
                case 'n':
                    if (!word("null")) return false;
                    break;
                default:
                    if (!number()) return false;
            }
            if (opened && is_object(depth - 1)) {
                if (!member_name()) return false;
                continue;
            }
            if (opened) continue;  // the array's first element
            // After a value: a comma, or the ends of containers.
            for (;;) {
                if (depth == 0) return true;
                skip_blanks();
                bool object = is_object(depth - 1);
                if (take(',')) {
                    skip_blanks();
                    if (object && !member_name()) return false;
                    break;
                }
                if (!take(object ? '}' : ']')) return false;
                --depth;
            }
        }
    }

    // "name" : , leaving p_ at the member's value.
    bool member_name() {
        if (p_ == end_ || *p_ != '"' || !string()) return false;
        skip_blanks();
        if (!take(':')) return false;
        skip_blanks();
        return true;
    }

    bool hex4(unsigned *code) {
        if (end_ - p_ < 4) return false;
        unsigned v = 0;
        for (int i = 0; i < 4; ++i) {
            unsigned char c = *p_++;
            unsigned d;
            if (c >= '0' && c <= '9') d = c - '0';
            else if (c >= 'a' && c <= 'f') d = c - 'a' + 10u;
            else if (c >= 'A' && c <= 'F') d = c - 'A' + 10u;
            else return false;
            v = v * 16 + d;
        }
        *code = v;
        return true;
    }

    bool string() {
        ++p_;  // the opening quote
        for (;;) {
            if (p_ == end_) return false;
            unsigned char c = *p_;
            if (c == '"') {
                ++p_;
                return true;
            }
            if (c < 0x20) return false;
            if (c == '\\') {
                ++p_;
                if (p_ == end_) return false;
                unsigned char e = *p_++;
                if (e == 'u') {
                    unsigned code;
                    if (!hex4(&code)) return false;
                    if (code >= 0xDC00 && code <= 0xDFFF) return false;  // a lone low surrogate
                    if (code >= 0xD800 && code <= 0xDBFF) {
                        unsigned low;
                        if (!word("\\u") || !hex4(&low) || low < 0xDC00 || low > 0xDFFF) return false;
                    }
                } else if (std::strchr("\"\\/bfnrt", e) == nullptr || e == 0) {
                    return false;
                }
                continue;
            }
            if (c < 0x80) {
                ++p_;
                continue;
            }
            std::size_t n = utf8_sequence_length(p_, static_cast<std::size_t>(end_ - p_));
            if (n == 0) return false;
            p_ += n;
        }
    }

    bool digits() {
        const unsigned char *start = p_;
        while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
        return p_ != start;
    }

    // -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?, whose value must be
    // finite as a double (the reader refuses "number overflow").
    bool number() {
        const unsigned char *start = p_;
        take('-');
        if (p_ == end_) return false;
        if (*p_ == '0') {
            ++p_;
        } else if (!digits()) {
            return false;
        }
        if (take('.') && !digits()) return false;
        if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
            ++p_;
            if (!take('+')) take('-');
            if (!digits()) return false;
        }
        return is_finite_number(start);
    }

    // Big integers are read as reals by the reader, so any literal counts.
    // The literal was checked above, so strtod reads exactly it (the text
    // ends in a NUL, which stops it at the latest).
    static bool is_finite_number(const unsigned char *start) {
        static const locale_t c = newlocale(LC_ALL_MASK, "C", locale_t{});
        if (c == locale_t{}) return true;
        return std::isfinite(strtod_l(reinterpret_cast<const char *>(start), nullptr, c));
    }

    void set_open(std::size_t level, bool object) {
        std::uint8_t bit = static_cast<std::uint8_t>(1u << (level % 8));
        if (object) {
            open_[level / 8] |= bit;
        } else {
            open_[level / 8] &= static_cast<std::uint8_t>(~bit);
        }
    }
    bool is_object(std::size_t level) const { return (open_[level / 8] >> (level % 8)) & 1; }

    const unsigned char *p_;
    const unsigned char *end_;
    std::uint8_t open_[kMaxDepth / 8] = {};
};

}  // namespace

bool json_text_well_formed(const char *text, std::size_t length) {
    // text[length] is the text's NUL (see the header).
    return SyntaxCheck(text, length).run();
}

}  // namespace mexpo::detail
