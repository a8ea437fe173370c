// The two outputs every line description runs on. A line is described once,
// as a function template over its output: run over Measure it gives the room
// the line needs, run over Write it writes the line into that room. There is
// no second length formula to keep in step with the writing code.
//
// A number formatted while the line is written (a histogram's bounds and
// counts) is measured as the longest number text, so Measure then gives an
// upper bound; every other piece is measured exactly. A line's pieces are
// texts that lie in memory, so their sum cannot wrap; a writer that repeats
// pieces (a series' lines) first checks that its repeat count cannot.
#ifndef MEXPO_SRC_CORE_SINK_H
#define MEXPO_SRC_CORE_SINK_H

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "text/escape.h"
#include "text/number_text.h"

namespace mexpo {

class Measure {
public:
    static constexpr bool kMeasures = true;

    void text(const char *, std::size_t n) { add(n); }
    void text(std::string_view s) { add(s.size()); }
    void byte(char) { add(1); }
    void escaped(const EscapeRule &rule, const char *s, std::size_t n) {
        add(escaped_length(rule, s, n));
    }
    // format(char *out) -> length writes at most kMaxNumberTextLen bytes.
    template <typename Format>
    void number(Format &&) {
        add(kMaxNumberTextLen);
    }
    // A piece whose length is already known: measured once before, by the
    // same description run over a Measure (a label set's pairs).
    void measured(std::size_t n) { add(n); }
    // A series' identity (name and labels) starts and ends here: counted,
    // so that an exposition buffer can make room for them first.
    void key_begin() {}
    void key_end() { ++keys_; }

    std::size_t size() const { return size_; }
    std::size_t keys() const { return keys_; }

private:
    void add(std::size_t n) { size_ += n; }

    std::size_t size_ = 0;
    std::size_t keys_ = 0;
};

// Where a series' identity lies in the room a line is written into, and its
// hash once the family stage has taken it.
struct KeySpan {
    const char *begin;
    const char *end;
    std::uint64_t hash;
};

class Write {
public:
    static constexpr bool kMeasures = false;

    // keys, when given, receives where each series' identity was written
    // (its room made beforehand, so recording never allocates).
    explicit Write(char *at, std::vector<KeySpan> *keys = nullptr) : at_(at), keys_(keys) {}

    void text(const char *s, std::size_t n) { at_ = copy_bytes(at_, s, n); }
    void text(std::string_view s) { at_ = copy_bytes(at_, s.data(), s.size()); }
    void byte(char c) { *at_++ = c; }
    void escaped(const EscapeRule &rule, const char *s, std::size_t n) {
        at_ = write_escaped(at_, rule, s, n);
    }
    template <typename Format>
    void number(Format &&format) {
        at_ += format(at_);
    }
    // Lets a piece write itself with a function of its own (char * -> end).
    template <typename WriteFn>
    void raw(WriteFn &&write) {
        at_ = write(at_);
    }

    void key_begin() { key_start_ = at_; }
    void key_end() {
        if (keys_ != nullptr) keys_->push_back({key_start_, at_, 0});
    }

    char *end() const { return at_; }

private:
    char *at_;
    std::vector<KeySpan> *keys_;
    const char *key_start_ = nullptr;
};

}  // namespace mexpo

#endif
