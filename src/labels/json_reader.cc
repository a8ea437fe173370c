// The full JSON reader for label texts, for everything the fast scanner does
// not take: escapes, non-ASCII text, reals, big integers, nested values and
// every malformed text. Built on nlohmann::json's SAX interface, so no
// document tree is made: the members are collected as they are read.
#include <locale.h>

#include <cstring>
#include <new>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "labels/label_set.h"
#include "text/number_text.h"

namespace mexpo::detail {

namespace {

using json = nlohmann::json;

// Where one member's name and value text sit in the set's text storage.
// Offsets, not pointers, since the storage moves while it grows.
struct MemberText {
    std::size_t name_offset;
    std::size_t name_len;
    std::size_t value_offset;
    std::size_t value_len;
};

// Collects the members of a root object in document order. Values nested
// in a member's value are passed over (the member's text is then ""); the
// depth is only a counter, so nesting costs no stack. When the storage
// cannot grow, reading stops at once: the text's fate is then decided by
// the allocation-free syntax check (json_syntax.cc).
class LabelCollector {
public:
    explicit LabelCollector(std::string *storage) : storage_(storage) {}

    bool null() { return scalar("", 0); }
    bool boolean(bool value) { return value ? scalar("true", 4) : scalar("false", 5); }
    bool number_integer(json::number_integer_t value) {
        char text[kMaxNumberTextLen];
        return scalar(text, format_integer(value, text));
    }
    bool number_unsigned(json::number_unsigned_t value) {
        char text[kMaxNumberTextLen];
        return scalar(text, format_integer(value, text));
    }
    bool number_float(json::number_float_t value, const json::string_t & /*literal*/) {
        char text[kMaxNumberTextLen];
        return scalar(text, format_real(value, text));
    }
    // A label value is a C text: one holding a NUL (\u0000) cannot be
    // written whole, and is refused rather than cut short.
    bool string(json::string_t &value) {
        if (collecting() && value.find('\0') != json::string_t::npos) nul_in_value_ = true;
        return scalar(value.data(), value.size());
    }
    bool binary(json::binary_t & /*value*/) { return scalar("", 0); }

    bool start_object(std::size_t /*elements*/) {
        if (depth_ == 0) root_is_object_ = true;
        return open_container();
    }
    bool end_object() { return close_container(); }
    bool start_array(std::size_t /*elements*/) { return open_container(); }
    bool end_array() { return close_container(); }

    // Names are kept whole, NULs included, so that the name rule sees every
    // byte; a NUL after each ends its scan there.
    bool key(json::string_t &name) {
        if (!collecting()) return true;
        try {
            members_.push_back({storage_->size(), name.size(), 0, 0});
            storage_->append(name.data(), name.size() + 1);
        } catch (const std::bad_alloc &) {
            oom_ = msg::kOomLabelPairs;
            return false;
        }
        return true;
    }

    bool parse_error(std::size_t /*position*/, const std::string & /*token*/,
                     const nlohmann::detail::exception & /*error*/) {
        syntax_error_ = true;
        return false;
    }

    // The message of the allocation that failed, if one did.
    Status out_of_memory() const { return oom_; }
    void set_out_of_memory(Message message) { oom_ = message; }
    bool syntax_error() const { return syntax_error_; }
    bool nul_in_value() const { return nul_in_value_; }
    bool root_is_object() const { return root_is_object_; }
    const std::vector<MemberText> &members() const { return members_; }

private:
    // At a member of the root object, with every member so far collected.
    bool collecting() const { return depth_ == 1 && root_is_object_; }

    bool scalar(const char *text, std::size_t length) {
        if (!collecting()) return true;
        MemberText &member = members_.back();
        try {
            member.value_offset = storage_->size();
            storage_->append(text, length);
        } catch (const std::bad_alloc &) {
            oom_ = msg::kOomLabelValue;
            return false;
        }
        member.value_len = length;
        return true;
    }

    bool open_container() {
        if (collecting()) {
            // An array or object as a member value gives the empty text.
            members_.back().value_offset = storage_->size();
        }
        ++depth_;
        return true;
    }

    bool close_container() {
        --depth_;
        return true;
    }

    std::string *storage_;
    std::vector<MemberText> members_;
    std::size_t depth_ = 0;
    bool root_is_object_ = false;
    bool syntax_error_ = false;
    bool nul_in_value_ = false;
    Status oom_;
};

// The "C" locale, made once; (locale_t)0 if it could not be made.
locale_t c_locale() {
    static const locale_t c = newlocale(LC_ALL_MASK, "C", locale_t{});
    return c;
}

// Puts the calling thread's locale back on leaving the scope.
class ThreadLocaleRestorer {
public:
    explicit ThreadLocaleRestorer(locale_t previous) : previous_(previous) {}
    ~ThreadLocaleRestorer() { uselocale(previous_); }
    ThreadLocaleRestorer(const ThreadLocaleRestorer &) = delete;
    ThreadLocaleRestorer &operator=(const ThreadLocaleRestorer &) = delete;

private:
    locale_t previous_;
};

}  // namespace

// The text is read in one go, the members collected as they come. Every
// syntax error is a parse failure; an allocation that fails (the
// collector's or the reader's own) is an out-of-memory failure when the
// text is well-formed, which the allocation-free syntax check then tells.
Status json_label_read(const char *text, std::size_t length, label_set_t *set) {
    // nlohmann's lexer reads a real by putting the first byte of the
    // locale's decimal point where the text has '.' and calling strtod.
    // That is wrong under a decimal point of more than one byte (U+066B in
    // ps_AF): "7.3" would read as 7, "1.9e308" as a finite 1, and a debug
    // build's assertion in the lexer would fire. So the text is read under
    // the "C" locale on this thread only (uselocale leaves the process's
    // locale and other threads alone), and the thread's own locale is put
    // back as soon as the text is read.
    const locale_t c = c_locale();
    if (c == locale_t{}) return msg::kParseLabels;
    LabelCollector collector(&set->text_storage);
    bool complete = false;
    {
        ThreadLocaleRestorer restorer(uselocale(c));
        try {
            // Strict: the whole text must be one JSON value; comments are errors.
            complete = json::sax_parse(text, text + length, &collector,
                                       json::input_format_t::json, /*strict=*/true,
                                       /*ignore_comments=*/false);
        } catch (const std::bad_alloc &) {
            collector.set_out_of_memory(msg::kOomLabelPairs);  // the reader's own storage
        }
    }
    if (!collector.out_of_memory().ok()) {
        return json_text_well_formed(text, length) ? collector.out_of_memory() : msg::kParseLabels;
    }
    if (!complete || collector.syntax_error() || collector.nul_in_value()) return msg::kParseLabels;
    if (!collector.root_is_object()) return msg::kLabelsNotObject;
    const char *storage = set->text_storage.data();
    for (const MemberText &member : collector.members()) {
        label_pair_t &pair = *label_set_add(set);
        pair.name = storage + member.name_offset;
        pair.name_len = member.name_len;
        pair.value = storage + member.value_offset;
        pair.value_len = member.value_len;
        pair.form = ValueForm::kEscape;
    }
    return {};
}

}  // namespace mexpo::detail
