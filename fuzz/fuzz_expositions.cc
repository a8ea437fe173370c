// Exposition buffers of both formats driven by the input: HELP, TYPE (the
// OpenMetrics types too) and UNIT lines, samples, one-call gauges and
// counters, counters with exemplars and created times, histograms with
// bucket exemplars, summaries, finish and reset, on names chosen so that
// families meet their suffixes (_total, _created, _bucket, _gsum, _info ...)
// and each other again. After each call the promises must hold: 0 or -1, on
// failure one of the library's messages in both slots and the buffer as it
// was (a one-call gauge or counter may keep whole HELP and TYPE lines); on
// success whole lines only; after mexpo_finish every emit refused with
// "buffer already finished" until a reset, and an OpenMetrics text ending
// in its one "# EOF" line. With MEXPO_FUZZ_DUMP set, every OpenMetrics text
// is kept for the strict parser (om_dump.h).
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/heap.h"
#include "mexpo.h"
#include "om_dump.h"

namespace {

namespace msg = mexpo::msg;

long g_fail_at = 0;  // fail this C-heap allocation of the current call (0: none)
long g_seen = 0;
bool gate(std::size_t) { return ++g_seen != g_fail_at; }

const char *const kMessages[] = {
    msg::kExpandBuffer.text,        msg::kNullBuffer.text,          msg::kInvalidNameHelp.text,
    msg::kInvalidNameType.text,     msg::kInvalidName.text,         msg::kParseLabels.text,
    msg::kLabelsNotObject.text,     msg::kInvalidLabelName.text,    msg::kDuplicateLabelName.text,
    msg::kOomLabelPairs.text,       msg::kOomLabelValue.text,       msg::kNullBufferOrName.text,
    msg::kNullLabelArray.text,      msg::kInvalidPairName.text,     msg::kDuplicatePairName.text,
    msg::kEscapedValueTooLong.text, msg::kReservedLe.text,          msg::kReservedQuantile.text,
    msg::kNullHistogram.text,       msg::kNullSummary.text,         msg::kInvalidBounds.text,
    msg::kCountsDecrease.text,      msg::kInvalidQuantiles.text,    msg::kFamilyAlreadyWritten.text,
    msg::kMetadataOutOfPlace.text,  msg::kSeriesAlreadyWritten.text, msg::kSampleNotAllowed.text,
    msg::kBufferFinished.text,      msg::kInvalidUnit.text,         msg::kInvalidCounterValue.text,
    msg::kInvalidSummaryValue.text, msg::kInvalidHistogramSum.text, msg::kInvalidExemplar.text,
    msg::kHelpNotUtf8.text,         msg::kLabelValueNotUtf8.text};

[[noreturn]] void fail(const char *what, const std::string &text = "") {
    std::fprintf(stderr, "broken promise: %s (last error \"%s\")\n%s", what, mexpo_last_error(), text.c_str());
    std::abort();
}

const char *known_message(const char *text) {
    for (const char *m : kMessages) {
        if (std::strcmp(m, text) == 0) return m;
    }
    return nullptr;
}

// Names that meet: families and their suffixes, units, and now and then
// any text.
std::string pick_name(FuzzedDataProvider &in) {
    static const char *const kNames[] = {
        "a",         "a_total",    "a_created", "a_info",      "a_bucket",          "a_sum",
        "a_count",   "a_gsum",     "a_gcount",  "a_seconds",   "a_seconds_total",   "a_seconds_bucket",
        "b",         "b_total",    "b_created", "b_bucket",    "b_count",           "b_sum",
        "job:up",    "c_bytes",    "c_bytes_total", "state",   "_",                 "a_total_total"};
    if (in.ConsumeIntegralInRange(0, 15) == 0) return in.ConsumeRandomLengthString(16).c_str();
    return kNames[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kNames) - 1)];
}

// Mostly valid UTF-8 with the bytes that need escaping; now and then any bytes.
std::string pick_text(FuzzedDataProvider &in, std::size_t max = 24) {
    static const char *const kPieces[] = {"x", "\"", "\\", "\n", "\t", "\r", " # ", "=", ",", "{",
                                          "\xc3\xa9", "\xe2\x98\x83", "\xf0\x9f\x98\x80", "caf\xe9", "\xed\xa0\x80"};
    if (in.ConsumeIntegralInRange(0, 7) == 0) return in.ConsumeRandomLengthString(max).c_str();
    std::string text;
    for (int n = in.ConsumeIntegralInRange(0, 6); n > 0; --n) {
        text += kPieces[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kPieces) - 1)];
    }
    return text;
}

double pick_value(FuzzedDataProvider &in) {
    static const double kOdd[] = {NAN, INFINITY, -INFINITY, 0.0, -0.0, 1.0, -1.0, 0.5, 1e300, 123456789012345.0,
                                  0.1 + 0.2, 5e-324};
    switch (in.ConsumeIntegralInRange(0, 3)) {
        case 0: return kOdd[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kOdd) - 1)];
        case 1: return static_cast<double>(in.ConsumeIntegralInRange(-3, 1000));
        case 2: return in.ConsumeFloatingPoint<double>();
        default: return in.ConsumeProbability<double>() * 100;
    }
}

std::int64_t pick_time(FuzzedDataProvider &in) {
    switch (in.ConsumeIntegralInRange(0, 3)) {
        case 0: return 0;
        case 1: return in.ConsumeIntegralInRange<std::int64_t>(-1, 3000);
        case 2: return 1700000000000 + in.ConsumeIntegralInRange<std::int64_t>(0, 999);
        default: return in.ConsumeIntegral<std::int64_t>();
    }
}

// Label pairs with their own storage; names from a few, so that series
// repeat and le, quantile and a stateset's own label turn up.
struct Pairs {
    std::vector<std::string> names, values;
    std::vector<mexpo_label_t> view;
    const mexpo_label_t *data = nullptr;
    std::size_t count = 0;
};

void pick_pairs(FuzzedDataProvider &in, Pairs *p, bool exemplar) {
    static const char *const kLabelNames[] = {"x", "y", "le", "quantile", "a", "state", "trace_id", "__name__", "1x"};
    p->count = in.ConsumeIntegralInRange<std::size_t>(0, exemplar ? 3 : 4);
    p->names.resize(p->count);
    p->values.resize(p->count);
    p->view.resize(p->count);
    for (std::size_t i = 0; i < p->count; ++i) {
        p->names[i] = kLabelNames[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kLabelNames) - 1)];
        p->values[i] = in.ConsumeIntegralInRange(0, 3) == 0 ? std::string(in.ConsumeIntegralInRange(0, 140), 'v')
                                                            : pick_text(in);
        if (exemplar) {
            // The client library's parser reads an exemplar's labels up to
            // the first '}', even inside a value: keep them out, or its
            // refusal would hide the library's faults.
            for (char &c : p->values[i]) {
                if (c == '}') c = ')';
            }
        }
        p->view[i] = {p->names[i].c_str(), p->values[i].c_str()};
    }
    p->data = p->count == 0 && in.ConsumeBool() ? nullptr : p->view.data();
}

struct Exemplars {
    std::vector<Pairs> pairs;
    std::vector<mexpo_exemplar_t> exemplars;
    std::vector<const mexpo_exemplar_t *> pointers;
};

// n entries, each none or one exemplar near `values[i]`.
void pick_exemplars(FuzzedDataProvider &in, std::size_t n, const double *near, Exemplars *e) {
    e->pairs.resize(n);
    e->exemplars.resize(n);
    e->pointers.assign(n, nullptr);
    for (std::size_t i = 0; i < n; ++i) {
        if (in.ConsumeBool()) continue;
        pick_pairs(in, &e->pairs[i], true);
        double value = near != nullptr && in.ConsumeBool() ? near[i] - in.ConsumeProbability<double>() : pick_value(in);
        e->exemplars[i] = {e->pairs[i].data, e->pairs[i].count, value, pick_time(in)};
        e->pointers[i] = &e->exemplars[i];
    }
}

struct Histogram {
    std::vector<double> bounds;
    std::vector<std::uint64_t> counts;
    mexpo_histogram_t data{};
};

void pick_histogram(FuzzedDataProvider &in, Histogram *h) {
    static const double kBounds[] = {-1, 0, 0.1, 0.25, 0.3, 0.5, 1, 2.5, 10, 1e6};
    std::uint64_t total = 0;
    for (double b : kBounds) {
        if (!in.ConsumeBool()) continue;
        h->bounds.push_back(b);
        total += in.ConsumeIntegralInRange<std::uint64_t>(0, 5);
        h->counts.push_back(total);
    }
    if (!h->bounds.empty() && in.ConsumeIntegralInRange(0, 7) == 0) h->bounds.back() = pick_value(in);
    std::uint64_t count = total + in.ConsumeIntegralInRange<std::uint64_t>(0, 3);
    h->data = {h->bounds.data(), h->counts.data(), h->bounds.size(), count, pick_value(in)};
}

// Whole lines: a text that is empty or ends in a line feed, with no empty line.
bool whole_lines(const std::string &s) {
    return s.empty() || (s.back() == '\n' && s.front() != '\n' && s.find("\n\n") == std::string::npos);
}

// Where the lines of `before` end in `after`, or npos when they are not
// there. One change is allowed, and only in OpenMetrics: a HELP or UNIT line
// of a counter or info family named before its TYPE line came loses its
// suffix ("# HELP a_total x" becomes "# HELP a x"), the rest of the line
// as it was.
std::size_t same_lines(const std::string &before, const std::string &after, mexpo_format_t format) {
    if (format != MEXPO_FORMAT_OPENMETRICS) return after.compare(0, before.size(), before) == 0 ? before.size() : std::string::npos;
    std::size_t b = 0, a = 0;
    while (b < before.size()) {
        std::size_t b_end = before.find('\n', b), a_end = after.find('\n', a);
        if (b_end == std::string::npos || a_end == std::string::npos) return std::string::npos;
        std::string was = before.substr(b, b_end - b), now = after.substr(a, a_end - a);
        if (was != now) {
            bool renamed = false;
            for (const char *suffix : {"_total ", "_info "}) {
                std::size_t at = was.find(suffix);
                if ((was.rfind("# HELP ", 0) == 0 || was.rfind("# UNIT ", 0) == 0) && at != std::string::npos &&
                    was.find(' ', 7) == at + std::strlen(suffix) - 1 &&
                    now == was.substr(0, at) + was.substr(at + std::strlen(suffix) - 1)) {
                    renamed = true;
                }
            }
            if (!renamed) return std::string::npos;
        }
        b = b_end + 1;
        a = a_end + 1;
    }
    return a;
}

// Whole lines, each a HELP or TYPE line.
bool metadata_lines(const std::string &s) {
    if (s.empty() || !whole_lines(s)) return false;
    for (std::size_t at = 0; at < s.size(); at = s.find('\n', at) + 1) {
        if (s.compare(at, 7, "# HELP ") != 0 && s.compare(at, 7, "# TYPE ") != 0) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const mexpo_format_t format = in.ConsumeBool() ? MEXPO_FORMAT_OPENMETRICS : MEXPO_FORMAT_TEXT;
    const unsigned flags = in.ConsumeBool() ? MEXPO_EXACT_VALUES : 0u;
    mexpo_buffer_t *buf = mexpo_buffer_create_format(in.ConsumeIntegralInRange<std::size_t>(0, 300), format, flags);
    if (buf == nullptr) fail("no buffer");
    if (mexpo_buffer_format(buf) != format) fail("format");
    mexpo::g_allocation_gate = gate;
    bool finished = false;
    for (int step = 0; step < 48 && in.remaining_bytes() > 0; ++step) {
        const std::string before(mexpo_buffer_data(buf), mexpo_buffer_len(buf));
        const int op = in.ConsumeIntegralInRange(0, 13);
        const std::string name = pick_name(in);
        g_seen = 0;
        g_fail_at = in.ConsumeIntegralInRange(0, 15) == 0 ? in.ConsumeIntegralInRange(1, 3) : 0;
        mexpo::set_error("");
        int rc = 0;
        bool one_call = false;
        switch (op) {
            case 0: rc = mexpo_emit_help(buf, name.c_str(), pick_text(in, 60).c_str()); break;
            case 1: {
                static const int kTypes[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, -1};
                int type = kTypes[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kTypes) - 1)];
                rc = mexpo_emit_type(buf, name.c_str(), static_cast<mexpo_metric_type_t>(type));
                break;
            }
            case 2: {
                static const char *const kUnits[] = {"seconds", "bytes", "total", "a", "", "x-y", nullptr};
                rc = mexpo_emit_unit(buf, name.c_str(), kUnits[in.ConsumeIntegralInRange<std::size_t>(0, 6)]);
                break;
            }
            case 3:
            case 4: {
                Pairs p;
                pick_pairs(in, &p, false);
                double value = pick_value(in);
                rc = mexpo_emit_sample_labels(buf, name.c_str(), p.data, p.count, value, pick_time(in));
                break;
            }
            case 5: {
                std::string labels = in.ConsumeRandomLengthString(40);
                rc = mexpo_emit_sample(buf, name.c_str(), labels.c_str(), pick_value(in), pick_time(in));
                break;
            }
            case 6:
            case 7: {
                Pairs p;
                pick_pairs(in, &p, false);
                std::string help = pick_text(in);
                double value = pick_value(in);
                auto emit = op == 6 ? mexpo_emit_gauge_labels : mexpo_emit_counter_labels;
                rc = emit(buf, name.c_str(), help.c_str(), p.data, p.count, value);
                one_call = true;
                break;
            }
            case 8: {
                Pairs p;
                pick_pairs(in, &p, false);
                double value = pick_value(in);
                Exemplars e;
                pick_exemplars(in, 1, &value, &e);
                rc = mexpo_emit_counter_exemplar(buf, name.c_str(), p.data, p.count, value, pick_time(in),
                                                 e.pointers[0]);
                break;
            }
            case 9:
            case 10: {
                Pairs p;
                pick_pairs(in, &p, false);
                Histogram h;
                pick_histogram(in, &h);
                if (op == 9) {
                    std::vector<double> uppers(h.bounds);
                    uppers.push_back(INFINITY);
                    Exemplars e;
                    pick_exemplars(in, uppers.size(), uppers.data(), &e);
                    rc = mexpo_emit_histogram_exemplars(buf, name.c_str(), p.data, p.count, &h.data, pick_time(in),
                                                        in.ConsumeBool() ? e.pointers.data() : nullptr);
                } else {
                    rc = mexpo_emit_histogram_labels(buf, name.c_str(), p.data, p.count, &h.data);
                }
                break;
            }
            case 11: {
                Pairs p;
                pick_pairs(in, &p, false);
                static const double kRanks[] = {0, 0.25, 0.5, 0.9, 0.99, 1};
                std::vector<double> ranks, values;
                for (double r : kRanks) {
                    if (!in.ConsumeBool()) continue;
                    ranks.push_back(r);
                    values.push_back(pick_value(in));
                }
                mexpo_summary_t s = {ranks.data(), values.data(), ranks.size(),
                                     in.ConsumeIntegral<std::uint64_t>(), pick_value(in)};
                rc = mexpo_emit_summary_labels(buf, name.c_str(), p.data, p.count, &s);
                break;
            }
            case 12:
                rc = mexpo_finish(buf);
                if (rc == 0 && finished) fail("a second finish accepted");
                if (rc == 0) finished = true;
                break;
            default:
                if (in.ConsumeIntegralInRange(0, 3) != 0) continue;  // resets are rare: families meet more
                mexpo_buffer_reset(buf);
                finished = false;
                if (mexpo_buffer_len(buf) != 0) fail("reset");
                continue;
        }
        g_fail_at = 0;
        const std::string after(mexpo_buffer_data(buf), mexpo_buffer_len(buf));
        std::size_t kept = same_lines(before, after, rc == 0 || one_call ? format : MEXPO_FORMAT_TEXT);
        if (kept == std::string::npos) fail("earlier text changed", before + "--- became\n" + after);
        const std::string added = after.substr(kept);
        if (rc == 0) {
            if (mexpo_last_error()[0] != '\0') fail("success stored a message");
            if (!whole_lines(added)) fail("not whole lines", added);
            if (finished && op != 12) fail("an emit accepted after finish", added);
        } else {
            if (rc != -1) fail("result other than 0 and -1");
            const char *message = known_message(mexpo_last_error());
            if (message == nullptr) fail("failure without one of the library's messages");
            if (std::strcmp(mexpo_buffer_last_error(buf), message) != 0) fail("the buffer's message differs");
            if (finished && op != 12 && std::strcmp(message, msg::kBufferFinished.text) != 0)
                fail("after finish, another refusal than \"buffer already finished\"");
            if (!added.empty() && !(one_call && metadata_lines(added)))
                fail("a refused call left text other than whole HELP/TYPE lines", added);
        }
        if (finished && format == MEXPO_FORMAT_OPENMETRICS) {
            const std::size_t eof = after.find("# EOF\n");
            if (eof == std::string::npos || eof + 6 != after.size()) fail("finished without one closing # EOF", after);
        }
    }
    mexpo::g_allocation_gate = nullptr;
    fuzzdump::dump_openmetrics(buf);
    mexpo_buffer_free(buf);
    return 0;
}
