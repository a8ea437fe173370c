// The full JSON reader for label texts, for everything the fast scanner does
// not take: escapes, non-ASCII text, reals, big integers, nested values and
// every malformed text. Built on nlohmann::json's SAX interface, so no
// document tree is made: the members are collected as they are read.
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
// depth is only a counter, so nesting costs no stack.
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
        if (!at_member_level()) return true;
        try {
            members_.push_back({storage_->size(), name.size(), 0, 0});
            storage_->append(name);
        } catch (const std::bad_alloc &) {
            return out_of_memory(msg::kOomLabelPairs);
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
    bool at_member_level() const { return depth_ == 1 && root_is_object_; }

    bool scalar(const char *text, std::size_t length) {
        if (!at_member_level()) return true;
        MemberText &member = members_.back();
        try {
            member.value_offset = storage_->size();
            storage_->append(text, length);
        } catch (const std::bad_alloc &) {
            return out_of_memory(msg::kOomLabelValue);
        }
        member.value_len = length;
        return true;
    }

    bool open_container() {
        if (at_member_level()) {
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

    bool out_of_memory(const char *message) {
        oom_message_ = message;
        return false;  // stops the reader
    }

    std::string *storage_;
    std::vector<MemberText> members_;
    std::size_t depth_ = 0;
    bool root_is_object_ = false;
    bool syntax_error_ = false;
    const char *oom_message_ = nullptr;
};

}  // namespace

int json_label_read(const char *text, std::size_t length, label_set_t *set) {
    LabelCollector collector(&set->text_storage);
    bool complete;
    try {
        // Strict: the whole text must be one JSON value; comments are errors.
        complete = json::sax_parse(text, text + length, &collector, json::input_format_t::json,
                                   /*strict=*/true, /*ignore_comments=*/false);
    } catch (const std::bad_alloc &) {
        set_error(msg::kParseLabels);
        return -1;
    }
    if (collector.oom_message() != nullptr) {
        set_error(collector.oom_message());
        return -1;
    }
    if (!complete || collector.syntax_error()) {
        set_error(msg::kParseLabels);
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
