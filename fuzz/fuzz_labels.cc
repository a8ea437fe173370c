// Label text -> mexpo_emit_sample, checked against an independent decode of
// the same text: the verdict and message must match, and an accepted line
// must read back to exactly the decoded labels, sorted by name.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "exposition_line.h"
#include "mexpo.h"

namespace {

using json = nlohmann::json;

// The verdict that decode reaches for one label text. When message is set, labels stays empty.
// When it is null, labels may still be empty, as for a blank text or "{}".
struct Expected {
    const char *message = nullptr;  // null: accepted
    std::map<std::string, std::string> labels;
};

// Arrays, objects and null fall to the default case and become an empty label value.
std::string value_text(const json &v) {
    char text[64];
    switch (v.type()) {
        case json::value_t::string: {
            const std::string &s = v.get_ref<const std::string &>();
            return s;  // holds no NUL: such texts are refused
        }
        // The parser stores non-negative integers as unsigned and negative ones as signed, so
        // 18446744073709551615 prints in full instead of wrapping.
        case json::value_t::number_unsigned: return std::to_string(v.get<std::uint64_t>());
        case json::value_t::number_integer: return std::to_string(v.get<std::int64_t>());
        case json::value_t::number_float:
            // Fourteen significant digits, so 0.30000000000000004 becomes 0.3.
            std::snprintf(text, sizeof text, "%.14g", v.get<double>());
            return text;
        case json::value_t::boolean: return v.get<bool>() ? "true" : "false";
        default: return "";
    }
}

// The order of the checks decides which message a text with several faults gets: parsing first,
// then the root's type, then invalid names, then duplicates. Moving one changes the expected
// message.
Expected decode(const std::string &text) {
    Expected out;
    size_t start = text.find_first_not_of(" \t\r\n");
    // An empty or blank text is accepted and means no labels.
    if (start == std::string::npos) return out;
    // No JSON text starts with 0xEF, but it is the first byte of a UTF-8 byte order mark, which
    // the parser would skip and so accept.
    if (static_cast<unsigned char>(text[start]) == 0xEF) {
        out.message = "failed to parse labels JSON";
        return out;
    }
    std::vector<std::string> names;  // members of the root object, in order
    bool nul_in_value = false;       // a member's string value holds a NUL
    json doc = json::parse(
        text.begin() + static_cast<long>(start), text.end(),
        [&](int depth, json::parse_event_t event, json &parsed) {
            if (event == json::parse_event_t::key && depth == 1) names.push_back(parsed.get<std::string>());
            if (event == json::parse_event_t::value && depth == 1 && parsed.is_string() &&
                parsed.get_ref<const std::string &>().find('\0') != std::string::npos)
                nul_in_value = true;
            return true;
        },
        /*allow_exceptions=*/false);
    // A value holding a NUL cannot be written whole as a C text.
    if (doc.is_discarded() || (doc.is_object() && nul_in_value)) {
        out.message = "failed to parse labels JSON";
        return out;
    }
    if (!doc.is_object()) {
        out.message = "labels JSON must be an object";
        return out;
    }
    for (const auto &name : names) {
        if (!fuzzcheck::is_label_name(name)) {
            out.message = "invalid label name in JSON";
            return out;
        }
    }
    // {"a":1,"a":2} gives two names but a set of one.
    if (std::set<std::string>(names.begin(), names.end()).size() != names.size()) {
        out.message = "duplicate label name in JSON";
        return out;
    }
    for (const auto &[name, value] : doc.items()) out.labels[name] = value_text(value);
    return out;
}

[[noreturn]] void fail(const char *what, const std::string &text) {
    std::fprintf(stderr, "%s\nlabel text (%zu bytes): %s\n", what, text.size(), text.c_str());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    // The library reads a C text: everything up to the first NUL.
    std::string text(reinterpret_cast<const char *>(data), size);
    // Assigning from c_str() cuts the text at its first NUL, so decode and the library see the
    // same bytes.
    text = text.c_str();
    Expected expected = decode(text);

    mexpo_buffer_t *buf = mexpo_buffer_create(0);
    if (buf == nullptr) return 0;
    // Puts a line in the buffer first, so that a refused call can be seen to leave existing text
    // alone and an accepted one to append after it.
    mexpo_emit_sample(buf, "before", nullptr, 0, 0);
    const std::string before(mexpo_buffer_data(buf), mexpo_buffer_len(buf));
    int rc = mexpo_emit_sample(buf, "m", text.c_str(), 1.5, 0);
    std::string after(mexpo_buffer_data(buf), mexpo_buffer_len(buf));
    mexpo_buffer_free(buf);

    if (expected.message != nullptr) {
        if (rc != -1) fail("accepted a label text that must be refused", text);
        if (std::strcmp(mexpo_last_error(), expected.message) != 0) {
            std::fprintf(stderr, "message \"%s\", expected \"%s\"\n", mexpo_last_error(), expected.message);
            fail("wrong message", text);
        }
        if (after != before) fail("a refused call changed the buffer", text);
        return 0;
    }
    if (rc != 0) {
        std::fprintf(stderr, "refused with \"%s\"\n", mexpo_last_error());
        fail("refused a valid label text", text);
    }
    if (after.compare(0, before.size(), before) != 0) fail("earlier text changed", text);
    fuzzcheck::SampleLine line;
    if (!fuzzcheck::read_sample_line(after.substr(before.size()), &line)) fail("malformed line", text);
    if (line.name != "m" || line.value != "1.5" || !line.timestamp.empty()) fail("wrong name or value", text);
    if (line.labels.size() != expected.labels.size()) fail("wrong number of labels", text);
    // The sizes are equal by now, so want cannot run past the end. Walking both in step also
    // checks the order of the written labels.
    auto want = expected.labels.begin();  // std::map: byte order of the names
    for (const auto &[name, value] : line.labels) {
        if (name != want->first || value != want->second) {
            std::fprintf(stderr, "got %s=%s, expected %s=%s\n", name.c_str(), value.c_str(),
                         want->first.c_str(), want->second.c_str());
            fail("wrong label", text);
        }
        ++want;
    }
    return 0;
}
