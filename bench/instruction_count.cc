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
// W3_pairs_sorted (ARG labels; the last with the names in order).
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
    std::vector<PlainSample> plain;
    std::vector<HistogramSeries> histograms;
    std::string wide_json;
    WidePairs wide_pairs, wide_pairs_sorted;
};

// One run of the workload.
__attribute__((noinline)) void run_workload(const std::string &name, mexpo_buffer_t *buf,
                                            const Inputs &in) {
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
    Inputs in{scrape,                 &prepared,             make_plain(),
              make_histograms(),      make_wide_labels(arg), make_wide_pairs(arg),
              make_wide_pairs(arg, true)};
    mexpo_buffer_t *buf = name == "W1_exposition"    ? mexpo_buffer_create_format(0, MEXPO_FORMAT_TEXT, 0)
                          : name == "W1_openmetrics" ? mexpo_buffer_create_format(0, MEXPO_FORMAT_OPENMETRICS, 0)
                          : name == "W1_protobuf"    ? mexpo_buffer_create_format(0, MEXPO_FORMAT_PROTOBUF, 0)
                                                     : mexpo_buffer_create(0);
    run_workload(name, buf, in);  // grown once, as a long-running exporter's buffer is
    std::size_t lines = 0;
    if (mexpo_buffer_format(buf) == MEXPO_FORMAT_PROTOBUF) {
        // Binary: no lines to count, so W1's calls count as the lines they
        // write in text.
        if (mexpo_buffer_len(buf) != 0) lines = lines_of(in.scrape);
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
