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

#include "error.h"
#include "labels.h"
#include "text.h"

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
// cannot grow, collecting stops but reading goes on: a syntax error later
// in the text must still decide the outcome.
class LabelCollector {
public:
    explicit LabelCollector(std::string *storage) : storage_(storage) {}

    bool null() { return scalar("", 0); }
    bool boolean(bool value) { return value ? scalar("true", 4) : scalar("false", 5); }
    bool number_integer(json::number_integer_t value) {
        char text[kNumberTextSize];
        return scalar(text, format_integer(value, text));
    }
    bool number_unsigned(json::number_unsigned_t value) {
        char text[kNumberTextSize];
        return scalar(text, format_integer(value, text));
    }
    bool number_float(json::number_float_t value, const json::string_t & /*literal*/) {
        char text[kNumberTextSize];
        return scalar(text, format_real(value, text));
    }
    // A string value counts up to its first NUL, as a C text would.
    bool string(json::string_t &value) { return scalar(value.c_str(), std::strlen(value.c_str())); }
    bool binary(json::binary_t & /*value*/) { return scalar("", 0); }

    bool start_object(std::size_t /*elements*/) {
        if (depth_ == 0) root_is_object_ = true;
        return open_container();
    }
    bool end_object() { return close_container(); }
    bool start_array(std::size_t /*elements*/) { return open_container(); }
    bool end_array() { return close_container(); }

    // Names are kept whole, NULs included, so that the name rule sees every byte.
    bool key(json::string_t &name) {
        if (!collecting()) return true;
        try {
            members_.push_back({storage_->size(), name.size(), 0, 0});
            storage_->append(name);
        } catch (const std::bad_alloc &) {
            oom_message_ = msg::kOomLabelPairs;
        }
        return true;
    }

    bool parse_error(std::size_t /*position*/, const std::string & /*token*/,
                     const nlohmann::detail::exception & /*error*/) {
        syntax_error_ = true;
        return false;
    }

    const char *oom_message() const { return oom_message_; }
    bool syntax_error() const { return syntax_error_; }
    bool root_is_object() const { return root_is_object_; }
    const std::vector<MemberText> &members() const { return members_; }

private:
    // At a member of the root object, with every member so far collected.
    bool collecting() const { return depth_ == 1 && root_is_object_ && oom_message_ == nullptr; }

    bool scalar(const char *text, std::size_t length) {
        if (!collecting()) return true;
        MemberText &member = members_.back();
        try {
            member.value_offset = storage_->size();
            storage_->append(text, length);
        } catch (const std::bad_alloc &) {
            oom_message_ = msg::kOomLabelValue;
            return true;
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
    const char *oom_message_ = nullptr;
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

// First the whole text is read: every syntax error, and every allocation
// failure of the reader itself, is a parse failure. Only a complete,
// well-formed text may then give the collector's out-of-memory message.
int json_label_read(const char *text, std::size_t length, label_set_t *set) {
    // nlohmann's lexer reads a real by putting the first byte of the
    // locale's decimal point where the text has '.' and calling strtod.
    // That is wrong under a decimal point of more than one byte (U+066B in
    // ps_AF): "7.3" would read as 7, "1.9e308" as a finite 1, and a debug
    // build's assertion in the lexer would fire. So the text is read under
    // the "C" locale on this thread only (uselocale leaves the process's
    // locale and other threads alone), and the thread's own locale is put
    // back as soon as the text is read.
    const locale_t c = c_locale();
    if (c == locale_t{}) {
        set_error(msg::kParseLabels);
        return -1;
    }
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
            // The reader's own storage: counts as not read.
        }
    }
    if (!complete || collector.syntax_error()) {
        set_error(msg::kParseLabels);
        return -1;
    }
    if (collector.oom_message() != nullptr) {
        set_error(collector.oom_message());
        return -1;
    }
    if (!collector.root_is_object()) {
        set_error(msg::kLabelsNotObject);
        return -1;
    }
    const char *storage = set->text_storage.data();
    for (const MemberText &member : collector.members()) {
        label_pair_t &pair = *label_set_add(set);
        pair.name = storage + member.name_offset;
        pair.name_len = member.name_len;
        pair.value = storage + member.value_offset;
        pair.value_len = member.value_len;
        pair.form = ValueForm::kDecoded;
    }
    return 0;
}

}  // namespace mexpo::detail
