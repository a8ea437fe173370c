// The two outputs every line description runs on. A line is described once,
// as a function template over its output: run over Measure it gives the room
// the line needs, run over Write it writes the line into that room. There is
// no second length formula to keep in step with the writing code.
//
// A number formatted while the line is written (a histogram's counts) is
// measured as the longest number text, so Measure then gives an upper
// bound; every other piece is measured exactly. A line's pieces are texts
// that lie in memory, so their sum cannot wrap; a writer that repeats
// pieces (a series' lines) first checks that its repeat count cannot.
#ifndef MEXPO_SRC_TEXT_SINK_H
#define MEXPO_SRC_TEXT_SINK_H

#include <cstddef>
#include <string>
#include <string_view>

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
    // Where a series' identity lies: nothing to measure.
    void key_begin() {}
    void key_end(std::size_t = 0) {}

    std::size_t size() const { return size_; }

private:
    void add(std::size_t n) { size_ += n; }

    std::size_t size_ = 0;
};

class Write {
public:
    static constexpr bool kMeasures = false;

    explicit Write(char *at) : at_(at) {}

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

    // The bytes that tell the call's series from the others of its family,
    // marked while written (a description marks one span, or none).
    void key_begin() { key_begin_ = at_; }
    // The key ends `back` bytes before the end written so far.
    void key_end(std::size_t back = 0) { key_end_ = at_ - back; }
    const char *key_start() const { return key_begin_; }
    const char *key_stop() const { return key_end_; }

    char *end() const { return at_; }

private:
    char *at_;
    const char *key_begin_ = nullptr;
    const char *key_end_ = nullptr;
};

// Appends what describe(out) writes to *text, measured first and written
// once; false, with *text as it was, when the string cannot grow.
template <typename Describe>
bool append_described(std::string *text, Describe &&describe) {
    Measure measure;
    describe(measure);
    const std::size_t start = text->size();
    try {
        text->resize(start + measure.size());
    } catch (const std::bad_alloc &) {
        return false;
    }
    Write write(text->data() + start);
    describe(write);
    return true;
}

}  // namespace mexpo

#endif
