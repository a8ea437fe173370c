// The timestamp check of the textfile writer and the push library, over
// lines the library writes from arbitrary label values and numbers: it must
// find a timestamp exactly where one was written, in each line alone and
// in the whole text, and read no byte past the text on any prefix of it or
// on the raw input itself.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "delivery/text_checks.h"
#include "mexpo.h"

namespace {

// The check on a heap copy of exactly these bytes, so ASan sees overreads.
bool check(const std::string &text) {
    std::vector<char> copy(text.begin(), text.end());
    return mexpo::text_has_timestamp(copy.data(), copy.size());
}

[[noreturn]] void fail(const char *what, const std::string &text) {
    std::fprintf(stderr, "%s:\n%s\n", what, text.c_str());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    check(std::string(reinterpret_cast<const char *>(data), size));
    FuzzedDataProvider in(data, size);
    mexpo_buffer_t *all = mexpo_buffer_create(0);
    mexpo_buffer_t *one = mexpo_buffer_create(0);
    bool any = false;
    static const char *const names[] = {"a", "b", "le", "z"};
    for (int line = 0; line < 4 && in.remaining_bytes() > 0; ++line) {
        std::vector<std::string> values(in.ConsumeIntegralInRange<size_t>(0, 4));
        for (auto &v : values) v = in.ConsumeRandomLengthString(24);
        std::vector<mexpo_label_t> labels;
        for (size_t i = 0; i < values.size(); ++i) labels.push_back({names[i], values[i].c_str()});
        const double value = in.ConsumeFloatingPoint<double>();
        const int64_t ts = in.ConsumeBool() ? in.ConsumeIntegral<int64_t>() : 0;
        mexpo_buffer_reset(one);
        if (mexpo_emit_sample_labels(one, "m", labels.data(), labels.size(), value, ts) != 0) continue;
        const std::string text(mexpo_buffer_data(one), mexpo_buffer_len(one));
        if (check(text) != (ts > 0)) fail(ts > 0 ? "timestamp missed" : "timestamp seen where none is", text);
        if (in.ConsumeBool() && mexpo_emit_help(all, "m", values.empty() ? "" : values[0].c_str()) != 0)
            continue;
        mexpo_emit_sample_labels(all, "m", labels.data(), labels.size(), value, ts);
        any = any || ts > 0;
    }
    const std::string text(mexpo_buffer_data(all), mexpo_buffer_len(all));
    if (check(text) != any) fail("whole text judged wrongly", text);
    for (size_t cut = 0; cut < text.size(); cut += 7) check(text.substr(0, cut));
    mexpo_buffer_free(all);
    mexpo_buffer_free(one);
    return 0;
}
