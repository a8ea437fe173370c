// The whole C interface driven by the input: buffers of any capacity, every
// emit function with arbitrary names, help texts, types, values, timestamps
// and label texts, resets, the escaper, and buffer growth that fails at
// chosen allocations. After each call the promises must hold: 0 or -1, a
// fresh message exactly on failure, whole lines only, the buffer intact.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "error.h"
#include "exposition_line.h"
#include "heap.h"
#include "mexpo.h"

namespace {

long g_fail_at = 0;  // fail this C-heap allocation of the current call (0: none)
long g_seen = 0;
bool gate(std::size_t) { return ++g_seen != g_fail_at; }

const char *const kMessages[] = {
    mexpo::msg::kAllocBufferStruct, mexpo::msg::kAllocBufferData,  mexpo::msg::kExpandBuffer,
    mexpo::msg::kEscapeDestTooSmall, mexpo::msg::kEscapedValueTooLong, mexpo::msg::kNullBuffer,
    mexpo::msg::kInvalidNameHelp,   mexpo::msg::kInvalidNameType,    mexpo::msg::kInvalidName,
    mexpo::msg::kParseLabels,       mexpo::msg::kLabelsNotObject,    mexpo::msg::kInvalidLabelName,
    mexpo::msg::kDuplicateLabelName, mexpo::msg::kOomLabelPairs,     mexpo::msg::kOomLabelValue,
    mexpo::msg::kNullBufferOrName};

[[noreturn]] void fail(const char *what) {
    std::fprintf(stderr, "broken promise: %s (last error \"%s\")\n", what, mexpo_last_error());
    std::abort();
}

void check_result(int rc) {
    if (rc == 0) {
        if (mexpo_last_error()[0] != '\0') fail("success stored a message");
        return;
    }
    if (rc != -1) fail("result other than 0 and -1");
    for (const char *m : kMessages) {
        if (std::strcmp(m, mexpo_last_error()) == 0) return;
    }
    fail("failure without one of the library's messages");
}

void check_buffer(const mexpo_buffer_t *b) {
    if (b->data == nullptr || b->len >= b->cap || b->cap < 64 || b->data[b->len] != '\0') fail("buffer invariants");
}

size_t count_lines(const std::string &s) { return static_cast<size_t>(std::count(s.begin(), s.end(), '\n')); }

// A name that is valid most of the time, so the later stages are reached.
std::string pick_name(FuzzedDataProvider &in) {
    if (in.ConsumeBool()) return in.ConsumeRandomLengthString(24).c_str();  // a C text ends at NUL
    static const char *const names[] = {"m", "node_load1", "job:rate5m", "_", "a_total", ":x"};
    return names[in.ConsumeIntegralInRange<size_t>(0, 5)];
}

double pick_value(FuzzedDataProvider &in) {
    switch (in.ConsumeIntegralInRange(0, 3)) {
        case 0: return in.ConsumeFloatingPoint<double>();
        case 1: return static_cast<double>(in.ConsumeIntegral<std::int32_t>());
        case 2: {
            std::uint64_t bits = in.ConsumeIntegral<std::uint64_t>();
            double v;
            std::memcpy(&v, &bits, sizeof v);
            return v;
        }
        default: return in.ConsumeProbability<double>();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    mexpo_buffer_t *buf = mexpo_buffer_create(in.ConsumeIntegralInRange<size_t>(0, 200));
    if (buf == nullptr) return 0;
    mexpo::g_allocation_gate = gate;
    for (int step = 0; step < 64 && in.remaining_bytes() > 0; ++step) {
        const std::string before(buf->data, buf->len);
        const size_t cap_before = buf->cap;
        int op = in.ConsumeIntegralInRange(0, 7);
        std::string name = pick_name(in);
        const char *name_arg = in.ConsumeIntegralInRange(0, 15) == 0 ? nullptr : name.c_str();
        g_seen = 0;
        int failure = in.ConsumeIntegralInRange(0, 6);  // 1st, 2nd or 3rd C-heap allocation, or none
        g_fail_at = failure <= 3 ? 0 : failure - 3;
        mexpo::set_error("");
        int rc = 0;
        size_t min_lines = 1, max_lines = 1;  // whole lines a successful call adds
        switch (op) {
            case 0: {
                std::string help = in.ConsumeRandomLengthString(80);
                rc = mexpo_emit_help(buf, name_arg, in.ConsumeBool() ? help.c_str() : nullptr);
                break;
            }
            case 1:
                rc = mexpo_emit_type(buf, name_arg, static_cast<mexpo_metric_type_t>(in.ConsumeIntegral<int>()));
                break;
            case 2:
            case 3: {
                std::string labels = in.ConsumeRandomLengthString(120);
                rc = mexpo_emit_sample(buf, name_arg, in.ConsumeBool() ? labels.c_str() : nullptr, pick_value(in),
                                       in.ConsumeIntegral<std::int64_t>());
                break;
            }
            case 4:
            case 5: {
                std::string help = in.ConsumeRandomLengthString(40);
                std::string labels = in.ConsumeRandomLengthString(120);
                auto emit = op == 4 ? mexpo_emit_gauge : mexpo_emit_counter;
                rc = emit(buf, name_arg, help.c_str(), labels.c_str(), pick_value(in));
                min_lines = help.c_str()[0] != '\0' ? 3 : 2;
                max_lines = min_lines;
                break;
            }
            case 6: {
                std::string src = in.ConsumeRandomLengthString(60);
                src = src.c_str();
                size_t escaped = src.size();
                for (char c : src) escaped += c == '\\' || c == '"' || c == '\n';
                size_t dest_size = in.ConsumeIntegralInRange<size_t>(0, 130);
                char dest[131];
                std::memset(dest, '#', sizeof dest);
                int got = mexpo_escape_label_value(src.c_str(), in.ConsumeBool() ? dest : nullptr, dest_size);
                g_fail_at = 0;
                if (got >= 0 && static_cast<size_t>(got) != escaped) fail("escaped length");
                if (got == -1 && !(dest_size != 0 && dest_size < escaped + 1)) fail("escaper refused");
                if (got == -1 && dest[0] != '#') fail("escaper wrote on failure");
                check_result(got < 0 ? -1 : 0);
                continue;
            }
            default:
                mexpo_buffer_reset(buf);
                if (buf->len != 0 || buf->cap != cap_before || buf->data[0] != '\0') fail("reset");
                continue;
        }
        g_fail_at = 0;
        check_result(rc);
        check_buffer(buf);
        if (buf->cap < cap_before) fail("capacity shrank");
        std::string after(buf->data, buf->len);
        if (after.compare(0, before.size(), before) != 0) fail("earlier text changed");
        std::string added = after.substr(before.size());
        if (rc == 0) {
            size_t lines = count_lines(added);
            if (lines < min_lines || lines > max_lines || added.back() != '\n') fail("not whole lines");
            if (op == 2 || op == 3) {
                fuzzcheck::SampleLine line;
                if (!fuzzcheck::read_sample_line(added, &line) || line.name != name) {
                    std::fprintf(stderr, "line: %s", added.c_str());
                    fail("malformed sample line");
                }
                for (size_t i = 1; i < line.labels.size(); ++i) {
                    if (!(line.labels[i - 1].first < line.labels[i].first)) fail("labels not sorted and unique");
                }
            }
        } else if (op <= 3) {
            if (!added.empty()) fail("a failed call left text");
        } else if (!added.empty() && (added.back() != '\n' || count_lines(added) >= min_lines)) {
            fail("a failed gauge/counter left a half line");
        }
    }
    mexpo::g_allocation_gate = nullptr;
    mexpo_buffer_free(buf);
    return 0;
}
