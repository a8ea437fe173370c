// The whole C interface driven by the input: buffers of any capacity, every
// emit function with arbitrary names, help texts, types, values, timestamps,
// label texts and label pairs, histograms and summaries, prepared series,
// resets, the escaper, and buffer growth that fails at chosen allocations. After each call the
// promises must hold: 0 or -1, a fresh message exactly on failure, whole
// lines only, the buffer intact. The pair, histogram and summary calls are
// checked against a model of their verdict and of the exact text they write
// (series_model.h), and so are prepared series, made and written; for JSON
// labels the model takes the labels' verdict from mexpo_emit_sample, which
// fuzz_labels checks on its own.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cmath>
#include <string>
#include <vector>

#include "core/error.h"
#include "exposition_line.h"
#include "core/heap.h"
#include "mexpo.h"
#include "om_dump.h"
#include "series_model.h"

namespace {

long g_fail_at = 0;  // fail this C-heap allocation of the current call (0: none)
long g_seen = 0;
bool gate(std::size_t) { return ++g_seen != g_fail_at; }

const char *const kMessages[] = {
    mexpo::msg::kAllocBufferStruct.text, mexpo::msg::kAllocBufferData.text,  mexpo::msg::kExpandBuffer.text,
    mexpo::msg::kEscapeDestTooSmall.text, mexpo::msg::kEscapedValueTooLong.text, mexpo::msg::kNullBuffer.text,
    mexpo::msg::kInvalidNameHelp.text,   mexpo::msg::kInvalidNameType.text,    mexpo::msg::kInvalidName.text,
    mexpo::msg::kParseLabels.text,       mexpo::msg::kLabelsNotObject.text,    mexpo::msg::kInvalidLabelName.text,
    mexpo::msg::kDuplicateLabelName.text, mexpo::msg::kOomLabelPairs.text,     mexpo::msg::kOomLabelValue.text,
    mexpo::msg::kNullBufferOrName.text,  mexpo::msg::kNullLabelArray.text,    mexpo::msg::kInvalidPairName.text,
    mexpo::msg::kDuplicatePairName.text, mexpo::msg::kReservedLe.text,        mexpo::msg::kReservedQuantile.text,
    mexpo::msg::kNullHistogram.text,     mexpo::msg::kNullSummary.text,       mexpo::msg::kInvalidBounds.text,
    mexpo::msg::kCountsDecrease.text,    mexpo::msg::kInvalidQuantiles.text,  mexpo::msg::kLabelValueNotUtf8.text,
    mexpo::msg::kOomSeries.text,         mexpo::msg::kNullSeries.text};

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


// ---- Label pairs, histograms and summaries ------------------------------------

using fuzzmodel::Labels;
namespace msg = mexpo::msg;

bool is_metric_name(const char *name) {
    if (name == nullptr || name[0] == '\0') return false;
    for (size_t i = 0; name[i] != '\0'; ++i) {
        if (!fuzzcheck::is_metric_char(name[i], i == 0)) return false;
    }
    return true;
}

// Pairs the input chooses: mostly names that reach the later checks (le,
// quantile, duplicates), some bad or NULL names, arbitrary or NULL values,
// more pairs than the set holds without the heap, now and then no array.
struct PairInput {
    std::vector<std::string> names, values;  // the texts the array points at
    std::vector<mexpo_label_t> array;
    const mexpo_label_t *labels = nullptr;
    size_t count = 0;
};

void pick_pairs(FuzzedDataProvider &in, PairInput *p) {
    static const char *const kNames[] = {"a",  "job", "instance", "le", "quantile", "__name__",
                                         "b_2", "_",  "Z9",       "1x", "a-b",      ""};
    p->count = in.ConsumeIntegralInRange<size_t>(0, 24);
    p->names.resize(p->count);
    p->values.resize(p->count);
    p->array.resize(p->count);
    for (size_t i = 0; i < p->count; ++i) {
        int kind = in.ConsumeIntegralInRange(0, 15);
        const char *name = nullptr;
        if (kind == 1) {
            p->names[i] = in.ConsumeRandomLengthString(16).c_str();
            name = p->names[i].c_str();
        } else if (kind > 1) {
            name = kNames[in.ConsumeIntegralInRange<size_t>(0, 11)];
        }
        const char *value = nullptr;
        if (in.ConsumeIntegralInRange(0, 7) != 0) {
            p->values[i] = in.ConsumeRandomLengthString(40).c_str();
            value = p->values[i].c_str();
        }
        p->array[i] = {name, value};
    }
    p->labels = in.ConsumeIntegralInRange(0, 15) == 0 ? nullptr : p->array.data();
}

bool is_valid_utf8(const std::string &text) {
    for (size_t i = 0; i < text.size();) {
        size_t n = fuzzmodel::utf8_sequence(text, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

// The pairs' own fault, in the order the library checks, or null.
const char *pairs_fault(const PairInput &p) {
    if (p.count == 0) return nullptr;
    if (p.labels == nullptr) return msg::kNullLabelArray.text;
    std::vector<std::string> names;
    for (size_t i = 0; i < p.count; ++i) {
        const char *name = p.labels[i].name;
        if (name == nullptr || !fuzzcheck::is_label_name(name)) return msg::kInvalidPairName.text;
        if (!is_valid_utf8(p.labels[i].value != nullptr ? p.labels[i].value : "")) return msg::kLabelValueNotUtf8.text;
        names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    if (std::adjacent_find(names.begin(), names.end()) != names.end()) return msg::kDuplicatePairName.text;
    return nullptr;
}

// The pairs as written, sorted; only for pairs without fault.
Labels pair_labels(const PairInput &p) {
    Labels labels;
    for (size_t i = 0; i < p.count; ++i) {
        labels.emplace_back(p.labels[i].name, p.labels[i].value != nullptr ? p.labels[i].value : "");
    }
    return fuzzmodel::sorted(std::move(labels));
}

// The same pairs as a JSON object, written plainly (no valid UTF-8 made).
std::string pairs_as_json(const PairInput &p) {
    std::string json = "{";
    for (size_t i = 0; i < p.count; ++i) {
        if (i != 0) json += ",";
        json += fuzzmodel::json_string(p.array[i].name != nullptr ? p.array[i].name : "", 0) + ":";
        json += p.array[i].value != nullptr ? fuzzmodel::json_string(p.array[i].value, 0) : "null";
    }
    return json + "}";
}

bool has_label(const Labels &labels, const char *name) {
    for (const auto &label : labels) {
        if (label.first == name) return true;
    }
    return false;
}

// The JSON path's verdict on a label text: mexpo_emit_sample on a scratch
// buffer, no allocation failing. Returns null with the labels as written, or
// the message.
const char *json_labels_verdict(mexpo_buffer_t *scratch, const char *labels_json, Labels *labels) {
    long fail_at = g_fail_at;
    g_fail_at = 0;
    mexpo_buffer_reset(scratch);
    int rc = mexpo_emit_sample(scratch, "m", labels_json, 0, 0);
    g_fail_at = fail_at;
    g_seen = 0;
    if (rc != 0) {
        for (const char *m : kMessages) {
            if (std::strcmp(m, mexpo_last_error()) == 0) {
                mexpo::set_error("");
                return m;
            }
        }
        fail("scratch sample without one of the library's messages");
    }
    fuzzcheck::SampleLine line;
    if (!fuzzcheck::read_sample_line(std::string(scratch->data, scratch->len), &line)) {
        std::fprintf(stderr, "line: %s", scratch->data);
        fail("malformed scratch sample line");
    }
    *labels = line.labels;
    return nullptr;
}

double pick_odd(FuzzedDataProvider &in) {
    static const double kOdd[] = {NAN, INFINITY, -INFINITY, 0.0, -0.0, 1e308, -1e-300, 1.0, 1.0 + 1e-9, -1e-9};
    return kOdd[in.ConsumeIntegralInRange<size_t>(0, 9)];
}

// Mostly well-formed series, with one place spoiled now and then, and
// NULL arrays or data now and then.
struct HistogramInput {
    std::vector<double> bounds;
    std::vector<std::uint64_t> counts;
    mexpo_histogram_t data{};
    const mexpo_histogram_t *arg = nullptr;
};

void pick_histogram(FuzzedDataProvider &in, HistogramInput *h) {
    size_t n = in.ConsumeIntegralInRange<size_t>(0, 14);
    double bound = in.ConsumeBool() ? in.ConsumeFloatingPointInRange<double>(-1e3, 1e3) : pick_value(in);
    std::uint64_t total = in.ConsumeBool() ? 0 : in.ConsumeIntegral<std::uint64_t>();
    for (size_t i = 0; i < n; ++i) {
        h->bounds.push_back(bound);
        h->counts.push_back(total);
        bound += in.ConsumeFloatingPointInRange<double>(0, 100);  // a step of 0 repeats a bound
        total += in.ConsumeIntegralInRange<std::uint64_t>(0, 1000);
    }
    if (n > 0 && in.ConsumeIntegralInRange(0, 3) == 0) {
        size_t at = in.ConsumeIntegralInRange<size_t>(0, n - 1);
        switch (in.ConsumeIntegralInRange(0, 2)) {
            case 0: h->bounds[at] = pick_odd(in); break;
            case 1: h->counts[at] = in.ConsumeIntegral<std::uint64_t>(); break;
            default: h->bounds[at] = at > 0 ? h->bounds[at - 1] : -h->bounds[at]; break;
        }
    }
    std::uint64_t count = in.ConsumeIntegralInRange(0, 3) != 0 ? total : in.ConsumeIntegral<std::uint64_t>();
    h->data = {in.ConsumeIntegralInRange(0, 15) == 0 ? nullptr : h->bounds.data(),
               in.ConsumeIntegralInRange(0, 15) == 0 ? nullptr : h->counts.data(), n, count,
               pick_value(in)};
    h->arg = in.ConsumeIntegralInRange(0, 31) == 0 ? nullptr : &h->data;
}

const char *histogram_fault(const mexpo_histogram_t *h) {
    if (h == nullptr || (h->bucket_count > 0 && (h->upper_bounds == nullptr || h->cumulative_counts == nullptr)))
        return msg::kNullHistogram.text;
    for (size_t i = 0; i < h->bucket_count; ++i) {
        double b = h->upper_bounds[i];
        if (std::isnan(b) || std::isinf(b) || (i > 0 && !(h->upper_bounds[i - 1] < b))) return msg::kInvalidBounds.text;
    }
    for (size_t i = 0; i < h->bucket_count; ++i) {
        std::uint64_t next = i + 1 < h->bucket_count ? h->cumulative_counts[i + 1] : h->count;
        if (next < h->cumulative_counts[i]) return msg::kCountsDecrease.text;
    }
    return nullptr;
}

struct SummaryInput {
    std::vector<double> quantiles, values;
    mexpo_summary_t data{};
    const mexpo_summary_t *arg = nullptr;
};

void pick_summary(FuzzedDataProvider &in, SummaryInput *s) {
    size_t n = in.ConsumeIntegralInRange<size_t>(0, 10);
    double rank = in.ConsumeProbability<double>() * 0.5;
    for (size_t i = 0; i < n; ++i) {
        s->quantiles.push_back(rank);
        s->values.push_back(pick_value(in));
        rank += in.ConsumeFloatingPointInRange<double>(0, 0.2);
    }
    if (n > 0 && in.ConsumeIntegralInRange(0, 3) == 0) {
        s->quantiles[in.ConsumeIntegralInRange<size_t>(0, n - 1)] = pick_odd(in);
    }
    s->data = {in.ConsumeIntegralInRange(0, 15) == 0 ? nullptr : s->quantiles.data(),
               in.ConsumeIntegralInRange(0, 15) == 0 ? nullptr : s->values.data(), n,
               in.ConsumeIntegral<std::uint64_t>(), pick_value(in)};
    s->arg = in.ConsumeIntegralInRange(0, 31) == 0 ? nullptr : &s->data;
}

const char *summary_fault(const mexpo_summary_t *s) {
    if (s == nullptr || (s->quantile_count > 0 && (s->quantiles == nullptr || s->values == nullptr)))
        return msg::kNullSummary.text;
    for (size_t i = 0; i < s->quantile_count; ++i) {
        double q = s->quantiles[i];
        if (std::isnan(q) || q < 0 || q > 1 || (i > 0 && !(s->quantiles[i - 1] < q))) return msg::kInvalidQuantiles.text;
    }
    return nullptr;
}

// What a modelled call must do: refuse with `fault`, or (fault null) write
// `expected` exactly. An allocation made to fail may instead refuse it with
// a message for that: out of memory for the pairs (more of them than the set
// holds inline) at any stage after the name, or for the buffer when the
// call would have succeeded or has lines to write before its labels are
// checked (a gauge's or counter's HELP and TYPE). A failing gauge or counter
// may leave whole lines of `head`.
struct Model {
    bool active = false;
    const char *fault = nullptr;
    std::string expected;
    std::string head;
    bool pairs_may_run_out = false;
    bool buffer_may_run_out = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    mexpo_buffer_t *buf = mexpo_buffer_create(in.ConsumeIntegralInRange<size_t>(0, 200));
    if (buf == nullptr) return 0;
    mexpo_buffer_t *scratch = mexpo_buffer_create(0);
    if (scratch == nullptr) {
        mexpo_buffer_free(buf);
        return 0;
    }
    mexpo::g_allocation_gate = gate;
    for (int step = 0; step < 64 && in.remaining_bytes() > 0; ++step) {
        const std::string before(buf->data, buf->len);
        const size_t cap_before = buf->cap;
        int op = in.ConsumeIntegralInRange(0, 16);
        std::string name = pick_name(in);
        const char *name_arg = in.ConsumeIntegralInRange(0, 15) == 0 ? nullptr : name.c_str();
        g_seen = 0;
        int failure = in.ConsumeIntegralInRange(0, 6);  // 1st, 2nd or 3rd C-heap allocation, or none
        g_fail_at = failure <= 3 ? 0 : failure - 3;
        const bool allocation_fails = g_fail_at != 0;
        mexpo::set_error("");
        int rc = 0;
        size_t min_lines = 1, max_lines = 1;  // whole lines a successful call adds
        Model model;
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
            case 8: {  // one sample from pairs
                mexpo_buffer_t *buf_arg = in.ConsumeIntegralInRange(0, 31) == 0 ? nullptr : buf;
                PairInput pairs;
                pick_pairs(in, &pairs);
                double value = pick_value(in);
                std::int64_t timestamp = in.ConsumeIntegral<std::int64_t>();
                rc = mexpo_emit_sample_labels(buf_arg, name_arg, pairs.labels, pairs.count, value, timestamp);
                model.active = true;
                if (buf_arg == nullptr) {
                    model.fault = msg::kNullBuffer.text;
                } else if (!is_metric_name(name_arg)) {
                    model.fault = msg::kInvalidName.text;
                } else {
                    model.pairs_may_run_out = pairs.labels != nullptr && pairs.count > 16;
                    model.fault = pairs_fault(pairs);
                    if (model.fault == nullptr) model.expected = fuzzmodel::sample_line(name, pair_labels(pairs), value, timestamp);
                }
                break;
            }
            case 9:
            case 10: {  // a whole gauge or counter from pairs
                mexpo_buffer_t *buf_arg = in.ConsumeIntegralInRange(0, 31) == 0 ? nullptr : buf;
                std::string help = in.ConsumeRandomLengthString(40).c_str();
                const char *help_arg = in.ConsumeIntegralInRange(0, 7) == 0 ? nullptr : help.c_str();
                PairInput pairs;
                pick_pairs(in, &pairs);
                double value = pick_value(in);
                auto emit = op == 9 ? mexpo_emit_gauge_labels : mexpo_emit_counter_labels;
                rc = emit(buf_arg, name_arg, help_arg, pairs.labels, pairs.count, value);
                model.active = true;
                bool with_help = help_arg != nullptr && help_arg[0] != '\0';
                if (buf_arg == nullptr || name_arg == nullptr) {
                    model.fault = msg::kNullBufferOrName.text;
                } else if (!is_metric_name(name_arg)) {
                    model.fault = with_help ? msg::kInvalidNameHelp.text : msg::kInvalidNameType.text;
                } else {
                    model.head = (with_help ? fuzzmodel::help_line(name, help) : "") + "# TYPE " + name +
                                 (op == 9 ? " gauge\n" : " counter\n");
                    model.buffer_may_run_out = true;
                    model.pairs_may_run_out = pairs.labels != nullptr && pairs.count > 16;
                    model.fault = pairs_fault(pairs);
                    if (model.fault == nullptr) model.expected = model.head + fuzzmodel::sample_line(name, pair_labels(pairs), value, 0);
                }
                break;
            }
            case 11:
            case 12:
            case 13:
            case 14: {  // a histogram or summary series, labels as JSON (odd) or pairs (even)
                mexpo_buffer_t *buf_arg = in.ConsumeIntegralInRange(0, 31) == 0 ? nullptr : buf;
                const bool histogram = op <= 12, from_pairs = op % 2 == 0;
                PairInput pairs;
                pick_pairs(in, &pairs);
                std::string json = in.ConsumeBool() ? pairs_as_json(pairs) : in.ConsumeRandomLengthString(120);
                const char *json_arg = in.ConsumeIntegralInRange(0, 7) == 0 ? nullptr : json.c_str();
                HistogramInput h;
                SummaryInput s;
                if (histogram) pick_histogram(in, &h);
                else pick_summary(in, &s);
                model.active = true;
                Labels labels;
                const char *labels_fault = from_pairs ? pairs_fault(pairs) : json_labels_verdict(scratch, json_arg, &labels);
                if (from_pairs && labels_fault == nullptr) labels = pair_labels(pairs);
                if (histogram) {
                    rc = from_pairs ? mexpo_emit_histogram_labels(buf_arg, name_arg, pairs.labels, pairs.count, h.arg)
                                    : mexpo_emit_histogram(buf_arg, name_arg, json_arg, h.arg);
                } else {
                    rc = from_pairs ? mexpo_emit_summary_labels(buf_arg, name_arg, pairs.labels, pairs.count, s.arg)
                                    : mexpo_emit_summary(buf_arg, name_arg, json_arg, s.arg);
                }
                if (buf_arg == nullptr) {
                    model.fault = msg::kNullBuffer.text;
                } else if (!is_metric_name(name_arg)) {
                    model.fault = msg::kInvalidName.text;
                } else {
                    // JSON labels may fill the set past its inline room before any
                    // check: a refused text too can run out there.
                    model.pairs_may_run_out = from_pairs ? pairs.labels != nullptr && pairs.count > 16 : true;
                    if (labels_fault != nullptr) model.fault = labels_fault;
                    else if (histogram && has_label(labels, "le")) model.fault = msg::kReservedLe.text;
                    else if (!histogram && has_label(labels, "quantile")) model.fault = msg::kReservedQuantile.text;
                    else model.fault = histogram ? histogram_fault(h.arg) : summary_fault(s.arg);
                    if (model.fault == nullptr) {
                        model.expected = histogram ? fuzzmodel::histogram_series(name, labels, *h.arg)
                                                   : fuzzmodel::summary_series(name, labels, *s.arg);
                    }
                }
                break;
            }
            case 7:
            case 16: {  // a prepared series, labels as pairs (7) or JSON (16), made, written once, freed
                mexpo_buffer_t *buf_arg = in.ConsumeIntegralInRange(0, 31) == 0 ? nullptr : buf;
                const bool from_json = op == 16;
                PairInput pairs;
                pick_pairs(in, &pairs);
                std::string json = in.ConsumeBool() ? pairs_as_json(pairs) : in.ConsumeRandomLengthString(120);
                const char *json_arg = in.ConsumeIntegralInRange(0, 7) == 0 ? nullptr : json.c_str();
                const double value = pick_value(in);
                const std::int64_t timestamp = in.ConsumeIntegral<std::int64_t>();
                const bool write_null = in.ConsumeIntegralInRange(0, 15) == 0;
                // The verdict the series must get: that of the sample functions.
                Labels labels;
                const char *create_fault = msg::kInvalidName.text;
                if (is_metric_name(name_arg)) {
                    create_fault = from_json ? json_labels_verdict(scratch, json_arg, &labels) : pairs_fault(pairs);
                    if (!from_json && create_fault == nullptr) labels = pair_labels(pairs);
                }
                mexpo_series_t *series = from_json ? mexpo_series_create_json(name_arg, json_arg)
                                                   : mexpo_series_create(name_arg, pairs.labels, pairs.count);
                if (series != nullptr) {
                    if (mexpo_last_error()[0] != '\0') fail("a made series stored a message");
                    if (create_fault != nullptr) fail(create_fault);  // made what must be refused
                    if (mexpo_series_text(series) != name + fuzzmodel::block(labels)) {
                        std::fprintf(stderr, "text: %s\n", mexpo_series_text(series));
                        fail("series text differs from the model");
                    }
                } else {
                    const char *error = mexpo_last_error();
                    bool as_modelled = create_fault != nullptr && std::strcmp(error, create_fault) == 0;
                    bool ran_out = allocation_fails && std::strcmp(error, msg::kOomSeries.text) == 0;
                    if (!as_modelled && !ran_out) {
                        std::fprintf(stderr, "series: \"%s\", expected \"%s\"\n", error,
                                     create_fault != nullptr ? create_fault : "made");
                        fail("series refused other than the model says");
                    }
                    mexpo::set_error("");
                }
                rc = mexpo_emit_series(buf_arg, write_null ? nullptr : series, value, timestamp);
                mexpo_series_free(series);
                model.active = true;
                if (buf_arg == nullptr) {
                    model.fault = msg::kNullBuffer.text;
                } else if (series == nullptr || write_null) {
                    model.fault = msg::kNullSeries.text;
                } else {
                    model.expected = fuzzmodel::sample_line(name, labels, value, timestamp);
                }
                break;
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
        if (model.active) {
            const char *error = mexpo_last_error();
            if (rc == 0) {
                if (model.fault != nullptr) fail(model.fault);  // accepted what must be refused
                if (added != model.expected) {
                    std::fprintf(stderr, "wrote:\n%s\nexpected:\n%s", added.c_str(), model.expected.c_str());
                    fail("text differs from the model");
                }
                continue;
            }
            bool as_modelled = model.fault != nullptr && std::strcmp(error, model.fault) == 0;
            bool ran_out = allocation_fails &&
                           ((model.pairs_may_run_out && std::strcmp(error, msg::kOomLabelPairs.text) == 0) ||
                            ((model.fault == nullptr || model.buffer_may_run_out) &&
                             std::strcmp(error, msg::kExpandBuffer.text) == 0));
            if (!as_modelled && !ran_out) {
                std::fprintf(stderr, "expected \"%s\"\n", model.fault != nullptr ? model.fault : "success");
                fail("message differs from the model");
            }
            // Only a gauge or counter may keep some of its HELP and TYPE lines.
            if (!added.empty() && (model.head.compare(0, added.size(), added) != 0 || added.back() != '\n'))
                fail("a failed call left text other than whole HELP/TYPE lines");
            continue;
        }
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
    fuzzdump::dump_openmetrics(buf);  // with MEXPO_FUZZ_DUMP set: the text, for the strict parser
    mexpo_buffer_free(scratch);
    mexpo_buffer_free(buf);
    return 0;
}
