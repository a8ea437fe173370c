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

// Runs the input's calls on the buffer it picks. A protobuf pick runs
// twice (see "Protobuf buffers"): given record, on a text buffer, each step
// recorded; given twin, on the protobuf buffer, each step compared with the
// twin's. Returns whether the input picked protobuf.
bool run_sequence(const std::uint8_t *data, std::size_t size, std::vector<Step> *record,
                  const std::vector<Step> *twin) {
    FuzzedDataProvider in(data, size);
    Target target;
    bool exact, picked_protobuf, failures;
    mexpo_buffer_t *buf = create_target(in, twin != nullptr, &target, &exact, &picked_protobuf, &failures);
    if (buf == nullptr) return false;
    const bool openmetrics = target == Target::kOpenMetrics, protobuf = target == Target::kProtobuf;
    const bool recording = picked_protobuf && !protobuf;
    bool compared = true;      // protobuf: no step has ended the comparison yet
    size_t last_message = 0;   // protobuf: where the last message started before the call
    familymodel::TextExposition family;  // a text exposition buffer's families
    mexpo_buffer_t *scratch = mexpo_buffer_create(0);
    if (scratch == nullptr) {
        mexpo_buffer_free(buf);
        return false;
    }
    mexpo::g_allocation_gate = gate;
    for (size_t step = 0; step < 64 && in.remaining_bytes() > 0; ++step) {
        if (recording) {
            if (step > 0) record->back().families = family.family_count();
            record->emplace_back();
        }
        bool may_differ = false;  // the text refuses what a protobuf buffer may take
        const char *protobuf_fault = nullptr;  // else the protobuf buffer's own refusal, when it differs
        // The text buffer's refusal the two above stand for: when the call
        // fails on something else first (a finished buffer, its family), the
        // protobuf buffer must say the same.
        const char *differs_on = nullptr;
        const std::string before(buf->data, buf->len);
        const size_t cap_before = buf->cap;
        const char *own_before = mexpo_buffer_last_error(buf);
        int op = in.ConsumeIntegralInRange(0, 22);
        std::string name = pick_name(in);
        const char *name_arg = in.ConsumeIntegralInRange(0, 15) == 0 ? nullptr : name.c_str();
        g_seen = 0;
        int failure = in.ConsumeIntegralInRange(0, 6);  // 1st, 2nd or 3rd C-heap allocation, or none
        g_fail_at = failure <= 3 || !failures ? 0 : failure - 3;
        const bool allocation_fails = g_fail_at != 0;
        mexpo::set_error("");
        int rc = 0;
        Model model;
        model.active = true;
        FamilyCall f;
        f.name = name;
        mexpo_buffer_t *given = buf;  // the buffer the call was given
        switch (op) {
            case 0: {
                std::string help = in.ConsumeRandomLengthString(80).c_str();
                const char *help_arg = in.ConsumeBool() ? help.c_str() : nullptr;
                rc = mexpo_emit_help(buf, name_arg, help_arg);
                f.kind = FamilyCall::kHelp;
                if (!is_metric_name(name_arg)) model.fault = msg::kInvalidNameHelp.text;
                else if (!valid_utf8(help_arg != nullptr ? help : "")) model.fault = msg::kHelpNotUtf8.text;
                else model.expected = fuzzmodel::help_line(name, help_arg != nullptr ? help : "");
                break;
            }
            case 1: {
                f.kind = FamilyCall::kType;
                // Half the inputs name one of the eight types, the others
                // any int.
                const int raw = in.ConsumeIntegral<int>();
                f.type = static_cast<mexpo_metric_type_t>((raw & 0x100) != 0 ? raw & 7 : raw);
                rc = mexpo_emit_type(buf, name_arg, f.type);
                if (!is_metric_name(name_arg)) model.fault = msg::kInvalidNameType.text;
                else model.expected = type_line(name, f.type, target == Target::kLine);
                break;
            }
            case 2:
            case 3: {
                std::string json = in.ConsumeRandomLengthString(120);
                const char *json_arg = in.ConsumeBool() ? json.c_str() : nullptr;
                double value = pick_value(in);
                std::int64_t timestamp = in.ConsumeIntegral<std::int64_t>();
                Labels labels;
                const char *labels_fault = json_labels_verdict(scratch, json_arg, &labels);
                rc = mexpo_emit_sample(buf, name_arg, json_arg, value, timestamp);
                f.kind = FamilyCall::kSample;
                model.pairs_may_run_out = true;  // JSON labels fill the set before any check
                if (!is_metric_name(name_arg)) {
                    model.fault = msg::kInvalidName.text;
                } else if (labels_fault != nullptr) {
                    model.fault = labels_fault;
                } else {
                    model.expected = fuzzmodel::sample_line(name, labels, value, timestamp, exact);
                    f.keys = {familymodel::series_key(name, label_set(labels))};
                }
                break;
            }
            case 4:
            case 5:
            case 9:
            case 10: {  // a whole gauge or counter, labels as JSON (4, 5) or pairs (9, 10)
                const bool from_pairs = op >= 9, gauge = op == 4 || op == 9;
                mexpo_buffer_t *buf_arg = from_pairs && in.ConsumeIntegralInRange(0, 31) == 0 ? nullptr : buf;
                std::string help = in.ConsumeRandomLengthString(40).c_str();
                const char *help_arg = from_pairs && in.ConsumeIntegralInRange(0, 7) == 0 ? nullptr : help.c_str();
                PairInput pairs;
                std::string json;
                Labels labels;
                const char *labels_fault;
                if (from_pairs) {
                    pick_pairs(in, &pairs);
                    labels_fault = pairs_fault(pairs);
                    if (labels_fault == nullptr) labels = pair_labels(pairs);
                } else {
                    json = in.ConsumeRandomLengthString(120);
                    labels_fault = json_labels_verdict(scratch, json.c_str(), &labels);
                }
                double value = pick_value(in);
                if (from_pairs) {
                    auto emit = gauge ? mexpo_emit_gauge_labels : mexpo_emit_counter_labels;
                    rc = emit(buf_arg, name_arg, help_arg, pairs.labels, pairs.count, value);
                } else {
                    auto emit = gauge ? mexpo_emit_gauge : mexpo_emit_counter;
                    rc = emit(buf_arg, name_arg, help_arg, json.c_str(), value);
                }
                given = buf_arg;
                bool with_help = help_arg != nullptr && help_arg[0] != '\0';
                f.kind = FamilyCall::kMetric;
                f.reaches = buf_arg != nullptr && name_arg != nullptr;
                f.type = gauge ? MEXPO_METRIC_GAUGE : MEXPO_METRIC_COUNTER;
                f.series = gauge ? familymodel::Type::kGauge : familymodel::Type::kCounter;
                f.with_help = with_help;
                f.help_fault = !is_metric_name(name_arg) ? msg::kInvalidNameHelp.text
                               : !valid_utf8(help)       ? msg::kHelpNotUtf8.text
                                                         : nullptr;
                f.type_fault = !is_metric_name(name_arg) ? msg::kInvalidNameType.text : nullptr;
                f.sample_fault = labels_fault;
                f.sample_pairs_may_run_out = from_pairs ? pairs.labels != nullptr && pairs.count > 16 : true;
                f.help_line = fuzzmodel::help_line(name, help);
                f.type_line = type_line(name, f.type, target == Target::kLine);
                f.sample_line = fuzzmodel::sample_line(name, labels, value, 0, exact);
                f.keys = {familymodel::series_key(name, label_set(labels))};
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
                    model.fault = labels_fault;
                    if (model.fault == nullptr) model.expected = model.head + f.sample_line;
                }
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
                if (mexpo_buffer_last_error(buf) != own_before) fail("the escaper touched a buffer's message");
                continue;
            }
            case 8: {  // one sample from pairs
                mexpo_buffer_t *buf_arg = in.ConsumeIntegralInRange(0, 31) == 0 ? nullptr : buf;
                PairInput pairs;
                pick_pairs(in, &pairs);
                double value = pick_value(in);
                std::int64_t timestamp = in.ConsumeIntegral<std::int64_t>();
                rc = mexpo_emit_sample_labels(buf_arg, name_arg, pairs.labels, pairs.count, value, timestamp);
                given = buf_arg;
                f.kind = FamilyCall::kSample;
                f.reaches = buf_arg != nullptr;
                if (buf_arg == nullptr) {
                    model.fault = msg::kNullBuffer.text;
                } else if (!is_metric_name(name_arg)) {
                    model.fault = msg::kInvalidName.text;
                } else {
                    model.pairs_may_run_out = pairs.labels != nullptr && pairs.count > 16;
                    model.fault = pairs_fault(pairs);
                    if (model.fault == nullptr) {
                        model.expected = fuzzmodel::sample_line(name, pair_labels(pairs), value, timestamp, exact);
                        f.keys = {familymodel::series_key(name, label_set(pair_labels(pairs)))};
                    }
                }
                break;
            }
            case 11:
            case 12:
            case 13:
            case 14:
            case 19: {  // a histogram or summary series, labels as JSON (odd) or pairs (even); 19: with exemplars
                mexpo_buffer_t *buf_arg = in.ConsumeIntegralInRange(0, 31) == 0 ? nullptr : buf;
                const bool histogram = op <= 12 || op == 19, from_pairs = op % 2 == 0 || op == 19;
                PairInput pairs;
                pick_pairs(in, &pairs);
                std::string json = in.ConsumeBool() ? pairs_as_json(pairs) : in.ConsumeRandomLengthString(120);
                const char *json_arg = in.ConsumeIntegralInRange(0, 7) == 0 ? nullptr : json.c_str();
                HistogramInput h;
                SummaryInput s;
                if (histogram) pick_histogram(in, &h);
                else pick_summary(in, &s);
                // Exemplars and a created time for op 19: none, or one entry per
                // bucket (+Inf last), each absent or an exemplar.
                std::int64_t created = 0;
                std::vector<ExemplarInput> exemplars;
                std::vector<const mexpo_exemplar_t *> exemplar_args;
                const char *exemplars_fault = nullptr;
                bool exemplar_pairs_may_run_out = false;
                if (op == 19) {
                    created = in.ConsumeIntegral<std::int64_t>();
                    if (in.ConsumeIntegralInRange(0, 3) != 0) {
                        exemplars.resize(h.data.bucket_count + 1);
                        for (size_t i = 0; i <= h.data.bucket_count; ++i) {
                            if (in.ConsumeIntegralInRange(0, 2) == 0) {
                                pick_exemplar(in, &exemplars[i]);
                                exemplar_args.push_back(&exemplars[i].data);
                            } else {
                                exemplar_args.push_back(nullptr);
                            }
                        }
                    }
                }
                Labels labels;
                const char *labels_fault = from_pairs ? pairs_fault(pairs) : json_labels_verdict(scratch, json_arg, &labels);
                if (from_pairs && labels_fault == nullptr) labels = pair_labels(pairs);
                if (op == 19) {
                    rc = mexpo_emit_histogram_exemplars(buf_arg, name_arg, pairs.labels, pairs.count, h.arg, created,
                                                        exemplar_args.empty() ? nullptr : exemplar_args.data());
                } else if (histogram) {
                    rc = from_pairs ? mexpo_emit_histogram_labels(buf_arg, name_arg, pairs.labels, pairs.count, h.arg)
                                    : mexpo_emit_histogram(buf_arg, name_arg, json_arg, h.arg);
                } else {
                    rc = from_pairs ? mexpo_emit_summary_labels(buf_arg, name_arg, pairs.labels, pairs.count, s.arg)
                                    : mexpo_emit_summary(buf_arg, name_arg, json_arg, s.arg);
                }
                given = buf_arg;
                f.kind = FamilyCall::kSeries;
                f.reaches = buf_arg != nullptr;
                f.series = histogram ? familymodel::Type::kHistogram : familymodel::Type::kSummary;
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
                    else {
                        model.fault = histogram ? histogram_fault(h.arg, openmetrics) : summary_fault(s.arg, openmetrics);
                        // Bounds or ranks written alike by the text's 14 digits:
                        // a protobuf buffer keeps them as doubles, and takes
                        // them or refuses them for a later fault.
                        const char *as_doubles = histogram ? histogram_fault(h.arg, true) : summary_fault(s.arg, true);
                        if (model.fault != nullptr && as_doubles != model.fault) {
                            may_differ = as_doubles == nullptr;
                            protobuf_fault = as_doubles;
                            differs_on = model.fault;
                        }
                    }
                    // The exemplars come after the series' own data (and, in an
                    // exposition buffer, after its family).
                    if (model.fault == nullptr && !exemplar_args.empty()) {
                        for (size_t i = 0; i < exemplar_args.size() && exemplars_fault == nullptr; ++i) {
                            if (exemplar_args[i] == nullptr) continue;
                            exemplar_pairs_may_run_out |= exemplars[i].pairs.labels != nullptr && exemplars[i].pairs.count > 16;
                            double bound = i < h.arg->bucket_count ? h.arg->upper_bounds[i] : INFINITY;
                            exemplars_fault = exemplar_fault(exemplars[i], bound);
                        }
                    }
                    model.pairs_may_run_out |= exemplar_pairs_may_run_out;
                    if (model.fault == nullptr)
                        f.keys = histogram ? histogram_keys(name, labels, *h.arg) : summary_keys(name, labels, *s.arg);
                    f.late = exemplars_fault;
                    if (model.fault == nullptr) model.fault = exemplars_fault;
                    if (model.fault == nullptr) {
                        model.expected = histogram ? fuzzmodel::histogram_series(name, labels, *h.arg, exact)
                                                   : fuzzmodel::summary_series(name, labels, *s.arg, exact);
                    }
                }
                break;
            }
            case 16: {  // a UNIT line: written in OpenMetrics only
                mexpo_buffer_t *buf_arg = in.ConsumeIntegralInRange(0, 31) == 0 ? nullptr : buf;
                // Mostly a name and the unit it ends in, else any of either.
                static const char *const kUnitNames[] = {"t_seconds", "x_bytes_total", "build_info", "up"};
                static const char *const kUnits[] = {"seconds", "bytes", "info", "", nullptr, "total"};
                std::string unit_text = in.ConsumeRandomLengthString(12).c_str();
                const char *unit = unit_text.c_str();
                switch (in.ConsumeIntegralInRange(0, 3)) {
                    case 0:
                    case 1: {
                        size_t pair = in.ConsumeIntegralInRange<size_t>(0, 2);
                        name = kUnitNames[pair];
                        unit = kUnits[pair];
                        break;
                    }
                    case 2: unit = kUnits[in.ConsumeIntegralInRange(0, 5)]; break;
                    default: break;
                }
                f.name = name;
                const char *unit_name = name_arg != nullptr ? name.c_str() : nullptr;
                rc = mexpo_emit_unit(buf_arg, unit_name, unit);
                given = buf_arg;
                f.kind = FamilyCall::kUnit;
                f.reaches = buf_arg != nullptr;
                if (buf_arg == nullptr) model.fault = msg::kNullBuffer.text;
                else if (!is_metric_name(unit_name)) model.fault = msg::kInvalidName.text;
                else model.fault = unit_fault(name, unit);
                break;
            }
            case 17: {  // the end of the exposition
                mexpo_buffer_t *buf_arg = in.ConsumeIntegralInRange(0, 31) == 0 ? nullptr : buf;
                rc = mexpo_finish(buf_arg);
                given = buf_arg;
                f.kind = target == Target::kText ? FamilyCall::kFinish : FamilyCall::kNone;
                f.reaches = buf_arg != nullptr;
                if (buf_arg == nullptr) model.fault = msg::kNullBuffer.text;
                break;
            }
            case 18: {  // a counter with an exemplar and a created time
                mexpo_buffer_t *buf_arg = in.ConsumeIntegralInRange(0, 31) == 0 ? nullptr : buf;
                PairInput pairs;
                pick_pairs(in, &pairs);
                double value = pick_value(in);
                std::int64_t created = in.ConsumeIntegral<std::int64_t>();
                ExemplarInput exemplar;
                const bool with_exemplar = in.ConsumeIntegralInRange(0, 3) != 0;
                if (with_exemplar) pick_exemplar(in, &exemplar);
                rc = mexpo_emit_counter_exemplar(buf_arg, name_arg, pairs.labels, pairs.count, value, created,
                                                 with_exemplar ? &exemplar.data : nullptr);
                given = buf_arg;
                f.kind = FamilyCall::kSeries;
                f.reaches = buf_arg != nullptr;
                f.series = familymodel::Type::kCounter;
                if (buf_arg == nullptr) {
                    model.fault = msg::kNullBuffer.text;
                } else if (!is_metric_name(name_arg)) {
                    model.fault = msg::kInvalidName.text;
                } else {
                    model.pairs_may_run_out = (pairs.labels != nullptr && pairs.count > 16) ||
                                              (with_exemplar && exemplar.pairs.labels != nullptr &&
                                               exemplar.pairs.count > 16);
                    model.fault = pairs_fault(pairs);
                    if (model.fault == nullptr && with_exemplar) model.fault = exemplar_fault(exemplar, INFINITY);
                    if (model.fault == nullptr) {
                        model.expected = fuzzmodel::sample_line(name, pair_labels(pairs), value, 0, exact);
                        f.keys = {familymodel::series_key(name, label_set(pair_labels(pairs)))};
                    }
                }
                break;
            }
            case 7:
            case 20: {  // a prepared series, labels as pairs (7) or JSON (20), made, written once, freed
                mexpo_buffer_t *buf_arg = in.ConsumeIntegralInRange(0, 31) == 0 ? nullptr : buf;
                const bool from_json = op == 20;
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
                given = buf_arg;
                // In an exposition buffer a series is a sample of its name.
                f.kind = FamilyCall::kSample;
                f.reaches = buf_arg != nullptr && series != nullptr && !write_null;
                if (buf_arg == nullptr) {
                    model.fault = msg::kNullBuffer.text;
                } else if (series == nullptr || write_null) {
                    model.fault = msg::kNullSeries.text;
                } else {
                    model.expected = fuzzmodel::sample_line(name, labels, value, timestamp, exact);
                    f.keys = {familymodel::series_key(name, label_set(labels))};
                }
                break;
            }
            case 21: {  // a native histogram series
                mexpo_buffer_t *buf_arg = in.ConsumeIntegralInRange(0, 31) == 0 ? nullptr : buf;
                PairInput pairs;
                pick_pairs(in, &pairs);
                NativeInput native;
                pick_native(in, &native);
                rc = mexpo_emit_native_histogram(buf_arg, name_arg, pairs.labels, pairs.count, native.arg);
                given = buf_arg;
                f.kind = FamilyCall::kSeries;
                f.reaches = buf_arg != nullptr;
                f.series = familymodel::Type::kHistogram;
                if (buf_arg == nullptr) {
                    model.fault = msg::kNullBuffer.text;
                } else if (!is_metric_name(name_arg)) {
                    model.fault = msg::kInvalidName.text;
                } else {
                    model.pairs_may_run_out = pairs.labels != nullptr && pairs.count > 16;
                    Labels labels;
                    model.fault = pairs_fault(pairs);
                    if (model.fault == nullptr) {
                        labels = pair_labels(pairs);
                        if (has_label(labels, "le")) model.fault = msg::kReservedLe.text;
                    }
                    if (model.fault == nullptr) model.fault = native_fault(native.arg);
                    if (model.fault == nullptr) {
                        // The classic form's own checks, which come after the
                        // family's: bounds the text's 14 digits (or the
                        // rounding to doubles) make equal. A protobuf buffer
                        // writes the native form instead.
                        ClassicInput classic;
                        as_classic(*native.arg, &classic);
                        f.late = histogram_fault(&classic.data, openmetrics);
                        may_differ = f.late != nullptr;
                        differs_on = f.late;
                        model.fault = f.late;
                        f.keys = histogram_keys(name, labels, classic.data);
                        if (model.fault == nullptr)
                            model.expected = fuzzmodel::histogram_series(name, labels, classic.data, exact);
                    }
                }
                break;
            }
            case 22: {  // the bucket index of a value
                const std::int32_t schema = pick_schema(in);
                const double value = pick_index_value(in, schema);
                const bool null_index = in.ConsumeIntegralInRange(0, 15) == 0;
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
                if (mexpo_buffer_last_error(buf) != own_before) fail("the index function touched a buffer's message");
                continue;
            }
            default:
                if (protobuf) dump_protobuf(buf);
                last_message = 0;
                mexpo_buffer_reset(buf);
                if (buf->len != 0 || buf->cap != cap_before || buf->data[0] != '\0') fail("reset");
                if (mexpo_buffer_last_error(buf) != nullptr) fail("a reset kept the buffer's last error");
                family.reset();
                continue;
        }
        g_fail_at = 0;
        check_result(rc);
        check_buffer(buf);
        // The buffer's own message: the process-wide one after a failure of
        // a call given the buffer, else as it was.
        const char *own = mexpo_buffer_last_error(buf);
        if (rc == -1 && given == buf) {
            if (own == nullptr || std::strcmp(own, mexpo_last_error()) != 0) fail("the buffer's own message differs");
        } else if (own != own_before) {
            fail("a call changed the buffer's message without failing on it");
        }
        if (buf->cap < cap_before) fail("capacity shrank");
        if (recording) {
            Step &r = record->back();
            r.compared = true;
            r.rc = rc;
            if (differs_on != nullptr && (rc != -1 || std::strcmp(mexpo_last_error(), differs_on) != 0)) {
                protobuf_fault = nullptr;
                may_differ = false;
            }
            r.message = protobuf_fault != nullptr ? protobuf_fault : mexpo_last_error();
            r.may_differ = may_differ;
        }
        if (protobuf) {
            const std::string after(buf->data, buf->len);
            size_t last = 0;
            const size_t families = walk_protobuf(after, &last);
            if (rc == -1 && after != before) fail("a refused call changed the protobuf buffer");
            if (after.compare(0, last_message, before, 0, last_message) != 0)
                fail("a call changed a protobuf message before the last one");
            last_message = last;
            if (step >= twin->size() || !(*twin)[step].compared) fail("the protobuf run parted from the text run");
            const Step &text = (*twin)[step];
            const std::string message = mexpo_last_error();
            if (!compared) continue;
            if (text.may_differ || (allocation_fails && (ran_out_message(message) || ran_out_message(text.message)))) {
                compared = false;
            } else if (rc != text.rc || message != text.message) {
                std::fprintf(stderr, "op %d: protobuf %d \"%s\", text %d \"%s\"\n", op, rc, message.c_str(), text.rc,
                             text.message.c_str());
                fail("a protobuf buffer's result differs from the text buffer's");
            } else if (families != text.families) {
                std::fprintf(stderr, "op %d: %zu protobuf messages, %zu text families\n", op, families, text.families);
                fail("a protobuf buffer's families differ in number from the text buffer's");
            }
            continue;
        }
        std::string after(buf->data, buf->len);
        std::string added;
        if (after.compare(0, before.size(), before) == 0) {
            added = after.substr(before.size());
        } else if (!(openmetrics && rc == 0 && (op == 1 || op == 5 || op == 10) && renamed_metadata(before, after, &added))) {
            std::fprintf(stderr, "op %d, rc %d, before:\n%s\nafter:\n%s\n", op, rc, before.c_str(), after.c_str());
            fail("earlier text changed");
        }
        if (openmetrics) {
            const bool family_first = (f.late != nullptr && model.fault == f.late) ||
                                      (f.kind == FamilyCall::kMetric && model.fault == f.sample_fault);
            check_openmetrics(model, rc, added, allocation_fails, family_first,
                              f.kind == FamilyCall::kMetric && model.fault == msg::kHelpNotUtf8.text, f.sample_fault);
            continue;
        }
        // A text exposition buffer: the family stage on top of the models.
        familymodel::TextExposition next = family;
        if (target == Target::kText) expose_text(f, &next, &model);
        if (model.active) {
            const char *error = mexpo_last_error();
            if (rc == 0) {
                if (model.fault != nullptr) fail(model.fault);  // accepted what must be refused
                if (added != model.expected) {
                    std::fprintf(stderr, "wrote:\n%s\nexpected:\n%s", added.c_str(), model.expected.c_str());
                    fail("text differs from the model");
                }
                family = next;
                continue;
            }
            bool as_modelled = model.fault != nullptr && std::strcmp(error, model.fault) == 0;
            bool ran_out = allocation_fails &&
                           ((model.pairs_may_run_out && std::strcmp(error, msg::kOomLabelPairs.text) == 0) ||
                            ((model.fault == nullptr || model.buffer_may_run_out) &&
                             std::strcmp(error, msg::kExpandBuffer.text) == 0));
            if (!as_modelled && !ran_out) {
                std::fprintf(stderr, "op %d: expected \"%s\"\n", op, model.fault != nullptr ? model.fault : "success");
                fail("message differs from the model");
            }
            // Only a gauge or counter may keep some of its HELP and TYPE
            // lines, in a line buffer only.
            if (!added.empty() && (target == Target::kText || model.head.compare(0, added.size(), added) != 0 ||
                                   added.back() != '\n'))
                fail("a failed call left text other than whole HELP/TYPE lines");
            if (as_modelled) family = next;
            else replay_kept_steps(f, &family, count_lines(added));
            continue;
        }
    }
    if (recording && !record->empty()) record->back().families = family.family_count();
    mexpo::g_allocation_gate = nullptr;
    fuzzdump::dump_openmetrics(buf);  // with MEXPO_FUZZ_DUMP set: the text, for the strict parser
    if (protobuf) dump_protobuf(buf);  // with MEXPO_FUZZ_PROTOBUF_DUMP set, for the protobuf runtime
    mexpo_buffer_free(scratch);
    mexpo_buffer_free(buf);
    return picked_protobuf;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    std::vector<Step> record;
    if (run_sequence(data, size, &record, nullptr)) run_sequence(data, size, nullptr, &record);
    return 0;
}
