// Threads on distinct buffers, all at once: each writes many lines through
// the JSON path (fast scanner and full reader), the label-pair path
// (samples, gauges, histograms, summaries) and prepared series (two that
// all threads share, and series of their own made and freed as they go),
// from small buffers that grow as they go. Every buffer must hold exactly the
// text written for it. Between the lines each thread makes a call that must
// fail, with a message that differs from its neighbours' at that moment,
// and must read exactly that message back from its own buffer. Under
// ThreadSanitizer this also shows that calls on distinct buffers share no
// unguarded state.
// Beside its line buffer each thread fills two exposition buffers, one in
// the text format and one in OpenMetrics (exact values in every other
// thread): a family per line (a loop of gauges, a counter with an exemplar
// and a created time, a histogram with exemplars, a summary after its HELP,
// a gauge with a unit), each text exact, reset and refilled every few
// hundred lines, finished at the end. Each of its three buffers then fails
// differently at once, and each must read back exactly its own message.
// A fourth buffer, in protobuf, takes the same families and failures and a
// native histogram per line (its buckets counted with
// mexpo_native_bucket_index); its framing must be whole at every refill.
//   threads_test [THREADS [LINES]]
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "mexpo.h"

namespace {

// Values that take the escaper's every branch, and raw UTF-8.
const char *const kValues[] = {"plain", "q\"uote", "back\\slash", "line\nfeed", "tab\tand \xc3\xbc", ""};
const size_t kValueCount = sizeof kValues / sizeof kValues[0];

std::string escaped(const std::string &raw) {
    std::string out;
    for (char c : raw) {
        if (c == '\\') out += "\\\\";
        else if (c == '"') out += "\\\"";
        else if (c == '\n') out += "\\n";
        else out += c;
    }
    return out;
}

std::string json_string(const std::string &raw) {
    std::string out = "\"";
    for (char c : raw) {
        if (c == '\\') out += "\\\\";
        else if (c == '"') out += "\\\"";
        else if (c == '\n') out += "\\n";
        else if (c == '\t') out += "\\t";
        else out += c;
    }
    return out + "\"";
}

// Calls that fail, each with its own message; thread t makes the one at
// (t + i) % count at line i, so threads fail differently at once.
struct failing_call {
    int (*call)(mexpo_buffer_t *);
    const char *message;
};
const mexpo_label_t kDuplicatePairs[] = {{"a", "1"}, {"a", "2"}};
const failing_call kFailingCalls[] = {
    {[](mexpo_buffer_t *b) { return mexpo_emit_sample(b, "9bad", nullptr, 1, 0); }, "invalid metric name"},
    {[](mexpo_buffer_t *b) { return mexpo_emit_sample(b, "m", "{\"a\":", 1, 0); }, "failed to parse labels JSON"},
    {[](mexpo_buffer_t *b) { return mexpo_emit_sample(b, "m", "[1]", 1, 0); }, "labels JSON must be an object"},
    {[](mexpo_buffer_t *b) { return mexpo_emit_help(b, "", "h"); }, "invalid metric name for HELP emission"},
    {[](mexpo_buffer_t *b) { return mexpo_emit_type(b, "-", MEXPO_METRIC_GAUGE); },
     "invalid metric name for TYPE emission"},
    {[](mexpo_buffer_t *b) { return mexpo_emit_sample_labels(b, "m", kDuplicatePairs, 2, 1, 0); },
     "duplicate label name"},
    {[](mexpo_buffer_t *b) { return mexpo_emit_histogram(b, "h", "{\"le\":\"1\"}", nullptr); },
     "label le is reserved for histogram buckets"},
    {[](mexpo_buffer_t *b) { return mexpo_emit_series(b, nullptr, 1, 0); }, "null series pointer"},
};
const size_t kFailingCallCount = sizeof kFailingCalls / sizeof kFailingCalls[0];

// Made once before the threads start; every thread writes both.
const mexpo_series_t *g_shared_pairs = nullptr;
const mexpo_series_t *g_shared_json = nullptr;
const char kSharedPairsText[] = "shared{q=\"a \\\"quoted\\\" \xc3\xa9\",z=\"back\\\\slash\"}";
const char kSharedJsonText[] = "shared_json{k=\"v\\nw\"}";

// ---- Exposition buffers ------------------------------------------------------

// One family of line n in an exposition buffer, and the text it must give.
// om: the buffer writes OpenMetrics; exact: with MEXPO_EXACT_VALUES.
int expose(mexpo_buffer_t *b, int i, const std::string &t, bool om, bool exact, std::string *expected) {
    const std::string n = std::to_string(i);
    const std::string own = "t=\"" + t + "\"";
    const mexpo_label_t thread_label[] = {{"t", t.c_str()}};
    const mexpo_label_t trace[] = {{"trace_id", n.c_str()}};
    int rc = 0;
    switch (i % 5) {
    case 0: {  // a loop of gauges: one family
        const std::string name = "gauge_" + n;
        const mexpo_label_t a[] = {{"t", t.c_str()}, {"dev", "a"}}, bb[] = {{"dev", "b"}, {"t", t.c_str()}};
        rc |= mexpo_emit_gauge_labels(b, name.c_str(), "Gauge \"n\".", a, 2, 1);
        rc |= mexpo_emit_gauge_labels(b, name.c_str(), "Gauge \"n\".", bb, 2, 123456789012345.0);
        *expected += "# HELP " + name + (om ? " Gauge \\\"n\\\".\n" : " Gauge \"n\".\n") + "# TYPE " + name +
                     " gauge\n" + name + "{dev=\"a\"," + own + "} 1\n" + name + "{dev=\"b\"," + own + "} " +
                     (exact ? "123456789012345" : "1.2345678901234e+14") + "\n";
        break;
    }
    case 1: {  // a counter with an exemplar and a created time, then one more series
        const std::string name = "req_" + n;
        const mexpo_exemplar_t ex = {trace, 1, 1, 1700000000500};
        const mexpo_label_t other[] = {{"t", "x"}};
        rc |= mexpo_emit_counter_exemplar(b, name.c_str(), thread_label, 1, 7, 1700000000001, &ex);
        rc |= mexpo_emit_counter_labels(b, name.c_str(), "Requests.", other, 1, 2);
        if (om) {
            *expected += "# TYPE " + name + " counter\n" + name + "_total{" + own + "} 7 # {trace_id=\"" + n +
                         "\"} 1 1700000000.5\n" + name + "_created{" + own + "} 1700000000.001\n" + name +
                         "_total{t=\"x\"} 2\n";
        } else {
            *expected += "# TYPE " + name + " counter\n" + name + "{" + own + "} 7\n" + name + "{t=\"x\"} 2\n";
        }
        break;
    }
    case 2: {  // a histogram with exemplars and a created time
        const std::string name = "lat_" + n;
        const double bounds[] = {0.25, 1};
        const uint64_t counts[] = {1, 2};
        const mexpo_histogram_t h = {bounds, counts, 2, 3, 1.5};
        const mexpo_exemplar_t low = {trace, 1, 0.2, 0}, high = {trace, 1, 7, 0};
        const mexpo_exemplar_t *const exemplars[] = {&low, nullptr, &high};
        rc |= mexpo_emit_histogram_exemplars(b, name.c_str(), thread_label, 1, &h, 1700000000250, exemplars);
        const std::string ex = om ? " # {trace_id=\"" + n + "\"} " : "";
        *expected += "# TYPE " + name + " histogram\n" + name + "_bucket{" + own + ",le=\"0.25\"} 1" +
                     (om ? ex + "0.2" : "") + "\n" + name + "_bucket{" + own + (om ? ",le=\"1.0\"} 2\n" : ",le=\"1\"} 2\n") +
                     name + "_bucket{" + own + ",le=\"+Inf\"} 3" + (om ? ex + "7" : "") + "\n" + name + "_sum{" + own +
                     "} 1.5\n" + name + "_count{" + own + "} 3\n" +
                     (om ? name + "_created{" + own + "} 1700000000.25\n" : "");
        break;
    }
    case 3: {  // a summary after its HELP
        const std::string name = "rpc_" + n;
        const double ranks[] = {0.5, 0.99}, values[] = {0.25, 1};
        const mexpo_summary_t sm = {ranks, values, 2, 4, 2};
        rc |= mexpo_emit_help(b, name.c_str(), "Latency \"p\".");
        rc |= mexpo_emit_summary_labels(b, name.c_str(), thread_label, 1, &sm);
        *expected += "# HELP " + name + (om ? " Latency \\\"p\\\".\n" : " Latency \"p\".\n") + "# TYPE " + name +
                     " summary\n" + name + "{" + own + ",quantile=\"0.5\"} 0.25\n" + name + "{" + own +
                     ",quantile=\"0.99\"} 1\n" + name + "_sum{" + own + "} 2\n" + name + "_count{" + own + "} 4\n";
        break;
    }
    case 4: {  // a gauge with a unit (written in OpenMetrics only) and a timestamp
        const std::string name = "t_" + n + "_seconds";
        rc |= mexpo_emit_unit(b, name.c_str(), "seconds");
        rc |= mexpo_emit_type(b, name.c_str(), MEXPO_METRIC_GAUGE);
        rc |= mexpo_emit_sample_labels(b, name.c_str(), thread_label, 1, 0.5, 1700000000123);
        *expected += (om ? "# UNIT " + name + " seconds\n" : "") + "# TYPE " + name + " gauge\n" + name + "{" + own +
                     "} 0.5 " + (om ? "1700000000.123" : "1700000000123") + "\n";
        break;
    }
    }
    return rc;
}

// Calls that fail in exposition buffers of both formats, each with its own
// message; some first write a line of their own (added to *expected).
struct failing_exposition_call {
    int (*call)(mexpo_buffer_t *, const std::string &n, std::string *expected);
    const char *message;
};
const mexpo_label_t kOneLabel[] = {{"a", "1"}};
const failing_exposition_call kFailingExpositionCalls[] = {
    {[](mexpo_buffer_t *b, const std::string &, std::string *) { return mexpo_emit_sample(b, "first", nullptr, 2, 0); },
     "metric family already written"},
    {[](mexpo_buffer_t *b, const std::string &n, std::string *expected) {
         const std::string name = "late_" + n;
         *expected += name + " 1\n";
         return mexpo_emit_sample(b, name.c_str(), nullptr, 1, 0) == 0 ? mexpo_emit_help(b, name.c_str(), "Late.") : 0;
     },
     "metric family metadata out of place"},
    {[](mexpo_buffer_t *b, const std::string &n, std::string *expected) {
         const std::string name = "dup_" + n;
         *expected += name + "{a=\"1\"} 1\n";
         return mexpo_emit_sample_labels(b, name.c_str(), kOneLabel, 1, 1, 0) == 0
                    ? mexpo_emit_sample(b, name.c_str(), "{\"a\":\"1\"}", 2, 0)
                    : 0;
     },
     "series already written"},
    {[](mexpo_buffer_t *b, const std::string &n, std::string *expected) {
         const std::string name = "typed_" + n;
         *expected += "# TYPE " + name + " summary\n";
         return mexpo_emit_type(b, name.c_str(), MEXPO_METRIC_SUMMARY) == 0
                    ? mexpo_emit_sample(b, (name + "_sum").c_str(), nullptr, 1, 0)
                    : 0;
     },
     "sample not allowed in its family"},
    {[](mexpo_buffer_t *b, const std::string &n, std::string *) {
         return mexpo_emit_unit(b, ("u_" + n + "_bytes").c_str(), "seconds");
     },
     "invalid metric unit"},
    {[](mexpo_buffer_t *b, const std::string &n, std::string *) {
         const double bounds[] = {1};
         const uint64_t counts[] = {1};
         const mexpo_histogram_t h = {bounds, counts, 1, 1, 1};
         const mexpo_exemplar_t above = {kOneLabel, 1, 2, 0};
         const mexpo_exemplar_t *const exemplars[] = {&above, nullptr};
         return mexpo_emit_histogram_exemplars(b, ("above_" + n).c_str(), nullptr, 0, &h, 0, exemplars);
     },
     "invalid exemplar"},
    {[](mexpo_buffer_t *b, const std::string &n, std::string *) {
         return mexpo_emit_help(b, ("h_" + n).c_str(), "caf\xe9");
     },
     "help text is not valid UTF-8"},
    {[](mexpo_buffer_t *b, const std::string &n, std::string *) {
         const double bounds[] = {1, 1};
         const uint64_t counts[] = {1, 1};
         const mexpo_histogram_t h = {bounds, counts, 2, 1, 1};
         return mexpo_emit_histogram_labels(b, ("flat_" + n).c_str(), nullptr, 0, &h);
     },
     "invalid histogram bucket bounds"},
};
const size_t kFailingExpositionCallCount = sizeof kFailingExpositionCalls / sizeof kFailingExpositionCalls[0];

// Lines of exposition buffers between their resets.
const int kExpositionRefill = 400;

// The first difference between a buffer's text and the one expected, or "".
std::string difference(const char *what, const mexpo_buffer_t *b, const std::string &expected) {
    const std::string got(mexpo_buffer_data(b), mexpo_buffer_len(b));
    if (got == expected) return "";
    size_t at = 0;
    while (at < got.size() && at < expected.size() && got[at] == expected[at]) ++at;
    const size_t from = at < 80 ? 0 : at - 80;
    return std::string(what) + " text differs at byte " + std::to_string(at) + ": got \"" + got.substr(from, 160) +
           "\", expected \"" + expected.substr(from, 160) + "\"";
}

// Whether a protobuf buffer is whole: a sequence of messages, each after
// its length as a varint, the last ending at the last byte.
bool whole_frames(const mexpo_buffer_t *b) {
    const auto *p = reinterpret_cast<const unsigned char *>(mexpo_buffer_data(b));
    const size_t n = mexpo_buffer_len(b);
    for (size_t at = 0; at < n;) {
        uint64_t length = 0;
        for (int shift = 0;; shift += 7) {
            if (at == n || shift > 63) return false;
            length |= uint64_t(p[at] & 0x7f) << shift;
            if ((p[at++] & 0x80) == 0) break;
        }
        if (length > n - at) return false;
        at += length;
    }
    return true;
}

// A native histogram of line i's observations, counted here.
int native_line(mexpo_buffer_t *b, int i, const mexpo_label_t *label) {
    int32_t index[8];
    uint64_t count[8];
    size_t populated = 0;
    int rc = 0;
    for (int k = 1; k <= 8; ++k) {
        int32_t at = 0;
        rc |= mexpo_native_bucket_index(k * (i + 1) * 0.001, 3, &at);
        if (populated > 0 && index[populated - 1] == at) {
            ++count[populated - 1];
        } else {
            index[populated] = at;
            count[populated++] = 1;
        }
    }
    const mexpo_native_histogram_t h = {3, 0, 0, 8, 0.036 * (i + 1), index, count, populated, nullptr, nullptr, 0};
    return rc | mexpo_emit_native_histogram(b, ("native_" + std::to_string(i)).c_str(), label, 1, &h);
}

struct result {
    std::string error;  // the first difference or failed call
    size_t bytes = 0;
};

void work(int thread, int lines, result *out) {
    mexpo_buffer_t *b = mexpo_buffer_create(0);
    const bool exact = thread % 2 == 1;
    mexpo_buffer_t *tx = mexpo_buffer_create_format(0, MEXPO_FORMAT_TEXT, 0);
    mexpo_buffer_t *om = mexpo_buffer_create_format(0, MEXPO_FORMAT_OPENMETRICS, exact ? MEXPO_EXACT_VALUES : 0);
    mexpo_buffer_t *pb = mexpo_buffer_create_format(0, MEXPO_FORMAT_PROTOBUF, 0);
    if (!b || !tx || !om || !pb) {
        out->error = "buffer create failed";
        mexpo_buffer_free(b);
        mexpo_buffer_free(tx);
        mexpo_buffer_free(om);
        mexpo_buffer_free(pb);
        return;
    }
    std::string protobuf_lines;  // what the protobuf buffer's calls would write as text: not compared
    const std::string t = std::to_string(thread);
    std::string expected, expected_tx, expected_om;
    const double bounds[] = {0.5, 1, 2.5};
    for (int i = 0; i < lines && out->error.empty(); ++i) {
        const std::string n = std::to_string(i);
        const std::string v = kValues[size_t(i) % kValueCount];
        const std::string block = "{i=\"" + n + "\",t=\"" + t + "\",v=\"" + escaped(v) + "\"}";
        int rc = 0;
        switch (i % 7) {
        case 0: {
            const std::string json = "{\"v\":" + json_string(v) + ",\"t\":" + t + ",\"i\":\"" + n + "\"}";
            rc = mexpo_emit_sample(b, "json_line", json.c_str(), i, 0);
            expected += "json_line" + block + " " + n + "\n";
            break;
        }
        case 1: {
            const mexpo_label_t pairs[] = {{"v", v.c_str()}, {"t", t.c_str()}, {"i", n.c_str()}};
            rc = mexpo_emit_sample_labels(b, "pair_line", pairs, 3, i, i);
            expected += "pair_line" + block + " " + n + " " + n + "\n";
            break;
        }
        case 2: {
            const mexpo_label_t pairs[] = {{"i", n.c_str()}, {"v", v.c_str()}, {"t", t.c_str()}};
            rc = mexpo_emit_gauge_labels(b, "pair_gauge", "Gauge\\help\n", pairs, 3, -0.5);
            expected += "# HELP pair_gauge Gauge\\\\help\\n\n# TYPE pair_gauge gauge\npair_gauge" + block +
                        " -0.5\n";
            break;
        }
        case 3: {
            const uint64_t counts[] = {1, 2, uint64_t(i)};
            const mexpo_histogram_t h = {bounds, counts, 3, uint64_t(i) + 1, 0.25};
            const mexpo_label_t pairs[] = {{"t", t.c_str()}, {"v", v.c_str()}, {"i", n.c_str()}};
            rc = mexpo_emit_histogram_labels(b, "hist", pairs, 3, &h);
            const std::string open = "hist_bucket{i=\"" + n + "\",t=\"" + t + "\",v=\"" + escaped(v) + "\",le=\"";
            expected += open + "0.5\"} 1\n" + open + "1\"} 2\n" + open + "2.5\"} " + n + "\n" + open + "+Inf\"} " +
                        std::to_string(i + 1) + "\n" + "hist_sum" + block + " 0.25\nhist_count" + block + " " +
                        std::to_string(i + 1) + "\n";
            break;
        }
        case 4: {
            // The \u escape takes the text to the full JSON reader, which
            // switches the calling thread's locale while it reads numbers.
            std::string value = json_string(v);
            value.insert(value.size() - 1, "\\u00e9");
            const std::string json = "{\"v\":" + value + ",\"r\":0.5,\"t\":" + t + ",\"i\":\"" + n + "\"}";
            const double ranks[] = {0.5, 0.99}, at[] = {1.5, NAN};
            const mexpo_summary_t sm = {ranks, at, 2, uint64_t(i), -1};
            rc = mexpo_emit_summary(b, "summ", json.c_str(), &sm);
            const std::string labels = "i=\"" + n + "\",r=\"0.5\",t=\"" + t + "\",v=\"" + escaped(v) + "\xc3\xa9\"";
            expected += "summ{" + labels + ",quantile=\"0.5\"} 1.5\nsumm{" + labels + ",quantile=\"0.99\"} NaN\n" +
                        "summ_sum{" + labels + "} -1\nsumm_count{" + labels + "} " + n + "\n";
            break;
        }
        case 5:
            // The shared series, written by every thread at once.
            rc = mexpo_emit_series(b, g_shared_pairs, i, i) | mexpo_emit_series(b, g_shared_json, -i, 0);
            expected += std::string(kSharedPairsText) + " " + n + " " + n + "\n" + kSharedJsonText + " " +
                        (i ? "-" : "") + n + "\n";
            break;
        case 6: {
            // A series of the thread's own, made, written and freed.
            const mexpo_label_t pairs[] = {{"v", v.c_str()}, {"t", t.c_str()}, {"i", n.c_str()}};
            mexpo_series_t *own = mexpo_series_create("own_series", pairs, 3);
            rc = own != nullptr ? mexpo_emit_series(b, own, 0.5, 0) : -1;
            mexpo_series_free(own);
            expected += "own_series" + block + " 0.5\n";
            break;
        }
        }
        if (rc != 0) {
            const char *own = mexpo_buffer_last_error(b);
            out->error = "line " + n + " failed: " + (own ? own : "(no message)");
            break;
        }
        // The exposition buffers: refilled from empty now and then, each
        // refill opened by the family "first".
        if (i % kExpositionRefill == 0) {
            out->error = difference("text exposition", tx, expected_tx) + difference(" OpenMetrics", om, expected_om);
            if (!out->error.empty()) break;
            if (!whole_frames(pb)) {
                out->error = "line " + n + ": the protobuf buffer is not whole";
                break;
            }
            mexpo_buffer_reset(tx);
            mexpo_buffer_reset(om);
            mexpo_buffer_reset(pb);
            if (mexpo_buffer_last_error(tx) != nullptr || mexpo_buffer_last_error(om) != nullptr) {
                out->error = "line " + n + ": a reset kept the last error";
                break;
            }
            expected_tx = expected_om = "first 1\n";
            if (mexpo_emit_sample(tx, "first", nullptr, 1, 0) != 0 || mexpo_emit_sample(om, "first", nullptr, 1, 0) != 0 ||
                mexpo_emit_sample(pb, "first", nullptr, 1, 0) != 0) {
                out->error = "line " + n + ": first sample failed";
                break;
            }
        }
        const mexpo_label_t thread_label[] = {{"t", t.c_str()}};
        if (expose(tx, i, t, false, false, &expected_tx) != 0 || expose(om, i, t, true, exact, &expected_om) != 0 ||
            expose(pb, i, t, false, false, &protobuf_lines) != 0 || native_line(pb, i, thread_label) != 0) {
            out->error = "line " + n + " failed in an exposition buffer: " +
                         (mexpo_buffer_last_error(tx) ? mexpo_buffer_last_error(tx) : "") + " / " +
                         (mexpo_buffer_last_error(om) ? mexpo_buffer_last_error(om) : "") + " / " +
                         (mexpo_buffer_last_error(pb) ? mexpo_buffer_last_error(pb) : "");
            break;
        }
        // All three buffers fail, differently, then read their messages.
        const failing_call &f = kFailingCalls[size_t(thread + i) % kFailingCallCount];
        const failing_exposition_call &ft = kFailingExpositionCalls[size_t(thread + i) % kFailingExpositionCallCount];
        const failing_exposition_call &fo = kFailingExpositionCalls[size_t(thread + i + 3) % kFailingExpositionCallCount];
        const bool failed = f.call(b) == -1, failed_tx = ft.call(tx, n, &expected_tx) == -1,
                   failed_om = fo.call(om, n, &expected_om) == -1,
                   failed_pb = ft.call(pb, n, &protobuf_lines) == -1;
        const struct {
            const char *what;
            bool failed;
            const char *own, *message;
        } reads[] = {{"line buffer", failed, mexpo_buffer_last_error(b), f.message},
                     {"text exposition", failed_tx, mexpo_buffer_last_error(tx), ft.message},
                     {"OpenMetrics", failed_om, mexpo_buffer_last_error(om), fo.message},
                     {"protobuf", failed_pb, mexpo_buffer_last_error(pb), ft.message}};
        for (const auto &r : reads) {
            const char *own = r.failed ? r.own : nullptr;
            if (own == nullptr || std::string(own) != r.message) {
                out->error = "line " + n + ", " + r.what + ": expected the failure \"" + r.message + "\", read \"" +
                             (own ? own : "(none)") + "\"";
                break;
            }
        }
    }
    // The end of the expositions: # EOF in OpenMetrics, then nothing more.
    if (out->error.empty()) {
        expected_om += "# EOF\n";
        for (mexpo_buffer_t *x : {tx, om, pb}) {
            const char *own = mexpo_finish(x) == 0 && mexpo_emit_sample(x, "after", nullptr, 1, 0) == -1
                                  ? mexpo_buffer_last_error(x)
                                  : nullptr;
            if (own == nullptr || std::string(own) != "buffer already finished") {
                out->error = std::string("after finishing: read \"") + (own ? own : "(none)") + "\"";
            }
        }
    }
    if (out->error.empty()) {
        out->error = difference("text exposition", tx, expected_tx) + difference(" OpenMetrics", om, expected_om);
        if (!whole_frames(pb)) out->error += " the protobuf buffer is not whole at the end";
    }
    out->bytes += mexpo_buffer_len(tx) + mexpo_buffer_len(om) + mexpo_buffer_len(pb);
    mexpo_buffer_free(tx);
    mexpo_buffer_free(om);
    mexpo_buffer_free(pb);
    const std::string got(mexpo_buffer_data(b), mexpo_buffer_len(b));
    if (out->error.empty() && got != expected) {
        size_t at = 0;
        while (at < got.size() && at < expected.size() && got[at] == expected[at]) ++at;
        const size_t from = at < 80 ? 0 : at - 80;
        out->error = "text differs at byte " + std::to_string(at) + ": got \"" + got.substr(from, 160) +
                     "\", expected \"" + expected.substr(from, 160) + "\"";
    }
    out->bytes += got.size();
    mexpo_buffer_free(b);
}

}  // namespace

int main(int argc, char **argv) {
    const int threads = argc > 1 ? std::atoi(argv[1]) : 8;
    const int lines = argc > 2 ? std::atoi(argv[2]) : 4000;
    if (threads <= 0 || lines <= 0) {
        std::fprintf(stderr, "usage: threads_test [THREADS [LINES]]\n");
        return 2;
    }
    const mexpo_label_t shared_pairs[] = {{"z", "back\\slash"}, {"q", "a \"quoted\" \xc3\xa9"}};
    mexpo_series_t *shared_pairs_series = mexpo_series_create("shared", shared_pairs, 2);
    mexpo_series_t *shared_json_series = mexpo_series_create_json("shared_json", "{\"k\":\"v\\nw\"}");
    if (shared_pairs_series == nullptr || shared_json_series == nullptr ||
        std::string(mexpo_series_text(shared_pairs_series)) != kSharedPairsText ||
        std::string(mexpo_series_text(shared_json_series)) != kSharedJsonText) {
        std::printf("shared series: %s / %s (%s)\n", mexpo_series_text(shared_pairs_series),
                    mexpo_series_text(shared_json_series), mexpo_last_error());
        return 1;
    }
    g_shared_pairs = shared_pairs_series;
    g_shared_json = shared_json_series;
    std::vector<result> results(size_t(threads), result{});
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) pool.emplace_back(work, t, lines, &results[size_t(t)]);
    for (auto &th : pool) th.join();
    int failed = 0;
    size_t bytes = 0;
    for (int t = 0; t < threads; ++t) {
        bytes += results[size_t(t)].bytes;
        if (!results[size_t(t)].error.empty()) {
            std::printf("thread %d: %s\n", t, results[size_t(t)].error.c_str());
            ++failed;
        }
    }
    mexpo_series_free(shared_pairs_series);
    mexpo_series_free(shared_json_series);
    std::printf("%d threads x %d calls: %d buffers exact, %d wrong (%zu bytes)\n", threads, lines,
                threads - failed, failed, bytes);
    return failed ? 1 : 0;
}
