// Label pairs against the same labels as JSON: random pairs go to
// mexpo_emit_sample_labels, and the same pairs, written as a correctly
// escaped JSON object, to mexpo_emit_sample. Both must give the same verdict
// and the same line; the messages may differ only by the JSON functions'
// " in JSON" wording. A NULL value must act as JSON null, a NULL name as "".
// Both are also held to a model: the first pair at fault decides the
// message, and an accepted line is the pairs sorted by name and escaped.
//
// Names and values are any bytes but NUL. JSON text must be valid UTF-8, so
// every byte that starts no valid UTF-8 sequence is first replaced by the
// UTF-8 form of the code point of the same number (U+0080..U+00FF): the
// pairs and the JSON then hold exactly the same valid UTF-8 texts. The JSON
// is written in a style the input chooses (short escapes or \u00XX, \uXXXX
// and surrogate pairs for non-ASCII), so the fast scanner and the full
// reader both meet these texts.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "exposition_line.h"
#include "mexpo.h"
#include "series_model.h"

namespace {

[[noreturn]] void fail(const char *what, const std::string &json) {
    std::fprintf(stderr, "%s\n  JSON: %s\n", what, json.c_str());
    std::abort();
}

// Names: in a tidy input, valid names that are mostly distinct, so that
// long sets get through to the sort and the writing; otherwise mostly names
// that pass the rule, with duplicates, and now and then arbitrary bytes.
std::string pick_name(FuzzedDataProvider &in, bool tidy, size_t index) {
    static const char *const kNames[] = {"a", "b", "job", "instance", "le", "_", "a1", "A", "__name__",
                                         "__name", "instance_long_name", "instance_long_namf"};
    static const char kChars[] = "abyzABZ_019";
    int kind = tidy ? 1 : in.ConsumeIntegralInRange(0, 3);
    switch (kind) {
        case 0: return fuzzmodel::as_valid_utf8(in.ConsumeRandomLengthString(20).c_str());
        case 1: {
            std::string name;
            for (size_t n = in.ConsumeIntegralInRange<size_t>(1, 12); n > 0; --n) {
                size_t last = tidy && name.empty() ? 7 : 10;  // a tidy name starts with a letter or '_'
                name += kChars[in.ConsumeIntegralInRange<size_t>(0, last)];
            }
            // The index makes names distinct; now and then it is left off.
            if (tidy && in.ConsumeIntegralInRange(0, 15) != 15) name += std::to_string(index);
            return name;
        }
        default: return kNames[in.ConsumeIntegralInRange<size_t>(0, 11)];
    }
}

const char *json_form(const char *message) {
    if (std::strcmp(message, "invalid label name") == 0) return "invalid label name in JSON";
    if (std::strcmp(message, "duplicate label name") == 0) return "duplicate label name in JSON";
    return message;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    size_t count = in.ConsumeIntegralInRange<size_t>(0, 40);
    const bool tidy = in.ConsumeBool();
    std::vector<std::string> names(count), values(count);
    std::vector<mexpo_label_t> pairs(count);
    for (size_t i = 0; i < count; ++i) {
        bool null_name = in.ConsumeIntegralInRange(0, 63) == 63;  // not when the input has run out
        bool null_value = in.ConsumeIntegralInRange(0, 7) == 0;
        names[i] = pick_name(in, tidy, i);
        values[i] = fuzzmodel::as_valid_utf8(in.ConsumeRandomLengthString(48).c_str());
        pairs[i] = {null_name ? nullptr : names[i].c_str(), null_value ? nullptr : values[i].c_str()};
    }
    const unsigned style = in.ConsumeIntegral<unsigned char>();
    const double value = in.ConsumeFloatingPoint<double>();
    const std::int64_t timestamp = in.ConsumeIntegral<std::int64_t>();

    std::string json = "{";
    for (size_t i = 0; i < count; ++i) {
        // Each member in a style of its own, drawn from the input's.
        unsigned name_style = (style >> (i % 5)) & 7, value_style = (style >> ((i + 2) % 5)) & 7;
        if (i != 0) json += style & 0x80 ? " , " : ",";
        json += fuzzmodel::json_string(pairs[i].name != nullptr ? pairs[i].name : "", name_style) + ":";
        json += pairs[i].value != nullptr ? fuzzmodel::json_string(pairs[i].value, value_style) : "null";
    }
    json += "}";

    // The model's verdict: the first pair breaking the name rule, then
    // duplicates among the names.
    const char *expected_error = nullptr;
    fuzzmodel::Labels labels;
    for (size_t i = 0; i < count && expected_error == nullptr; ++i) {
        if (pairs[i].name == nullptr || !fuzzcheck::is_label_name(pairs[i].name)) expected_error = "invalid label name";
        else labels.emplace_back(pairs[i].name, pairs[i].value != nullptr ? pairs[i].value : "");
    }
    labels = fuzzmodel::sorted(std::move(labels));
    for (size_t i = 1; i < labels.size() && expected_error == nullptr; ++i) {
        if (labels[i - 1].first == labels[i].first) expected_error = "duplicate label name";
    }

    mexpo_buffer_t *from_pairs = mexpo_buffer_create(0);
    mexpo_buffer_t *from_json = mexpo_buffer_create(0);
    if (from_pairs == nullptr || from_json == nullptr) std::abort();
    int rc_pairs = mexpo_emit_sample_labels(from_pairs, "m", count != 0 ? pairs.data() : nullptr, count, value,
                                            timestamp);
    std::string pairs_error = rc_pairs != 0 ? mexpo_last_error() : "";
    int rc_json = mexpo_emit_sample(from_json, "m", json.c_str(), value, timestamp);
    std::string json_error = rc_json != 0 ? mexpo_last_error() : "";
    std::string pairs_text(from_pairs->data, from_pairs->len), json_text(from_json->data, from_json->len);
    mexpo_buffer_free(from_pairs);
    mexpo_buffer_free(from_json);

    if (rc_pairs != rc_json) {
        std::fprintf(stderr, "pairs: %d \"%s\" %s  JSON: %d \"%s\" %s", rc_pairs, pairs_error.c_str(),
                     pairs_text.c_str(), rc_json, json_error.c_str(), json_text.c_str());
        fail("verdicts differ", json);
    }
    if (rc_pairs != 0) {
        if (json_error != json_form(pairs_error.c_str())) {
            std::fprintf(stderr, "pairs: \"%s\"  JSON: \"%s\"\n", pairs_error.c_str(), json_error.c_str());
            fail("messages differ", json);
        }
        if (expected_error == nullptr || pairs_error != expected_error) {
            std::fprintf(stderr, "got \"%s\", expected \"%s\"\n", pairs_error.c_str(),
                         expected_error != nullptr ? expected_error : "success");
            fail("message differs from the model", json);
        }
        if (!pairs_text.empty() || !json_text.empty()) fail("a refused call left text", json);
        return 0;
    }
    if (pairs_text != json_text) {
        std::fprintf(stderr, "pairs: %sJSON:  %s", pairs_text.c_str(), json_text.c_str());
        fail("lines differ", json);
    }
    if (expected_error != nullptr) fail("accepted what the model refuses", json);
    std::string expected = fuzzmodel::sample_line("m", labels, value, timestamp);
    if (pairs_text != expected) {
        std::fprintf(stderr, "wrote:    %sexpected: %s", pairs_text.c_str(), expected.c_str());
        fail("line differs from the model", json);
    }
    return 0;
}
