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
//
// The buffer is a line buffer or an exposition buffer (text or OpenMetrics,
// exact values or not), and the calls include UNIT lines, the end of an
// exposition and the exemplar calls. Every failure must store the
// process-wide message in the buffer's own slot, and a success must leave
// that slot as it was. A text exposition buffer is held to the line models
// and, on top of them, to the family model of the unit tests
// (tests/family_model.h); an OpenMetrics buffer to the models' refusals,
// the documented messages and whole lines (see "Exposition buffers").
// A protobuf buffer is held to a text buffer given the same calls: the same
// result and message for each, as many family messages as text families,
// whole varint-delimited messages, nothing changed by a refusal (see
// "Protobuf buffers"). Native histograms are written to every kind of
// buffer, their refusals held to the documented ones and, outside protobuf,
// their text to the classic histogram the header describes; the bucket
// index function is checked on any double against frexp and the library's
// bucket edges.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cmath>
#include <cfloat>
#include <initializer_list>
#include <string>
#include <vector>

#include "core/error.h"
#include "exposition_line.h"
#include "core/heap.h"
#include "family_model.h"
#include "mexpo.h"
#include "native/buckets.h"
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
    mexpo::msg::kCountsDecrease.text,    mexpo::msg::kInvalidQuantiles.text,
    // Exposition buffers, OpenMetrics and the checks of every buffer.
    mexpo::msg::kInvalidFormat.text, mexpo::msg::kFamilyAlreadyWritten.text, mexpo::msg::kMetadataOutOfPlace.text,
    mexpo::msg::kSeriesAlreadyWritten.text, mexpo::msg::kSampleNotAllowed.text, mexpo::msg::kBufferFinished.text,
    mexpo::msg::kInvalidUnit.text, mexpo::msg::kInvalidCounterValue.text, mexpo::msg::kInvalidSummaryValue.text,
    mexpo::msg::kInvalidHistogramSum.text, mexpo::msg::kInvalidExemplar.text, mexpo::msg::kHelpNotUtf8.text,
    mexpo::msg::kLabelValueNotUtf8.text, mexpo::msg::kOomSeries.text, mexpo::msg::kNullSeries.text,
    mexpo::msg::kInvalidNativeHistogram.text};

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
    // With the suffixes of histogram, summary and counter families, so
    // that the families of an exposition buffer collide.
    static const char *const names[] = {"m", "node_load1", "job:rate5m", "_", "a_total", ":x",
                                        "m_bucket", "m_sum", "m_count", "m_total", "a", "a_created"};
    return names[in.ConsumeIntegralInRange<size_t>(0, 11)];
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

bool valid_utf8(const std::string &text) {
    for (size_t i = 0; i < text.size();) {
        size_t n = fuzzmodel::utf8_sequence(text, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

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
            // Mostly valid UTF-8 (the bytes of the input, those that start
            // no sequence made two-byte ones), sometimes the bytes as they
            // come, which the pair readers must refuse when ill-formed.
            std::string bytes = in.ConsumeRandomLengthString(40).c_str();
            p->values[i] = in.ConsumeIntegralInRange(0, 7) == 0 ? bytes : fuzzmodel::as_valid_utf8(bytes.c_str());
            value = p->values[i].c_str();
        }
        p->array[i] = {name, value};
    }
    p->labels = in.ConsumeIntegralInRange(0, 15) == 0 ? nullptr : p->array.data();
}

// The pairs' own fault, in the order the library checks, or null.
const char *pairs_fault(const PairInput &p) {
    if (p.count == 0) return nullptr;
    if (p.labels == nullptr) return msg::kNullLabelArray.text;
    std::vector<std::string> names;
    for (size_t i = 0; i < p.count; ++i) {
        const char *name = p.labels[i].name;
        if (name == nullptr || !fuzzcheck::is_label_name(name)) return msg::kInvalidPairName.text;
        if (!valid_utf8(p.labels[i].value != nullptr ? p.labels[i].value : "")) return msg::kLabelValueNotUtf8.text;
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

// Two neighbouring bounds or ranks written with one text: the text format's
// 14 digits can do that, OpenMetrics' shortest texts cannot.
bool print_alike(double a, double b, bool openmetrics) {
    return !openmetrics && fuzzmodel::real_text(a + 0.0) == fuzzmodel::real_text(b + 0.0);
}

const char *histogram_fault(const mexpo_histogram_t *h, bool openmetrics = false) {
    if (h == nullptr || (h->bucket_count > 0 && (h->upper_bounds == nullptr || h->cumulative_counts == nullptr)))
        return msg::kNullHistogram.text;
    for (size_t i = 0; i < h->bucket_count; ++i) {
        double b = h->upper_bounds[i];
        if (std::isnan(b) || std::isinf(b) ||
            (i > 0 && (!(h->upper_bounds[i - 1] < b) || print_alike(h->upper_bounds[i - 1], b, openmetrics))))
            return msg::kInvalidBounds.text;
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

const char *summary_fault(const mexpo_summary_t *s, bool openmetrics = false) {
    if (s == nullptr || (s->quantile_count > 0 && (s->quantiles == nullptr || s->values == nullptr)))
        return msg::kNullSummary.text;
    for (size_t i = 0; i < s->quantile_count; ++i) {
        double q = s->quantiles[i];
        if (std::isnan(q) || q < 0 || q > 1 ||
            (i > 0 && (!(s->quantiles[i - 1] < q) || print_alike(s->quantiles[i - 1], q, openmetrics))))
            return msg::kInvalidQuantiles.text;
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

// ---- Exposition buffers ----------------------------------------------------------
//
// A text exposition buffer writes what the models above describe once its
// family stage has had its say, and the family model of the unit tests
// says what that is: the stage's refusals, the TYPE line a series call
// writes first, the lone sample of a gauge or counter on its open family.
// An OpenMetrics buffer is held to the promises every call makes: the
// models' refusal when they give one (their checks come first), else a
// refusal of the family stage, of what OpenMetrics forbids or for want of
// memory, or whole lines; the earlier text stays but for the one rename
// OpenMetrics makes (a counter's or info's metadata losing its suffix).

enum class Target { kLine, kText, kOpenMetrics, kProtobuf };

// The buffer under test, of the kind the input picks: a line buffer, or an
// exposition buffer in the text format, OpenMetrics or protobuf, exact
// values or not. A protobuf pick is run twice over the same input (see
// "Protobuf buffers"): first on a text exposition buffer, held to the
// models, then (protobuf_run) on the protobuf buffer. *failures: whether
// allocations are made to fail; a protobuf pick chooses, since a failure
// that hits one format's allocations and not the other's ends the
// comparison.
mexpo_buffer_t *create_target(FuzzedDataProvider &in, bool protobuf_run, Target *target, bool *exact,
                              bool *picked_protobuf, bool *failures) {
    size_t capacity = in.ConsumeIntegralInRange<size_t>(0, 200);
    int kind = in.ConsumeIntegralInRange(0, 9);
    *target = kind <= 2 ? Target::kLine : kind <= 5 ? Target::kText : kind <= 7 ? Target::kOpenMetrics : Target::kProtobuf;
    *exact = kind == 5 || kind == 7 || kind == 9;
    *picked_protobuf = *target == Target::kProtobuf;
    *failures = *picked_protobuf ? in.ConsumeBool() : true;
    if (*picked_protobuf && !protobuf_run) *target = Target::kText;
    if (*target == Target::kLine) return mexpo_buffer_create(capacity);
    mexpo_format_t format = *target == Target::kText          ? MEXPO_FORMAT_TEXT
                            : *target == Target::kOpenMetrics ? MEXPO_FORMAT_OPENMETRICS
                                                              : MEXPO_FORMAT_PROTOBUF;
    mexpo_buffer_t *b = mexpo_buffer_create_format(capacity, format, *exact ? MEXPO_EXACT_VALUES : 0);
    if (b != nullptr && mexpo_buffer_format(b) != format) fail("buffer format");
    return b;
}

// The family side of a call, for the family model.
struct FamilyCall {
    enum Kind { kNone, kHelp, kType, kSample, kMetric, kSeries, kUnit, kFinish } kind = kNone;
    bool reaches = true;  // the call gets past its null checks to the buffer
    std::string name;
    mexpo_metric_type_t type = MEXPO_METRIC_UNTYPED;          // TYPE, gauge or counter
    familymodel::Type series = familymodel::Type::kUntyped;  // series, gauge or counter
    std::vector<std::string> keys;                            // the series it writes
    // Series calls: their own fault found only after the family is known
    // (a histogram's exemplars); the model's others come before it.
    const char *late = nullptr;
    // Gauges and counters: each step's own fault and line.
    bool with_help = false;
    const char *help_fault = nullptr, *type_fault = nullptr, *sample_fault = nullptr;
    std::string help_line, type_line, sample_line;
    bool sample_pairs_may_run_out = false;  // more pairs than the label set holds without the heap
};

familymodel::LabelSet label_set(const Labels &labels) { return familymodel::LabelSet(labels.begin(), labels.end()); }

std::vector<std::string> histogram_keys(const std::string &name, const Labels &labels, const mexpo_histogram_t &h) {
    std::vector<std::string> keys;
    auto with_le = [&](const std::string &le) {
        familymodel::LabelSet set = label_set(labels);
        set.emplace_back("le", le);
        return familymodel::series_key(name + "_bucket", set);
    };
    for (size_t i = 0; i < h.bucket_count; ++i) keys.push_back(with_le(fuzzmodel::real_text(h.upper_bounds[i] + 0.0)));
    keys.push_back(with_le("+Inf"));
    keys.push_back(familymodel::series_key(name + "_sum", label_set(labels)));
    keys.push_back(familymodel::series_key(name + "_count", label_set(labels)));
    return keys;
}

std::vector<std::string> summary_keys(const std::string &name, const Labels &labels, const mexpo_summary_t &s) {
    std::vector<std::string> keys;
    for (size_t i = 0; i < s.quantile_count; ++i) {
        familymodel::LabelSet set = label_set(labels);
        set.emplace_back("quantile", fuzzmodel::real_text(s.quantiles[i] + 0.0));
        keys.push_back(familymodel::series_key(name, set));
    }
    keys.push_back(familymodel::series_key(name + "_sum", label_set(labels)));
    keys.push_back(familymodel::series_key(name + "_count", label_set(labels)));
    return keys;
}

// The text exposition buffer's side of a call whose line model is *model,
// from the family model, which it moves on as the buffer must change. A
// gauge or counter takes at most `steps` of its steps (to replay the lines
// a call that ran out of memory kept).
void expose_text(const FamilyCall &f, familymodel::TextExposition *family, Model *model, size_t steps = 3) {
    if (!f.reaches || f.kind == FamilyCall::kNone) return;
    if (f.kind == FamilyCall::kFinish) {
        model->fault = family->finish();
        return;
    }
    if (family->finished()) {
        model->fault = msg::kBufferFinished.text;
        model->head.clear();
        return;
    }
    switch (f.kind) {
        case FamilyCall::kHelp:
            if (model->fault == nullptr) model->fault = family->help(f.name);
            break;
        case FamilyCall::kType:
            if (model->fault == nullptr) model->fault = family->type(f.name, f.type);
            break;
        case FamilyCall::kSample:
            if (model->fault == nullptr) model->fault = family->sample(f.name, f.keys[0]);
            break;
        case FamilyCall::kSeries: {
            bool writes_type = false;
            if (model->fault == nullptr || model->fault == f.late)
                model->fault = family->series(f.name, f.series, f.keys, f.late, &writes_type);
            if (model->fault == nullptr && writes_type)
                model->expected = "# TYPE " + f.name + " " + familymodel::type_word(f.series) + "\n" + model->expected;
            break;
        }
        case FamilyCall::kMetric: {
            model->head.clear();
            if (family->takes_sample_only(f.name, f.series)) {
                if (steps == 0) return;
                model->fault = f.sample_fault != nullptr ? f.sample_fault : family->sample(f.name, f.keys[0]);
                model->expected = f.sample_line;
                model->pairs_may_run_out = f.sample_pairs_may_run_out;
                model->buffer_may_run_out = true;
                break;
            }
            // HELP (when given), TYPE and the sample, all or nothing: when a
            // step is refused, the buffer and its families are as before.
            const familymodel::TextExposition before = *family;
            std::string kept;
            const char *fault = nullptr;
            size_t taken = 0;
            auto step = [&](const char *own, auto &&verdict, const std::string &line) {
                if (fault != nullptr || taken == steps) return;
                fault = own != nullptr ? own : verdict();
                if (fault == nullptr) {
                    kept += line;
                    ++taken;
                }
            };
            if (f.with_help) step(f.help_fault, [&] { return family->help(f.name); }, f.help_line);
            step(f.type_fault, [&] { return family->type(f.name, f.type); }, f.type_line);
            model->head = kept;
            step(f.sample_fault, [&] { return family->sample(f.name, f.keys[0]); }, f.sample_line);
            model->fault = fault;
            model->expected = kept;
            if (fault != nullptr) {
                *family = before;
                model->head.clear();
            }
            break;
        }
        default: break;
    }
    // The series are compared once the lines are written, so a buffer that
    // cannot grow may say so first.
    if (model->fault != nullptr && std::strcmp(model->fault, msg::kSeriesAlreadyWritten.text) == 0)
        model->buffer_may_run_out = true;
}

// A gauge or counter that failed kept whole lines of its steps: the family
// model takes those steps only.
void replay_kept_steps(const FamilyCall &f, familymodel::TextExposition *family, size_t lines) {
    if (f.kind != FamilyCall::kMetric || lines == 0) return;
    Model replay;
    expose_text(f, family, &replay, lines);
}

bool is_message(const char *error, std::initializer_list<mexpo::Message> messages) {
    for (mexpo::Message m : messages) {
        if (std::strcmp(error, m.text) == 0) return true;
    }
    return false;
}

bool starts_with(const std::string &text, const char *prefix) { return text.compare(0, std::strlen(prefix), prefix) == 0; }

// Whether text is whole lines, each one of those an OpenMetrics buffer
// writes: metadata, the closing # EOF, or a sample.
bool openmetrics_lines(const std::string &text) {
    if (!text.empty() && text.back() != '\n') return false;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        std::string line = text.substr(at, end - at);
        bool ok = starts_with(line, "# HELP ") || starts_with(line, "# TYPE ") || starts_with(line, "# UNIT ") ||
                  line == "# EOF" || (!line.empty() && fuzzcheck::is_metric_char(line[0], true));
        if (!ok) return false;
        at = end + 1;
    }
    return true;
}

// OpenMetrics names a counter's (an info's) family without "_total"
// ("_info"), so a TYPE line renames the HELP and UNIT lines of its family
// written before it, the last lines of the text; a one-call counter keeps
// its TYPE step and the rename only when the whole call is written.
// Whether `after` is `before` so renamed, then more; *added receives the
// more.
bool renamed_metadata(const std::string &before, const std::string &after, std::string *added) {
    size_t same = 0;
    while (same < before.size() && same < after.size() && before[same] == after[same]) ++same;
    size_t start = same == 0 ? 0 : before.rfind('\n', same - 1);
    start = start == std::string::npos || same == 0 ? 0 : start + 1;
    std::string renamed;
    for (size_t at = start; at < before.size();) {
        size_t end = before.find('\n', at);
        std::string line = before.substr(at, end - at);
        if (!starts_with(line, "# HELP ") && !starts_with(line, "# UNIT ")) return false;
        size_t name_end = line.find(' ', 7);
        std::string name = line.substr(7, name_end - 7);
        bool stripped = false;
        for (const char *suffix : {"_total", "_info"}) {
            size_t n = std::strlen(suffix);
            if (!stripped && name.size() > n && name.compare(name.size() - n, n, suffix) == 0) {
                name.resize(name.size() - n);
                stripped = true;
            }
        }
        if (!stripped) return false;
        renamed += line.substr(0, 7) + name + (name_end == std::string::npos ? "" : line.substr(name_end)) + "\n";
        at = end + 1;
    }
    if (after.compare(start, renamed.size(), renamed) != 0) return false;
    *added = after.substr(start + renamed.size());
    return true;
}

// The promises an OpenMetrics buffer's call must keep; `added` is what it
// added (nothing, when it failed).
// family_first: the models' fault is one found after the family (a
// histogram's exemplars, the sample step of a gauge or counter, whose
// HELP and TYPE steps come first); help_skipped: a gauge's or counter's fault is
// its HELP text's, which it does not write on its open family, where only
// its sample's fault (sample_fault) counts.
void check_openmetrics(const Model &model, int rc, const std::string &added, bool allocation_fails,
                       bool family_first, bool help_skipped, const char *sample_fault) {
    const char *error = mexpo_last_error();
    bool ran_out = allocation_fails &&
                   ((model.pairs_may_run_out && std::strcmp(error, msg::kOomLabelPairs.text) == 0) ||
                    std::strcmp(error, msg::kExpandBuffer.text) == 0);
    // Refused for what OpenMetrics forbids; those checks may come before
    // the models' own (a counter's value before its exemplar).
    bool forbidden = is_message(error, {msg::kInvalidCounterValue, msg::kInvalidSummaryValue,
                                        msg::kInvalidHistogramSum, msg::kInvalidUnit, msg::kBufferFinished});
    bool family = is_message(error, {msg::kFamilyAlreadyWritten, msg::kMetadataOutOfPlace,
                                     msg::kSeriesAlreadyWritten, msg::kSampleNotAllowed});
    bool any_ran_out = allocation_fails && is_message(error, {msg::kOomLabelPairs, msg::kExpandBuffer});
    if (model.active && model.fault != nullptr) {
        if (help_skipped && (rc == 0 || family || forbidden || any_ran_out ||
                             (sample_fault != nullptr && std::strcmp(error, sample_fault) == 0))) {
            // written, or refused, as the lone sample of the open family
        } else if (rc != -1) {
            std::fprintf(stderr, "expected \"%s\", wrote:\n%s", model.fault, added.c_str());
            fail("an OpenMetrics buffer accepted what the models refuse");
        } else if (std::strcmp(error, model.fault) != 0 && !forbidden && !ran_out && !(family_first && family)) {
            std::fprintf(stderr, "expected \"%s\"\n", model.fault);
            fail("an OpenMetrics buffer refused with another message than the models");
        }
    } else if (rc == -1 && !forbidden && !ran_out && !family) {
        fail("an OpenMetrics buffer refused a valid call with a message of no family or format rule");
    }
    if (!openmetrics_lines(added)) {
        std::fprintf(stderr, "added:\n%s", added.c_str());
        fail("an OpenMetrics buffer added other than whole lines");
    }
    if (rc == -1 && !added.empty()) fail("a failed call left text in an OpenMetrics buffer");
}

// An exemplar the input chooses: mostly one short label, or any pairs.
struct ExemplarInput {
    PairInput pairs;
    mexpo_exemplar_t data{};
};

void pick_exemplar(FuzzedDataProvider &in, ExemplarInput *e) {
    if (in.ConsumeBool()) {
        e->pairs.count = 1;
        e->pairs.names = {"trace_id"};
        e->pairs.values = {fuzzmodel::as_valid_utf8(in.ConsumeRandomLengthString(20).c_str())};
        e->pairs.array = {{e->pairs.names[0].c_str(), e->pairs.values[0].c_str()}};
        e->pairs.labels = e->pairs.array.data();
    } else {
        pick_pairs(in, &e->pairs);
    }
    e->data = {e->pairs.labels, e->pairs.count, pick_value(in), in.ConsumeIntegral<std::int64_t>()};
}

// Labels as a line's, at most 128 code points of names and values, no '}'
// in a value (the library's rule: OpenMetrics' reference parser ends the
// labels there), a value not above the bucket's bound.
const char *exemplar_fault(const ExemplarInput &e, double bound) {
    if (const char *fault = pairs_fault(e.pairs)) return fault;
    size_t points = 0;
    for (size_t i = 0; i < e.pairs.count; ++i) {
        std::string value = e.pairs.labels[i].value != nullptr ? e.pairs.labels[i].value : "";
        points += std::strlen(e.pairs.labels[i].name);
        for (char c : value) points += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
        if (value.find('}') != std::string::npos) return msg::kInvalidExemplar.text;
    }
    if (points > 128 || e.data.value > bound) return msg::kInvalidExemplar.text;
    return nullptr;
}

// A unit the input chooses for a name; and the model's verdict on the pair.
const char *unit_fault(const std::string &name, const char *unit) {
    if (unit == nullptr || unit[0] == '\0') return msg::kInvalidUnit.text;
    for (const char *c = unit; *c != '\0'; ++c) {
        if (!fuzzcheck::is_metric_char(*c, false)) return msg::kInvalidUnit.text;
    }
    auto ends_with_unit = [&](const std::string &n) {
        size_t u = std::strlen(unit);
        return n.size() > u && n.compare(n.size() - u, u, unit) == 0 && n[n.size() - u - 1] == '_';
    };
    std::string family = name;
    if (family.size() >= 6 && family.compare(family.size() - 6, 6, "_total") == 0) family.resize(family.size() - 6);
    return ends_with_unit(name) || ends_with_unit(family) ? nullptr : msg::kInvalidUnit.text;
}

// The type word a line buffer writes.
// A line buffer writes "untyped" for the codes only exposition buffers
// know (info, stateset, gauge histogram); a text exposition buffer their
// nearest type's word.
std::string type_line(const std::string &name, mexpo_metric_type_t type, bool line_buffer) {
    const unsigned code = static_cast<unsigned>(type);
    if (line_buffer && code >= MEXPO_METRIC_INFO && code <= MEXPO_METRIC_GAUGEHISTOGRAM) type = MEXPO_METRIC_UNTYPED;
    return "# TYPE " + name + " " + familymodel::type_word(familymodel::kept_type(type)) + "\n";
}

// ---- Native histograms ------------------------------------------------------------

bool schema_in_range(std::int32_t schema) { return schema >= -4 && schema <= 8; }

// The lowest and highest index a positive finite double falls in, by the
// public index function (itself checked on random values, see
// check_bucket_index).
std::int32_t index_of(double value, std::int32_t schema) {
    std::int32_t index = 0;
    if (mexpo_native_bucket_index(value, schema, &index) != 0) fail("no index for a positive finite value");
    return index;
}

// Mostly valid histograms, else one fault or more: a schema out of range,
// indexes that do not rise or that no double falls in, counts past count or
// past 2^64, zero thresholds NaN, negative, infinite or on a bucket's edge,
// NULL arrays or data.
struct NativeInput {
    std::vector<std::int32_t> index[2];  // positive, negative
    std::vector<std::uint64_t> count[2];
    mexpo_native_histogram_t data{};
    const mexpo_native_histogram_t *arg = nullptr;
};

std::int32_t pick_schema(FuzzedDataProvider &in) {
    return in.ConsumeIntegralInRange(0, 15) == 0 ? in.ConsumeIntegralInRange(-7, 11) : in.ConsumeIntegralInRange(-4, 8);
}

void pick_native(FuzzedDataProvider &in, NativeInput *h) {
    const std::int32_t schema = pick_schema(in);
    const bool valid = schema_in_range(schema);
    std::uint64_t total = 0;
    for (int side = 0; side < 2; ++side) {
        size_t n = in.ConsumeIntegralInRange<size_t>(0, side == 0 ? 10 : 6);
        std::int64_t at;
        switch (in.ConsumeIntegralInRange(0, 5)) {
            case 0: at = in.ConsumeIntegral<std::int32_t>(); break;
            case 1: at = (valid ? index_of(0x1p-1074, schema) : 0) + in.ConsumeIntegralInRange(-2, 2); break;
            case 2:
                at = (valid ? index_of(DBL_MAX, schema) : 0) - static_cast<std::int64_t>(n) +
                     in.ConsumeIntegralInRange(-1, 2);
                break;
            default: at = in.ConsumeIntegralInRange(-40, 40); break;
        }
        for (size_t i = 0; i < n; ++i) {
            h->index[side].push_back(static_cast<std::int32_t>(std::clamp<std::int64_t>(at, INT32_MIN, INT32_MAX)));
            std::uint64_t c = in.ConsumeIntegralInRange(0, 7) == 0 ? in.ConsumeIntegral<std::uint64_t>()
                                                                   : in.ConsumeIntegralInRange<std::uint64_t>(0, 1000);
            h->count[side].push_back(c);
            total += c;  // wraps now and then, which the library must refuse
            at += in.ConsumeIntegralInRange(0, 15) == 0 ? in.ConsumeIntegralInRange(-3, 0) : in.ConsumeIntegralInRange(1, 6);
        }
    }
    double zero_threshold;
    switch (in.ConsumeIntegralInRange(0, 5)) {
        case 0: zero_threshold = 0; break;
        case 1: zero_threshold = pick_odd(in); break;
        case 2: zero_threshold = pick_value(in); break;
        case 3: {  // on the lowest positive bucket's edge or next to it
            zero_threshold = 1e-3;
            if (valid && !h->index[0].empty()) {
                const std::int64_t below = std::int64_t{h->index[0][0]} - in.ConsumeIntegralInRange(0, 1);
                zero_threshold = mexpo::native_upper_edge(static_cast<std::int32_t>(std::max<std::int64_t>(below, INT32_MIN)), schema);
                int side = in.ConsumeIntegralInRange(-1, 1);
                if (side != 0) zero_threshold = std::nextafter(zero_threshold, side * INFINITY);
            }
            break;
        }
        case 4: zero_threshold = in.ConsumeFloatingPointInRange<double>(0, 1e-3); break;
        default: zero_threshold = std::ldexp(1.0, in.ConsumeIntegralInRange(-140, 10)); break;
    }
    std::uint64_t zero_count = in.ConsumeIntegralInRange(0, 15) == 0 ? in.ConsumeIntegral<std::uint64_t>()
                                                                     : in.ConsumeIntegralInRange<std::uint64_t>(0, 100);
    total += zero_count;
    std::uint64_t count;
    switch (in.ConsumeIntegralInRange(0, 7)) {
        case 0: count = in.ConsumeIntegral<std::uint64_t>(); break;
        case 1: count = total - 1; break;
        default: count = total + in.ConsumeIntegralInRange<std::uint64_t>(0, 5); break;
    }
    auto array = [&](auto &v) { return in.ConsumeIntegralInRange(0, 23) == 0 ? nullptr : v.data(); };
    h->data.schema = schema;
    h->data.zero_threshold = zero_threshold;
    h->data.zero_count = zero_count;
    h->data.count = count;
    h->data.sum = pick_value(in);
    h->data.positive_index = array(h->index[0]);
    h->data.positive_count = array(h->count[0]);
    h->data.positive_n = h->index[0].size();
    h->data.negative_index = array(h->index[1]);
    h->data.negative_count = array(h->count[1]);
    h->data.negative_n = h->index[1].size();
    h->arg = in.ConsumeIntegralInRange(0, 31) == 0 ? nullptr : &h->data;
}

// Whether bucket i's upper boundary lies above z, the boundary taken as
// the double the library rounds it to: the classic form writes that double
// as the bucket's le, which must be above the zero bucket's. (Taken
// exactly, base^i may lie just above a z that is its nearest double, and
// no double between them could fall in the bucket.)
bool boundary_above(std::int32_t i, std::int32_t schema, double z) { return mexpo::native_upper_edge(i, schema) > z; }

// The documented refusals, after those of the pairs and the reserved le:
// null data, then any of the faults of an invalid native histogram.
const char *native_fault(const mexpo_native_histogram_t *h) {
    if (h == nullptr || (h->positive_n > 0 && (h->positive_index == nullptr || h->positive_count == nullptr)) ||
        (h->negative_n > 0 && (h->negative_index == nullptr || h->negative_count == nullptr)))
        return msg::kNullHistogram.text;
    const char *invalid = msg::kInvalidNativeHistogram.text;
    if (!schema_in_range(h->schema)) return invalid;
    if (std::isnan(h->zero_threshold) || h->zero_threshold < 0 || std::isinf(h->zero_threshold)) return invalid;
    const std::int32_t lowest = index_of(0x1p-1074, h->schema), highest = index_of(DBL_MAX, h->schema);
    std::uint64_t total = h->zero_count;
    const std::int32_t *indexes[] = {h->positive_index, h->negative_index};
    const std::uint64_t *counts[] = {h->positive_count, h->negative_count};
    const size_t ns[] = {h->positive_n, h->negative_n};
    for (int side = 0; side < 2; ++side) {
        for (size_t i = 0; i < ns[side]; ++i) {
            const std::int32_t index = indexes[side][i];
            if (index < lowest || index > highest || (i > 0 && index <= indexes[side][i - 1])) return invalid;
            if (__builtin_add_overflow(total, counts[side][i], &total)) return invalid;
        }
    }
    if (total > h->count) return invalid;
    const double zero = h->zero_threshold == 0 ? 0x1p-128 : h->zero_threshold;
    if (h->positive_n > 0 && !boundary_above(h->positive_index[0], h->schema, zero)) return invalid;
    return nullptr;
}

// What text, OpenMetrics and line buffers write for a valid native
// histogram, as the header describes it: a classic histogram of the
// populated buckets' upper boundaries (as the library rounds them),
// negative buckets, the zero bucket when it holds any, positive buckets,
// cumulative; a positive boundary past the doubles is left to +Inf.
struct ClassicInput {
    std::vector<double> bounds;
    std::vector<std::uint64_t> counts;
    mexpo_histogram_t data{};
};

void as_classic(const mexpo_native_histogram_t &h, ClassicInput *c) {
    std::uint64_t cumulative = 0;
    for (size_t i = h.negative_n; i-- > 0;) {
        cumulative += h.negative_count[i];
        c->bounds.push_back(-mexpo::native_upper_edge(h.negative_index[i] - 1, h.schema) + 0.0);
        c->counts.push_back(cumulative);
    }
    if (h.zero_count > 0) {
        cumulative += h.zero_count;
        c->bounds.push_back(h.zero_threshold == 0 ? 0x1p-128 : h.zero_threshold);
        c->counts.push_back(cumulative);
    }
    for (size_t i = 0; i < h.positive_n; ++i) {
        cumulative += h.positive_count[i];
        const double edge = mexpo::native_upper_edge(h.positive_index[i], h.schema);
        if (std::isinf(edge)) break;
        c->bounds.push_back(edge);
        c->counts.push_back(cumulative);
    }
    c->data = {c->bounds.data(), c->counts.data(), c->bounds.size(), h.count, h.sum};
}

// A value the index function is asked about: any double, or one on or next
// to a boundary of the schema.
double pick_index_value(FuzzedDataProvider &in, std::int32_t schema) {
    double v;
    switch (in.ConsumeIntegralInRange(0, 3)) {
        case 0: v = pick_value(in); break;
        case 1: v = std::ldexp(1.0, in.ConsumeIntegralInRange(-1080, 1030)); break;
        case 2:
            v = schema_in_range(schema) ? mexpo::native_upper_edge(in.ConsumeIntegral<std::int32_t>() %
                                                                      (1100 << std::max(schema, 0)), schema)
                                        : 1.0;
            break;
        default: return pick_odd(in);
    }
    int side = in.ConsumeIntegralInRange(-1, 1);
    return side == 0 ? v : std::nextafter(v, side * INFINITY);
}

// The index of a positive finite value, from frexp: v = m * 2^e, m in
// [0.5, 1). Schemas up to 0 have power-of-two boundaries, so the index is
// exact integer arithmetic on ceil(log2 v); above 0 it is ceil(log2(v) *
// 2^s) in long double, unless that lies too near a whole number to tell,
// where index and index - 1 are both taken. The library's edges must in
// any case enclose the value.
void check_bucket_index(double v, std::int32_t schema, std::int32_t index) {
    int e;
    const double m = std::frexp(v, &e);
    if (schema <= 0) {
        const std::int64_t log2_ceil = m == 0.5 ? e - 1 : e, k = std::int64_t{1} << -schema;
        std::int64_t expect = log2_ceil / k;
        if (log2_ceil % k != 0 && log2_ceil > 0) ++expect;
        if (index != expect) fail("bucket index differs from the power-of-two model");
    } else if (m == 0.5) {
        if (index != std::int64_t{e - 1} * (1 << schema)) fail("bucket index of a power of two");
    } else {
        const long double t = (static_cast<long double>(e - 1) + std::log2(2.0L * m)) * (1 << schema);
        const long double near = std::round(t);
        if (std::fabs(t - near) > 1e-6L) {
            if (index != static_cast<std::int64_t>(std::ceil(t))) fail("bucket index differs from the logarithm");
        } else if (index != static_cast<std::int64_t>(near) && index != static_cast<std::int64_t>(near) + 1) {
            fail("bucket index far from the logarithm");
        }
    }
    if (!(mexpo::native_upper_edge(index - 1, schema) <= v && v <= mexpo::native_upper_edge(index, schema))) {
        std::fprintf(stderr, "value %a schema %d index %d\n", v, schema, index);
        fail("a value outside its bucket's edges");
    }
}

// ---- Protobuf buffers -------------------------------------------------------------
//
// A protobuf pick runs the input twice. The first run writes to a text
// exposition buffer, held to all the models above, and records each call's
// result, message and the number of families the family model counts; the
// second writes the same calls to a protobuf buffer, whose families follow
// the same rules, so each call must give the same result and message and
// leave as many family messages as the text had families. Where the
// formats may differ the comparison ends (from then on the buffers' states
// may part): a histogram whose bounds (or a summary whose ranks) the text
// format's 14 digits make equal, or a native histogram whose classic form
// the text refuses; a call with an allocation made to fail that ran out of
// memory in either. Always: the protobuf buffer is whole messages, each
// behind the shortest varint of its length and starting with the family's
// name, the last one ending at the last byte; a refused call leaves it as
// it was (a gauge or counter may keep the HELP and TYPE it wrote, as in
// text); no call changes a message before the last one it found.

struct Step {
    bool compared = false;  // a call given the buffer (not the escaper, index or reset)
    int rc = 0;
    std::string message;  // the text buffer's, or what a protobuf buffer must say instead
    size_t families = 0;
    bool may_differ = false;
};

// The messages of a protobuf buffer; *last: where the last one's length
// prefix starts (0 for none).
size_t walk_protobuf(const std::string &b, size_t *last) {
    size_t pos = 0, n = 0;
    *last = 0;
    while (pos < b.size()) {
        const size_t start = pos;
        std::uint64_t length = 0;
        for (int shift = 0;; shift += 7) {
            if (pos == b.size()) fail("protobuf: a length prefix cut off");
            if (pos - start == 10) fail("protobuf: a length prefix longer than 10 bytes");
            const auto c = static_cast<unsigned char>(b[pos++]);
            length |= std::uint64_t{c & 0x7Fu} << shift;
            if ((c & 0x80) == 0) {
                if (pos - start > 1 && c == 0) fail("protobuf: a length prefix not in its shortest form");
                break;
            }
        }
        if (length > b.size() - pos) fail("protobuf: a message cut off");
        if (length == 0 || b[pos] != '\x0a') fail("protobuf: a message not starting with the family's name");
        pos += length;
        *last = start;
        ++n;
    }
    return n;
}

bool ran_out_message(const std::string &m) {
    return is_message(m.c_str(), {msg::kExpandBuffer, msg::kOomLabelPairs, msg::kOomLabelValue, msg::kOomSeries,
                                  msg::kAllocBufferData, msg::kAllocBufferStruct});
}

// With MEXPO_FUZZ_PROTOBUF_DUMP=DIR: each protobuf buffer the API fuzzer is
// done with (before a reset, at the end) goes to DIR, one file per distinct
// buffer, the first 2000 of a process, for the protobuf runtime to read
// (run-fuzz.sh). Call it with no allocation made to fail.
void dump_protobuf(const mexpo_buffer_t *buffer) {
    static const char *dir = std::getenv("MEXPO_FUZZ_PROTOBUF_DUMP");
    static int written = 0;
    if (dir == nullptr || dir[0] == '\0' || written == 2000) return;
    fuzzdump::write_dump(dir, mexpo_buffer_data(buffer), mexpo_buffer_len(buffer), ".pb", "protobuf dump");
    ++written;
}

// ---- The sequence of calls ------------------------------------------------------
//
// run_sequence makes one call per step. The step's op, name and the
// allocation to fail come first from the input; then the op's function
// takes the rest of its arguments from the input, makes the call and leaves
// in the step what the models expect of it; then come the checks every
// call given the buffer shares. Each op reads the input in a fixed order,
// so that the seed corpus keeps meaning the same calls.

// What lasts over one run: the input, the buffer under test and its kind,
// the scratch buffer of the JSON verdicts, the text exposition buffer's
// families and the protobuf comparison's state.
struct Run {
    Run(const std::uint8_t *data, std::size_t size, std::vector<Step> *record_to, const std::vector<Step> *twin_of)
        : in(data, size), record(record_to), twin(twin_of) {}
    FuzzedDataProvider in;
    std::vector<Step> *record;      // the text run of a protobuf pick records its steps here
    const std::vector<Step> *twin;  // the protobuf run: the text run's steps
    mexpo_buffer_t *buf = nullptr;
    mexpo_buffer_t *scratch = nullptr;
    Target target = Target::kLine;
    bool exact = false, picked_protobuf = false, failures = false;
    bool openmetrics = false, protobuf = false, recording = false;
    bool compared = true;     // protobuf: no step has ended the comparison yet
    size_t last_message = 0;  // protobuf: where the last message started before the call
    familymodel::TextExposition family;  // a text exposition buffer's families
};

// One step: the arguments every op takes, the buffer as it was before the
// call, and what the op leaves for the checks: its result, the buffer it
// gave the call, the line and family models' expectations, and where a
// protobuf buffer may answer otherwise than the text. Not copied: name_arg
// points into name.
struct Call {
    Call(Run &r, size_t index)
        : run(r), in(r.in), step(index), before(r.buf->data, r.buf->len), cap_before(r.buf->cap),
          own_before(mexpo_buffer_last_error(r.buf)), given(r.buf) {}
    Call(const Call &) = delete;
    Call &operator=(const Call &) = delete;

    Run &run;
    FuzzedDataProvider &in;
    const size_t step;
    const std::string before;  // the buffer's text
    const size_t cap_before;
    const char *const own_before;  // the buffer's own message
    int op = 0;
    std::string name;
    const char *name_arg = nullptr;  // name, or NULL now and then
    bool allocation_fails = false;

    int rc = 0;
    mexpo_buffer_t *given;  // the buffer the call was given
    Model model;
    FamilyCall f;
    bool may_differ = false;               // the text refuses what a protobuf buffer may take
    const char *protobuf_fault = nullptr;  // else the protobuf buffer's own refusal, when it differs
    // The text buffer's refusal the two above stand for: when the call
    // fails on something else first (a finished buffer, its family), the
    // protobuf buffer must say the same.
    const char *differs_on = nullptr;
};

// The buffer argument of the calls that are also given NULL: now and then.
mexpo_buffer_t *pick_buffer_arg(Call &c) { return c.in.ConsumeIntegralInRange(0, 31) == 0 ? nullptr : c.run.buf; }

// ---- The ops --------------------------------------------------------------------
//
// One function each; ops that differ only in the labels' form or the type
// share one.

void call_help(Call &c) {
    std::string help = c.in.ConsumeRandomLengthString(80).c_str();
    const char *help_arg = c.in.ConsumeBool() ? help.c_str() : nullptr;
    c.rc = mexpo_emit_help(c.run.buf, c.name_arg, help_arg);
    c.f.kind = FamilyCall::kHelp;
    if (!is_metric_name(c.name_arg)) c.model.fault = msg::kInvalidNameHelp.text;
    else if (!valid_utf8(help_arg != nullptr ? help : "")) c.model.fault = msg::kHelpNotUtf8.text;
    else c.model.expected = fuzzmodel::help_line(c.name, help_arg != nullptr ? help : "");
}

void call_type(Call &c) {
    c.f.kind = FamilyCall::kType;
    // Half the inputs name one of the eight types, the others any int.
    const int raw = c.in.ConsumeIntegral<int>();
    c.f.type = static_cast<mexpo_metric_type_t>((raw & 0x100) != 0 ? raw & 7 : raw);
    c.rc = mexpo_emit_type(c.run.buf, c.name_arg, c.f.type);
    if (!is_metric_name(c.name_arg)) c.model.fault = msg::kInvalidNameType.text;
    else c.model.expected = type_line(c.name, c.f.type, c.run.target == Target::kLine);
}

// One sample, labels as any JSON text or NULL; their verdict is
// mexpo_emit_sample's own on the scratch buffer.
void call_sample_json(Call &c) {
    std::string json = c.in.ConsumeRandomLengthString(120);
    const char *json_arg = c.in.ConsumeBool() ? json.c_str() : nullptr;
    double value = pick_value(c.in);
    std::int64_t timestamp = c.in.ConsumeIntegral<std::int64_t>();
    Labels labels;
    const char *labels_fault = json_labels_verdict(c.run.scratch, json_arg, &labels);
    c.rc = mexpo_emit_sample(c.run.buf, c.name_arg, json_arg, value, timestamp);
    c.f.kind = FamilyCall::kSample;
    c.model.pairs_may_run_out = true;  // JSON labels fill the set before any check
    if (!is_metric_name(c.name_arg)) {
        c.model.fault = msg::kInvalidName.text;
    } else if (labels_fault != nullptr) {
        c.model.fault = labels_fault;
    } else {
        c.model.expected = fuzzmodel::sample_line(c.name, labels, value, timestamp, c.run.exact);
        c.f.keys = {familymodel::series_key(c.name, label_set(labels))};
    }
}

// One sample from pairs.
void call_sample_pairs(Call &c) {
    mexpo_buffer_t *buf_arg = pick_buffer_arg(c);
    PairInput pairs;
    pick_pairs(c.in, &pairs);
    double value = pick_value(c.in);
    std::int64_t timestamp = c.in.ConsumeIntegral<std::int64_t>();
    c.rc = mexpo_emit_sample_labels(buf_arg, c.name_arg, pairs.labels, pairs.count, value, timestamp);
    c.given = buf_arg;
    c.f.kind = FamilyCall::kSample;
    c.f.reaches = buf_arg != nullptr;
    if (buf_arg == nullptr) {
        c.model.fault = msg::kNullBuffer.text;
    } else if (!is_metric_name(c.name_arg)) {
        c.model.fault = msg::kInvalidName.text;
    } else {
        c.model.pairs_may_run_out = pairs.labels != nullptr && pairs.count > 16;
        c.model.fault = pairs_fault(pairs);
        if (c.model.fault == nullptr) {
            c.model.expected = fuzzmodel::sample_line(c.name, pair_labels(pairs), value, timestamp, c.run.exact);
            c.f.keys = {familymodel::series_key(c.name, label_set(pair_labels(pairs)))};
        }
    }
}

// A whole gauge or counter in one call (HELP when given, TYPE, the sample),
// labels as JSON (ops 4, 5) or pairs (9, 10): what the input picks for it.
struct WholeMetricInput {
    bool gauge = false, from_pairs = false;
    mexpo_buffer_t *buf_arg = nullptr;
    std::string help;
    const char *help_arg = nullptr;
    PairInput pairs;
    std::string json;
    Labels labels;  // as written, when they have no fault
    const char *labels_fault = nullptr;
    double value = 0;
};

void pick_whole_metric(Call &c, WholeMetricInput *m) {
    m->from_pairs = c.op >= 9;
    m->gauge = c.op == 4 || c.op == 9;
    // Only the pairs' functions are given NULL buffers and help texts.
    m->buf_arg = m->from_pairs && c.in.ConsumeIntegralInRange(0, 31) == 0 ? nullptr : c.run.buf;
    m->help = c.in.ConsumeRandomLengthString(40).c_str();
    m->help_arg = m->from_pairs && c.in.ConsumeIntegralInRange(0, 7) == 0 ? nullptr : m->help.c_str();
    if (m->from_pairs) {
        pick_pairs(c.in, &m->pairs);
        m->labels_fault = pairs_fault(m->pairs);
        if (m->labels_fault == nullptr) m->labels = pair_labels(m->pairs);
    } else {
        m->json = c.in.ConsumeRandomLengthString(120);
        m->labels_fault = json_labels_verdict(c.run.scratch, m->json.c_str(), &m->labels);
    }
    m->value = pick_value(c.in);
}

// The family model takes a whole gauge or counter step by step (each step's
// own fault and line), since on its open family only the sample is
// written; the line model refuses for the null arguments, then HELP's name
// and text, TYPE's name and the labels, in the library's order.
void model_whole_metric(Call &c, const WholeMetricInput &m) {
    FamilyCall &f = c.f;
    const bool with_help = m.help_arg != nullptr && m.help_arg[0] != '\0';
    f.kind = FamilyCall::kMetric;
    f.reaches = m.buf_arg != nullptr && c.name_arg != nullptr;
    f.type = m.gauge ? MEXPO_METRIC_GAUGE : MEXPO_METRIC_COUNTER;
    f.series = m.gauge ? familymodel::Type::kGauge : familymodel::Type::kCounter;
    f.with_help = with_help;
    f.help_fault = !is_metric_name(c.name_arg) ? msg::kInvalidNameHelp.text
                   : !valid_utf8(m.help)       ? msg::kHelpNotUtf8.text
                                               : nullptr;
    f.type_fault = !is_metric_name(c.name_arg) ? msg::kInvalidNameType.text : nullptr;
    f.sample_fault = m.labels_fault;
    f.sample_pairs_may_run_out = m.from_pairs ? m.pairs.labels != nullptr && m.pairs.count > 16 : true;
    f.help_line = fuzzmodel::help_line(c.name, m.help);
    f.type_line = type_line(c.name, f.type, c.run.target == Target::kLine);
    f.sample_line = fuzzmodel::sample_line(c.name, m.labels, m.value, 0, c.run.exact);
    f.keys = {familymodel::series_key(c.name, label_set(m.labels))};
    Model &model = c.model;
    if (!f.reaches) {
        model.fault = msg::kNullBufferOrName.text;
    } else if (with_help && f.help_fault != nullptr) {
        model.fault = f.help_fault;
    } else if (f.type_fault != nullptr) {
        model.fault = f.type_fault;
    } else {
        model.head = (with_help ? f.help_line : "") + f.type_line;
        model.buffer_may_run_out = true;
        model.pairs_may_run_out = f.sample_pairs_may_run_out;
        model.fault = m.labels_fault;
        if (model.fault == nullptr) model.expected = model.head + f.sample_line;
    }
}

void call_whole_metric(Call &c) {
    WholeMetricInput m;
    pick_whole_metric(c, &m);
    if (m.from_pairs) {
        auto emit = m.gauge ? mexpo_emit_gauge_labels : mexpo_emit_counter_labels;
        c.rc = emit(m.buf_arg, c.name_arg, m.help_arg, m.pairs.labels, m.pairs.count, m.value);
    } else {
        auto emit = m.gauge ? mexpo_emit_gauge : mexpo_emit_counter;
        c.rc = emit(m.buf_arg, c.name_arg, m.help_arg, m.json.c_str(), m.value);
    }
    c.given = m.buf_arg;
    model_whole_metric(c, m);
}

// The escaper, on any text and a destination of any size (or none). It is
// given no buffer, so its checks are its own; it must leave the buffer's
// message alone.
void call_escaper(Call &c) {
    std::string src = c.in.ConsumeRandomLengthString(60);
    src = src.c_str();
    size_t escaped = src.size();
    for (char ch : src) escaped += ch == '\\' || ch == '"' || ch == '\n';
    size_t dest_size = c.in.ConsumeIntegralInRange<size_t>(0, 130);
    char dest[131];
    std::memset(dest, '#', sizeof dest);
    int got = mexpo_escape_label_value(src.c_str(), c.in.ConsumeBool() ? dest : nullptr, dest_size);
    g_fail_at = 0;
    if (got >= 0 && static_cast<size_t>(got) != escaped) fail("escaped length");
    if (got == -1 && !(dest_size != 0 && dest_size < escaped + 1)) fail("escaper refused");
    if (got == -1 && dest[0] != '#') fail("escaper wrote on failure");
    check_result(got < 0 ? -1 : 0);
    if (mexpo_buffer_last_error(c.run.buf) != c.own_before) fail("the escaper touched a buffer's message");
}

// Makes a prepared series, labels as pairs or JSON, and holds it to the
// verdict the sample functions give the same name and labels: made exactly
// when they take them (or refused for want of memory), its text the name
// and the labels as written. Returns it, or null; *labels: as written.
mexpo_series_t *make_series(Call &c, bool from_json, const PairInput &pairs, const char *json_arg,
                            Labels *labels) {
    const char *create_fault = msg::kInvalidName.text;
    if (is_metric_name(c.name_arg)) {
        create_fault = from_json ? json_labels_verdict(c.run.scratch, json_arg, labels) : pairs_fault(pairs);
        if (!from_json && create_fault == nullptr) *labels = pair_labels(pairs);
    }
    mexpo_series_t *series = from_json ? mexpo_series_create_json(c.name_arg, json_arg)
                                       : mexpo_series_create(c.name_arg, pairs.labels, pairs.count);
    if (series != nullptr) {
        if (mexpo_last_error()[0] != '\0') fail("a made series stored a message");
        if (create_fault != nullptr) fail(create_fault);  // made what must be refused
        if (mexpo_series_text(series) != c.name + fuzzmodel::block(*labels)) {
            std::fprintf(stderr, "text: %s\n", mexpo_series_text(series));
            fail("series text differs from the model");
        }
        return series;
    }
    const char *error = mexpo_last_error();
    bool as_modelled = create_fault != nullptr && std::strcmp(error, create_fault) == 0;
    bool ran_out = c.allocation_fails && std::strcmp(error, msg::kOomSeries.text) == 0;
    if (!as_modelled && !ran_out) {
        std::fprintf(stderr, "series: \"%s\", expected \"%s\"\n", error,
                     create_fault != nullptr ? create_fault : "made");
        fail("series refused other than the model says");
    }
    mexpo::set_error("");
    return nullptr;
}

// A prepared series, labels as pairs (op 7) or JSON (20): made, written
// once (or NULL given in its place), freed. In an exposition buffer a
// series is a sample of its name.
void call_prepared_series(Call &c) {
    mexpo_buffer_t *buf_arg = pick_buffer_arg(c);
    const bool from_json = c.op == 20;
    PairInput pairs;
    pick_pairs(c.in, &pairs);
    std::string json = c.in.ConsumeBool() ? pairs_as_json(pairs) : c.in.ConsumeRandomLengthString(120);
    const char *json_arg = c.in.ConsumeIntegralInRange(0, 7) == 0 ? nullptr : json.c_str();
    const double value = pick_value(c.in);
    const std::int64_t timestamp = c.in.ConsumeIntegral<std::int64_t>();
    const bool write_null = c.in.ConsumeIntegralInRange(0, 15) == 0;
    Labels labels;
    mexpo_series_t *series = make_series(c, from_json, pairs, json_arg, &labels);
    c.rc = mexpo_emit_series(buf_arg, write_null ? nullptr : series, value, timestamp);
    mexpo_series_free(series);
    c.model.active = true;
    c.given = buf_arg;
    c.f.kind = FamilyCall::kSample;
    c.f.reaches = buf_arg != nullptr && series != nullptr && !write_null;
    if (buf_arg == nullptr) {
        c.model.fault = msg::kNullBuffer.text;
    } else if (series == nullptr || write_null) {
        c.model.fault = msg::kNullSeries.text;
    } else {
        c.model.expected = fuzzmodel::sample_line(c.name, labels, value, timestamp, c.run.exact);
        c.f.keys = {familymodel::series_key(c.name, label_set(labels))};
    }
}

// A histogram or summary series, labels as JSON (ops 11, 13) or pairs (12,
// 14); op 19 a histogram from pairs with a created time and exemplars:
// what the input picks for it.
struct HistogramOrSummaryInput {
    bool histogram = false, from_pairs = false, with_exemplars = false;
    mexpo_buffer_t *buf_arg = nullptr;
    PairInput pairs;
    std::string json;
    const char *json_arg = nullptr;
    HistogramInput h;
    SummaryInput s;
    std::int64_t created = 0;
    std::vector<ExemplarInput> exemplars;                // one per bucket, +Inf last, when given
    std::vector<const mexpo_exemplar_t *> exemplar_args;  // each absent or one of those
    Labels labels;  // as written, when they have no fault
    const char *labels_fault = nullptr;
};

// Op 19's created time and exemplars: none, or one entry per bucket (+Inf
// last), each absent or an exemplar.
void pick_bucket_exemplars(Call &c, HistogramOrSummaryInput *d) {
    d->created = c.in.ConsumeIntegral<std::int64_t>();
    if (c.in.ConsumeIntegralInRange(0, 3) == 0) return;
    d->exemplars.resize(d->h.data.bucket_count + 1);
    for (size_t i = 0; i <= d->h.data.bucket_count; ++i) {
        if (c.in.ConsumeIntegralInRange(0, 2) == 0) {
            pick_exemplar(c.in, &d->exemplars[i]);
            d->exemplar_args.push_back(&d->exemplars[i].data);
        } else {
            d->exemplar_args.push_back(nullptr);
        }
    }
}

void pick_histogram_or_summary(Call &c, HistogramOrSummaryInput *d) {
    d->buf_arg = pick_buffer_arg(c);
    d->histogram = c.op <= 12 || c.op == 19;
    d->from_pairs = c.op % 2 == 0 || c.op == 19;
    d->with_exemplars = c.op == 19;
    pick_pairs(c.in, &d->pairs);
    d->json = c.in.ConsumeBool() ? pairs_as_json(d->pairs) : c.in.ConsumeRandomLengthString(120);
    d->json_arg = c.in.ConsumeIntegralInRange(0, 7) == 0 ? nullptr : d->json.c_str();
    if (d->histogram) pick_histogram(c.in, &d->h);
    else pick_summary(c.in, &d->s);
    if (d->with_exemplars) pick_bucket_exemplars(c, d);
    d->labels_fault =
        d->from_pairs ? pairs_fault(d->pairs) : json_labels_verdict(c.run.scratch, d->json_arg, &d->labels);
    if (d->from_pairs && d->labels_fault == nullptr) d->labels = pair_labels(d->pairs);
}

int emit_histogram_or_summary(const Call &c, const HistogramOrSummaryInput &d) {
    const PairInput &p = d.pairs;
    if (d.with_exemplars) {
        return mexpo_emit_histogram_exemplars(d.buf_arg, c.name_arg, p.labels, p.count, d.h.arg, d.created,
                                              d.exemplar_args.empty() ? nullptr : d.exemplar_args.data());
    }
    if (d.histogram) {
        return d.from_pairs ? mexpo_emit_histogram_labels(d.buf_arg, c.name_arg, p.labels, p.count, d.h.arg)
                            : mexpo_emit_histogram(d.buf_arg, c.name_arg, d.json_arg, d.h.arg);
    }
    return d.from_pairs ? mexpo_emit_summary_labels(d.buf_arg, c.name_arg, p.labels, p.count, d.s.arg)
                        : mexpo_emit_summary(d.buf_arg, c.name_arg, d.json_arg, d.s.arg);
}

// The series' own fault, but for its exemplars: the labels, the reserved
// label, then the bounds or ranks. Bounds or ranks written alike by the
// text's 14 digits are a refusal a protobuf buffer, which keeps them as
// doubles, need not share: it takes them, or refuses them for a later fault.
void model_histogram_or_summary_data(Call &c, const HistogramOrSummaryInput &d) {
    Model &model = c.model;
    if (d.labels_fault != nullptr) {
        model.fault = d.labels_fault;
    } else if (d.histogram && has_label(d.labels, "le")) {
        model.fault = msg::kReservedLe.text;
    } else if (!d.histogram && has_label(d.labels, "quantile")) {
        model.fault = msg::kReservedQuantile.text;
    } else {
        const bool openmetrics = c.run.openmetrics;
        model.fault = d.histogram ? histogram_fault(d.h.arg, openmetrics) : summary_fault(d.s.arg, openmetrics);
        const char *as_doubles = d.histogram ? histogram_fault(d.h.arg, true) : summary_fault(d.s.arg, true);
        if (model.fault != nullptr && as_doubles != model.fault) {
            c.may_differ = as_doubles == nullptr;
            c.protobuf_fault = as_doubles;
            c.differs_on = model.fault;
        }
    }
}

// The first fault of the exemplars given (a label, a value above its
// bucket's bound); *pairs_may_run_out takes in the exemplars the check
// reaches with more pairs than the label set holds without the heap.
const char *bucket_exemplars_fault(const HistogramOrSummaryInput &d, bool *pairs_may_run_out) {
    const char *fault = nullptr;
    for (size_t i = 0; i < d.exemplar_args.size() && fault == nullptr; ++i) {
        if (d.exemplar_args[i] == nullptr) continue;
        *pairs_may_run_out |= d.exemplars[i].pairs.labels != nullptr && d.exemplars[i].pairs.count > 16;
        double bound = i < d.h.arg->bucket_count ? d.h.arg->upper_bounds[i] : INFINITY;
        fault = exemplar_fault(d.exemplars[i], bound);
    }
    return fault;
}

void call_histogram_or_summary(Call &c) {
    HistogramOrSummaryInput d;
    pick_histogram_or_summary(c, &d);
    c.rc = emit_histogram_or_summary(c, d);
    c.given = d.buf_arg;
    c.f.kind = FamilyCall::kSeries;
    c.f.reaches = d.buf_arg != nullptr;
    c.f.series = d.histogram ? familymodel::Type::kHistogram : familymodel::Type::kSummary;
    Model &model = c.model;
    if (d.buf_arg == nullptr) {
        model.fault = msg::kNullBuffer.text;
        return;
    }
    if (!is_metric_name(c.name_arg)) {
        model.fault = msg::kInvalidName.text;
        return;
    }
    // JSON labels may fill the set past its inline room before any check:
    // a refused text too can run out there.
    model.pairs_may_run_out = d.from_pairs ? d.pairs.labels != nullptr && d.pairs.count > 16 : true;
    model_histogram_or_summary_data(c, d);
    // The exemplars come after the series' own data (and, in an exposition
    // buffer, after its family): the family model takes their fault late.
    const char *exemplars_fault = nullptr;
    if (model.fault == nullptr) exemplars_fault = bucket_exemplars_fault(d, &model.pairs_may_run_out);
    if (model.fault == nullptr) {
        c.f.keys = d.histogram ? histogram_keys(c.name, d.labels, *d.h.arg) : summary_keys(c.name, d.labels, *d.s.arg);
    }
    c.f.late = exemplars_fault;
    if (model.fault == nullptr) model.fault = exemplars_fault;
    if (model.fault == nullptr) {
        model.expected = d.histogram ? fuzzmodel::histogram_series(c.name, d.labels, *d.h.arg, c.run.exact)
                                     : fuzzmodel::summary_series(c.name, d.labels, *d.s.arg, c.run.exact);
    }
}

// A UNIT line, written in OpenMetrics only: mostly a name and the unit it
// ends in (the step's name replaced), else any of either.
void call_unit(Call &c) {
    mexpo_buffer_t *buf_arg = pick_buffer_arg(c);
    static const char *const kUnitNames[] = {"t_seconds", "x_bytes_total", "build_info", "up"};
    static const char *const kUnits[] = {"seconds", "bytes", "info", "", nullptr, "total"};
    std::string unit_text = c.in.ConsumeRandomLengthString(12).c_str();
    const char *unit = unit_text.c_str();
    switch (c.in.ConsumeIntegralInRange(0, 3)) {
        case 0:
        case 1: {
            size_t pair = c.in.ConsumeIntegralInRange<size_t>(0, 2);
            c.name = kUnitNames[pair];
            unit = kUnits[pair];
            break;
        }
        case 2: unit = kUnits[c.in.ConsumeIntegralInRange(0, 5)]; break;
        default: break;
    }
    c.f.name = c.name;
    const char *unit_name = c.name_arg != nullptr ? c.name.c_str() : nullptr;
    c.rc = mexpo_emit_unit(buf_arg, unit_name, unit);
    c.given = buf_arg;
    c.f.kind = FamilyCall::kUnit;
    c.f.reaches = buf_arg != nullptr;
    if (buf_arg == nullptr) c.model.fault = msg::kNullBuffer.text;
    else if (!is_metric_name(unit_name)) c.model.fault = msg::kInvalidName.text;
    else c.model.fault = unit_fault(c.name, unit);
}

// The end of the exposition; only the text exposition buffer's family
// model knows of it.
void call_finish(Call &c) {
    mexpo_buffer_t *buf_arg = pick_buffer_arg(c);
    c.rc = mexpo_finish(buf_arg);
    c.given = buf_arg;
    c.f.kind = c.run.target == Target::kText ? FamilyCall::kFinish : FamilyCall::kNone;
    c.f.reaches = buf_arg != nullptr;
    if (buf_arg == nullptr) c.model.fault = msg::kNullBuffer.text;
}

// A counter from pairs with a created time and, mostly, an exemplar, whose
// fault comes after the pairs'.
void call_counter_exemplar(Call &c) {
    mexpo_buffer_t *buf_arg = pick_buffer_arg(c);
    PairInput pairs;
    pick_pairs(c.in, &pairs);
    double value = pick_value(c.in);
    std::int64_t created = c.in.ConsumeIntegral<std::int64_t>();
    ExemplarInput exemplar;
    const bool with_exemplar = c.in.ConsumeIntegralInRange(0, 3) != 0;
    if (with_exemplar) pick_exemplar(c.in, &exemplar);
    c.rc = mexpo_emit_counter_exemplar(buf_arg, c.name_arg, pairs.labels, pairs.count, value, created,
                                       with_exemplar ? &exemplar.data : nullptr);
    c.given = buf_arg;
    c.f.kind = FamilyCall::kSeries;
    c.f.reaches = buf_arg != nullptr;
    c.f.series = familymodel::Type::kCounter;
    Model &model = c.model;
    if (buf_arg == nullptr) {
        model.fault = msg::kNullBuffer.text;
    } else if (!is_metric_name(c.name_arg)) {
        model.fault = msg::kInvalidName.text;
    } else {
        model.pairs_may_run_out = (pairs.labels != nullptr && pairs.count > 16) ||
                                  (with_exemplar && exemplar.pairs.labels != nullptr && exemplar.pairs.count > 16);
        model.fault = pairs_fault(pairs);
        if (model.fault == nullptr && with_exemplar) model.fault = exemplar_fault(exemplar, INFINITY);
        if (model.fault == nullptr) {
            model.expected = fuzzmodel::sample_line(c.name, pair_labels(pairs), value, 0, c.run.exact);
            c.f.keys = {familymodel::series_key(c.name, label_set(pair_labels(pairs)))};
        }
    }
}

// A native histogram series from pairs. Outside protobuf it is written as
// its classic form, whose own checks come after the family's: bounds the
// text's 14 digits (or the rounding to doubles) make equal. A protobuf
// buffer writes the native form instead, so that refusal may differ.
void call_native_histogram(Call &c) {
    mexpo_buffer_t *buf_arg = pick_buffer_arg(c);
    PairInput pairs;
    pick_pairs(c.in, &pairs);
    NativeInput native;
    pick_native(c.in, &native);
    c.rc = mexpo_emit_native_histogram(buf_arg, c.name_arg, pairs.labels, pairs.count, native.arg);
    c.given = buf_arg;
    c.f.kind = FamilyCall::kSeries;
    c.f.reaches = buf_arg != nullptr;
    c.f.series = familymodel::Type::kHistogram;
    Model &model = c.model;
    if (buf_arg == nullptr) {
        model.fault = msg::kNullBuffer.text;
        return;
    }
    if (!is_metric_name(c.name_arg)) {
        model.fault = msg::kInvalidName.text;
        return;
    }
    model.pairs_may_run_out = pairs.labels != nullptr && pairs.count > 16;
    Labels labels;
    model.fault = pairs_fault(pairs);
    if (model.fault == nullptr) {
        labels = pair_labels(pairs);
        if (has_label(labels, "le")) model.fault = msg::kReservedLe.text;
    }
    if (model.fault == nullptr) model.fault = native_fault(native.arg);
    if (model.fault != nullptr) return;
    ClassicInput classic;
    as_classic(*native.arg, &classic);
    c.f.late = histogram_fault(&classic.data, c.run.openmetrics);
    c.may_differ = c.f.late != nullptr;
    c.differs_on = c.f.late;
    model.fault = c.f.late;
    c.f.keys = histogram_keys(c.name, labels, classic.data);
    if (model.fault == nullptr) model.expected = fuzzmodel::histogram_series(c.name, labels, classic.data, c.run.exact);
}

// The bucket index of a value, any schema: refused exactly for what has
// none, else checked against frexp and the edges. Given no buffer, it must
// leave the buffer's message alone.
void call_bucket_index(Call &c) {
    const std::int32_t schema = pick_schema(c.in);
    const double value = pick_index_value(c.in, schema);
    const bool null_index = c.in.ConsumeIntegralInRange(0, 15) == 0;
    std::int32_t index = 0x5eed;
    g_fail_at = 0;
    int got = mexpo_native_bucket_index(value, schema, null_index ? nullptr : &index);
    check_result(got);
    if (null_index || !(value > 0) || std::isinf(value) || !schema_in_range(schema)) {
        if (got != -1 || std::strcmp(mexpo_last_error(), msg::kInvalidNativeHistogram.text) != 0)
            fail("the bucket index of what has none");
        if (index != 0x5eed) fail("a refused bucket index stored an index");
    } else {
        if (got != 0) fail("no bucket index for a positive finite value");
        check_bucket_index(value, schema, index);
    }
    if (mexpo_buffer_last_error(c.run.buf) != c.own_before) fail("the index function touched a buffer's message");
}

// A reset: an empty buffer of the same capacity, no message, no families.
void reset_buffer(Call &c) {
    Run &run = c.run;
    if (run.protobuf) dump_protobuf(run.buf);
    run.last_message = 0;
    mexpo_buffer_reset(run.buf);
    if (run.buf->len != 0 || run.buf->cap != c.cap_before || run.buf->data[0] != '\0') fail("reset");
    if (mexpo_buffer_last_error(run.buf) != nullptr) fail("a reset kept the buffer's last error");
    run.family.reset();
}

// Runs the step's op. False for those that check themselves: the escaper
// and the bucket index, which are given no buffer, and a reset (op 15).
bool run_op(Call &c) {
    switch (c.op) {
        case 0: call_help(c); return true;
        case 1: call_type(c); return true;
        case 2:
        case 3: call_sample_json(c); return true;
        case 4:
        case 5:
        case 9:
        case 10: call_whole_metric(c); return true;
        case 6: call_escaper(c); return false;
        case 7:
        case 20: call_prepared_series(c); return true;
        case 8: call_sample_pairs(c); return true;
        case 11:
        case 12:
        case 13:
        case 14:
        case 19: call_histogram_or_summary(c); return true;
        case 16: call_unit(c); return true;
        case 17: call_finish(c); return true;
        case 18: call_counter_exemplar(c); return true;
        case 21: call_native_histogram(c); return true;
        case 22: call_bucket_index(c); return false;
        default: reset_buffer(c); return false;
    }
}

// ---- The checks after a call given the buffer -----------------------------------

// What every call promises: 0 or -1 with the library's message, the
// buffer's invariants, its own message the process-wide one after a
// failure of a call given the buffer (else as it was), no capacity lost.
void check_call_promises(const Call &c) {
    const mexpo_buffer_t *buf = c.run.buf;
    check_result(c.rc);
    check_buffer(buf);
    const char *own = mexpo_buffer_last_error(buf);
    if (c.rc == -1 && c.given == buf) {
        if (own == nullptr || std::strcmp(own, mexpo_last_error()) != 0) fail("the buffer's own message differs");
    } else if (own != c.own_before) {
        fail("a call changed the buffer's message without failing on it");
    }
    if (buf->cap < c.cap_before) fail("capacity shrank");
}

// The text run of a protobuf pick records what the protobuf buffer must
// answer: the text's result and message, or the protobuf buffer's own
// refusal where the formats differ, but only when the text refused the
// call for that very reason.
void record_text_step(const Call &c) {
    Step &r = c.run.record->back();
    r.compared = true;
    r.rc = c.rc;
    const char *protobuf_fault = c.protobuf_fault;
    bool may_differ = c.may_differ;
    if (c.differs_on != nullptr && (c.rc != -1 || std::strcmp(mexpo_last_error(), c.differs_on) != 0)) {
        protobuf_fault = nullptr;
        may_differ = false;
    }
    r.message = protobuf_fault != nullptr ? protobuf_fault : mexpo_last_error();
    r.may_differ = may_differ;
}

// A protobuf buffer's call: whole messages, untouched by a refusal and
// before its last message; then, until a step where the formats may part,
// the text run's result, message and number of families.
void compare_with_text_run(Call &c) {
    Run &run = c.run;
    const std::string after(run.buf->data, run.buf->len);
    size_t last = 0;
    const size_t families = walk_protobuf(after, &last);
    if (c.rc == -1 && after != c.before) fail("a refused call changed the protobuf buffer");
    if (after.compare(0, run.last_message, c.before, 0, run.last_message) != 0)
        fail("a call changed a protobuf message before the last one");
    run.last_message = last;
    if (c.step >= run.twin->size() || !(*run.twin)[c.step].compared) fail("the protobuf run parted from the text run");
    const Step &text = (*run.twin)[c.step];
    const std::string message = mexpo_last_error();
    if (!run.compared) return;
    if (text.may_differ || (c.allocation_fails && (ran_out_message(message) || ran_out_message(text.message)))) {
        run.compared = false;
    } else if (c.rc != text.rc || message != text.message) {
        std::fprintf(stderr, "op %d: protobuf %d \"%s\", text %d \"%s\"\n", c.op, c.rc, message.c_str(), text.rc,
                     text.message.c_str());
        fail("a protobuf buffer's result differs from the text buffer's");
    } else if (families != text.families) {
        std::fprintf(stderr, "op %d: %zu protobuf messages, %zu text families\n", c.op, families, text.families);
        fail("a protobuf buffer's families differ in number from the text buffer's");
    }
}

// What the call added to a text or OpenMetrics buffer. The earlier text
// must stay, but for the rename of metadata an OpenMetrics TYPE line makes
// (op 1, or a whole counter: 5, 10).
std::string text_added(const Call &c) {
    const std::string after(c.run.buf->data, c.run.buf->len);
    std::string added;
    if (after.compare(0, c.before.size(), c.before) == 0) {
        added = after.substr(c.before.size());
    } else if (!(c.run.openmetrics && c.rc == 0 && (c.op == 1 || c.op == 5 || c.op == 10) &&
                 renamed_metadata(c.before, after, &added))) {
        std::fprintf(stderr, "op %d, rc %d, before:\n%s\nafter:\n%s\n", c.op, c.rc, c.before.c_str(), after.c_str());
        fail("earlier text changed");
    }
    return added;
}

// An OpenMetrics buffer's call, to the promises of check_openmetrics; a
// fault the family stage may pre-empt is one found after the family (a
// late one, or a gauge's or counter's sample's).
void check_openmetrics_call(const Call &c, const std::string &added) {
    const FamilyCall &f = c.f;
    const bool family_first = (f.late != nullptr && c.model.fault == f.late) ||
                              (f.kind == FamilyCall::kMetric && c.model.fault == f.sample_fault);
    check_openmetrics(c.model, c.rc, added, c.allocation_fails, family_first,
                      f.kind == FamilyCall::kMetric && c.model.fault == msg::kHelpNotUtf8.text, f.sample_fault);
}

// A line or text exposition buffer's call, to the line model (for a text
// exposition buffer after the family model's stage): exactly the expected
// text on success; on failure the modelled message, or one for memory where
// the model allows it, and at most whole HELP/TYPE lines kept by a line
// buffer's gauge or counter. The family model moves on as the buffer did.
void check_line_models(Call &c, const std::string &added) {
    Run &run = c.run;
    const Model &model = c.model;
    familymodel::TextExposition next = run.family;
    if (run.target == Target::kText) expose_text(c.f, &next, &c.model);
    if (!model.active) return;
    const char *error = mexpo_last_error();
    if (c.rc == 0) {
        if (model.fault != nullptr) fail(model.fault);  // accepted what must be refused
        if (added != model.expected) {
            std::fprintf(stderr, "wrote:\n%s\nexpected:\n%s", added.c_str(), model.expected.c_str());
            fail("text differs from the model");
        }
        run.family = next;
        return;
    }
    bool as_modelled = model.fault != nullptr && std::strcmp(error, model.fault) == 0;
    bool ran_out = c.allocation_fails &&
                   ((model.pairs_may_run_out && std::strcmp(error, msg::kOomLabelPairs.text) == 0) ||
                    ((model.fault == nullptr || model.buffer_may_run_out) &&
                     std::strcmp(error, msg::kExpandBuffer.text) == 0));
    if (!as_modelled && !ran_out) {
        std::fprintf(stderr, "op %d: expected \"%s\"\n", c.op, model.fault != nullptr ? model.fault : "success");
        fail("message differs from the model");
    }
    // Only a gauge or counter may keep some of its HELP and TYPE lines, in
    // a line buffer only.
    if (!added.empty() && (run.target == Target::kText || model.head.compare(0, added.size(), added) != 0 ||
                           added.back() != '\n'))
        fail("a failed call left text other than whole HELP/TYPE lines");
    if (as_modelled) run.family = next;
    else replay_kept_steps(c.f, &run.family, count_lines(added));
}

void check_call(Call &c) {
    check_call_promises(c);
    if (c.run.recording) record_text_step(c);
    if (c.run.protobuf) {
        compare_with_text_run(c);
        return;
    }
    const std::string added = text_added(c);
    if (c.run.openmetrics) check_openmetrics_call(c, added);
    else check_line_models(c, added);
}

// ---- The run --------------------------------------------------------------------

// The step's op, its name (NULL now and then) and the allocation to fail:
// the first, second or third C-heap allocation of the call, or none.
void begin_call(Call &c) {
    c.op = c.in.ConsumeIntegralInRange(0, 22);
    c.name = pick_name(c.in);
    c.name_arg = c.in.ConsumeIntegralInRange(0, 15) == 0 ? nullptr : c.name.c_str();
    g_seen = 0;
    int failure = c.in.ConsumeIntegralInRange(0, 6);
    g_fail_at = failure <= 3 || !c.run.failures ? 0 : failure - 3;
    c.allocation_fails = g_fail_at != 0;
    mexpo::set_error("");
    c.model.active = true;
    c.f.name = c.name;
}

// The buffer the input picks and the scratch buffer; false when either
// cannot be made.
bool open_run(Run &run) {
    run.buf = create_target(run.in, run.twin != nullptr, &run.target, &run.exact, &run.picked_protobuf, &run.failures);
    if (run.buf == nullptr) return false;
    run.openmetrics = run.target == Target::kOpenMetrics;
    run.protobuf = run.target == Target::kProtobuf;
    run.recording = run.picked_protobuf && !run.protobuf;
    run.scratch = mexpo_buffer_create(0);
    if (run.scratch == nullptr) {
        mexpo_buffer_free(run.buf);
        return false;
    }
    mexpo::g_allocation_gate = gate;
    return true;
}

// Ends the run: the last step's families recorded, the buffer dumped for
// the strict parser or the protobuf runtime (when asked to), both buffers
// freed. Returns whether the input picked protobuf.
bool close_run(Run &run) {
    if (run.recording && !run.record->empty()) run.record->back().families = run.family.family_count();
    mexpo::g_allocation_gate = nullptr;
    fuzzdump::dump_openmetrics(run.buf);       // with MEXPO_FUZZ_DUMP set: the text, for the strict parser
    if (run.protobuf) dump_protobuf(run.buf);  // with MEXPO_FUZZ_PROTOBUF_DUMP set, for the protobuf runtime
    mexpo_buffer_free(run.scratch);
    mexpo_buffer_free(run.buf);
    return run.picked_protobuf;
}

// Runs the input's calls on the buffer it picks, at most 64. A protobuf
// pick runs twice (see "Protobuf buffers"): given record, on a text buffer,
// each step recorded; given twin, on the protobuf buffer, each step
// compared with the twin's. Returns whether the input picked protobuf.
bool run_sequence(const std::uint8_t *data, std::size_t size, std::vector<Step> *record,
                  const std::vector<Step> *twin) {
    Run run(data, size, record, twin);
    if (!open_run(run)) return false;
    for (size_t step = 0; step < 64 && run.in.remaining_bytes() > 0; ++step) {
        if (run.recording) {
            // The text run's families after the previous step.
            if (step > 0) record->back().families = run.family.family_count();
            record->emplace_back();
        }
        Call c(run, step);
        begin_call(c);
        if (!run_op(c)) continue;
        g_fail_at = 0;
        check_call(c);
    }
    return close_run(run);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    std::vector<Step> record;
    if (run_sequence(data, size, &record, nullptr)) run_sequence(data, size, nullptr, &record);
    return 0;
}
