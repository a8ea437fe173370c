// The workloads the benchmarks run, and mexpo's way of writing each: shared
// by the timed benchmark (exposition_bench) and the instruction counter
// (instruction_count), which runs them under callgrind.
#ifndef MEXPO_BENCH_WORKLOADS_H
#define MEXPO_BENCH_WORKLOADS_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "mexpo.h"

namespace workloads {

struct Series {
    std::string labels_json;  // what mexpo is given
    std::string instance, job, cpu;  // the raw values, as an exporter holds them
    // The labels' names, in the order an exporter keeps them (W1:
    // instance, job, cpu).
    const char *names[3] = {"instance", "job", "cpu"};
    std::string label_block;  // pre-joined, pre-escaped, sorted: what snprintf is given
    std::map<std::string, std::string> labels;  // what prometheus-cpp is given
    double value;
};

struct Family {
    std::string name, help;
    bool counter;
    std::vector<Series> series;
};

// W1: 100 families x 100 series, labels instance/job/cpu, HELP and TYPE each.
std::vector<Family> make_scrape();
std::size_t lines_of(const std::vector<Family> &families);

// K1: 1e5 series, 100 families x 1000 series, labels namespace/pod/
// container as a cluster's exporter has them, HELP and TYPE each.
std::vector<Family> make_cluster_scrape();

// W2: unlabelled samples with timestamps.
struct PlainSample {
    std::string name;
    double value;
    std::int64_t timestamp_ms;
};
std::vector<PlainSample> make_plain();

// W3: one sample with k labels of 16-byte values, every fourth with
// characters that need escaping, names in shuffled order; as JSON text and
// as pairs with the same names and decoded values.
std::string make_wide_labels(int k);
struct WidePairs {
    std::vector<std::string> names, values;
    std::vector<mexpo_label_t> labels;
};
// in_order: the names sorted, as callers that keep their labels in order
// give them.
WidePairs make_wide_pairs(int k, bool in_order = false);

// H1: histogram series of 12 bounds with 2 labels (method, code).
struct HistogramSeries {
    std::string method, code;  // raw label values
    std::string label_block;   // pre-escaped, sorted: what snprintf is given
    std::vector<std::uint64_t> counts;
    std::uint64_t count;
    double sum;
};
extern const double kHistogramBounds[12];
extern const char kHistogramName[];
std::vector<HistogramSeries> make_histograms();
std::size_t histogram_lines(const std::vector<HistogramSeries> &all);

// W1's series prepared once, family by family, series by series, as a
// long-running exporter keeps them (mexpo_series_create with the pairs).
class PreparedScrape {
public:
    explicit PreparedScrape(const std::vector<Family> &families);
    ~PreparedScrape();
    PreparedScrape(const PreparedScrape &) = delete;
    PreparedScrape &operator=(const PreparedScrape &) = delete;
    const std::vector<std::vector<mexpo_series_t *>> &series() const { return series_; }

private:
    std::vector<std::vector<mexpo_series_t *>> series_;
};

// mexpo writing them.
void mexpo_scrape(mexpo_buffer_t *buf, const std::vector<Family> &families);
void mexpo_pairs_scrape(mexpo_buffer_t *buf, const std::vector<Family> &families);
void mexpo_series_scrape(mexpo_buffer_t *buf, const std::vector<Family> &families,
                         const PreparedScrape &prepared);
void mexpo_histograms(mexpo_buffer_t *buf, const std::vector<HistogramSeries> &all);

}  // namespace workloads

#endif
