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
//   threads_test [THREADS [LINES]]
#include <cmath>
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

struct result {
    std::string error;  // the first difference or failed call
    size_t bytes = 0;
};

void work(int thread, int lines, result *out) {
    mexpo_buffer_t *b = mexpo_buffer_create(0);
    if (!b) {
        out->error = "buffer create failed";
        return;
    }
    const std::string t = std::to_string(thread);
    std::string expected;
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
        const failing_call &f = kFailingCalls[size_t(thread + i) % kFailingCallCount];
        const char *own = f.call(b) == -1 ? mexpo_buffer_last_error(b) : nullptr;
        if (own == nullptr || std::string(own) != f.message) {
            out->error = "line " + n + ": expected the failure \"" + f.message + "\", read \"" +
                         (own ? own : "(none)") + "\"";
        }
    }
    const std::string got(mexpo_buffer_data(b), mexpo_buffer_len(b));
    if (out->error.empty() && got != expected) {
        size_t at = 0;
        while (at < got.size() && at < expected.size() && got[at] == expected[at]) ++at;
        const size_t from = at < 80 ? 0 : at - 80;
        out->error = "text differs at byte " + std::to_string(at) + ": got \"" + got.substr(from, 160) +
                     "\", expected \"" + expected.substr(from, 160) + "\"";
    }
    out->bytes = got.size();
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
