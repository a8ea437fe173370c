// Runs one of mexpo's benchmark workloads a fixed number of times, so that
// callgrind can count the instructions of measured_runs alone: the same
// count for the same binary and inputs, whatever else the machine does.
//
//   valgrind --tool=callgrind --collect-atstart=no --toggle-collect='*measured_runs*'
//            instruction_count W3_pairs 16 1000
// (scripts/count-instructions.sh runs them all and prints per-line figures)
//
// Workloads: W1, W1_exposition, W1_openmetrics, W1_protobuf (exposition buffers),
// W1_pairs, W1_series (prepared once), W2, H1 (ARG unused), W3, W3_pairs,
// W3_pairs_sorted (ARG labels; the last with the names in order), and as
// series_bench names them, W1/BUFFER/INPUT and K1/BUFFER/INPUT (BUFFER
// line, text, openmetrics or protobuf; INPUT json, pairs or series) and
// H1/BUFFER/pairs or H1/BUFFER/series (ARG unused).
// Prints the number of lines one run writes, for per-line figures.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "mexpo.h"
#include "workloads.h"

namespace {

using namespace workloads;

struct Inputs {
    std::vector<Family> scrape;
    const PreparedScrape *prepared;
    std::vector<Family> cluster;
    const PreparedScrape *cluster_prepared;
    std::vector<mexpo_series_t *> histogram_series;
    mexpo_bounds_t *histogram_bounds;
    std::vector<PlainSample> plain;
    std::vector<HistogramSeries> histograms;
    std::string wide_json;
    WidePairs wide_pairs, wide_pairs_sorted;
};

// A workload named as series_bench names it: its three parts.
struct Named {
    std::string workload, buffer, input;
};
Named split(const std::string &name) {
    const std::size_t a = name.find('/'), b = name.find('/', a + 1);
    if (a == std::string::npos || b == std::string::npos) return {};
    return {name.substr(0, a), name.substr(a + 1, b - a - 1), name.substr(b + 1)};
}

// One run of the workload.
__attribute__((noinline)) void run_workload(const std::string &name, mexpo_buffer_t *buf,
                                            const Inputs &in) {
    const Named named = split(name);
    if (named.workload == "W1" || named.workload == "K1") {
        const bool w1 = named.workload == "W1";
        const std::vector<Family> &families = w1 ? in.scrape : in.cluster;
        if (named.input == "json") mexpo_scrape(buf, families);
        if (named.input == "pairs") mexpo_pairs_scrape(buf, families);
        if (named.input == "series") mexpo_series_scrape(buf, families, w1 ? *in.prepared : *in.cluster_prepared);
        return;
    }
    if (named.workload == "H1") {
        if (named.input == "pairs") {
            mexpo_histograms(buf, in.histograms);
            return;
        }
        mexpo_buffer_reset(buf);
        for (std::size_t i = 0; i < in.histograms.size(); ++i) {
            const HistogramSeries &h = in.histograms[i];
            const mexpo_histogram_t data = {nullptr, h.counts.data(), 12, h.count, h.sum};
            mexpo_emit_series_histogram(buf, in.histogram_series[i], in.histogram_bounds, &data, 0, nullptr);
        }
        return;
    }
    if (name == "W1") {
        mexpo_scrape(buf, in.scrape);
    } else if (name == "W1_exposition" || name == "W1_openmetrics" || name == "W1_protobuf") {
        mexpo_scrape(buf, in.scrape);
    } else if (name == "W1_pairs") {
        mexpo_pairs_scrape(buf, in.scrape);
    } else if (name == "W1_series") {
        mexpo_series_scrape(buf, in.scrape, *in.prepared);
    } else if (name == "W2") {
        mexpo_buffer_reset(buf);
        for (const auto &s : in.plain) mexpo_emit_sample(buf, s.name.c_str(), nullptr, s.value, s.timestamp_ms);
    } else if (name == "H1") {
        mexpo_histograms(buf, in.histograms);
    } else if (name == "W3") {
        mexpo_buffer_reset(buf);
        mexpo_emit_sample(buf, "wide_metric", in.wide_json.c_str(), 1, 0);
    } else if (name == "W3_pairs") {
        mexpo_buffer_reset(buf);
        mexpo_emit_sample_labels(buf, "wide_metric", in.wide_pairs.labels.data(), in.wide_pairs.labels.size(), 1, 0);
    } else if (name == "W3_pairs_sorted") {
        const WidePairs &wide = in.wide_pairs_sorted;
        mexpo_buffer_reset(buf);
        mexpo_emit_sample_labels(buf, "wide_metric", wide.labels.data(), wide.labels.size(), 1, 0);
    }
}

// The runs callgrind counts: everything the warm-up run did once (growing
// the buffer, resolving the library's symbols) stays out.
__attribute__((noinline)) void measured_runs(const std::string &name, mexpo_buffer_t *buf,
                                             const Inputs &in, long runs) {
    for (long i = 0; i < runs; ++i) run_workload(name, buf, in);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s WORKLOAD ARG RUNS\n", argv[0]);
        return 2;
    }
    std::string name = argv[1];
    int arg = std::atoi(argv[2]);
    long runs = std::atol(argv[3]);
    std::vector<Family> scrape = make_scrape();
    const PreparedScrape prepared(scrape);
    const Named named = split(name);
    std::vector<Family> cluster = named.workload == "K1" ? make_cluster_scrape() : std::vector<Family>();
    const PreparedScrape cluster_prepared(cluster);
    std::vector<HistogramSeries> histograms = make_histograms();
    std::vector<mexpo_series_t *> histogram_series;
    for (const HistogramSeries &h : histograms) {
        const mexpo_label_t labels[] = {{"method", h.method.c_str()}, {"code", h.code.c_str()}};
        histogram_series.push_back(mexpo_series_create(kHistogramName, labels, 2));
    }
    Inputs in{scrape,
              &prepared,
              cluster,
              &cluster_prepared,
              histogram_series,
              mexpo_bounds_create(kHistogramBounds, 12),
              make_plain(),
              histograms,
              make_wide_labels(arg),
              make_wide_pairs(arg),
              make_wide_pairs(arg, true)};
    const std::string &kind = named.buffer;
    mexpo_buffer_t *buf = name == "W1_exposition" || kind == "text" ? mexpo_buffer_create_format(0, MEXPO_FORMAT_TEXT, 0)
                          : name == "W1_openmetrics" || kind == "openmetrics"
                              ? mexpo_buffer_create_format(0, MEXPO_FORMAT_OPENMETRICS, 0)
                          : name == "W1_protobuf" || kind == "protobuf" ? mexpo_buffer_create_format(0, MEXPO_FORMAT_PROTOBUF, 0)
                                                                        : mexpo_buffer_create(0);
    run_workload(name, buf, in);  // grown once, as a long-running exporter's buffer is
    std::size_t lines = 0;
    if (mexpo_buffer_format(buf) == MEXPO_FORMAT_PROTOBUF) {
        // Binary: no lines to count, so the calls count as the lines they
        // write in text.
        if (mexpo_buffer_len(buf) != 0) {
            lines = named.workload == "K1"   ? lines_of(in.cluster)
                    : named.workload == "H1" ? histogram_lines(in.histograms)
                                             : lines_of(in.scrape);
        }
    } else {
        for (const char *p = mexpo_buffer_data(buf); *p != '\0'; ++p) lines += *p == '\n';
    }
    if (lines == 0) {
        std::fprintf(stderr, "workload %s wrote nothing: %s\n", name.c_str(), mexpo_last_error());
        return 1;
    }
    measured_runs(name, buf, in, runs);
    std::printf("%zu\n", lines);
    mexpo_buffer_free(buf);
    return 0;
}
